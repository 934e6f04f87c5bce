#!/usr/bin/env python3
"""make flash's program when OpenOCD fails: it says which side did not
answer, the probe or the target, and what to check; OpenOCD stands in as a
script that prints what the real one prints in each case."""
import os
import stat
import subprocess
import tempfile
import unittest

FLASH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "flash.sh")


class Flash(unittest.TestCase):
    def flash(self, openocd_output, status):
        with tempfile.TemporaryDirectory() as directory:
            fake = os.path.join(directory, "openocd")
            with open(fake, "w") as file:
                file.write("#!/bin/sh\ncat <<'END'\n%sEND\nexit %d\n" % (openocd_output, status))
            os.chmod(fake, stat.S_IRWXU)
            environment = dict(os.environ, PATH=directory + os.pathsep + os.environ.get("PATH", ""))
            done = subprocess.run([FLASH, "build/device/Vantrel.elf"], capture_output=True, env=environment,
                                  timeout=30)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_each_outcome_says_what_to_check(self):
        cases = [
            ("Info : clock speed 2000 kHz\nError: open failed\n** OpenOCD init failed **\n", 1, 1,
             "Error: open failed\nmake flash: no debug probe found. Plug the board's ST-LINK"),
            ("Info : STLINK V2J39M27 (API v2) VID:PID 0483:374B\nInfo : Target voltage: 0.000000\n"
             "Error: target voltage may be too low for reliable debugging\n"
             "Error: init mode failed (unable to connect to the target)\n", 1, 1,
             "make flash: the probe answers but the STM32F411 does not."),
            ("Error: something else entirely\n", 1, 1, "make flash: OpenOCD failed with status 1"),
            ("** Programming Finished **\n** Verified OK **\n", 0, 0, ""),
        ]
        for output, openocd_status, status, message in cases:
            with self.subTest(output=output.splitlines()[-1]):
                got, out, err = self.flash(output, openocd_status)
                self.assertEqual(got, status, out + err)
                self.assertIn(message, err)
                if status == 0:
                    self.assertEqual(out, "make flash: build/device/Vantrel.elf programmed and verified; "
                                          "the board runs it\n")
                elif "probe answers" in message:
                    self.assertIn("SWDIO PA13, SWCLK PA14, NRST", err)


if __name__ == "__main__":
    unittest.main()
