#!/usr/bin/env python3
"""tools/install-deps.sh for someone who is not root: every missing package
of every group named once, in one message, with a command that works on a
system without sudo. dpkg-query and id stand in as scripts."""
import os
import stat
import subprocess
import tempfile
import unittest

DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "install-deps.sh")


class InstallDeps(unittest.TestCase):
    def run_deps(self, group, installed):
        with tempfile.TemporaryDirectory() as directory:
            fakes = {"id": "#!/bin/sh\necho 1000\n",
                     "dpkg-query": "#!/bin/sh\nfor p in %s; do [ \"$3\" = \"$p\" ] && "
                                   "{ echo 'install ok installed'; exit 0; }; done\nexit 1\n" % " ".join(installed)}
            for name, text in fakes.items():
                path = os.path.join(directory, name)
                with open(path, "w") as file:
                    file.write(text)
                os.chmod(path, stat.S_IRWXU)
            # No sudo on this PATH: the fakes, then the shell's own tools only.
            environment = dict(os.environ, PATH=directory + os.pathsep + "/usr/bin:/bin")
            done = subprocess.run(["bash", DEPS, group], capture_output=True, env=environment, timeout=30)
        return done.returncode, done.stderr.decode()

    def test_every_missing_package_once_in_one_message(self):
        status, stderr = self.run_deps("all", installed=["make", "python3"])
        self.assertEqual(status, 1, stderr)
        lines = stderr.splitlines()
        self.assertTrue(lines[0].startswith("missing packages: "), stderr)
        named = lines[0].split(": ", 1)[1].split()
        self.assertEqual(len(named), len(set(named)), "a package named twice: %s" % stderr)
        # From the first group to the last, and nothing that is there.
        for package in ("cmake", "g++", "gcc-arm-none-eabi", "sigrok-cli", "clang", "cppcheck", "git"):
            self.assertIn(package, named)
        self.assertNotIn("make", named)
        self.assertNotIn("python3", named)
        self.assertIn("su -c 'apt-get update && apt-get install %s'" % " ".join(named), stderr)

    def test_nothing_missing_says_nothing(self):
        status, stderr = self.run_deps("check", installed=["python3", "python3-serial"])
        self.assertEqual((status, stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
