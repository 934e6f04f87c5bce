#!/usr/bin/env python3
"""A person at a serial terminal: pyserial on the pseudo-terminals of an
interactive vantrel-sim, talking AT to the module model, which reaches a TCP
echo server on 127.0.0.1; the same through standard input and output; chat
scripting a session; and programs that write to the port and leave."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import serial

from tools_harness import PATIENCE, SIM, EchoServer, InteractiveSim, Transcript, summary

# Debian puts chat (package ppp) in /usr/sbin.
CHAT = shutil.which("chat", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def open_port(path):
    return serial.Serial(path, 115200, timeout=0.05)


class TerminalSession(unittest.TestCase):
    def test_at_session_on_the_host_pty_with_the_console_trace(self):
        with EchoServer() as server, InteractiveSim() as sim:
            # The console first: it sees everything from the banner on.
            console_port = open_port(sim.console)
            console = Transcript(console_port)
            host_port = open_port(sim.host)  # powers the board on
            host = Transcript(host_port)
            sent = b""

            def send(text):
                nonlocal sent
                host_port.write(text)
                sent += text

            host.expect(b"\r\nready\r\n")
            send(b"AT\r\n")
            self.assertEqual(host.expect(b"OK\r\n"), b"AT\r\n\r\nOK\r\n")

            send(b'AT+CIPSTART="TCP","127.0.0.1",%d\r\n' % server.port)
            host.expect(b"CONNECT\r\n\r\nOK\r\n")
            send(b"AT+CIPSEND=5\r\n")
            host.expect(b"\r\nOK\r\n> ")
            send(b"hello")
            self.assertEqual(host.expect(b"+IPD,5:hello"),
                             b"\r\nRecv 5 bytes\r\n\r\nSEND OK\r\n\r\n+IPD,5:hello")

            send(b"AT+CIPMODE=1\r\n")
            host.expect(b"\r\nOK\r\n")
            send(b"AT+CIPSEND\r\n")
            host.expect(b"\r\nOK\r\n\r\n>")
            send(b"AT+GMR is plain data here\r\n")
            self.assertEqual(host.expect(b"here\r\n"), b"AT+GMR is plain data here\r\n")
            # The escape goes alone, with the guard time of silence around it.
            time.sleep(0.1)
            send(b"+++")
            time.sleep(0.1)
            send(b"AT\r\n")
            self.assertEqual(host.expect(b"OK\r\n"), b"AT\r\n\r\nOK\r\n")
            self.assertEqual(server.received, b"helloAT+GMR is plain data here\r\n")

            # The terminal goes away and another one comes: the board runs on.
            first = host.drain(quiet=0.3)
            host_port.close()
            time.sleep(0.3)
            host_port = open_port(sim.host)
            host = Transcript(host_port)
            send(b"ATE0\r\n")
            host.expect(b"ATE0\r\n\r\nOK\r\n")
            send(b"AT+CIPCLOSE\r\n")
            host.expect(b"CLOSED\r\n\r\nOK\r\n")
            second = host.drain()
            trace = console.drain()

            status, stderr = sim.stop(signal.SIGINT)
            host_port.close()
            console_port.close()

        self.assertEqual(status, 0, stderr)
        self.assertIn("the terminal left the host port", stderr)
        self.assertIn("module: connected to 127.0.0.1:%d" % server.port, stderr)
        counts = summary(stderr)
        self.assertIsNotNone(counts, stderr)
        self.assertEqual(counts["reason"], "interrupted")
        self.assertEqual(int(counts["host_in"]), len(sent), stderr)
        self.assertEqual(int(counts["host_out"]), len(first) + len(second), stderr)
        self.assertEqual(int(counts["console_out"]), len(trace), stderr)
        self.assertEqual((counts["overruns"], counts["undelivered"]), ("0", "0"), stderr)

        text = trace.decode(errors="replace")
        for line in ["||         Pelloran SPI to UART Test Program       ||\r\n",
                     ">>\r\nready\r\nPelloran Boot\r\n",
                     "[4]AT\r\n",
                     "Pelloran Server Connect \r\n",
                     "<CMD CIPSEND> RX_BUFFER[10]= =\r\n",
                     "[5]helloSPI_REG_TX_BUFF_AVAIL[1024]\r\n",
                     ">>\r\n+IPD,5:hello",
                     "[3]+++",
                     "<<AT+CIPCLOSE\r\n"]:
            self.assertIn(line, text)

    def test_reset_on_open_gives_each_terminal_a_fresh_board(self):
        with InteractiveSim("--reset-on-open") as sim:
            host_port = open_port(sim.host)
            host = Transcript(host_port)
            host.expect(b"\r\nready\r\n")
            host_port.write(b"ATE0\r\n")
            host.expect(b"ATE0\r\n\r\nOK\r\n")
            host_port.close()
            time.sleep(0.3)
            host_port = open_port(sim.host)
            host = Transcript(host_port)
            # Written at once: it waits in the line for the new board's loop.
            host_port.write(b"AT\r\n")
            self.assertEqual(host.expect(b"OK\r\n"), b"\r\nready\r\nAT\r\n\r\nOK\r\n")
            status, stderr = sim.stop()
            host_port.close()
        self.assertEqual(status, 0, stderr)
        self.assertIn("vantrel-sim: the board powers on again", stderr)

    def test_host_on_stdio_ends_when_input_ends_and_loses_nothing(self):
        # A whole script of lines at once: they reach the bridge at line rate.
        lines = [b"AT+TEST%03d\r\n" % number for number in range(120)]
        process = subprocess.Popen([SIM, "--host", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            out, err = process.communicate(b"".join(lines), timeout=PATIENCE * 3)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=PATIENCE)
        stderr = err.decode(errors="replace")
        self.assertEqual(process.returncode, 0, stderr)
        self.assertRegex(stderr, r"vantrel-sim: console /dev/\S+\n")
        counts = summary(stderr)
        self.assertIsNotNone(counts, stderr)
        self.assertEqual(counts["reason"], "end of standard input")
        self.assertEqual(int(counts["host_in"]), sum(map(len, lines)), stderr)
        self.assertEqual(int(counts["host_out"]), len(out), stderr)
        self.assertEqual(counts["overruns"], "0", stderr)
        # Every line came through once, in order: the module echoes each.
        self.assertEqual(out, b"\r\nready\r\n" + b"".join(line + b"\r\nERROR\r\n" for line in lines))



class SerialLine(unittest.TestCase):
    """The host port as a serial line: what a program wrote before it closed
    the port reaches the bridge, and output while nobody has the port open
    is gone, not handed to the next program."""

    def test_chat_drives_an_at_session(self):
        self.assertIsNotNone(CHAT, "chat is missing (Debian package ppp)")
        with EchoServer() as server, InteractiveSim() as sim, tempfile.TemporaryDirectory() as directory:
            # chat ends each send with CR unless told otherwise: a line needs CR LF.
            script = os.path.join(directory, "session.chat")
            with open(script, "w") as file:
                file.write("TIMEOUT 10\nABORT ERROR\nABORT CLOSED\n"
                           "ready 'ATE0\\r\\n\\c'\n"
                           "OK 'AT+CIPSTART=\"TCP\",\"127.0.0.1\",%d\\r\\n\\c'\n"
                           "CONNECT '\\c'\n"
                           "OK 'AT+CIPSEND=5\\r\\n\\c'\n"
                           "> 'hello\\c'\n"
                           "'SEND OK' '\\c'\n"
                           "'+IPD,5:hello'\n" % server.port)
            with open(sim.host, "r+b", buffering=0) as port:
                done = subprocess.run([CHAT, "-v", "-s", "-f", script], stdin=port, stdout=port,
                                      stderr=subprocess.PIPE, timeout=PATIENCE * 2)
            status, stderr = sim.stop()
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        self.assertEqual(server.received, b"hello")
        self.assertEqual(status, 0, stderr)

    def test_program_that_writes_and_exits_loses_nothing(self):
        lines = 200
        with InteractiveSim() as sim:
            console_port = open_port(sim.console)
            console = Transcript(console_port)
            # The shell opens the port (the board powers on), writes and leaves
            # long before the bridge has received it all.
            subprocess.run(["sh", "-c", "i=0; while [ $i -lt %d ]; do printf 'AT\\r\\n'; i=$((i+1)); done > %s"
                            % (lines, sim.host)], check=True, timeout=PATIENCE)
            # Every answer came while no program had the port open. The bridge
            # has handled every line once its console falls quiet; at this
            # rate the trace leaves whole messages out, and says so.
            console.expect(b">>AT\r\n")
            console.drain(quiet=1.0)
            host_port = open_port(sim.host)
            host = Transcript(host_port)
            time.sleep(0.3)
            host_port.write(b"ATE0\r\n")
            host.expect(b"\r\nOK\r\n")
            seen = host.drain(quiet=0.3)
            trace = console.drain(quiet=0.3)
            status, stderr = sim.stop()
            host_port.close()
            console_port.close()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(seen, b"ATE0\r\n\r\nOK\r\n", "stale output reached the next program")
        traced = trace.count(b"<<AT\r\n")
        self.assertTrue(traced == lines or (0 < traced < lines and b"Console overflow: " in trace), traced)
        counts = summary(stderr)
        self.assertIsNotNone(counts, stderr)
        self.assertEqual(int(counts["host_in"]), 4 * lines + 6, stderr)
        self.assertEqual(int(counts["writes"]), lines + 1, stderr)
        self.assertEqual(counts["overruns"], "0", stderr)
        # What the host port sent before the second program came is counted as dropped.
        self.assertEqual(int(counts["undelivered"]), int(counts["host_out"]) - len(seen) +
                         int(counts["console_out"]) - len(trace), stderr)


if __name__ == "__main__":
    unittest.main()
