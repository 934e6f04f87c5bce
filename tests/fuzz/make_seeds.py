#!/usr/bin/env python3
"""Writes the fuzz target's seed inputs to tests/fuzz/corpus/.

Each seed is a short session in the target's record format (see the head
of bridge_fuzz.cpp); the fuzzer mutates from these.
"""
import pathlib
import struct


POWER_ON = 0xB7


class Seed:
    def __init__(self, power_on=False):
        self.data = bytearray([POWER_ON] if power_on else [])

    def _record(self, op, delay, operands):
        self.data += bytes([op, delay]) + operands
        return self

    def host(self, text, delay=0):
        text = text.encode() if isinstance(text, str) else text
        return self._record(0, delay, bytes([len(text)]) + text)

    def console(self, text, delay=0):
        return self._record(1, delay, bytes([len(text)]) + text.encode())

    def module(self, text, length=None, delay=0):
        unit = text.encode()
        return self._record(2, delay, struct.pack("<HB", length or len(unit), len(unit)) + unit)

    def report(self, register, value, reads, delay=0):
        return self._record(3, delay, struct.pack("<BHH", register, value, reads))

    def irq_pulse(self, width_us, delay=0):
        return self._record(4, delay, bytes([min(255, max(0, width_us // 20 - 1))]))

    def host_flood(self, unit, length, delay=0):
        return self._record(5, delay, struct.pack("<HB", length, len(unit)) + unit.encode())

    def gap(self, tens_of_ms):
        return self._record(6, 0, bytes([tens_of_ms]))

    def console_flood(self, unit, length, delay=0):
        return self._record(7, delay, struct.pack("<HB", length, len(unit)) + unit.encode())


STATUS, LENGTH, ROOM = 0, 1, 2


def booted():
    """A session on the booted board: the schedule starts once the banner is out."""
    return Seed()


def transparent():
    return booted().host("AT+CIPMODE=1\r\n").gap(5)


REFUSAL = "link is not valid\r\n"
SEEDS = {
    "at-ready": booted().host("AT\r\n").module("\r\nready\r\n", delay=200).module("OK\r\n", delay=100),
    "counted-send": booted().host("AT+CIPSEND=5\r\n").host("hello", delay=250).module("SEND OK\r\n", delay=250),
    "transparent": booted().host("AT+CIPMODE=1\r\n").host("abc\r\n", delay=250).host("x" * 200, delay=10)
    .host("+++", delay=250).host("AT+CIPMODE=0\r\n", delay=250),
    "module-full": booted().report(ROOM, 0, 150).host("AT\r\n").host("AT+CIPSEND=3\r\nxyz", delay=250),
    "host-flood": booted().host_flood("abcdefghij\n", 9000),
    "long-read": booted().module("0123456789", length=3000).report(LENGTH, 0xFFFF, 1, delay=250).irq_pulse(40, delay=1),
    "console-lines": booted().console("check\r").console_flood("z", 600, delay=100).console("\rcheck\r", delay=250),
    "irq-held-low": booted().report(STATUS, 2, 20).irq_pulse(5000).module("CONNECT\r\n", delay=50),
    "block-2048": booted().host("AT+CIPSEND=2048\r\n").host_flood("0123456789abcdef", 2048, delay=10)
    .module("SEND OK\r\n", delay=255),
    "early-input": Seed(power_on=True).host("AT\r\n", delay=50).console("check\r").module("\r\nready\r\n", delay=100),
    # Units that arrive back to back must stay apart.
    "lines-at-once": booted().host("AT\r\nAT+CIPSEND=5\r\nhelloAT\r\n+++AT\r\n"),
    "block-pieces": booted().host("AT+CIPSEND=600\r\n").host_flood("0123456789", 600).host("AT\r\n"),
    # Only the start of a line is a command or the escape, in either mode.
    "cut-line": booted().host_flood("a", 511).host("+++AT+CIPMODE=1\r\n").host("AT+CIPSEND=2\r\nab", delay=100),
    "cut-line-transparent": transparent().host_flood("b", 511).gap(3).host("+++").gap(3).host("AT\r\n"),
    # The module refuses while a block is being collected, part of it in.
    "refusal-mid-block": booted().host("AT+CIPSEND=10\r\n").gap(2).host("abc").module(REFUSAL, delay=100)
    .gap(2).host("AT\r\n"),
    "refusal-long-block": booted().host("AT+CIPSEND=1500\r\n").gap(2).host_flood("0123456789", 700)
    .module(REFUSAL, delay=20).host("AT+CIPSEND=3\r\nxyzAT\r\n", delay=250),
    "refusal-before-the-block": booted().host("AT+CIPSEND=10\r\n").module(REFUSAL, delay=250).gap(2)
    .host("AT\r\n"),
    "refusal-before-taken": booted().module(REFUSAL).host("AT+CIPSEND=3\r\n").host("xyz", delay=250)
    .host("AT\r\n", delay=250),
    "refusal-no-block": booted().host("AT+CIPSEND=4\r\n").host("wxyz", delay=250).module(REFUSAL, delay=250)
    .host("AT\r\n", delay=250),
    "ex-block": booted().host("AT+CIPSENDEX=12\r\n").gap(2).host("ab\\0cdefghijk\r\n"),
    # Transparent mode: silence flushes a unit, the escape wants silence on
    # both sides, typed slowly or not.
    "silence-flush": transparent().host("abc").gap(3).host("def\r\n").host("gh").gap(5).host("AT\r\n"),
    "escape-guarded": transparent().host("data\r\n").gap(3).host("+").gap(10).host("++").gap(3).host("AT\r\n"),
    "escape-unguarded": transparent().host("x").host("+++", delay=50).gap(3).host("+++").host("y\r\n", delay=100)
    .gap(3).host("+++").gap(3).host("AT+CIPMODE=1\r\n"),
    # The module has no room for long: polls give up while the host goes on.
    "no-room-long": booted().report(ROOM, 0, 400).host_flood("AT+CIPSEND=3\r\nxyz\r\n", 6000)
    .host("AT\r\n", delay=255),
    # Module output longer than the host ring, and a chunk that comes while
    # another is being forwarded.
    "chunk-over-ring": booted().module("0123456789abcdef", length=9000).module("more\r\n", delay=250)
    .host("AT\r\n", delay=100),
    "edge-during-receive": booted().module("a", length=100).module("second", delay=250),
    # Transparent transmission begun again by a bare send command after the
    # escape, with data that reads like the escape; several links.
    "transparent-again": booted().host("AT+CIPMODE=1\r\n").gap(3).host("AT+CIPSEND\r\n").gap(3).host("one\n")
    .gap(3).host("+++").gap(3).host("AT+CIPSEND\r\n").gap(3).host("+++ b\nab").gap(3).host("x\n+++").gap(3)
    .host("+").gap(60).host("AT+CIPSEND=2\r\nxyz\n"),
    "transparent-refused": booted().host("AT+CIPMODE=1\r\n").gap(3).host("AT+CIPSEND\r\n").module(REFUSAL, delay=50)
    .gap(3).host("AT+CIPMODE=0\r\nAT+CIPSEND=2\r\nabc\n"),
    "several-links": booted().host("AT+CIPMUX=1\r\n").gap(2).host("AT+CIPSEND=0,5\r\n").gap(2).host("helloAT\r\n"),
    # Output that does not fit the host ring while the host streams.
    "burst-over-ring": booted().module("0123456789", length=60000).module("abcdef", length=10000, delay=50)
    .host_flood("AT\r\n", 2000, delay=100),
    "console-typed-ahead": booted().console("check\r\ncheck\r\nab\rcheck\r").console("\n\ncheck\r", delay=100),
    # Branches nothing else reached: a backslash in an AT+CIPSENDEX= block
    # that no zero follows; the server's CONNECT after the module's ready; an
    # escape whose poll gives up; transparent data whose silence passes while
    # the loop waits for room.
    "ex-block-lone-backslash": booted().host("AT+CIPSENDEX=6\r\n").gap(2).host("a\\bc\\0"),
    "ready-then-connect": booted().module("\r\nready\r\n").module("CONNECT\r\n", delay=250).host("AT\r\n", delay=100),
    "escape-gives-up": transparent().gap(3).report(ROOM, 0, 110).host("+++").gap(60).host("AT+CIPMODE=0\r\n"),
    "silence-while-waiting": transparent().report(ROOM, 0, 40).host("x\n").host("ab", delay=50).gap(3).host("cd\n"),
}


def main():
    corpus = pathlib.Path(__file__).resolve().parent / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, seed in SEEDS.items():
        (corpus / name).write_bytes(bytes(seed.data))


if __name__ == "__main__":
    main()
