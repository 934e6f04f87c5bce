#!/usr/bin/env python3
"""Boots the firmware image on an emulated STM32F4 board and talks to it.

The emulated board (netduinoplus2, an STM32F405) has USART2, USART6, SPI1,
EXTI and SYSCFG where the STM32F411 has them. Its RCC, flash interface and
GPIO read 0 and ignore writes, so the clock set-up has to end through its
time-outs; SPI1 has no device, so every byte the bridge clocks in is 0 and the
module never has room or output. A rising edge on PA8 is injected through the
emulator's qtest socket.

Usage: boot_test.py --elf Vantrel.elf [--nm arm-none-eabi-nm]
"""

import argparse
import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

QEMU = "qemu-system-arm"
SYSCFG = "/machine/unattached/device[0]/syscfg"
EXTI_BASE = 0x40013C00
EXTI_IMR, EXTI_RTSR, EXTI_FTSR, EXTI_PR = (EXTI_BASE + o for o in (0x00, 0x08, 0x0C, 0x14))
SYSCFG_EXTICR3 = 0x40013800 + 0x10
LINE8 = 1 << 8
SPI1_BASE, USART2_BASE, USART6_BASE = 0x40013000, 0x40004400, 0x40011400

# Registers as the set-up must leave them. The emulated RCC never reports a
# locked PLL, so the clock set-up fails and both buses stay at the 16 MHz the
# core starts on: 16 MHz / 115200 baud rounds to a divisor of 139.
SETUP_REGISTERS = [
    (SPI1_BASE + 0x00, 0x034C, "SPI1 CR1: master, internal select high, software select, clock / 4, enabled"),
    (SPI1_BASE + 0x04, 0x0000, "SPI1 CR2: no interrupt, no DMA, Motorola frames"),
] + [
    (base + offset, value, "%s %s" % (port, meaning))
    for port, base in (("USART2", USART2_BASE), ("USART6", USART6_BASE))
    for offset, value, meaning in (
        (0x08, 139, "BRR: 115200 baud from a 16 MHz bus clock"),
        (0x0C, 0x212C, "CR1: enabled, 8N1, transmitter, receiver, receive and parity-error interrupts"),
        (0x10, 0x0000, "CR2: one stop bit"),
        (0x14, 0x0001, "CR3: error interrupt, no flow control"))
]
UNMAPPED = 0x30000000  # nothing decodes here: any access is a bus fault

DASHES = b"-" * 52 + b"\r\n"
BANNER = (DASHES
          + b"||         Pelloran SPI to UART Test Program       ||\r\n"
          + b"||                   Ver 0.1                       ||\r\n"
          + DASHES)
STATUS_LINES = b"SPI_INT_STTS 00000000\r\nSPI_RXDATLEN 00000000 0\r\n"
TIMEOUT_LINE = b"SPI CMD timeout" + b"-" * 43 + b"\r\n"

STEP_TIMEOUT = 20.0  # real seconds; every step takes well under one
QUIET_PERIOD = 0.5   # real seconds of silence that count as "nothing happened"


class Failure(Exception):
    pass


def availability_poll_gives_up(line):
    """Console trace of a send while the module never reports room."""
    trace = b"[%d]%s" % (len(line), line)
    for retry in range(1, 101):
        trace += b"SPI_REG_TX_BUFF_AVAIL[0]\r\nRetry[%d] [00]\r\n" % retry
    return trace + b"SPI_REG_TX_BUFF_AVAIL[0]\r\n" + TIMEOUT_LINE


class Port:
    """One end of an emulated serial line."""

    def __init__(self, name, conn):
        self.name = name
        self.conn = conn
        self.pending = b""

    def send(self, data):
        self.conn.sendall(data)

    def _read(self, wait):
        ready, _, _ = select.select([self.conn], [], [], wait)
        if not ready:
            return False
        chunk = self.conn.recv(65536)
        if not chunk:
            raise Failure("%s: the emulator closed the line" % self.name)
        self.pending += chunk
        return True

    def expect(self, expected, what):
        deadline = time.monotonic() + STEP_TIMEOUT
        while len(self.pending) < len(expected) and self.pending == expected[:len(self.pending)]:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self._read(left)
        got, self.pending = self.pending[:len(expected)], self.pending[len(expected):]
        if got != expected:
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
            raise Failure("%s: %s differs at byte %d\n  expected %r\n  received %r"
                          % (self.name, what, at, expected[max(0, at - 40):at + 40], got[max(0, at - 40):at + 40]))

    def expect_quiet(self, what):
        deadline = time.monotonic() + QUIET_PERIOD
        while not self.pending and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        if self.pending:
            raise Failure("%s: expected nothing %s, received %r" % (self.name, what, self.pending[:200]))


class QTest:
    """The emulator's qtest protocol: one command line, one reply line."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def command(self, line):
        self.conn.sendall(line.encode() + b"\n")
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            if b"\n" in self.buffer:
                reply, self.buffer = self.buffer.split(b"\n", 1)
                if reply.startswith(b"IRQ"):
                    continue
                if not reply.startswith(b"OK"):
                    raise Failure("qtest %r answered %r" % (line, reply))
                return reply[2:].strip()
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.conn], [], [], max(left, 0))
            if not ready:
                raise Failure("qtest %r: no answer" % line)
            chunk = self.conn.recv(4096)
            if not chunk:
                raise Failure("qtest: the emulator closed the socket")
            self.buffer += chunk

    def readl(self, address):
        return int(self.command("readl 0x%x" % address), 16)

    def writel(self, address, value):
        self.command("writel 0x%x 0x%x" % (address, value))

    def pa8(self, level):
        self.command("set_irq_in %s unnamed-gpio-in 8 %d" % (SYSCFG, level))

    def wait_until(self, address, mask, value, what):
        deadline = time.monotonic() + STEP_TIMEOUT
        while self.readl(address) & mask != value:
            if time.monotonic() > deadline:
                raise Failure(what)
            time.sleep(0.01)


def die_with_parent():
    """In the emulator's process: end it should this script be killed."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Board:
    """The emulator with the host port, the console and qtest on sockets that
    this script listens on, so no byte can go out before it is connected."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vantrel-boot-")
        self.process = None
        self.sockets = []
        self.log = open(os.path.join(self.dir, "qemu.log"), "w+")

    def start(self, elf):
        listeners = {name: self._listen(name) for name in ("host", "console", "qtest")}
        path = {name: os.path.join(self.dir, name) for name in listeners}
        command = [
            QEMU, "-M", "netduinoplus2", "-kernel", elf,
            "-display", "none", "-monitor", "none", "-nodefaults",
            "-accel", "tcg", "-icount", "shift=3,sleep=off",
            "-chardev", "socket,id=host,path=" + path["host"],
            "-chardev", "socket,id=console,path=" + path["console"],
            # USART1, USART2, USART3, UART4, UART5, USART6, in this order.
            "-serial", "null", "-serial", "chardev:host", "-serial", "null",
            "-serial", "null", "-serial", "null", "-serial", "chardev:console",
            "-qtest", "unix:" + path["qtest"],
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=die_with_parent)
        conns = {name: self._accept(name, sock) for name, sock in listeners.items()}
        self.host = Port("host port (USART2)", conns["host"])
        self.console = Port("console (USART6)", conns["console"])
        self.qtest = QTest(conns["qtest"])

    def _listen(self, name):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sockets.append(sock)
        sock.bind(os.path.join(self.dir, name))
        sock.listen(1)
        return sock

    def _accept(self, name, sock):
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            ready, _, _ = select.select([sock], [], [], 0.1)
            if ready:
                conn, _ = sock.accept()
                self.sockets.append(conn)
                return conn
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("the emulator did not connect its %s line:\n%s" % (name, self.emulator_output()))

    def emulator_output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for sock in self.sockets:
            sock.close()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def symbol_addresses(nm, elf):
    """Where the test looks into RAM: the console handle, whose first field is
    its register block, and the tick counter of the hardware layer."""
    wanted = {"huart6": "huart6", "tick": "port::device::(anonymous namespace)::tick_ms"}
    found = {}
    out = subprocess.run([nm, "-C", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split(" ", 2)
        for key, symbol in wanted.items():
            if len(fields) == 3 and fields[2] == symbol:
                found[key] = int(fields[0], 16)
    missing = set(wanted) - set(found)
    if missing:
        raise Failure("%s not in %s" % (", ".join(wanted[k] for k in sorted(missing)), elf))
    return found


def run(board, symbols):
    con, host, qt = board.console, board.host, board.qtest

    con.expect(BANNER, "banner")
    ticks = qt.readl(symbols["tick"])
    if ticks < 1000:
        raise Failure("banner after %d ticks: the one-second wait did not run on the 1 ms tick" % ticks)
    host.expect_quiet("at start-up")

    host.send(b"AT\r\n")
    con.expect(availability_poll_gives_up(b"AT\r\n"), "trace of a host line the module has no room for")
    host.expect_quiet("after a send that gave up")

    con.send(b"check\r")
    con.expect(b"check\r" + STATUS_LINES, "echo and status of 'check'")

    for address, expected, meaning in SETUP_REGISTERS:
        value = qt.readl(address)
        if value != expected:
            raise Failure("register 0x%08x is 0x%x, expected 0x%x: %s" % (address, value, expected, meaning))

    # EXTI line 8 taken from port A, unmasked, rising edge only.
    exticr3 = qt.readl(SYSCFG_EXTICR3)
    if exticr3 & 0xF != 0:
        raise Failure("EXTI line 8 is routed to port %d, not port A" % (exticr3 & 0xF))
    for register, name, want in ((EXTI_IMR, "IMR", LINE8), (EXTI_RTSR, "RTSR", LINE8), (EXTI_FTSR, "FTSR", 0)):
        if qt.readl(register) & LINE8 != want:
            raise Failure("EXTI %s bit 8 is %d, expected %d" % (name, not want, bool(want)))

    # The edge sets the pending bit; only the firmware's handler clears it.
    qt.pa8(1)
    qt.wait_until(EXTI_PR, LINE8, 0, "EXTI line 8 still pending: its handler did not run or did not clear it")
    qt.pa8(0)
    con.expect_quiet("after a PA8 edge while the module has nothing")
    host.expect_quiet("after a PA8 edge while the module has nothing")
    if qt.readl(EXTI_PR) & LINE8:
        raise Failure("a falling edge on PA8 left EXTI line 8 pending")

    con.send(b"check\r")
    con.expect(b"check\r" + STATUS_LINES, "echo and status of 'check' after the PA8 edge")
    host.send(b"AT\r\n")
    con.expect(availability_poll_gives_up(b"AT\r\n"), "trace of a host line after the PA8 edge")

    # A console handle pointing nowhere: the next console byte faults in the
    # USART6 handler, and the fault message must still come out, once.
    qt.writel(symbols["huart6"], UNMAPPED)
    con.send(b"check\r")
    con.expect(b"Hard Fault\r\n", "hard-fault message")
    host.send(b"AT\r\n")
    con.expect_quiet("after a hard fault")
    host.expect_quiet("after a hard fault")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    args = parser.parse_args()

    if shutil.which(QEMU) is None:
        print("FAIL: %s not found; install the Debian package qemu-system-arm" % QEMU)
        return 1
    try:
        symbols = symbol_addresses(args.nm, args.elf)
    except Failure as failure:
        print("FAIL: %s" % failure)
        return 1

    started = time.monotonic()
    board = Board()
    try:
        board.start(args.elf)
        run(board, symbols)
    except Failure as failure:
        print("FAIL: %s" % failure)
        output = board.emulator_output()
        if output:
            print("emulator output:\n" + output)
        return 1
    finally:
        board.close()
    print("boot test passed in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
