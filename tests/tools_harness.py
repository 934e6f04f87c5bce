"""What the tools tests share: the program under test, a running interactive
vantrel-sim, a loopback echo server, and reading a port until a text shows up.

Every wait has a deadline and every process started here is ended here."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

SIM = os.environ.get("VANTREL_SIM", "")
SIGROK = os.environ.get("VANTREL_SIGROK", "sigrok-cli")
# A loaded machine (or a sanitizer build) runs slower: every wait is generous.
PATIENCE = 20.0

SUMMARY = re.compile(
    r"vantrel-sim: (?P<reason>[a-z -]+) after (?P<seconds>[\d.]+) s: "
    r"host port (?P<host_in>\d+) bytes in, (?P<host_out>\d+) out; "
    r"console (?P<console_in>\d+) in, (?P<console_out>\d+) out; "
    r"(?P<writes>\d+) write frames, (?P<reads>\d+) read frames; "
    r"dropped: (?P<overruns>\d+) UART overruns, (?P<undelivered>\d+) bytes no terminal took$",
    re.M)


def summary(stderr):
    """The run's summary line as a dict of its fields, or None."""
    found = SUMMARY.search(stderr)
    return found.groupdict() if found else None


class SimProcess:
    """A vantrel-sim process (self.process) that is killed, and its pipes
    closed, when the test is done with it."""

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=PATIENCE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class InteractiveSim(SimProcess):
    """vantrel-sim in interactive mode; its stdin stays open until stop()."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [SIM, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = b""
        self.stderr = b""
        self._readers = [threading.Thread(target=self._collect, args=(self.process.stdout, "stdout"), daemon=True),
                         threading.Thread(target=self._collect, args=(self.process.stderr, "stderr"), daemon=True)]
        for reader in self._readers:
            reader.start()
        self.host = self._path(rb"vantrel-sim: host port (\S+)\n")
        self.console = self._path(rb"vantrel-sim: console (\S+)\n")

    def _collect(self, stream, name):
        for chunk in iter(lambda: stream.read1(4096), b""):
            setattr(self, name, getattr(self, name) + chunk)

    def _path(self, pattern):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            found = re.search(pattern, self.stdout)
            if found:
                return found.group(1).decode()
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.kill()
        raise AssertionError("no port path from vantrel-sim (stdout %r, stderr %r)" % (self.stdout, self.stderr))

    def stop(self, how=signal.SIGINT):
        """Ends the run with signal `how` (None: waits for it to end); returns
        (exit status, stderr)."""
        if how is not None and self.process.poll() is None:
            self.process.send_signal(how)
        try:
            self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("vantrel-sim did not end (signal %s)" % how)
        for reader in self._readers:
            reader.join(timeout=PATIENCE)
        return self.process.returncode, self.stderr.decode(errors="replace")



class EchoServer:
    """A TCP echo server on 127.0.0.1 that keeps what it received."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            peer.settimeout(0.2)
            with peer:
                while not self._stop.is_set():
                    try:
                        data = peer.recv(4096)
                    except socket.timeout:
                        continue
                    if not data:
                        break
                    self.received += data
                    peer.sendall(data)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=PATIENCE)
        self.listener.close()


class Transcript:
    """Everything read from one serial port, with a wait for what is expected."""

    def __init__(self, port):
        self.port = port
        self.data = b""
        self._mark = 0  # where the next expect starts looking

    def expect(self, text, timeout=PATIENCE):
        """Reads until `text` has come after what earlier expects consumed."""
        start = self._mark
        deadline = time.monotonic() + timeout
        while text not in self.data[start:]:
            if time.monotonic() > deadline:
                raise AssertionError("%r did not come; after %r got %r"
                                     % (text, self.data[:start][-80:], self.data[start:]))
            self.data += self.port.read(4096)
        self._mark = self.data.index(text, start) + len(text)
        return self.data[start:self._mark]

    def drain(self, quiet=0.5, timeout=PATIENCE):
        """Reads until nothing has come for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        while time.monotonic() - last < quiet and time.monotonic() < deadline:
            chunk = self.port.read(4096)
            if chunk:
                self.data += chunk
                last = time.monotonic()
        return self.data


def run(args, timeout=PATIENCE, **kwargs):
    """A scripted or failing run: (exit status, stdout, stderr)."""
    done = subprocess.run([SIM, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL, **kwargs)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")
