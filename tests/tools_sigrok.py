#!/usr/bin/env python3
"""The wire trace as a logic analyser's software reads it: sigrok-cli decodes
the VCD of a scripted run, and the bytes must be exactly those of the run's
SPI log, port logs and script input; the project's decoder for the module
link (tools/sigrok/vantrel) shows the frames the bridge wrote and read."""
import os
import re
import subprocess
import tempfile
import unittest

from tools_harness import PATIENCE, SIGROK, run

ALL_BYTES = "".join("\\x%02x" % value for value in range(256))

# Register-level module: every byte value on each wire, a full module, the
# status query, and console input during the start-up wait (not at 0 ns:
# a decoder finds a start bit by its falling edge, and a line needs to have
# been seen idle before it).
REGISTER_SCRIPT = """\
1ms console "check\\r"
1100ms host "AT+CIPSEND=256\\r\\n"
1150ms host "%(all)s"
1300ms module "%(all)s"
1500ms module-full 2
1500ms host "AT\\r\\n"
1600ms console "check\\r"
1650ms module "\\r\\nOK\\r\\n"
2s end
""" % {"all": ALL_BYTES}

# The AT module answering a short session.
AT_SCRIPT = """\
1100ms host "AT\\r\\n"
1200ms host "ATE0\\r\\n"
1300ms host "AT+CIPSEND=4\\r\\n"
1400ms host "AT+GMR\\r\\n"
1600ms end
"""

# Idle stretches longer than 200 us are shortened on input (the longest
# steady level inside a UART frame is nine bits, 78 us), and 4 ns samples
# still give five to each half bit of the SPI clock.
VCD_INPUT = "vcd:compress=200000:downsample=4"
SPI = "spi:clk=spi1_sck:mosi=spi1_mosi:miso=spi1_miso:cs=cs_pb6"
UART_LINES = ["usart2_rx", "usart2_tx", "usart6_rx", "usart6_tx"]


DECODERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "sigrok")


def sigrok(vcd, decoders, annotations, timeout=PATIENCE * 6):
    """Annotation texts per decoder instance: {"spi-1": [...], "uart-2": [...]}."""
    command = [SIGROK, "-I", VCD_INPUT, "-i", vcd]
    for decoder in decoders:
        command += ["-P", decoder]
    environment = dict(os.environ, SIGROKDECODE_DIR=DECODERS)
    done = subprocess.run(command + ["-A", annotations], capture_output=True, timeout=timeout, env=environment)
    if done.returncode != 0:
        raise AssertionError("sigrok-cli failed: %s" % done.stderr.decode(errors="replace"))
    texts = {}
    for line in done.stdout.decode().splitlines():
        instance, text = line.split(": ", 1)
        texts.setdefault(instance, []).append(text)
    return texts


def script_input(script, source):
    """The bytes a script sends on one port, in order."""
    data = b""
    for line in script.splitlines():
        words = line.split(None, 2)
        if len(words) == 3 and words[1] == source:
            data += words[2].strip()[1:-1].encode().decode("unicode_escape").encode("latin-1")
    return data


def unescaped(text):
    """The bytes behind the decoder's payload text."""
    escapes = {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\"}
    return re.sub(rb"\\(x[0-9a-f]{2}|[rnt\\])",
                  lambda m: bytes([int(m.group(1)[1:], 16)]) if m.group(1)[:1] == b"x"
                  else escapes[m.group(1).decode()], text.encode("latin-1"))


class WireTrace(unittest.TestCase):
    def module_link(self, script, module, writes):
        """The project's decoder on the run's trace: the write frames carry
        `writes`, the read frames every byte the host port got, each
        register read the value the SPI log shows, and nothing is malformed."""
        with tempfile.TemporaryDirectory() as directory:
            path = lambda name: os.path.join(directory, name)
            with open(path("run.script"), "w") as file:
                file.write(script)
            status, _, stderr = run(["--script", path("run.script"), "--module", module, "--vcd", path("run.vcd"),
                                     "--spi-log", path("spi.log"), "--host-out", path("host.out")])
            self.assertEqual(status, 0, stderr)
            texts = sigrok(path("run.vcd"), [SPI + ",vantrel"], "vantrel=register:write:read:warning")["vantrel-1"]
            with open(path("spi.log")) as file:
                logged = [line.split(" ", 1)[1].split(" | ") for line in file.read().splitlines()]
            with open(path("host.out"), "rb") as file:
                host_out = file.read()
        written = b"".join(unescaped(t.split(": ", 1)[1]) for t in texts if t.startswith("Write frame ("))
        read = [t for t in texts if t.startswith("Read frame, ")]
        for frame in read:
            self.assertRegex(frame, r"^Read frame, (\d+) bytes: ")
            self.assertEqual(len(unescaped(frame.split(": ", 1)[1])), int(frame.split()[2]), frame)
        values = [int(t.split("= 0x")[1][:4], 16) for t in texts if t.startswith("Register 0x")]
        registers = [int(miso.split()[1], 16) | int(miso.split()[2], 16) << 8
                     for mosi, miso in logged if mosi.split()[0] in ("02", "03", "06")]
        self.assertEqual(written, writes)
        self.assertEqual(b"".join(unescaped(t.split(": ", 1)[1]) for t in read), host_out)
        self.assertEqual(values, registers)
        self.assertEqual(len(texts), len(logged), "one annotation a transaction, no warning")

    def test_module_decoder_shows_the_frames(self):
        self.module_link(AT_SCRIPT, "at", b"AT\r\nATE0\r\nAT+CIPSEND=4\r\nAT+GMR\r\n")
        self.module_link(REGISTER_SCRIPT, "register",
                         b"AT+CIPSEND=256\r\n" + bytes(range(256)) + b"AT\r\n")

    def decode_and_compare(self, script, module):
        with tempfile.TemporaryDirectory() as directory:
            path = lambda name: os.path.join(directory, name)
            with open(path("run.script"), "w") as file:
                file.write(script)
            status, _, stderr = run(["--script", path("run.script"), "--module", module, "--vcd", path("run.vcd"),
                                     "--spi-log", path("spi.log"), "--host-out", path("host.out"),
                                     "--console-out", path("console.out")])
            self.assertEqual(status, 0, stderr)
            vcd = path("run.vcd")
            # One instance a UART line, each reading it as its receiver.
            uarts = ["uart:rx=%s:baudrate=115200" % line for line in UART_LINES]
            first = sigrok(vcd, [SPI] + uarts, "spi=mosi-transfer,uart=rx-data")
            miso = sigrok(vcd, [SPI], "spi=miso-transfer").get("spi-1", [])
            mosi = first.get("spi-1", [])
            decoded = {line: bytes(int(text, 16) for text in first.get("uart-%d" % number, []))
                       for number, line in enumerate(UART_LINES, 1)}
            with open(path("spi.log")) as file:
                spi_log = file.read().splitlines()
            with open(path("host.out"), "rb") as file:
                host_out = file.read()
            with open(path("console.out"), "rb") as file:
                console_out = file.read()
            size = os.path.getsize(vcd)

        transfers = [(a.lower(), b.lower()) for a, b in zip(mosi, miso)]
        logged = [tuple(line.split(" ", 1)[1].split(" | ")) for line in spi_log]
        self.assertEqual(len(mosi), len(logged))
        self.assertEqual(transfers, logged)
        self.assertEqual(decoded["usart2_tx"], host_out)
        self.assertEqual(decoded["usart6_tx"], console_out)
        self.assertEqual(decoded["usart2_rx"], script_input(script, "host"))
        self.assertEqual(decoded["usart6_rx"], script_input(script, "console"))
        return size

    def test_register_module_run_decodes_to_its_logs(self):
        size = self.decode_and_compare(REGISTER_SCRIPT, "register")
        self.assertLess(size, 2 * 1024 * 1024)

    def test_at_module_run_decodes_to_its_logs(self):
        self.decode_and_compare(AT_SCRIPT, "at")


if __name__ == "__main__":
    unittest.main()
