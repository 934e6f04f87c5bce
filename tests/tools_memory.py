#!/usr/bin/env python3
"""A long interactive run costs no more memory than a short one: a 30 s stream
of module output at the rate the bridge forwards it, with host commands in
between, while the run writes its logs (to /dev/null) as it goes."""
import os
import socket
import threading
import time
import unittest

import serial

from tools_harness import InteractiveSim, Transcript, summary

# In a sanitizer build freed memory waits in a quarantine, which would look
# like growth.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                                                    "thread_local_quarantine_size_kb=0"]))

STREAM_SECONDS = 30
WARM_UP_SECONDS = 5
# Before the logs were streamed a run grew by about 40 kB a second here.
GROWTH_LIMIT_KB = 128


class PushServer:
    """A TCP server that sends printable bytes as fast as the connection takes them."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            with peer:
                peer.settimeout(0.2)
                chunk = bytes(range(33, 127)) * 11
                while not self._stop.is_set():
                    try:
                        peer.sendall(chunk)
                    except socket.timeout:
                        continue
                    except OSError:
                        break

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)
        self.listener.close()


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


class Memory(unittest.TestCase):
    # Resident memory under AddressSanitizer also counts its shadow and its
    # allocator's caches, which grow in steps of their own: the figure means
    # something in the plain build, where this test runs too.
    @unittest.skipIf(os.environ.get("VANTREL_SANITIZED") == "1", "resident memory is the sanitizer's own there")
    def test_memory_stays_flat_over_a_stream(self):
        logs = ["--console-out", "/dev/null", "--host-out", "/dev/null", "--spi-log", "/dev/null",
                "--vcd", "/dev/null"]
        with PushServer() as server, InteractiveSim(*logs) as sim:
            port = serial.Serial(sim.host, 115200, timeout=0.05)
            host = Transcript(port)
            host.expect(b"ready\r\n")
            port.write(b'AT+CIPSTART="TCP","127.0.0.1",%d\r\n' % server.port)
            host.expect(b"+IPD,")
            start = time.monotonic()
            samples = []
            next_command = start
            while time.monotonic() - start < STREAM_SECONDS:
                host.data += port.read(65536)
                now = time.monotonic()
                if now >= next_command:
                    port.write(b"AT\r\n")
                    next_command = now + 0.5
                if now - start >= WARM_UP_SECONDS and not samples:
                    samples.append((resident_kb(sim.process.pid), len(host.data)))
            samples.append((resident_kb(sim.process.pid), len(host.data)))
            status, stderr = sim.stop()
            port.close()
        self.assertEqual(status, 0, stderr)
        (before, received_before), (after, received_after) = samples
        # The stream ran all along: the bridge forwards some 5 kB a second.
        self.assertGreater(received_after - received_before, 2000 * (STREAM_SECONDS - WARM_UP_SECONDS), stderr)
        self.assertGreater(int(summary(stderr)["writes"]), STREAM_SECONDS, stderr)
        self.assertLess(after - before, GROWTH_LIMIT_KB,
                        "grew from %d kB to %d kB over the stream" % (before, after))


if __name__ == "__main__":
    unittest.main()
