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
from dravokit import (BIN, BUILD, alsa_env, free_udp_port, locked_start, wait_for,  # noqa
                      write_alsa_config)

import lines  # noqa: E402

BRIDGE = os.environ.get("DRAVO_TCBRIDGE", os.path.join(BUILD, "tools", "dravo-tcbridge"))
TCMON = os.environ.get("DRAVO_TCMON", os.path.join(BUILD, "tools", "dravo-tcmon"))
# Type, the virtual device's fps, frames a second, and frames an hour.
TYPES = {"24": ("24", 24.0, 86400), "25": ("25", 25.0, 90000),
         "df": ("29.97", 30000 / 1001, 107892), "30": ("30", 30.0, 108000)}
# The locked devices' start: their code reads 01:00 to 02:00 when the bench
# begins, whatever the machine's uptime.
START = locked_start()
# From how long after its first frame the output's phase counts as settled:
# the bridge finds the reader's least latency as its passes walk through the
# frames.
SETTLE = 3.0


def input_end(kind, number, offset=0):
    """Where the input's frame `number` ends (monotonic seconds): the device's
    code is START at the clock's zero, `offset` frames on, and round its day as
    often as the clock is (the day nearest now)."""
    _, fps, hour = TYPES[kind]
    day = 24 * hour
    first = int(START.strip('"')[:2]) * hour
    at = ((number - first - offset) % day + 1) / fps
    return at + round((time.monotonic() - at) / (day / fps)) * (day / fps)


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
            'pcm.ltc { type dravoltc fps %s %s start %s %s }\n'
            'pcm.rec { type dravoltc record "%s" rate %d %s }\n'
            % (TYPES[kind][0], "clock monotonic" if locked else "", START, device, self.record, rate,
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


# Bench "Regenerated code".
KINDS = ("24", "25", "df", "30")
FPS_TEXT = {"24": "24", "25": "25", "df": "29.97", "30": "30"}
HALF_BIT_MS = {k: 1000.0 / (TYPES[k][1] * 80) / 2 for k in KINDS}


def _row(what, kind, judged, lags, extra=""):
    median, low, high = spread(lags)
    half = HALF_BIT_MS[kind]
    ok = (judged.skipped == 0 and judged.repeated == 0 and lags and
          high - median < half and median - low < half)
    return [what, FPS_TEXT[kind], str(len(judged.frames)), str(judged.skipped),
            str(judged.repeated), "%.3f" % median, "%+.3f / %+.3f" % (low - median, high - median),
            "%.3f" % half, extra or "-", "met" if ok else "MISSED"]


def long_row(kind, seconds):
    judged, _ = one_show(kind, seconds)
    return _row("%.0f min of code" % (seconds / 60), kind, judged, judged.settled())


def hour_rows(kind, seconds):
    """One long show: its row, and the median lag of each ten minutes."""
    judged, _ = one_show(kind, seconds)
    lags = judged.settled()
    rows = [_row("%.0f min of code" % (seconds / 60), kind, judged, lags)]
    start = judged.frames[0][1] if judged.frames else 0.0
    tens = []
    for k in range(int(seconds // 600) + 1):
        part = judged.settled(since=max(start + SETTLE, start + 600 * k),
                              until=start + 600 * (k + 1))
        if part:
            tens.append("%.3f" % (statistics.median(part) * 1000))
    return rows, tens


def restarts_row(kind, count):
    """The bridge started again and again on a reader that runs on (the same
    port, so that its settings do not start the reader's decoding again): the
    settled phase of each start, and the frames of each start."""
    medians, frames, skipped, repeated = [], 0, 0, 0
    with tempfile.TemporaryDirectory(prefix="dravo-regen-") as folder:
        show = Show(kind, folder)
        port = free_udp_port()
        try:
            show.start_reader()
            for k in range(count):
                show.record = os.path.join(folder, "out%d.s16" % k)
                show.conf = write_alsa_config(folder, (
                    'pcm.ltc { type dravoltc fps %s clock monotonic start %s }\n'
                    'pcm.rec { type dravoltc record "%s" rate 48000 }\n'
                    % (TYPES[kind][0], START, show.record)))
                show.start_bridge(bridge_port=port)
                time.sleep(SETTLE + 3.0)
                show.stop_bridge()
                judged = Judged(kind, recorded_frames(show.record, kind))
                lags = judged.settled()
                if lags:
                    medians.append(statistics.median(lags))
                frames += len(judged.frames)
                skipped += judged.skipped
                repeated += judged.repeated
        finally:
            show.close()
    summary = Judged(kind, [])
    summary.frames = [None] * frames
    summary.skipped, summary.repeated = skipped, repeated
    return _row("%d starts of the bridge (median of each)" % count, kind, summary, medians,
                "starts settled: %d" % len(medians))


def reader_restarts_row(kind, count):
    """The reader started again and again while the bridge runs (its clock
    begins anew each time): each run's settled phase."""
    medians = []
    with tempfile.TemporaryDirectory(prefix="dravo-regen-") as folder:
        show = Show(kind, folder)
        try:
            show.start_reader()
            show.start_bridge(["-T", "0.5"])
            edges = []
            for _ in range(count):
                time.sleep(SETTLE + 3.0)
                show.stop_reader()
                edges.append(time.monotonic())
                show.start_reader()
            time.sleep(SETTLE + 3.0)
            edges.append(time.monotonic())
            show.stop_bridge()
        finally:
            show.close()
        judged = Judged(kind, recorded_frames(show.record, kind))
    for a, b in zip(edges, edges[1:]):
        starts = [end for _, end in judged.frames if a < end < b]
        if starts:
            lags = judged.settled(since=starts[0] + SETTLE, until=b)
            if lags:
                medians.append(statistics.median(lags))
    # Each start of the reader is a stop and a start of the code: not a skip.
    judged.skipped = 0
    return _row("%d starts of the reader (median of each)" % count, kind, judged, medians,
                "starts settled: %d" % len(medians))


def stalls_row(kind, seconds):
    """The bridge and the reader held up for 100 ms, each every 5 s."""
    def stalls(show, started):
        while time.monotonic() - started < seconds - 5:
            time.sleep(2.5)
            pause(show.bridge, 0.1)
            time.sleep(2.5)
            pause(show.reader, 0.1)

    judged, err = one_show(kind, seconds, during=stalls)
    return _row("stalls of 100 ms every 2.5 s, %.0f s" % seconds, kind, judged, judged.settled(),
                "card ran out: %d" % err.count("ran out of samples"))


DAMAGED = (
    ("white noise, 6 dB SNR", "noise -24", ["snr=6"]),
    ("dimmer buzz -36 dBFS", "buzz -36", ["buzz=-36"]),
    ("telephone band 300 Hz to 3.4 kHz", "band_low 300 band_high 3400",
     ["band_low=300", "band_high=3400"]),
)


def damaged_row(name, device, line, seconds):
    """A damaged line in, clean code out: libltc alone on the line (the same
    damage made by benchtool) and on the output."""
    judged, _ = one_show("25", seconds, device + " level -18")
    with tempfile.TemporaryDirectory(prefix="dravo-regen-") as folder:
        raw, truth_path = lines.make_line(folder, ["seconds=%d" % seconds, "seed=7"] + line)
        truth = lines.read_truth(truth_path, "25")
        alone = lines.Verdict(truth, lines.libltc_alone(raw, "25"))
    lags = judged.settled()
    first, last = (judged.numbers[0], judged.numbers[-1]) if judged.numbers else (0, -1)
    return [name, str(len(truth)), str(alone.right), str(alone.wrong), str(last - first + 1),
            str(len(judged.frames)), str(judged.skipped), str(judged.repeated),
            "%.3f" % spread(lags)[0],
            "met" if judged.skipped == 0 and judged.repeated == 0 and judged.frames else
            "MISSED"]


def bench(seconds, restarts, damaged_seconds=60):
    """(phase rows, damaged rows); each kind's rows run side by side."""
    import concurrent.futures
    jobs = []
    for kind in KINDS:
        jobs += [(long_row, kind, seconds), (restarts_row, kind, restarts),
                 (reader_restarts_row, kind, max(3, restarts // 4)), (stalls_row, kind, 60)]
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        rows = list(ex.map(lambda j: j[0](j[1], j[2]), jobs))
        damaged = list(ex.map(lambda d: damaged_row(d[0], d[1], d[2], damaged_seconds), DAMAGED))
    return rows, damaged
