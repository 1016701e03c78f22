"""What the end-to-end tests, the benchmarks and the demo share: the build's
programs, free UDP ports, an ALSA configuration with the virtual LTC device, the
service started on it, and a receiver that takes arrival times from the kernel."""

import os
import socket
import struct
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("DRAVO_BUILD", os.path.join(ROOT, "build"))
# The programs; CTest names them (they may be another build's, or wrappers
# that run them under an emulator).
BIN = os.environ.get("DRAVO_BIN", os.path.join(BUILD, "src", "dravo-tcreader"))
PLUGIN = os.environ.get("DRAVO_PLUGIN",
                        os.path.join(BUILD, "tools", "libasound_module_pcm_dravoltc.so"))
LTCGEN = os.environ.get("DRAVO_LTCGEN", os.path.join(BUILD, "tools", "dravo-ltcgen"))
TCMON = os.environ.get("DRAVO_TCMON", os.path.join(BUILD, "tools", "dravo-tcmon"))
# The system's ALSA configuration, to which the virtual devices are added.
ALSA_BASE = os.environ.get("DRAVO_ALSA_BASE_CONFIG", "/usr/share/alsa/alsa.conf")
# The sample rate the service asks the card for.
RATE = 22050
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux


def locked_start(hours=1):
    """The `start` of a virtual device with `clock monotonic` at which its code
    reads `hours` to `hours` + 1 now: the code is as far on from `start` as the
    clock is from boot, so on a machine up for most of a day it would otherwise
    run through midnight, and frame numbers would wrap mid-test."""
    up = int(time.monotonic() // 3600)
    return '"%02d:00:00:00"' % ((hours - up) % 24)


def wait_for(predicate, timeout, step=0.01):
    """True as soon as predicate() is; after timeout seconds, what it is then."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def fields(message):
    """The key/value pairs of a status message as a dict of texts."""
    items = message.decode(errors="replace").rstrip("\n").split("/")
    return dict(zip(items[0::2], items[1::2]))


def free_udp_port(host="127.0.0.1"):
    """A UDP port that is free now, inside the range the service accepts as a destination."""
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        port = s.getsockname()[1]
        s.close()
        if 1024 <= port <= 65000:
            return port
    raise RuntimeError("no free UDP port")


def controller_socket(host="127.0.0.1", port=None):
    """A bound UDP socket whose port the service accepts as a destination."""
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, port if port is not None else 0))
        if port is not None or 1024 <= s.getsockname()[1] <= 65000:
            return s
        s.close()
    raise RuntimeError("no UDP port for a controller")


def write_alsa_config(folder, devices, plugin=PLUGIN):
    """An ALSA configuration with the virtual device type and the given devices;
    returns its path."""
    path = os.path.join(folder, "asound.conf")
    with open(path, "w") as f:
        f.write('pcm_type.dravoltc { lib "%s" }\n' % os.path.abspath(plugin))
        f.write(devices)
    return path


def alsa_env(conf, base=None):
    """The environment that points ALSA at conf, on top of the system's configuration."""
    env = dict(os.environ if base is None else base)
    env["ALSA_CONFIG_PATH"] = ALSA_BASE + ":" + conf
    return env


def start_service(args, conf, binary=BIN, quiet=False):
    """The service with the given arguments, on the devices of the configuration conf."""
    out = subprocess.DEVNULL if quiet else subprocess.PIPE
    return subprocess.Popen([binary] + list(args), stdin=subprocess.DEVNULL, stdout=out,
                            stderr=out, env=alsa_env(conf))


class TimestampedReceiver(threading.Thread):
    """Collects the datagrams that arrive on a socket, with their arrival times
    taken by the kernel (on the monotonic clock), so that this thread's own
    scheduling does not enter them."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.messages = []  # (arrival, data)
        self._running = True

    def run(self):
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # The kernel stamps on the real-time clock; the offset is taken once.
        offset = time.clock_gettime(time.CLOCK_REALTIME) - time.monotonic()
        self.sock.settimeout(0.05)
        while self._running:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(2048, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            arrival = time.monotonic()
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", payload[:16])
                    arrival = seconds + nanoseconds * 1e-9 - offset
            self.messages.append((arrival, data))

    def stop(self):
        self._running = False
        self.join(2)

