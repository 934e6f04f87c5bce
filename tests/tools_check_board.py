#!/usr/bin/env python3
"""make check-board's program against the simulated board, and against a
fake board on two pseudo-terminals that fails one way at a time."""
import os
import pty
import subprocess
import sys
import tempfile
import threading
import tty
import unittest

from tools_harness import PATIENCE, EchoServer, InteractiveSim

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check-board.py")


def check_board(*args, timeout=PATIENCE * 4):
    done = subprocess.run([sys.executable, CHECK, *args], capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


class FakeBoard:
    """Two pseudo-terminals that answer as the bridge does, bar one fault."""

    STATUS = b"SPI_INT_STTS 00000000\r\nSPI_RXDATLEN 00000000 0\r\n"

    def __init__(self, fault):
        self.fault = fault
        self._slaves = []
        self.host, host_path = self._pty()
        self.console, console_path = self._pty()
        self.paths = ["--host", host_path, "--console", console_path]
        self._stop = False
        self._threads = [threading.Thread(target=self._serve, args=(fd, answer), daemon=True)
                         for fd, answer in ((self.host, self._host_line), (self.console, self._console_line))]
        for thread in self._threads:
            thread.start()

    def _pty(self):
        # The slave stays open too, so that the master never reads an end.
        master, slave = pty.openpty()
        tty.setraw(slave)
        self._slaves.append(slave)
        return master, os.ttyname(slave)

    def _serve(self, fd, answer):
        line = b""
        while not self._stop:
            try:
                line += os.read(fd, 1)
            except OSError:
                return
            if line.endswith(b"\n") or line == b"check\r":
                answer(line)
                line = b""

    def _console_line(self, line):
        if self.fault != "silent console":
            os.write(self.console, line + self.STATUS)

    def _host_line(self, line):
        if line != b"AT\r\n":
            return
        answer = b"\r\nOK\r\n"
        trace = b"[4]AT\r\nSPI_REG_TX_BUFF_AVAIL[1024]\r\nRetry[1] [400]\r\n"
        if self.fault == "poll gives up":
            os.write(self.console, trace.replace(b"Retry[1] [400]", b"SPI CMD timeout------"))
            return
        os.write(self.console, trace + b"<<AT\r\nSPI_REG_INT_STTS[1]\r\nSPI_REG_RX_DAT_LEN[6]\r\n>>" + answer)
        os.write(self.host, answer.replace(b"OK", b"0K") if self.fault == "output altered" else answer)

    def close(self):
        self._stop = True
        for fd in [self.host, self.console] + self._slaves:
            os.close(fd)


class CheckBoard(unittest.TestCase):
    def test_simulated_board_passes_every_step(self):
        with EchoServer() as server, InteractiveSim() as sim:
            status, out, err = check_board("--host", sim.host, "--console", sim.console,
                                           "--server", "127.0.0.1:%d" % server.port, "--bytes", "16384")
            sim_status, sim_err = sim.stop()
        self.assertEqual(status, 0, out + err + sim_err)
        lines = out.splitlines()
        self.assertEqual([line.split("  ")[0] for line in lines[1:-1]], ["PASS"] * 4, out)
        self.assertIn("console answers check: SPI_INT_STTS 00000000; SPI_RXDATLEN 00000000 0", out)
        self.assertRegex(out, r"transparent round trip through 127\.0\.0\.1:\d+: 16384 bytes back intact in "
                              r"[\d.]+ s, \d+ B/s")
        self.assertEqual(lines[-1], "4 passed, 0 failed")
        self.assertEqual(len(server.received), 16384)
        self.assertEqual(sim_status, 0, sim_err)

    def test_each_fault_fails_its_step(self):
        cases = [
            ("silent console", "FAIL  the console /dev/", "stayed silent for 1 s after `check`: check the console: "
             "board TX PC6", "0 passed, 1 failed"),
            ("poll gives up", "FAIL  expected <<AT", "SPI CMD timeout", "1 passed, 2 failed"),
            ("output altered", "FAIL  the console showed >>\\r\\nOK\\r\\n, which the host port did not get: it got",
             "it got \\r\\n0K\\r\\n", "2 passed, 1 failed"),
        ]
        for fault, failure, detail, total in cases:
            with self.subTest(fault=fault):
                board = FakeBoard(fault)
                try:
                    status, out, err = check_board(*board.paths, "--timeout", "1")
                finally:
                    board.close()
                self.assertEqual(status, 1, out + err)
                failed = [line for line in out.splitlines() if line.startswith("FAIL")]
                self.assertTrue(failed and failed[0].startswith(failure), out)
                self.assertIn(detail, failed[0])
                self.assertEqual(out.splitlines()[-1], total, out)

    def test_swapped_ports_get_a_hint_and_spoil_no_later_run(self):
        with InteractiveSim() as sim:
            status, out, err = check_board("--host", sim.console, "--console", sim.host, "--timeout", "3")
            self.assertEqual(status, 1, out + err)
            self.assertIn("(the two ports look swapped: try --host %s --console %s)" % (sim.host, sim.console), out)
            # Nothing of the wrong run is left in the host port's line.
            status, out, err = check_board("--host", sim.host, "--console", sim.console)
            sim.stop()
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out.splitlines()[-1], "3 passed, 0 failed")

    def test_option_given_twice(self):
        status, out, err = check_board("--host", "/dev/a", "--host", "/dev/b", "--console", "/dev/c")
        self.assertEqual(status, 2, out + err)
        self.assertIn("check-board: error: --host is given twice", err)

    def test_port_that_cannot_be_opened(self):
        with tempfile.TemporaryDirectory() as directory:
            plain = os.path.join(directory, "plain.txt")
            open(plain, "w").close()
            cases = [("/dev/no-such-port", "/dev/no-such-port: No such file or directory"),
                     (plain, "%s: it is a file, not a serial port" % plain),
                     (directory, "%s: it is a directory, not a serial port" % directory),
                     ("/dev/null", "/dev/null: a device without serial line settings, not a serial port")]
            for path, message in cases:
                with self.subTest(path=path):
                    status, out, err = check_board("--host", path, "--console", "/dev/no-such-console")
                    self.assertEqual(status, 2, out + err)
                    self.assertEqual(err, "check-board: cannot open the host port %s\n" % message)


if __name__ == "__main__":
    unittest.main()
