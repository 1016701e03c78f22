"""Runs the real dravo-tcreader for end-to-end tests: a generated ALSA
configuration with the virtual LTC devices, a controller on loopback UDP,
the service's output collected as it comes, and every wait bounded."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import dravokit  # noqa: E402
from dravokit import (ALSA_BASE, BIN, LTCGEN, PLUGIN, ROOT, TCMON, TimestampedReceiver,  # noqa: E402,F401
                      alsa_env, controller_socket, fields, free_udp_port, wait_for)

# The programs run under an emulator (another architecture): what measures
# real time means nothing there and is skipped.
EMULATED = os.environ.get("DRAVO_EMULATED") == "1"
EMULATED_REASON = "timing is not meaningful under emulation (qemu-user)"

DEVICES = """
pcm.ltc25 { type dravoltc fps 25 start "01:00:00:00" }
pcm.ltcfast { type dravoltc fps 25 start "01:00:00:00" pace 3 }
pcm.ltchum { type dravoltc fps 25 start "01:00:00:00" pace 2 hum -6 hum_freq 50 }
pcm.ltchum150 { type dravoltc fps 25 start "01:00:00:00" pace 2 hum -12 hum_freq 150 }
pcm.ltcdc { type dravoltc fps 25 start "01:00:00:00" pace 2 dc 40 }
pcm.ltcnoise { type dravoltc fps 25 start "01:00:00:00" pace 2 noise -30 noise_seed 3 }
pcm.suspends { type dravoltc fps 25 start "01:00:00:00" suspend_at 1000 resume_after 3000 }
pcm.rate48 { type dravoltc fps 25 start "01:00:00:00" rate 48000 }
pcm.rate44 { type dravoltc fps 30 start "01:00:00:00" rate 44100 }
pcm.nou8 { type dravoltc refuse_u8 true }
pcm.nomono { type dravoltc refuse_mono true }
pcm.broken { type dravoltc fps 25 fail_at 500 }
pcm.overrun { type dravoltc fps 25 start "02:00:00:00" overrun_at 1000 }
"""

HELP = (
    "\n"
    "DRAVOLE Timecode Reader, version 1.4\n"
    "\n"
    "Options:\n"
    "-h        Show this help message\n"
    '-d <dev>  ALSA device name. Defaults to "default"\n'
    "-p <port> Listen on UDP port. Default is 1632\n"
    "-t        Test mode, logging timecode and level to stdout\n"
    "\n"
)

STATUS = re.compile(
    rb"^v/1\.4(/n/-?\d+)?(/c/\d\d:\d\d:\d\d\.\d\d)?/t/-?\d+/a/[01]/l/-?\d+\.\d/s/-?\d+\.\d{3}\n$"
)


def wait_listening_tcp(port, timeout=5.0):
    """True once something accepts TCP connections on 127.0.0.1:port (a
    monitor's page), within timeout seconds."""
    def accepts():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False
    return wait_for(accepts, timeout, 0.05)


def bound_udp_ports():
    ports = set()
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            local = line.split()[1]
            ports.add(int(local.split(":")[1], 16))
    return ports


def write_alsa_config(folder, devices=DEVICES):
    return dravokit.write_alsa_config(folder, devices)


class Service:
    """One run of the service; its output is collected by two reader threads."""

    def __init__(self, args, devices=DEVICES, port=None, env=None):
        self.folder = tempfile.mkdtemp(prefix="dravo-e2e-")
        conf = write_alsa_config(self.folder, devices)
        self.port = port if port is not None else free_udp_port()
        full_env = alsa_env(conf)
        full_env.update(env or {})
        self.args = ([BIN, "-p", str(self.port)] if port != "none" else [BIN]) + list(args)
        self.proc = subprocess.Popen(
            self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=full_env)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _pump(self, stream, sink):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            with self._lock:
                sink.extend(chunk)

    @property
    def out(self):
        with self._lock:
            return bytes(self._out)

    @property
    def err(self):
        with self._lock:
            return bytes(self._err)

    def wait_listening(self, timeout=5):
        if not wait_for(lambda: self.port in bound_udp_ports() or self.proc.poll() is not None,
                        timeout):
            raise AssertionError("service did not bind port %d" % self.port)
        if self.proc.poll() is not None:
            raise AssertionError("service ended: %r %r" % (self.out, self.err))

    def wait_out(self, text, timeout=5):
        return wait_for(lambda: text in self.out, timeout)

    def wait_err(self, text, timeout=5):
        return wait_for(lambda: text in self.err, timeout)

    def wait_exit(self, timeout=5):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._threads:
            t.join(2)
        return code

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        for t in self._threads:
            t.join(2)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        # A build with sanitizers reports its findings on standard error.
        for marker in (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:"):
            if marker in self.err:
                raise AssertionError("sanitizer finding in the service:\n" +
                                     self.err.decode(errors="replace"))


class Controller:
    """A controller on a loopback address: sends settings, receives status messages."""

    def __init__(self, host="127.0.0.1", port=None):
        self.sock = controller_socket(host, port)
        self.host = host
        self.port = self.sock.getsockname()[1]

    def send(self, data, service):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendto(data, ("127.0.0.1", service.port))

    def receive(self, timeout=2.0):
        """One datagram and its sender, or None when nothing came in time."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(2048)
        except socket.timeout:
            return None

    def collect(self, seconds):
        """Every datagram that arrives within the given time, with its arrival time."""
        got = []
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            r = self.receive(left)
            if r is not None:
                got.append((time.monotonic(), r[0], r[1]))

    def until(self, predicate, timeout=5.0):
        """Receives until a message satisfies predicate; returns it, or None."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r = self.receive(left)
            if r is not None and predicate(r[0]):
                return r[0]

    def close(self):
        self.sock.close()


class ServiceTest(unittest.TestCase):
    """Stops every service and closes every controller a test made."""

    def setUp(self):
        self._services = []
        self._controllers = []

    def tearDown(self):
        for s in self._services:
            s.stop()
        for c in self._controllers:
            c.close()

    def service(self, *args, **kw):
        s = Service(args, **kw)
        self._services.append(s)
        return s

    def controller(self, host="127.0.0.1", port=None):
        c = Controller(host, port)
        self._controllers.append(c)
        return c


def can_unshare():
    """True where the tests can make network namespaces of their own (root,
    with unshare and ip)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


UNSHARE_REASON = "needs root with unshare and ip (iproute2) to make network namespaces"


def run_unshared(test_file, name):
    """Runs scenario name of test_file in a network namespace of its own; returns
    the finished process (exit code 0 when it passed)."""
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(test_file), name],
                          capture_output=True, text=True, timeout=60,
                          cwd=os.path.dirname(os.path.abspath(test_file)))


def scenario_main(scenarios):
    """The main of a test file whose scenarios also run as a program (inside a
    namespace): argv[1] names one of them, its other arguments are passed on."""
    if len(sys.argv) > 1 and sys.argv[1] in scenarios:
        try:
            scenarios[sys.argv[1]](*sys.argv[2:])
        except AssertionError as e:
            print("FAILED:", e)
            sys.exit(1)
        sys.exit(0)
    unittest.main()
