"""Regenerated code: a reader on a virtual device whose code is locked to the
monotonic clock (so that where each of its frames ends is known exactly), the
bridge following it with its code out on the virtual device's recorder (which
keeps every sample it played, with the moment it played), and the recording
read back by libltc alone (benchtool frames): the frames out, in order, and
where each ends against the input's frame of the same number."""

import array
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from dravokit import BIN, BUILD, alsa_env, free_udp_port, wait_for, write_alsa_config  # noqa

import lines  # noqa: E402

BRIDGE = os.environ.get("DRAVO_TCBRIDGE", os.path.join(BUILD, "tools", "dravo-tcbridge"))
# Type, the virtual device's fps, frames a second, and the number of 01:00:00:00.
TYPES = {"24": ("24", 24.0, 86400), "25": ("25", 25.0, 90000),
         "df": ("29.97", 30000 / 1001, 107892), "30": ("30", 30.0, 108000)}
# From how long after its first frame the output's phase counts as settled:
# the bridge finds the reader's least latency as its passes walk through the
# frames.
SETTLE = 3.0


def input_end(kind, number, offset=0):
    """Where the input's frame `number` ends (monotonic seconds): the device's
    code is 01:00:00:00 at the clock's zero, `offset` frames on."""
    _, fps, first = TYPES[kind]
    return (number - first - offset + 1) / fps


def bound_udp_ports():
    ports = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    ports.add(int(line.split()[1].split(":")[1], 16))
        except OSError:
            pass
    return ports


class Show:
    """A reader on the locked device and the bridge with its code out; the
    folder holds the recording. `device`: the input device's further settings."""

    def __init__(self, kind, folder, device="", recorder="", rate=48000, locked=True):
        self.kind = kind
        self.folder = folder
        self.rate = rate
        self.record = os.path.join(folder, "out.s16")
        self.conf = write_alsa_config(folder, (
            'pcm.ltc { type dravoltc fps %s %s start "01:00:00:00" %s }\n'
            'pcm.rec { type dravoltc record "%s" rate %d %s }\n'
            % (TYPES[kind][0], "clock monotonic" if locked else "", device, self.record, rate,
               recorder)))
        self.port = free_udp_port()
        self.reader = None
        self.bridge = None
        self.err = ""

    def start_reader(self):
        self.reader = subprocess.Popen([BIN, "-p", str(self.port), "-d", "ltc"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=alsa_env(self.conf))
        if not wait_for(lambda: self.port in bound_udp_ports(), 5):
            raise RuntimeError("the reader did not bind its port")

    def stop_reader(self):
        if self.reader is not None and self.reader.poll() is None:
            self.reader.terminate()
            self.reader.wait(5)

    def start_bridge(self, args=(), seconds=None, bridge_port=None):
        cmd = [BRIDGE, "-t", self.kind, "--ltc-out", "rec"] + list(args)
        if seconds is not None:
            cmd += ["-x", str(seconds)]
        if bridge_port is not None:
            cmd += ["-p", str(bridge_port)]
        self.bridge = subprocess.Popen(cmd + ["127.0.0.1:%d" % self.port],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True,
                                       env=alsa_env(self.conf))

    def stop_bridge(self):
        if self.bridge.poll() is None:
            self.bridge.terminate()
        _, err = self.bridge.communicate(timeout=10)
        self.err += err
        return self.bridge.returncode

    def close(self):
        if self.bridge is not None and self.bridge.poll() is None:
            self.bridge.kill()
            self.bridge.wait()
        self.stop_reader()


def runs(record):
    """The recorder's runs: (monotonic seconds, index of its first sample)."""
    out = []
    with open(record + ".times") as f:
        for line in f:
            what, at, index = line.split()
            if what == "run":
                out.append((float(at), int(index)))
    return out


def recorded_frames(record, kind, rate=48000):
    """The frames libltc alone reads in a recording: (number, monotonic end)."""
    samples = array.array("h")
    with open(record, "rb") as f:
        samples.frombytes(f.read())
    u8 = record + ".u8"
    with open(u8, "wb") as f:
        f.write(bytes(((s >> 8) + 128) & 255 for s in samples))
    out = subprocess.run([lines.TOOL, "frames", u8, str(lines.TYPE_NUMBER[kind]),
                          "rate=%d" % rate], capture_output=True, text=True, check=True).stdout
    starts = runs(record)
    frames = []
    for line in out.splitlines():
        number, end, _ = (int(x) for x in line.split())
        at, first = max((r for r in starts if r[1] <= end), key=lambda r: r[1])
        frames.append((number, at + (end - first) / rate))
    return frames


class Judged:
    """The frames out against the input: skipped and repeated frames, and the
    lag of each frame (s) after the input's of the same number."""

    def __init__(self, kind, frames, offset=0):
        self.frames = frames
        self.numbers = [n for n, _ in frames]
        self.skipped = sum(max(0, b - a - 1) for a, b in zip(self.numbers, self.numbers[1:])
                           if b > a)
        self.repeated = sum(1 for a, b in zip(self.numbers, self.numbers[1:]) if b <= a)
        self.lags = [(n, end - input_end(kind, n, offset)) for n, end in frames]

    def settled(self, since=None, until=None):
        """The lags from SETTLE s after the first frame out (or since), up to until."""
        if not self.frames:
            return []
        since = self.frames[0][1] + SETTLE if since is None else since
        return [lag for (n, end), (_, lag) in zip(self.frames, self.lags)
                if end >= since and (until is None or end < until)]


def spread(lags):
    """(median, lowest, highest) in ms."""
    if not lags:
        return (float("nan"),) * 3
    m = statistics.median(lags)
    return m * 1000, min(lags) * 1000, max(lags) * 1000


def pause(process, seconds):
    """Holds a process up, as a busy system does."""
    process.send_signal(signal.SIGSTOP)
    time.sleep(seconds)
    process.send_signal(signal.SIGCONT)


def one_show(kind, seconds, device="", args=(), during=None, locked=True):
    """A show of `seconds`: returns (Judged, the bridge's standard error).
    Unlocked, the input's frames are not where the clock has them: only the
    frames out count."""
    with tempfile.TemporaryDirectory(prefix="dravo-regen-") as folder:
        show = Show(kind, folder, device, locked=locked)
        try:
            show.start_reader()
            show.start_bridge(args)
            started = time.monotonic()
            if during is not None:
                during(show, started)
            time.sleep(max(0.0, seconds - (time.monotonic() - started)))
            show.stop_bridge()
        finally:
            show.close()
        return Judged(kind, recorded_frames(show.record, kind)), show.err
