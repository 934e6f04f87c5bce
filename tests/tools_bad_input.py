#!/usr/bin/env python3
"""What vantrel-sim and vantrel-perf do with bad input and with outputs that
cannot be written: each case gives a clear message naming what failed and
the exit status its usage text names, and nothing hangs."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import serial

from tools_harness import PATIENCE, SIM, InteractiveSim, run, summary

PERF = os.environ.get("VANTREL_PERF", "")
USAGE, BOARD, PORT = 2, 3, 4
FULL = "cannot write /dev/full: No space left on device"
# Every output gets something: the module answers, so the host port too.
ANSWERED = '1100ms host "AT\\r\\n"\n1200ms module "\\r\\nOK\\r\\n"\n1300ms end\n'


class BadInput(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)
        self.script = self.file("good.script", '1100ms host "AT\\r\\n"\n1200ms end\n')

    def file(self, name, text):
        path = os.path.join(self.directory.name, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def test_refused_before_anything_runs(self):
        """Every bad input to either tool: a message and status 2 or 3, never
        a crash (a negative status) or a hang (the run's time-out)."""
        missing = os.path.join(self.directory.name, "missing.script")
        malformed = self.file("bad.script", '100ms host "AT\\r\\n"\n50ms host "x"\n1s end\n')
        nowhere = os.path.join(self.directory.name, "no", "such", "dir", "trace.vcd")
        too_late = self.file("late.script", "18446744074s end\n")
        wraps = self.file("wraps.script", '1ms host "AT"\n999999999999s end\n')
        log = os.path.join(self.directory.name, "run.log")
        same_log = os.path.join(self.directory.name, ".", "run.log")
        fifo = os.path.join(self.directory.name, "fifo")
        os.mkfifo(fifo)  # nobody writes it: opening it to read would wait for ever
        truncated = os.path.join(self.directory.name, "truncated.so")
        with open(os.path.join(os.path.dirname(SIM), "vantrel-firmware.so"), "rb") as image:
            head = image.read(4096)
        with open(truncated, "wb") as file:
            file.write(head)
        text_image = self.file("text.so", "not an image\n")
        terminal = self.file("terminal.script", '1ms \x1b[2J\x1b]0;owned\x07 "x"\n1s end\n')
        footprint = self.file("footprint.txt", "flash: 10 bytes of 20\nmain loop:\n")
        sim = lambda args, status, message: (SIM, "vantrel-sim: ", args, status, message)
        perf = lambda args, status, message: (PERF, "vantrel-perf: ", args, status, message)
        cases = [sim(*case) for case in [
            (["--bogus"], USAGE, "unknown option --bogus"),
            (["positional"], USAGE, "unknown option positional"),
            (["--script"], USAGE, "--script needs a value"),
            (["--module", "wifi"], USAGE, "--module takes at or register, not wifi"),
            (["--host", "serial"], USAGE, "--host takes pty or stdio, not serial"),
            (["--script", self.script, "--host", "stdio"], USAGE, "--host is for interactive runs"),
            (["--host", "stdio", "--host-out", "-"], USAGE, "with --host stdio, standard output is the host port"),
            (["--script", missing], USAGE, "cannot read the script %s: No such file or directory" % missing),
            (["--script", self.directory.name], USAGE, "cannot read the script %s: Is a directory"
             % self.directory.name),
            (["--script", malformed], USAGE, "%s:2: time goes backwards" % malformed),
            (["--script", self.script, "--vcd", nowhere], USAGE, "cannot write %s: No such file" % nowhere),
            (["--vcd", nowhere], USAGE, "cannot write %s: No such file" % nowhere),
            (["--script", self.script, "--firmware", missing], BOARD, "cannot load the firmware image %s" % missing),
            (["--script", too_late], USAGE, "%s:1: the time '18446744074s' is too late: times go up to 1000000000s"
             % too_late),
            (["--script", wraps], USAGE, "%s:2: the time '999999999999s' is too late" % wraps),
            (["--script", ""], USAGE, "--script needs a value, not an empty one"),
            (["--script", self.script, "--spi-log", ""], USAGE, "--spi-log needs a value, not an empty one"),
            (["--module", ""], USAGE, "--module needs a value, not an empty one"),
            (["--script", self.script, "--host-out", log, "--spi-log", same_log], USAGE,
             "--host-out and --spi-log name the same file, %s" % log),
            (["--script", self.script, "--console-out", "-", "--host-out", "-"], USAGE,
             "--console-out and --host-out name the same file, standard output"),
            (["--script", self.script, "--vcd", self.script], USAGE, "--vcd and --script name the same file"),
            (["--script", self.script, "--firmware", truncated], BOARD,
             "cannot load the firmware image %s: its section headers are cut off" % truncated),
            (["--script", self.script, "--firmware", text_image], BOARD,
             "cannot load the firmware image %s: not an ELF file" % text_image),
            (["--script", self.script, "--firmware", fifo], BOARD,
             "cannot load the firmware image %s: is a FIFO, not a file" % fifo),
            (["--script", self.script, "--firmware", self.directory.name], BOARD,
             "cannot load the firmware image %s: is a directory" % self.directory.name),
            # A bare name is a file here, not a library the loader searches for.
            (["--script", self.script, "--firmware", "libm.so.6"], BOARD,
             "cannot load the firmware image ./libm.so.6: No such file or directory"),
            (["--script", terminal], USAGE, "%s:1: unknown event '\\x1b[2J\\x1b]0;owned\\x07'" % terminal),
            (["--script", "\x1b[31mred"], USAGE, "cannot read the script \\x1b[31mred: No such file"),
            (["--script", self.script, "--module", "at", "--module", "register"], USAGE, "--module is given twice"),
            (["--reset-on-open", "--reset-on-open"], USAGE, "--reset-on-open is given twice"),
            (["--script", self.script, "--reset-on-open"], USAGE, "--reset-on-open is for a host port on a pseudo"),
            (["--reset-on-open", "--vcd", log], USAGE, "--reset-on-open and --vcd do not go together"),
        ]] + [perf(*case) for case in [
            (["--footprint", fifo], USAGE, "cannot read %s: is a FIFO, not a file" % fifo),
            (["--footprint", footprint], USAGE, "%s lacks the flash, RAM or worst-case stack line" % footprint),
            (["--short", "--short"], USAGE, "--short is given twice"),
            (["--bogus"], USAGE, "--bogus is no option"),
            (["--out"], USAGE, "--out needs a value"),
            (["positional"], USAGE, "positional is no option"),
            (["--combine"], USAGE, "--combine needs the shipped.tsv of at least one run"),
            (["--combine", "--short", footprint], USAGE, "--combine takes only --out and the runs' files"),
            (["--combine", missing], USAGE, "cannot read %s: No such file" % missing),
            (["--combine", footprint], USAGE, "%s:1: not the header of vantrel-perf's shipped.tsv" % footprint),
        ]]
        for program, prefix, args, status, message in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                done = subprocess.run([program, *args], capture_output=True, timeout=PATIENCE,
                                      stdin=subprocess.DEVNULL)
                stderr = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, status, stderr)
                self.assertIn(prefix + message, stderr)
                self.assertEqual(done.stdout, b"")
                self.assertNotRegex(stderr, "[\x00-\x08\x0b-\x1f\x7f]", "raw control bytes in the message")

    def test_image_named_without_a_slash_is_a_file_here(self):
        shutil.copy(os.path.join(os.path.dirname(SIM), "vantrel-firmware.so"), self.directory.name)
        status, _, stderr = run(["--script", self.script, "--firmware", "vantrel-firmware.so"],
                                cwd=self.directory.name)
        self.assertEqual(status, 0, stderr)

    def test_readme_example_script_runs(self):
        # The script the README shows under "Scripted runs", as it stands there.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")) as file:
            readme = file.read()
        start = readme.index("A script has one event a line")
        block = readme[readme.index("```\n", start) + 4:]
        block = block[:block.index("```")]
        self.assertIn("# ", block.splitlines()[1])  # a comment after an event
        status, _, stderr = run(["--script", self.file("readme.script", block)])
        self.assertEqual(status, 0, stderr)

    def test_version(self):
        for program, name in ((SIM, b"vantrel-sim "), (PERF, b"vantrel-perf ")):
            with self.subTest(program=name):
                done = subprocess.run([program, "--version"], capture_output=True, timeout=PATIENCE)
                self.assertEqual(done.returncode, 0)
                self.assertRegex(done.stdout, rb"^" + name + rb"\d+\.\d+\n$")

    def test_image_without_entry_points_gives_one_message(self):
        compiler = shutil.which("c++") or shutil.which("g++")
        self.assertIsNotNone(compiler, "no C++ compiler to build a library that is not an image")
        library = os.path.join(self.directory.name, "plain.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-x", "c++", "-", "-o", library],
                       input=b"int plain_library_value = 1;\n", check=True, timeout=PATIENCE * 3)
        status, _, stderr = run(["--script", self.script, "--firmware", library])
        self.assertEqual(status, BOARD, stderr)
        self.assertEqual(stderr, "vantrel-sim: cannot load the firmware image %s: it has no main\n" % library)

    def test_outputs_that_cannot_be_written(self):
        script = self.file("answered.script", ANSWERED)
        cases = [(option, "/dev/full", None, FULL) for option in ("--console-out", "--host-out", "--spi-log", "--vcd")]
        cases.append(("--console-out", "-", "/dev/full", "cannot write standard output: No space left on device"))
        for option, path, stdout, message in cases:
            with self.subTest(option=option, stdout=stdout):
                out = open(stdout, "wb") if stdout else subprocess.PIPE
                try:
                    done = subprocess.run([SIM, "--script", script, option, path], stdout=out,
                                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=PATIENCE)
                finally:
                    if stdout:
                        out.close()
                stderr = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, USAGE, stderr)
                self.assertIn("vantrel-sim: " + message, stderr)
        for args in (["--help"], ["--script", script, "--host-out", "-"]):
            with self.subTest(stdout=args), open("/dev/full", "wb") as full:
                done = subprocess.run([SIM, *args], stdout=full, stderr=subprocess.PIPE, timeout=PATIENCE)
                self.assertEqual(done.returncode, USAGE)
                self.assertIn(b"vantrel-sim: cannot write standard output: No space left on device", done.stderr)

    def test_interactive_run_ends_when_a_log_cannot_be_written(self):
        with InteractiveSim("--console-out", "/dev/full") as sim:
            with serial.Serial(sim.host, 115200, timeout=0.05):  # powers the board on: the banner comes
                status, stderr = sim.stop(None)
        self.assertEqual(status, USAGE, stderr)
        self.assertIn("vantrel-sim: " + FULL, stderr)
        self.assertEqual(summary(stderr)["reason"], "an output failed", stderr)

    def test_benchmark_outputs_that_cannot_be_written(self):
        with open("/dev/full", "wb") as full:
            done = subprocess.run([PERF, "--short"], stdout=full, stderr=subprocess.PIPE, timeout=PATIENCE * 3)
        self.assertEqual(done.returncode, USAGE)
        self.assertIn(b"vantrel-perf: cannot write standard output: No space left on device", done.stderr)
        # Refused before any scenario runs, the full run included.
        started = time.monotonic()
        done = subprocess.run([PERF, "--out", "/dev/full/results"], capture_output=True, timeout=PATIENCE)
        self.assertEqual(done.returncode, USAGE)
        self.assertIn(b"vantrel-perf: cannot make the directory /dev/full/results: Not a directory", done.stderr)
        self.assertEqual(done.stdout, b"")
        self.assertLess(time.monotonic() - started, 2)
        blocked = os.path.join(self.directory.name, "bench")
        os.makedirs(os.path.join(blocked, "results.md"))  # a directory where the file must go
        done = subprocess.run([PERF, "--out", blocked], capture_output=True, timeout=PATIENCE)
        self.assertEqual(done.returncode, USAGE)
        self.assertIn(("vantrel-perf: cannot write %s/results.md: Is a directory" % blocked).encode(), done.stderr)

    def test_combined_runs_fail_when_one_lost_bytes_unreported(self):
        """A run's shipped.tsv with three host bytes unaccounted for: the table
        and plot are still written, and the status says a byte was lost."""
        run_file = self.file("run.tsv", "kind\tsize\tbaud\toffered\tdelivered\tunreported\tin_order\t"
                             "trace_dropped\trate\tlimit\tinstructions\tbusy\tcpi_tenths\tcore_hz\n"
                             "host\t64\t921600\t100\t97\t3\t1\t0\t92000\t92160\t411\t0.47\t12\t96000000\n")
        out = os.path.join(self.directory.name, "bench")
        done = subprocess.run([PERF, "--combine", "--out", out, run_file], capture_output=True, timeout=PATIENCE)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("vantrel-perf: Host → module, 64-byte lines at 921600 baud: 3 bytes lost unreported".encode(),
                      done.stderr)
        self.assertIn("| 97 of 100 ".encode(), done.stdout)
        for name in ("shipped.md", "shipped.svg"):
            self.assertGreater(os.path.getsize(os.path.join(out, name)), 0, name)

    def test_usage_text_documents_every_exit_status(self):
        status, out, _ = run(["--help"])
        self.assertEqual(status, 0)
        for documented in (b"Exit status: 0", b"; 2 bad usage", b"; 3 the firmware", b"; 4 a port failed"):
            self.assertIn(documented, out)

    def test_no_pseudo_terminal_to_be_had(self):
        # Descriptors run out after the standard three and two more.
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))
        status, _, stderr = run([], preexec_fn=limit)
        self.assertEqual(status, PORT, stderr)
        self.assertIn("vantrel-sim: cannot make a pseudo-terminal for the", stderr)

    def test_host_output_that_goes_away(self):
        # The reader of the host port's output leaves before "ready" comes.
        process = subprocess.Popen([SIM, "--host", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        process.stdout.close()
        try:
            _, err = process.communicate(timeout=PATIENCE)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=PATIENCE)
        stderr = err.decode(errors="replace")
        self.assertEqual(process.returncode, PORT, stderr)
        self.assertIn("vantrel-sim: the host port's standard output is gone: Broken pipe", stderr)
        self.assertIn("vantrel-sim: a port failed after ", stderr)

    def test_host_port_nobody_opens(self):
        for how, reason in ((signal.SIGTERM, "terminated"), (signal.SIGHUP, "hang-up"), (signal.SIGINT, "interrupted")):
            with self.subTest(signal=how), InteractiveSim() as sim:
                self.assertIn(b"powers on when a terminal opens the host port", sim.stdout)
                time.sleep(0.2)
                status, stderr = sim.stop(how)
                self.assertEqual(status, 0, stderr)
                counts = summary(stderr)
                self.assertIsNotNone(counts, stderr)
                self.assertEqual((counts["reason"], counts["seconds"], counts["host_in"]), (reason, "0.0", "0"))

    def test_end_of_standard_input_ends_an_interactive_run(self):
        with InteractiveSim() as sim:
            sim.process.stdin.close()
            status, stderr = sim.stop(None)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(summary(stderr)["reason"], "end of standard input")

    def test_server_that_refuses(self):
        # Nothing listens on a port that was just free.
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        script = self.file("refused.script", '1100ms host "AT+CIPSTART=\\"TCP\\",\\"127.0.0.1\\",%d\\r\\n"\n'
                                             '1400ms host "AT+CIPSEND=3\\r\\n"\n1700ms end\n' % port)
        host_out = os.path.join(self.directory.name, "host.out")
        status, _, stderr = run(["--script", script, "--module", "at", "--host-out", host_out])
        self.assertEqual(status, 0, stderr)
        self.assertIn("vantrel-sim: module: cannot connect to 127.0.0.1:%d: Connection refused" % port, stderr)
        with open(host_out, "rb") as file:
            self.assertTrue(file.read().endswith(b"ERROR\r\nCLOSED\r\n"
                                                 b"AT+CIPSEND=3\r\nlink is not valid\r\n\r\nERROR\r\n"))


if __name__ == "__main__":
    unittest.main()
