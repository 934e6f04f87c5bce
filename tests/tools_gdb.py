#!/usr/bin/env python3
"""vantrel-sim --gdb as its users meet it: gdb-multiarch in batch mode on the
shipped image (a breakpoint hit by a host line, a variable read, continue,
Ctrl-C, detach, the run going on), and a small client of the remote protocol
for what gdb does not show plainly: time standing still while the core is
held, the interrupt byte, retransmission, memory outside flash and RAM."""
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from tools_harness import PATIENCE, SIM, SimProcess, run

ELF = os.environ.get("VANTREL_ELF", "")
GDB = os.environ.get("VANTREL_GDB", "gdb-multiarch")
NM = os.environ.get("VANTREL_NM", "arm-none-eabi-nm")


class Reader:
    """Everything a stream gave so far, with a wait for a pattern."""

    def __init__(self, stream):
        self.data = b""
        self._thread = threading.Thread(target=self._collect, args=(stream,), daemon=True)
        self._thread.start()

    def _collect(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            self.data += chunk

    def wait_for(self, pattern, start=0, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.compile(pattern).search(self.data, start)
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError("%r did not come; got %r" % (pattern, self.data[start:]))


class GdbSim(SimProcess):
    """vantrel-sim with the shipped image, the host port on stdio and a gdb
    server on a free port."""

    def __init__(self):
        self.process = subprocess.Popen([SIM, "--firmware", ELF, "--host", "stdio", "--gdb", "0"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.host = Reader(self.process.stdout)
        self.stderr = Reader(self.process.stderr)
        self.port = int(self.stderr.wait_for(rb"gdb server on 127\.0\.0\.1:(\d+)").group(1))

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def end(self):
        """Ends standard input; returns the exit status."""
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=PATIENCE)
        finally:
            self.kill()



class Remote:
    """A bare client of gdb's remote protocol, with acknowledgements."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.buffer = b""

    def _read(self):
        chunk = self.sock.recv(4096)
        if not chunk:
            raise AssertionError("the gdb server closed the connection")
        self.buffer += chunk

    @staticmethod
    def frame(data):
        return b"$%s#%02x" % (data, sum(data) & 0xFF)

    def reply(self):
        """The next packet's data (acknowledged)."""
        while True:
            found = re.search(rb"\$([^#]*)#([0-9a-f]{2})", self.buffer)
            if found:
                break
            self._read()
        data = found.group(1)
        assert int(found.group(2), 16) == sum(data) & 0xFF, "bad checksum from the server"
        self.buffer = self.buffer[found.end():]
        self.sock.sendall(b"+")
        return data

    def ack(self):
        while not self.buffer:
            self._read()
        sign = self.buffer[:1]
        self.buffer = self.buffer[1:]
        return sign

    def command(self, data):
        self.sock.sendall(self.frame(data))
        self.assert_ack(b"+")
        return self.reply()

    def assert_ack(self, sign):
        got = self.ack()
        assert got == sign, "acknowledged %r, not %r" % (got, sign)

    def word(self, address):
        data = self.command(b"m%x,4" % address)
        return int.from_bytes(bytes.fromhex(data.decode()), "little")

    def close(self):
        self.sock.close()


def symbol(name):
    """The address of a variable of the image, from its symbol table (the
    optimised image's debug information keeps no location for some file
    statics)."""
    done = subprocess.run([NM, "-C", ELF], capture_output=True, timeout=PATIENCE)
    for line in done.stdout.decode(errors="replace").splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3 and fields[2] == name:
            return int(fields[0], 16)
    raise AssertionError("no address for %s in %s: %r" % (name, ELF, done.stderr))


class GdbTest(unittest.TestCase):
    def test_gdb_stops_at_a_breakpoint_a_host_line_reaches_reads_it_and_lets_the_run_go_on(self):
        with GdbSim() as sim:
            gdb = subprocess.Popen(
                [GDB, "-q", "-nx", "-batch", ELF,
                 "-ex", "target remote :%d" % sim.port,
                 "-ex", "break CMD_check_mode",
                 "-ex", "continue",
                 "-ex", "print RX_Index",
                 "-ex", "x/s RX_BUFFER",
                 "-ex", "delete",
                 "-ex", "continue",
                 "-ex", "info registers pc",
                 "-ex", "detach"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = Reader(gdb.stdout)
            try:
                # The core waits at its reset vector for gdb, and boots when gdb continues.
                out.wait_for(rb"Breakpoint 1 at 0x[0-9a-f]+")
                sim.host.wait_for(rb"\r\nready\r\n")
                sim.send(b"AT+CIPMODE=1\r\n")
                out.wait_for(rb"Breakpoint 1(\.\d+)?, (0x[0-9a-f]+ in )?CMD_check_mode \(\) at .*main\.cpp")
                out.wait_for(rb"\$1 = 14\n")
                out.wait_for(rb'<RX_BUFFER>:\s+"AT\+CIPMODE=1\\r\\n"')
                # Continued: the bridge passes the line on and the module's answer comes back.
                sim.host.wait_for(rb"AT\+CIPMODE=1\r\n\r\nOK\r\n")
                # Ctrl-C to gdb stops the core; gdb reads where and detaches.
                mark = len(out.data)
                gdb.send_signal(signal.SIGINT)
                out.wait_for(rb"Program received signal SIGINT", mark)
                out.wait_for(rb"pc +0x[0-9a-f]+", mark)
                out.wait_for(rb"\[Inferior 1 \(Remote target\) detached\]", mark)
                self.assertEqual(gdb.wait(timeout=PATIENCE), 0, out.data.decode(errors="replace"))
            finally:
                if gdb.poll() is None:
                    gdb.kill()
                    gdb.wait()
                gdb.stdout.close()
            # Detached, the board runs on by itself.
            mark = len(sim.host.data)
            sim.send(b"AT\r\n")
            sim.host.wait_for(rb"AT\r\n\r\nOK\r\n", mark)
            self.assertEqual(sim.end(), 0, sim.stderr.data.decode(errors="replace"))
            self.assertIn(b"gdb connected", sim.stderr.data)
            self.assertIn(b"gdb detached; the core runs on", sim.stderr.data)

    def test_the_protocol_time_holds_while_halted_and_ctrl_c_stops_the_core(self):
        tick = symbol("port::device::(anonymous namespace)::tick_ms")
        with GdbSim() as sim:
            remote = Remote(sim.port)
            try:
                self.assertIn(b"qXfer:features:read+", remote.command(b"qSupported:swbreak+"))
                xml = remote.command(b"qXfer:features:read:target.xml:0,fff")
                self.assertTrue(xml.startswith(b"l") and b"org.gnu.gdb.arm.m-profile" in xml, xml)
                self.assertEqual(remote.command(b"?"), b"T05")
                # At the reset vector: pc is the vector's, the stack pointer its first word.
                registers = bytes.fromhex(remote.command(b"g").decode())
                self.assertEqual(len(registers), 17 * 4)
                vectors = bytes.fromhex(remote.command(b"m8000000,8").decode())
                self.assertEqual(registers[13 * 4:14 * 4], vectors[0:4])
                self.assertEqual(int.from_bytes(registers[15 * 4:16 * 4], "little"),
                                 int.from_bytes(vectors[4:8], "little") & ~1)
                # A damaged packet is asked for again; memory outside flash and RAM is an error.
                remote.sock.sendall(b"$g#00")
                remote.assert_ack(b"-")
                self.assertEqual(remote.command(b"m40000000,4"), b"E14")
                self.assertEqual(remote.command(b"M8000000,1:00"), b"E14")
                self.assertEqual(remote.command(b"P0=78563412"), b"OK")
                self.assertEqual(remote.command(b"p0"), b"78563412")
                # Malformed packets are refused, and the server goes on.
                for packet in [b"m", b"mzz,4", b"m100000000,4", b"M20000000,ffffffffffffffff:00", b"M20000000,2:0",
                               b"G00", b"p11", b"P0=1", b"Z0,", b"Z0,8000000", b"sxyz",
                               b"qXfer:features:read:other.xml:0,10"]:
                    self.assertRegex(remote.command(packet), rb"^E[0-9a-f]{2}$", packet)
                self.assertEqual(remote.command(b"Z2,20000000,4"), b"")  # no watchpoints
                self.assertEqual(remote.command(b"p0"), b"78563412")

                # Running, the tick counts; Ctrl-C stops the core.
                remote.sock.sendall(remote.frame(b"c"))
                remote.assert_ack(b"+")
                sim.host.wait_for(rb"\r\nready\r\n")
                remote.sock.sendall(b"\x03")
                self.assertEqual(remote.reply(), b"T02")
                held = remote.word(tick)
                self.assertGreater(held, 1000)  # past the start-up's second
                # Held: simulated time stands still, and a host line waits.
                sim.send(b"AT\r\n")
                time.sleep(0.5)
                self.assertEqual(remote.word(tick), held)
                self.assertNotIn(b"AT\r\n", sim.host.data)
                # A step moves on by one instruction, also through code run before.
                pc = remote.command(b"pf")
                self.assertEqual(remote.command(b"s"), b"T05")
                self.assertNotEqual(remote.command(b"pf"), pc)
                for _ in range(30):
                    self.assertEqual(remote.command(b"s"), b"T05")
                remote.sock.sendall(remote.frame(b"c"))
                remote.assert_ack(b"+")
                sim.host.wait_for(rb"AT\r\n\r\nOK\r\n")
                remote.sock.sendall(b"\x03")
                self.assertEqual(remote.reply(), b"T02")
                self.assertGreater(remote.word(tick), held)
                self.assertEqual(remote.command(b"D"), b"OK")
            finally:
                remote.close()
            self.assertEqual(sim.end(), 0, sim.stderr.data.decode(errors="replace"))

    def test_gdb_needs_the_shipped_image_an_interactive_run_and_a_port(self):
        cases = [
            (["--gdb", "3333", "--script", os.devnull, "--firmware", ELF], "--gdb is for interactive runs"),
            (["--gdb", "70000", "--firmware", ELF], "--gdb takes a TCP port"),
            (["--gdb", "x", "--firmware", ELF], "--gdb takes a TCP port"),
            (["--gdb", "3333"], "--gdb needs the shipped image"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, _, stderr = run(args)
                self.assertEqual(status, 2, stderr)
                self.assertIn(message, stderr)
        # A port in use: the run does not start.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            status, _, stderr = run(["--gdb", str(taken.getsockname()[1]), "--firmware", ELF, "--host", "stdio"])
            self.assertEqual(status, 4, stderr)
            self.assertIn("cannot serve gdb on 127.0.0.1:", stderr)


if __name__ == "__main__":
    unittest.main()
