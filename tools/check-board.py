#!/usr/bin/env python3
"""check-board: a short session against a Vantrel board through its two serial
ports, the host port and the debug console, step by step.

    tools/check-board.py --host PORT --console PORT [--server HOST:PORT]

PORT is a serial device: a real board's adapters (the ST-LINK's virtual COM
port for the host port, a USB-serial adapter on PC6/PC7 for the console) or
the pseudo-terminals of the simulated board. Each step prints one line, PASS
or FAIL with what was expected and what came:

  1. the console answers `check` with the two status lines;
  2. a host `AT` line is traced on the console as a unit, `[4]AT`, and
     written to the module, `<<AT`;
  3. every byte the console shows as module output (`>>`) reaches the host
     port unchanged;
  4. with --server, a TCP echo server the module can reach: a round trip of
     64 KiB in transparent mode, checked byte for byte, and its throughput.

Exit status: 0 every step passed; 1 a step failed, or a port stayed silent
(the run stops there); 2 bad usage, or a port that cannot be opened."""
import argparse
import errno
import os
import random
import re
import stat
import sys
import threading
import time

try:
    import serial
except ImportError:
    print("check-board: needs pyserial (Debian package python3-serial)", file=sys.stderr)
    sys.exit(2)

BAUD = 115200  # the console's rate, and the host port's unless --host-baud
# What to look at when a port is silent or the module does not take part.
WIRING = {
    "host": "the host port: board TX PA2 to the adapter's RX, board RX PA3 to its TX, GND; 8N1 at the image's HOST_BAUD",
    "console": "the console: board TX PC6 to the adapter's RX, board RX PC7 to its TX, GND; 115200 8N1",
    "module": "the module: SCK PA5, MISO PA6, MOSI PA7, chip select PB6, interrupt PA8, GND and 3.3 V",
}
STATUS_LINES = re.compile(rb"SPI_INT_STTS ([0-9a-f]{8})\r\nSPI_RXDATLEN ([0-9a-f]{8}) (\d+)\r\n")
# The bridge traces each read of module output: its length, then `>>` and the bytes.
READ_TRACE = re.compile(rb"SPI_REG_RX_DAT_LEN\[(\d+)\]\r\n>>")
POLL_GAVE_UP = b"SPI CMD timeout"


def shown(data, limit=120):
    """Bytes as a reader can see them, cut to `limit` characters."""
    text = repr(bytes(data))[2:-1]
    return text if len(text) <= limit else text[:limit] + "..."


class CannotOpen(Exception):
    pass


class Failure(Exception):
    """A step failed; `stop` when nothing after it can work."""

    def __init__(self, message, stop=False):
        super().__init__(message)
        self.stop = stop


class Port:
    """One serial port, read all along by a thread of its own."""

    def __init__(self, name, wiring, path, baud=BAUD):
        self.name = name
        self.wiring = wiring
        # As messages show it: no raw control bytes from the command line.
        self.path = shown(os.fsencode(path), limit=400)
        try:
            mode = os.stat(path).st_mode
        except OSError as error:
            raise CannotOpen("cannot open the %s %s: %s" % (name, self.path, error.strerror)) from None
        if not stat.S_ISCHR(mode):
            kind = "a directory" if stat.S_ISDIR(mode) else "a FIFO" if stat.S_ISFIFO(mode) else "a file"
            raise CannotOpen("cannot open the %s %s: it is %s, not a serial port" % (name, self.path, kind))
        try:
            self.serial = serial.Serial(path, baud, timeout=0.05, write_timeout=10)
        except (serial.SerialException, OSError, ValueError) as error:
            if getattr(error, "errno", None) == errno.ENOTTY or "Inappropriate ioctl" in str(error):
                error = "a device without serial line settings, not a serial port"
            error = shown(str(error).replace(path, self.path).encode(), limit=400)
            raise CannotOpen("cannot open the %s %s: %s" % (name, self.path, error)) from None
        self.data = bytearray()
        self.error = None
        self._changed = threading.Condition()
        self._open = True
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while self._open:
            try:
                chunk = self.serial.read(4096)
            except (serial.SerialException, OSError) as error:
                with self._changed:
                    self.error = "reading the %s %s failed: %s" % (self.name, self.path, error)
                    self._changed.notify_all()
                return
            if chunk:
                with self._changed:
                    self.data += chunk
                    self._changed.notify_all()

    def write(self, data):
        try:
            self.serial.write(data)
            self.serial.flush()
        except (serial.SerialException, OSError) as error:
            raise Failure("writing to the %s %s failed: %s" % (self.name, self.path, error), stop=True) from None

    def wait_for(self, found, start, timeout):
        """Waits until found(data[start:]) gives a result, and returns it;
        None at the time-out."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                result = found(bytes(self.data[start:]))
                if result is not None:
                    return result
                if self.error:
                    raise Failure(self.error, stop=True)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def expect(self, text, start, timeout):
        """The end of the first `text` after `start`, or None."""
        return self.wait_for(lambda data: data.find(text) + len(text) + start if text in data else None,
                             start, timeout)

    def quiet(self, seconds, timeout):
        """Waits until nothing has come for `seconds`."""
        deadline = time.monotonic() + timeout
        size = -1
        while time.monotonic() < deadline and size != len(self.data):
            size = len(self.data)
            time.sleep(seconds)

    def close(self):
        self._open = False
        self._reader.join(timeout=1)
        self.serial.close()


class Check:
    def __init__(self, host, console, timeout):
        self.host = host
        self.console = console
        self.timeout = timeout
        self.answer_from = 0  # where the console's trace of the module's answer to AT starts

    def silent(self, port, after, cause):
        return Failure("the %s %s stayed silent for %g s after %s: check %s"
                       % (port.name, port.path, self.timeout, after, WIRING[cause.wiring]), stop=True)

    def swapped(self, console_from, host_from):
        """A hint when `check` reached the bridge's host port: its unit traced
        on what was given as the host port, or the module's answer on what
        was given as the console."""
        if b"]check\r\n" in self.host.data[host_from:] or b"ERROR\r\n" in self.console.data[console_from:]:
            return " (the two ports look swapped: try --host %s --console %s)" % (self.console.path, self.host.path)
        return ""

    def console_answers_check(self):
        start = len(self.console.data)
        host_start = len(self.host.data)
        # The console ignores the LF; should this be the host port, the LF
        # ends the line there, so no part of a line is left for the next run.
        self.console.write(b"check\r\n")
        found = self.console.wait_for(STATUS_LINES.search, start, self.timeout)
        if found is None and len(self.console.data) > start:
            # A board still starting up (its console not yet enabled) loses
            # what arrives; it prints its banner instead. Once more, then.
            again = len(self.console.data)
            self.console.write(b"check\r\n")
            found = self.console.wait_for(STATUS_LINES.search, again, self.timeout)
        if found is None:
            hint = self.swapped(start, host_start)
            if len(self.console.data) == start:
                failure = self.silent(self.console, "`check`", self.console)
                raise Failure(str(failure) + hint, stop=True)
            raise Failure("expected SPI_INT_STTS and SPI_RXDATLEN lines; got %s%s"
                          % (shown(self.console.data[start:]), hint), stop=bool(hint))
        return "console answers check: %s" % shown(found.group(0).strip().replace(b"\r\n", b"; "))

    def host_line_reaches_module(self):
        start = len(self.console.data)
        self.host.write(b"AT\r\n")
        echoed = self.console.expect(b"[4]AT\r\n", start, self.timeout)
        if echoed is None:
            if len(self.console.data) == start:
                raise self.silent(self.console, "a host AT", self.host)
            raise Failure("expected the unit traced as [4]AT; the console showed %s"
                          % shown(self.console.data[start:]))
        def outcome(data):
            if POLL_GAVE_UP in data:
                return "gave up"
            return "written" if b"<<AT\r\n" in data else None

        if self.console.wait_for(outcome, echoed, self.timeout) != "written":
            raise Failure("expected <<AT, the frame written to the module; the console showed %s: check %s"
                          % (shown(self.console.data[echoed:]), WIRING["module"]))
        self.answer_from = echoed
        return "host AT traced as the unit [4]AT and written to the module as <<AT"

    def module_output_reaches_host(self):
        # The module's answer to AT, and then whatever else it has to say.
        self.console.wait_for(lambda data: True if READ_TRACE.search(data) else None, self.answer_from, self.timeout)
        self.console.quiet(0.3, self.timeout)
        self.host.quiet(0.3, self.timeout)
        trace = bytes(self.console.data)
        chunks = []
        for read in READ_TRACE.finditer(trace):
            chunk = trace[read.end():read.end() + int(read.group(1))]
            chunks.append(chunk.split(b"\0")[0])  # the console shows a chunk up to its first NUL
        if not chunks:
            raise Failure("the console showed no module output (>>): check %s" % WIRING["module"])
        host = bytes(self.host.data)
        position = 0
        for chunk in chunks:
            found = host.find(chunk, position)
            if found < 0:
                raise Failure("the console showed >>%s, which the host port did not get%s: it got %s"
                              % (shown(chunk), " after %s" % shown(host[:position][-40:]) if position else "",
                                 shown(host[position:])))
            position = found + len(chunk)
        return "module output reaches the host port unchanged: %d bytes in %d reads" % (
            sum(map(len, chunks)), len(chunks))

    def command(self, line, answers, timeout=None):
        """Sends an AT line and waits for one of `answers` on the host port."""
        start = len(self.host.data)
        self.host.write(line)
        found = self.host.wait_for(
            lambda data: next((answer for answer in answers if answer in data), None), start, timeout or self.timeout)
        if found is None:
            raise Failure("%s got none of %s; the host port got %s"
                          % (shown(line.strip()), " ".join(shown(a) for a in answers), shown(self.host.data[start:])))
        return found

    def transparent_round_trip(self, server, size, line):
        host, port = server
        if self.command(b"AT+CIPMODE=1\r\n", [b"OK\r\n", b"ERROR\r\n"]) != b"OK\r\n":
            raise Failure("AT+CIPMODE=1 was refused")
        start = b'AT+CIPSTART="TCP","%s",%d\r\n' % (host.encode(), port)
        if self.command(start, [b"OK\r\n", b"ERROR\r\n", b"CLOSED\r\n"], self.timeout * 2) != b"OK\r\n":
            raise Failure("the module could not connect to %s:%d" % (host, port))
        try:
            if self.command(b"AT+CIPSEND\r\n", [b">", b"ERROR\r\n"]) != b">":
                raise Failure("AT+CIPSEND did not enter transparent mode")
            time.sleep(0.2)
            payload = make_payload(size, line)
            return "transparent round trip through %s:%d: %s" % (host, port, self.echo(payload, line))
        finally:
            # A second without data either side of the escape, as the module wants.
            time.sleep(1)
            self.host.write(b"+++")
            time.sleep(1)
            self.command(b"AT+CIPMODE=0\r\n", [b"OK\r\n", b"ERROR\r\n"])
            self.command(b"AT+CIPCLOSE\r\n", [b"OK\r\n", b"ERROR\r\n"])

    def echo(self, payload, line):
        """Sends the payload a line at a time, keeping a few lines in flight,
        and checks what comes back; returns the figures."""
        window = 4 * line  # well inside the bridge's 4 KiB ring
        start = len(self.host.data)
        sent = 0
        began = time.monotonic()
        progress = began
        received = 0
        while received < len(payload):
            back = bytes(self.host.data[start:start + len(payload)])
            if back != payload[:len(back)]:
                wrong = next(i for i, (a, b) in enumerate(zip(back, payload)) if a != b)
                raise Failure("byte %d came back wrong: sent %s, got %s"
                              % (wrong, shown(payload[wrong:wrong + 32]), shown(back[wrong:wrong + 32])))
            if len(back) > received:
                received = len(back)
                progress = time.monotonic()
            elif time.monotonic() - progress > self.timeout * 2:
                raise Failure("%d of %d bytes came back, then nothing for %g s"
                              % (received, len(payload), self.timeout * 2))
            if sent < len(payload) and sent - received < window:
                self.host.write(payload[sent:sent + line])
                sent += line
            else:
                self.host.wait_for(lambda data: None, 0, 0.02)
        seconds = time.monotonic() - began
        return "%d bytes back intact in %.1f s, %.0f B/s" % (len(payload), seconds, len(payload) / seconds)


def make_payload(size, line):
    """Printable lines ended by CR LF, with no `+` (the escape) in them."""
    generator = random.Random(11)
    alphabet = bytes(c for c in range(0x21, 0x7F) if c != ord("+"))
    payload = bytearray()
    while len(payload) < size:
        payload += bytes(generator.choice(alphabet) for _ in range(line - 2)) + b"\r\n"
    return bytes(payload[:size - 2] + b"\r\n") if size % line else bytes(payload)


def server_address(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("expected HOST:PORT, not %r" % text)
    return host, int(port)


class Once(argparse.Action):
    """An option given twice is a mistake, not a choice of the last."""

    def __call__(self, parser, namespace, values, option_string=None):
        if getattr(namespace, "_given_" + self.dest, False):
            parser.error("%s is given twice" % option_string)
        setattr(namespace, "_given_" + self.dest, True)
        setattr(namespace, self.dest, values)


def main():
    parser = argparse.ArgumentParser(
        prog="check-board", description="A short session against a Vantrel board through its two serial ports.",
        epilog="Exit status: 0 every step passed; 1 a step failed or a port stayed silent; 2 bad usage or a "
               "port that cannot be opened.")
    parser.add_argument("--host", required=True, metavar="PORT", action=Once, help="the host port (USART2)")
    parser.add_argument("--console", required=True, metavar="PORT", action=Once, help="the debug console (USART6)")
    parser.add_argument("--server", type=server_address, metavar="HOST:PORT", action=Once,
                        help="a TCP echo server the module can reach, for the transparent round trip")
    parser.add_argument("--bytes", type=int, default=65536, action=Once,
                        help="size of the round trip (default 65536)")
    parser.add_argument("--timeout", type=float, default=5.0, action=Once,
                        help="seconds to wait for each answer (default 5)")
    parser.add_argument("--host-baud", type=int, default=BAUD, action=Once,
                        help="the host port's rate, as the image was built (default 115200)")
    options = parser.parse_args()
    if options.bytes < 256 or options.timeout <= 0 or options.host_baud <= 0:
        parser.error("--bytes takes at least 256, --timeout and --host-baud more than 0")

    # The host port first: on the simulated board opening it powers the board on.
    try:
        host = Port("host port", "host", options.host, options.host_baud)
    except CannotOpen as error:
        print("check-board: %s" % error, file=sys.stderr)
        return 2
    try:
        console = Port("console", "console", options.console)
    except CannotOpen as error:
        host.close()
        print("check-board: %s" % error, file=sys.stderr)
        return 2
    print("check-board: host port %s, console %s" % (host.path, console.path), flush=True)
    check = Check(host, console, options.timeout)
    steps = [check.console_answers_check, check.host_line_reaches_module, check.module_output_reaches_host]
    if options.server:
        steps.append(lambda: check.transparent_round_trip(options.server, options.bytes, 256))
    passed = failed = 0
    try:
        for step in steps:
            try:
                print("PASS  " + step(), flush=True)
                passed += 1
            except Failure as failure:
                print("FAIL  " + str(failure), flush=True)
                failed += 1
                if failure.stop:
                    break
    finally:
        host.close()
        console.close()
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed == len(steps) else 1


if __name__ == "__main__":
    sys.exit(main())
