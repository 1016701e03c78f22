"""Benchmarks of dravo-tcreader: latency, CPU, memory, decoding completeness and
cost per datagram. Prints a table and writes it to bench/results.md."""

import argparse
import atexit
import collections
import concurrent.futures
import datetime
import math
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from dravokit import (BIN, BUILD, PLUGIN, RATE, ROOT, TCMON, TimestampedReceiver,  # noqa: E402
                      alsa_env, controller_socket, free_udp_port, write_alsa_config)
import failover  # noqa: E402
import regen  # noqa: E402
import lines  # noqa: E402

TOOL = os.path.join(BUILD, "bench", "benchtool")
# Preloaded, it tells the service that the coarse clock moves in 10 ms steps:
# the service then reads the fine clock, whose milliseconds move every millisecond.
FINE_CLOCK = os.path.join(BUILD, "bench", "coarseres.so")
# The designs measured beside this one: the same service with a part taken out
# (DRAVO_DESIGN, read at its start).
# Without the signal conditioning:
RAW = "no-conditioning"
# The previous design, which waited on the socket alone:
PREV = "socket-wait-only"
# The design before the wake for the frame due: the device wait alone:
DEVWAIT = "no-frame-wake"
# The design before the half-cells' decoder filled the frames libltc misses:
NOCELLS = "no-cells"
DESIGNS = ((None, "this"), ("devwait", "device wait only"), ("prev", "previous"))
START = {24: 86400, 25: 90000, 30: 108000, 29.97: 107892}  # 01:00:00:00 in each numbering
TYPE = {24: "24", 25: "25", 30: "30", 29.97: "df"}
TYPE_NUMBER = {24: 0, 25: 1, 30: 4, 29.97: 2}


def percentile(values, p):
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(math.ceil(p / 100.0 * len(v))) - 1))
    return v[k]


def cpu_ns(pid):
    """Time the process has spent on a CPU, in ns (scheduler accounting)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


LIVE_READERS = set()


@atexit.register
def stop_live_readers():
    """A run that ends early (an error, Ctrl-C) leaves no service behind."""
    for reader in list(LIVE_READERS):
        reader.stop()


class Reader:
    """One service on its own virtual device, with a controller collecting its messages."""

    def __init__(self, device_conf, report=True, extra_args=(), design=None, preload=None,
                 through=None):
        """through: ALSA text of a device named bench_in over the virtual device
        (bench) to read from instead, for instance a plug with its converter."""
        self.folder = tempfile.mkdtemp(prefix="dravo-bench-")
        devices = "pcm.bench { type dravoltc %s }\n" % device_conf.replace("@DIR@", self.folder)
        if through is not None:
            devices += through + "\n"
        self.conf = write_alsa_config(self.folder, devices)
        env = alsa_env(self.conf)
        if preload is not None:
            env["LD_PRELOAD"] = preload
        if design is not None:
            env["DRAVO_DESIGN"] = design
        self.port = free_udp_port()
        self.proc = subprocess.Popen([BIN, "-d", "bench" if through is None else "bench_in",
                                      "-p", str(self.port)] + list(extra_args),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        LIVE_READERS.add(self)
        self.sock = controller_socket()
        # Arrival times from the kernel, so that the collecting thread's own
        # scheduling does not enter the figures.
        self._receiver = TimestampedReceiver(self.sock)
        self.messages = self._receiver.messages
        self._receiver.start()
        time.sleep(0.3)
        if report:
            self.send("p/%d" % self.sock.getsockname()[1])

    def send(self, text):
        self.sock.sendto(text.encode(), ("127.0.0.1", self.port))

    def fields(self):
        out = []
        for t, m in self.messages:
            items = m.decode().rstrip("\n").split("/")
            out.append((t, dict(zip(items[0::2], items[1::2]))))
        return out

    def stop(self):
        LIVE_READERS.discard(self)
        self._receiver.stop()
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(5)
        self.sock.close()
        shutil.rmtree(self.folder, ignore_errors=True)


# ---------------------------------------------------------------- latency
def latency_cell(fps, period_ms, frames, out, design=None, preload=None, pointer="period"):
    period = int(RATE * period_ms / 1000)
    r = Reader('fps %s start "01:00:00:00" period %d pointer %s origin_file "@DIR@/origin"'
               % (fps, period, pointer), design=design, preload=preload)
    r.send("p/%d/t/%s" % (r.sock.getsockname()[1], TYPE[fps]))
    spf = RATE / fps
    deadline = time.monotonic() + frames / fps + 15
    while time.monotonic() < deadline:
        seen = {f.get("n") for _, f in r.fields()}
        if len(seen) > frames + 5:
            break
        time.sleep(0.5)
    origin_path = os.path.join(r.folder, "origin")
    with open(origin_path) as f:
        origin = float(f.read())
    first = {}
    for t, f in r.fields():
        n = int(f["n"])
        if f["s"] != "0.000" and n not in first:
            first[n] = t
    r.stop()
    readable, closing, signal_end = [], [], []
    # A card whose pointer moves a period at a time makes samples readable at
    # its period boundaries; one with a fine pointer, each as it comes.
    step = period if pointer == "period" else 1
    for n, arrival in sorted(first.items())[3:frames + 3]:
        k = n - START[fps]
        end = (k + 1) * spf  # samples up to and including frame k
        ready = math.ceil(end / step) * step / RATE
        # The frame's last bit ends with the transition into the next frame:
        # the decoder knows the frame is whole once the sample after it is in.
        closed = math.ceil((math.floor(end) + 1) / step) * step / RATE
        readable.append((arrival - origin - ready) * 1000.0)
        closing.append((arrival - origin - closed) * 1000.0)
        signal_end.append((arrival - origin - end / RATE) * 1000.0)
    out[(design, preload, fps, period_ms, pointer)] = (readable, closing, signal_end)


def in_parallel(target, arglists):
    """Runs target once for each argument tuple, all at the same time."""
    threads = [threading.Thread(target=target, args=args) for args in arglists]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def bench_latency(frames):
    # The three designs side by side, one cell each at a time: more side by
    # side disturb each other's tails.
    designs_by_name = {"this": None, "device wait only": DEVWAIT, "previous": PREV}
    out = {}
    for pointer, periods in (("period", (1, 5, 10)), ("fine", (5,))):
        for fps in (25, 30):
            for p in periods:
                in_parallel(latency_cell, [(fps, p, frames, out, b, None, pointer)
                                           for b in designs_by_name.values()])
    # This design again with 1 ms periods, on a clock whose milliseconds move
    # every millisecond (as the coarse clock of a 1000 Hz kernel does).
    in_parallel(latency_cell, [(fps, 1, frames, out, None, FINE_CLOCK) for fps in (25, 30)])
    # And on the fine pointer, where the frame-due wake adds passes within one
    # step of the coarse clock.
    in_parallel(latency_cell, [(fps, 5, frames, out, None, FINE_CLOCK, "fine") for fps in (25, 30)])
    rows = []
    for pointer, periods in (("period", (1, 5, 10)), ("fine", (5,))):
        for fps in (25, 30):
            for p in periods:
                designs = [(b, None, name) for name, b in designs_by_name.items()]
                if p == 1 or pointer == "fine":
                    designs.append((None, FINE_CLOCK, "this, 1 ms clock"))
                for parts, preload, design in designs:
                    a, c, b = out[(parts, preload, fps, p, pointer)]
                    ma, pa, xa = statistics.median(a), percentile(a, 99), max(a)
                    mc, pc, xc = statistics.median(c), percentile(c, 99), max(c)
                    mb, pb, xb = statistics.median(b), percentile(b, 99), max(b)
                    verdict = ""
                    if parts is None:
                        verdict = ", ".join("%s %s" % (name, "met" if ok else "MISSED")
                                            for name, ok in (
                            ("(a)", ma <= 0.3 and pa <= 1.0), ("(a')", mc <= 0.3 and pc <= 1.0),
                            ("(b)", pb <= p + 1)))
                    rows.append([pointer, fps, p, design, len(a), "%.2f" % ma, "%.2f" % pa,
                                 "%.2f" % xa, "%.2f" % mc, "%.2f" % pc, "%.2f" % xc,
                                 "%.2f" % mb, "%.2f" % pb, "%.2f" % xb, verdict])
    return rows


def voluntary_switches(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def bench_wake(seconds, rounds):
    """CPU and passes a second while decoding from a card that delivers 5 ms at a
    time and from one whose pointer moves sample by sample: this design, the
    device wait alone, the previous one and the work floor, side by side."""
    folder = tempfile.mkdtemp(prefix="dravo-bench-")
    signal_conf = minute_signal(folder, seconds + 10) + " period 110"
    designs = (("this", None), ("device wait only", DEVWAIT), ("previous", PREV))
    rows, ratios = [], []
    for pointer in ("period", "fine"):
        device = signal_conf + " pointer " + pointer
        cpu = {name: [] for name, _ in designs + (("floor", None),)}
        rate = {name: [] for name in cpu}
        for _ in range(rounds):
            readers = [Reader(device, design=b) for _, b in designs]
            env = alsa_env(readers[0].conf)
            # The floor's messages go to a controller like the services' own: a
            # delivery that wakes a reader costs the sender more than a drop.
            sink = controller_socket()
            sink_reader = TimestampedReceiver(sink)
            sink_reader.start()
            floor = subprocess.Popen([TOOL, "passes", "bench", str(seconds + 3),
                                      str(sink.getsockname()[1])], env=env,
                                     stdout=subprocess.PIPE, text=True)
            time.sleep(1.0)
            switches = [voluntary_switches(r.proc.pid) for r in readers]
            used = measure_side_by_side([r.proc for r in readers] + [floor], seconds)
            switches = [voluntary_switches(r.proc.pid) - w for r, w in zip(readers, switches)]
            for r in readers:
                r.stop()
            out, _ = floor.communicate(timeout=30)
            sink_reader.stop()
            sink.close()
            for (name, _), c, w in zip(designs, used, switches):
                cpu[name].append(c)
                rate[name].append(w / seconds)
            cpu["floor"].append(used[-1])
            rate["floor"].append(int(out.split()[1]) / (seconds + 3))
        for name, what in (("this", "this design"),
                           ("device wait only", "device wait only (no wake for the frame due)"),
                           ("previous", "previous design (socket wait only)"),
                           ("floor", "work floor (same wait, read and send, no decoding)")):
            rows.append([pointer, what,
                         "%.1f" % (statistics.median(cpu[name]) * 60 / seconds * 1000),
                         "%.0f" % statistics.median(rate[name])])
        for other, what, target in (("floor", "work floor", True),
                                    ("device wait only", "device wait only", False),
                                    ("previous", "previous design", False)):
            r = [x / y for x, y in zip(cpu["this"], cpu[other])]
            ratios.append([pointer, "this design / " + what, "%.2f" % statistics.median(r),
                           "%.2f to %.2f" % (min(r), max(r)),
                           ("met" if statistics.median(r) <= 1.25 else "MISSED") if target
                           else ""])
    shutil.rmtree(folder, ignore_errors=True)
    return rows, ratios


# ---------------------------------------------------------------- from outside
# An instrument beside the project measures the latency from outside the
# service: its own capture device with a known origin, the kernel's receive
# timestamps, and the CPU beside a work floor of its own. The bench runs it
# where it is (DRAVO_LATENCY_INSTRUMENT, or ../shared/tools/latency/latency.py
# beside the checkout), on both kinds of card at 24, 25 and 30 fps.
INSTRUMENT = os.environ.get("DRAVO_LATENCY_INSTRUMENT") or os.path.join(
    os.path.dirname(ROOT), "shared", "tools", "latency", "latency.py")
INSTRUMENT_LINE = re.compile(
    r"median ([\d.]+) ms p99 ([\d.]+) ms max ([\d.]+) ms; CPU service ([\d.]+)% vs work "
    r"floor ([\d.]+)% \(median ratio of \d+ rounds ([\d.]+)")


def bench_outside(seconds):
    if not os.path.exists(INSTRUMENT):
        return None
    rows = []
    for granularity, card in ((1, "fine"), (0, "period")):
        for fps in (24, 25, 30):
            r = subprocess.run([sys.executable, INSTRUMENT, "--fps", str(fps), "--seconds",
                                "%g" % seconds, "--granularity", str(granularity), "--after",
                                "1", BIN], capture_output=True, text=True, cwd=ROOT,
                               timeout=seconds * 3 * 4 + 120)
            m = INSTRUMENT_LINE.search(r.stdout)
            if not m:
                rows.append([card, str(fps), "-", "-", "-", "-", "the instrument failed: " +
                             (r.stdout + r.stderr).strip().splitlines()[-1:][0][:80]])
                continue
            median, p99, worst, _, _, ratio = (float(x) for x in m.groups())
            ok = median <= 0.3 and p99 <= 1.0 and ratio <= 1.25
            rows.append([card, str(fps), "%.2f" % median, "%.2f" % p99, "%.2f" % worst,
                         "%.2f" % ratio, "met" if ok else "MISSED"])
    return rows


# ---------------------------------------------------------------- CPU
def measure_side_by_side(procs, seconds):
    before = [cpu_ns(p.pid) for p in procs]
    time.sleep(seconds)
    return [(cpu_ns(p.pid) - b) / 1e9 for p, b in zip(procs, before)]


def floor_process(seconds, timeout_ms):
    return subprocess.Popen([TOOL, "pacing", str(seconds + 5), str(timeout_ms)],
                            stdout=subprocess.DEVNULL)


def minute_signal(folder, seconds):
    """Precomputed 25 fps LTC, so that the virtual device (which runs inside the
    service's process) only copies samples, as a sound card's driver would."""
    raw = os.path.join(folder, "signal.u8")
    subprocess.run([TOOL, "signal", raw, str(seconds), "25", "-18", "1", "inf", "1"], check=True)
    return 'file "%s"' % raw


def side_by_side(device, seconds, floor_ms, command=None, report=True):
    """CPU seconds of a service and of a bare pacing loop, measured at the same time."""
    r = Reader(device, report=report)
    if command:
        r.send(command)
    floor = floor_process(seconds, floor_ms)
    time.sleep(1.0)
    service, fl = measure_side_by_side([r.proc, floor], seconds)
    r.stop()
    floor.kill()
    floor.wait()
    return service, fl


def bench_cpu(seconds, rounds):
    results = {"idle": [], "decoding": [], "floor5": [], "floor33": [], "quiet": [],
               "floor5q": []}
    memory = {}
    folder = tempfile.mkdtemp(prefix="dravo-bench-")
    device = minute_signal(folder, seconds + 10)
    for _ in range(rounds):
        # Decoding at 25 fps beside a bare 5 ms pacing loop; the same with one
        # periodic message a second instead of one every pass; idle beside a
        # bare 33 ms pacing loop.
        for key, floor_key, floor_ms, command, report in (
                ("decoding", "floor5", 5, None, True),
                ("quiet", "floor5q", 5, "i/1000", True),
                ("idle", "floor33", 33, None, False)):
            service, floor = side_by_side(device, seconds, floor_ms, command, report)
            results[key].append(service)
            results[floor_key].append(floor)
    per_min = {k: statistics.median(v) * 60.0 / seconds for k, v in results.items()}
    ratios = {
        "decoding": [a / b for a, b in zip(results["decoding"], results["floor5"])],
        "quiet": [a / b for a, b in zip(results["quiet"], results["floor5q"])],
        "idle": [a / b for a, b in zip(results["idle"], results["floor33"])],
    }
    # Memory on generated code: the file source keeps its whole file in memory.
    r = Reader('fps 25 start "01:00:00:00"')
    time.sleep(5.0)
    memory = {"hwm": status_kib(r.proc.pid, "VmHWM"), "rss": status_kib(r.proc.pid, "VmRSS"),
              "anon": status_kib(r.proc.pid, "RssAnon")}
    r.stop()
    # libltc alone on one minute of samples.
    raw = os.path.join(folder, "minute.u8")
    subprocess.run([TOOL, "signal", raw, "60", "25", "-18", "1", "inf", "1"], check=True)
    costs = []
    for _ in range(5):
        r = subprocess.run([TOOL, "decode", raw, "1"], capture_output=True, text=True,
                           check=True)
        costs.append(float(r.stderr.split()[1]))
    shutil.rmtree(folder, ignore_errors=True)
    per_min["libltc"] = statistics.median(costs)
    return per_min, memory, ratios


# ---------------------------------------------------------------- the monitor's page
def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PageViewer(threading.Thread):
    """A browser's share of the page: the event stream, read as it comes."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.events = 0
        self.done = threading.Event()

    def run(self):
        deadline = time.monotonic() + 10
        while not self.done.is_set() and time.monotonic() < deadline:
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        else:
            return
        sock.sendall(b"GET /events HTTP/1.1\r\nHost: bench\r\n\r\n")
        sock.settimeout(0.5)
        while not self.done.is_set():
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            self.events += data.count(b"data: ")
        sock.close()


WEB_CASES = (("without --http", None), ("--http, no viewer", 0), ("--http, 1 viewer", 1),
             ("--http, 10 viewers", 10))


def bench_web(seconds, rounds):
    """CPU of the monitor following a decoding reader, without its page and with
    0, 1 and 10 viewers of it, the four side by side."""
    folder = tempfile.mkdtemp(prefix="dravo-bench-")
    device = minute_signal(folder, seconds + 15)
    cpu = {name: [] for name, _ in WEB_CASES}
    events = {name: [] for name, _ in WEB_CASES}
    for _ in range(rounds):
        readers, monitors, viewers = [], [], []
        try:
            for name, count in WEB_CASES:
                r = Reader(device, report=False)
                readers.append(r)
                cmd = [TCMON, "-s", "-p", str(free_udp_port()), "127.0.0.1:%d" % r.port]
                port = None
                if count is not None:
                    port = free_tcp_port()
                    cmd += ["--http", str(port)]
                monitors.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                                 stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
                mine = [PageViewer(port) for _ in range(count or 0)]
                for v in mine:
                    v.start()
                viewers.append(mine)
            time.sleep(2.0)
            seen = [sum(v.events for v in mine) for mine in viewers]
            used = measure_side_by_side(monitors, seconds)
            for (name, _), c, mine, before in zip(WEB_CASES, used, viewers, seen):
                cpu[name].append(c)
                events[name].append((sum(v.events for v in mine) - before) / max(1, len(mine)) /
                                    seconds)
        finally:
            for mine in viewers:
                for v in mine:
                    v.done.set()
            for m in monitors:
                if m.poll() is None:
                    m.terminate()
                    m.wait(5)
            for r in readers:
                r.stop()
    shutil.rmtree(folder, ignore_errors=True)
    base = cpu[WEB_CASES[0][0]]
    rows = []
    for name, count in WEB_CASES:
        ratios = [a / b for a, b in zip(cpu[name], base)]
        rows.append([name, "%.1f" % (statistics.median(cpu[name]) * 60000.0 / seconds),
                     "%.2f" % statistics.median(ratios),
                     "%.2f to %.2f" % (min(ratios), max(ratios)),
                     "%.1f" % statistics.median(events[name]) if count else ""])
    return rows


def paired_cpu(device, other, command, seconds, rounds):
    """CPU seconds of this service and of another build, reading the same
    device side by side (after command, if any), once a round: two lists."""
    this, that = [], []
    for _ in range(rounds):
        a = Reader(device)
        b = Reader(device, design=other)
        for r in (a, b):
            if command:
                r.send(command)
        time.sleep(1.0)
        on, off = measure_side_by_side([a.proc, b.proc], seconds)
        a.stop()
        b.stop()
        this.append(on)
        that.append(off)
    return this, that


def bench_stage(seconds, rounds):
    """CPU of the service with and without the signal conditioning, side by side."""
    folder = tempfile.mkdtemp(prefix="dravo-bench-")
    device = minute_signal(folder, seconds + 10)
    ratios, with_stage, without = [], [], []
    for command in ("", "i/1000"):
        this, that = paired_cpu(device, RAW, command, seconds, rounds)
        for on, off in zip(this, that):
            with_stage.append((command, on))
            without.append((command, off))
            ratios.append((command, on / off))
    shutil.rmtree(folder, ignore_errors=True)
    rows = []
    for command in ("", "i/1000"):
        r = [x for c, x in ratios if c == command]
        on = statistics.median([x for c, x in with_stage if c == command]) * 60 / seconds * 1000
        off = statistics.median([x for c, x in without if c == command]) * 60 / seconds * 1000
        m = statistics.median(r)
        rows.append(["decoding 25 fps" + (", " + command if command else ""), "%.1f" % on,
                     "%.1f" % off, "%.3f" % m, "%.3f to %.3f" % (min(r), max(r)),
                     "met" if m <= 1.05 else "MISSED"])
    return rows


def bench_cells(seconds, rounds):
    """CPU of the service with and without the decoder of half-cells, side by
    side on the same samples: clean code, code in 6 dB of noise (where it fills
    most) and a pause's noise floor without code (where its clock searches)."""
    rows = []
    with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
        for name, settings, command in (
                ("clean code", [], ""), ("white noise 6 dB SNR", ["snr=6"], ""),
                ("white noise 6 dB SNR", ["snr=6"], "i/1000"),
                ("noise floor -40 dBFS, no code",
                 ["noise=-40", "segments=pause %d" % (seconds + 10)], "")):
            raw, _ = lines.make_line(folder, ["seconds=%d" % (seconds + 10)] + settings,
                                     name="cells")
            device = 'file "%s"' % raw
            on, off = paired_cpu(device, NOCELLS, command, seconds, rounds)
            ratios = [x / y for x, y in zip(on, off)]
            m = statistics.median(ratios)
            rows.append([name + (", " + command if command else ""),
                         "%.1f" % (statistics.median(on) * 60 / seconds * 1000),
                         "%.1f" % (statistics.median(off) * 60 / seconds * 1000), "%.3f" % m,
                         "%.3f to %.3f" % (min(ratios), max(ratios)),
                         "not comparable (the design before reports stopped code)"
                         if name.startswith("white") and not command else
                         "met" if m <= 1.15 else "MISSED"])
    return rows


def bench_datagrams(seconds):
    rows = []
    folder = tempfile.mkdtemp(prefix="dravo-bench-")
    device = minute_signal(folder, seconds + 10)
    for rate in (0, 10, 100, 1000):
        r = Reader(device)
        floor = floor_process(seconds, 5)
        time.sleep(1.0)
        stop = threading.Event()

        def flood():
            if rate == 0:
                return
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            step = 1.0 / rate
            nxt = time.monotonic()
            while not stop.is_set():
                # The controller's own last command again: taken and ignored as a repeat.
                s.sendto(b"p/%d" % r.sock.getsockname()[1], ("127.0.0.1", r.port))
                nxt += step
                delay = nxt - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            s.close()

        t = threading.Thread(target=flood, daemon=True)
        t.start()
        dec, fl = measure_side_by_side([r.proc, floor], seconds)
        stop.set()
        t.join(2)
        r.stop()
        floor.kill()
        floor.wait()
        rows.append([rate, "%.1f" % (dec * 60 / seconds * 1000), "%.1f" % (fl * 60 / seconds * 1000),
                     "%.2f" % (dec / fl if fl else float("nan"))])
    shutil.rmtree(folder, ignore_errors=True)
    return rows


# ---------------------------------------------------------------- completeness
def completeness_cell(name, fps, dbfs, speed, snr, extra, line, seconds, out):
    folder = tempfile.mkdtemp(prefix="dravo-bench-")
    raw = os.path.join(folder, "signal.u8")
    subprocess.run([TOOL, "signal", raw, str(seconds), str(fps), str(dbfs), str(speed),
                    str(snr), "7"] + list(line), check=True)
    r = subprocess.run([TOOL, "decode", raw, str(TYPE_NUMBER[fps])],
                       capture_output=True, text=True, check=True)
    alone = {int(x) for x in r.stdout.split()}
    reader = Reader('file "%s" pace 2' % raw)
    reader.send("p/%d/t/%s%s" % (reader.sock.getsockname()[1], TYPE[fps], extra))
    time.sleep(seconds / 2.0 + 1.5)
    reported = {int(f["n"]) for _, f in reader.fields() if f["s"] != "0.000"}
    reader.stop()
    shutil.rmtree(folder, ignore_errors=True)
    in_signal = int(seconds * fps * speed)
    # Only the frames the signal really carries count; in noise libltc also
    # yields frames with damaged digits.
    if fps == 29.97:
        valid = set()
        n = START[fps]
        while len(valid) < in_signal:
            valid.add(n)
            n += 1
    else:
        valid = set(range(START[fps], START[fps] + in_signal))
    alone &= valid
    reported &= valid
    ratio = len(reported) / len(alone) if alone else float("inf") if reported else 1.0
    ok = len(reported) >= len(alone)
    why = ""
    if not ok:
        why = " (fewer than libltc alone)"
    if any(x.startswith(("hum=", "dc=")) for x in line) and len(reported) < 0.99 * in_signal:
        ok = False
        why += " (under 99 % of the signal)"
    out[name] = [name, in_signal, len(alone), len(reported),
                 "%.3f" % ratio if alone else ("-" if not reported else "no frame alone"),
                 "%.3f" % (len(reported) / in_signal), ("met" if ok else "MISSED") + why]


def completeness_cells():
    cells = []
    for level in (0, -6, -12, -18, -24, -30, -36, -42):
        cells.append(("level %d dBFS" % level, 25, level, 1.0, "inf", "", ()))
    for snr in (24, 18, 12, 9, 6):
        cells.append(("SNR %d dB" % snr, 25, -18, 1.0, snr, "", ()))
    for snr in (9, 6):  # the same without the jump filter
        cells.append(("SNR %d dB, f/0" % snr, 25, -18, 1.0, snr, "/f/0", ()))
    for speed in (0.5, 0.75, 1.25, 1.5, 2.0):
        cells.append(("speed %.2f" % speed, 25, -18, speed, "inf", "", ()))
    for fps in (24, 29.97, 30):
        cells.append(("%s fps" % fps, fps, -18, 1.0, "inf", "", ()))
    return cells


def line_cells():
    """A -18 dBFS code as a venue's line delivers it."""
    cells = []
    for freq in (50, 60, 150):
        for hum in (-30, -18, -12, -6):
            cells.append(("hum %d Hz %d dBFS" % (freq, hum), 25, -18, 1.0, "inf", "",
                          ("hum=%d" % hum, "humf=%d" % freq)))
    for dc in (20, -20, 40, -40, 60, -60):
        cells.append(("DC %+d" % dc, 25, -18, 1.0, "inf", "", ("dc=%d" % dc,)))
    cells.append(("cable low-pass 3 kHz", 25, -18, 1.0, "inf", "", ("cable=3000",)))
    for level in (-24, -30, -36):
        cells.append(("cable 3 kHz, level %d dBFS" % level, 25, level, 1.0, "inf", "",
                      ("cable=3000",)))
    for level in (-30, -36):
        cells.append(("level %d dBFS, hum 50 Hz -18 dBFS" % level, 25, level, 1.0, "inf", "",
                      ("hum=-18", "humf=50")))
    return cells


def bench_completeness(cells, seconds, parallel):
    out = {}
    for i in range(0, len(cells), parallel):
        in_parallel(completeness_cell, [c + (seconds, out) for c in cells[i:i + parallel]])
    return [out[c[0]] for c in cells]


# ---------------------------------------------------------------- cards' own rates
# ALSA's converters for a card that runs at 44.1 or 48 kHz: None is the plug's
# default (speexrate where libasound2-plugins is installed, else linear).
# "unchanged" converts nothing: the reader takes the card's own rate.
RATE_CONVERTERS = (None, "linear", "speexrate", "samplerate", "unchanged")


CONVERTER_NAMES = {None: "ALSA's default", "unchanged": "no conversion (slave rate unchanged)"}


def rates_cells():
    """(name, device rate, format, converter or "native", level, speed)."""
    cells = []
    lines = ((-18, 1.0), (-36, 1.0), (-42, 1.0), (-18, 0.5), (-18, 1.5), (-18, 2.0), (-42, 2.0))
    for level, speed in lines:
        cells.append(("22050 Hz, the reader's own rate", 22050, "u8", "native", level, speed))
        for conv in RATE_CONVERTERS:
            cells.append(("48000 Hz s16, %s" % CONVERTER_NAMES.get(conv, conv), 48000, "s16", conv,
                          level, speed))
    for level, speed in ((-18, 1.0), (-42, 1.0), (-18, 2.0)):
        for conv in (None, "linear", "unchanged"):
            cells.append(("44100 Hz s32, %s" % CONVERTER_NAMES.get(conv, conv), 44100, "s32", conv,
                          level, speed))
    return cells


def rates_cell(name, rate, fmt, conv, level, speed, seconds, out):
    through = None
    if conv != "native":
        if conv == "unchanged":
            through = "pcm.bench_in { type plug slave { pcm bench rate unchanged } }"
        else:
            through = "pcm.bench_in { type plug slave.pcm bench %s }" % (
                'rate_converter "%s"' % conv if conv else "")
    device = 'rate %d format %s level %g speed %g segments "01:00:00:00 %g" pace 2' % (
        rate, fmt, level, speed, seconds)
    reader = Reader(device, report=False, through=through)
    reader.send("p/%d/t/25" % reader.sock.getsockname()[1])
    time.sleep(seconds / 2.0 + 2.0)
    running = [f for _, f in reader.fields() if f.get("s") not in (None, "0.000")]
    reader.stop()
    in_signal = int(seconds * 25 * speed)
    truth = set(range(90000, 90000 + in_signal))
    reported = {int(f["n"]) for f in running}
    levels = [float(f["l"]) for f in running]
    speeds = [float(f["s"]) for f in running]
    out[(name, level, speed)] = {
        "in": in_signal, "right": len(reported & truth), "wrong": len(reported - truth),
        "level": statistics.median(levels) if levels else None,
        "speed": statistics.median(speeds) if speeds else None}


def bench_rates(seconds, parallel):
    cells = rates_cells()
    out = {}
    for i in range(0, len(cells), parallel):
        in_parallel(rates_cell, [c + (seconds, out) for c in cells[i:i + parallel]])
    rows = []
    for name, _, _, conv, level, speed in cells:
        r = out[(name, level, speed)]
        # The level as the reader reads it at its own rate: 8-bit steps make
        # quiet code read lower than it is, whatever the card.
        own = out[(cells[0][0], level, speed)]["level"]
        why = []
        if r["right"] < 0.99 * r["in"]:
            why.append("frames")
        if r["wrong"]:
            why.append("wrong codes")
        if r["level"] is None or (own is not None and abs(r["level"] - own) > 1.0):
            why.append("level")
        if r["speed"] is None or abs(r["speed"] / speed - 1.0) > 0.005:
            why.append("speed")
        rows.append([name, "%g dBFS, speed %g" % (level, speed), r["in"], r["right"],
                     r["in"] - r["right"], r["wrong"],
                     "-" if r["level"] is None else "%.1f" % r["level"],
                     "-" if r["speed"] is None else "%.3f" % r["speed"],
                     "met" if not why else "MISSED (%s)" % ", ".join(why)])
    return rows


# ---------------------------------------------------------------- damaged lines
FPS_TEXT = {24: "24", 25: "25", 29.97: "29.97", 30: "30"}


def service_messages(raw, type_text, seconds, command="", pace=2, design=None):
    """The service on a file played through the virtual device: its status
    messages, each with the stream position its t gives. The settings go in one
    command, so that decoding starts with the device's first sample."""
    reader = Reader('file "%s" pace %s' % (raw, pace), report=False, design=design)
    reader.send("p/%d/t/%s%s" % (reader.sock.getsockname()[1], type_text, command))
    time.sleep(seconds / pace + 1.5)
    messages = [(int(f["t"]) * RATE // 1000, f) for _, f in reader.fields() if "t" in f]
    reader.stop()
    return messages


def codec(raw, folder, steps):
    """Passes a raw line through sox and lame, as a recording or a stream would:
    steps of ("mp3", KBPS), ("sox", [EFFECT...]); the result is raw again. sox
    dithers where it writes fewer bits, with the same random numbers each run
    (-R), so that the same line gives the same samples."""
    wav = os.path.join(folder, "line.wav")
    subprocess.run(["sox", "-R", "-t", "raw", "-r", str(RATE), "-e", "unsigned", "-b", "8", "-c",
                    "1", raw, "-b", "16", wav], check=True, capture_output=True)
    for kind, arg in steps:
        out = os.path.join(folder, "step.wav")
        if kind == "mp3":
            mp3 = os.path.join(folder, "line.mp3")
            subprocess.run(["lame", "--quiet", "-b", str(arg), wav, mp3], check=True)
            subprocess.run(["lame", "--quiet", "--decode", mp3, out], check=True)
        else:
            subprocess.run(["sox", "-R", wav, out] + list(arg), check=True, capture_output=True)
        os.replace(out, wav)
    subprocess.run(["sox", "-R", wav, "-t", "raw", "-r", str(RATE), "-e", "unsigned", "-b", "8",
                    "-c", "1", raw], check=True, capture_output=True)


def damage_cells():
    """The damage table: (name, fps, line settings, codec steps)."""
    cells = []
    for fps in (25, 30):
        cells.append(("telephone band 300 Hz to 3.4 kHz", fps,
                      ["band_low=300", "band_high=3400"], ()))
    cells.append(("telephone band, 29.97 drop-frame", 29.97, ["band_low=300", "band_high=3400"],
                  ()))
    for fps in (25, 30):
        cells.append(("dimmer buzz -36 dBFS", fps, ["buzz=-36"], ()))
        cells.append(("dimmer buzz -42 dBFS", fps, ["buzz=-42"], ()))
    for snr in (9, 6, 3, 0):
        for fps in (25, 30):
            cells.append(("white noise %d dB SNR" % snr, fps, ["snr=%d" % snr], ()))
            cells.append(("pink noise %d dB SNR" % snr, fps, ["snr=%d" % snr, "pink=1"], ()))
    cells.append(("white noise 6 dB SNR, 29.97 drop-frame", 29.97, ["snr=6"], ()))
    for fps in (25, 30):
        cells.append(("narrow line 500 Hz to 2.5 kHz", fps, ["band_low=500", "band_high=2500"],
                      ()))
    cells += [
        ("cable low-pass 3 kHz, -36 dBFS", 25, ["cable=3000", "level=-36"], ()),
        ("transformer high-pass 300 Hz", 25, ["band_low=300"], ()),
        ("inverted", 25, ["invert=1"], ()),
        ("hard clipping (+20 dB)", 25, ["gain=20"], ()),
        ("asymmetric clipping", 25, ["asym=0.05"], ()),
        ("compressor", 25, [], (("sox", ["compand", "0.01,0.1", "6:-40,-20,-10", "-6"]),)),
        ("-50 dBFS", 25, ["level=-42", "gain=-8"], ()),
        ("hum 50 Hz -6 dBFS", 25, ["hum=-6"], ()),
        ("DC offset 60 steps", 25, ["dc=60"], ()),
        ("MP3 64 kbit/s", 25, [], (("mp3", 64),)),
        ("MP3 128 kbit/s", 30, [], (("mp3", 128),)),
        ("wow 0.5 % at 1 Hz", 25, ["wow=0.5", "wow_hz=1"], ()),
        ("flutter 0.2 % at 20 Hz", 30, ["wow=0.2", "wow_hz=20"], ()),
        ("varispeed 0.5x", 30, ["speed=0.5"], ()),
        ("varispeed 2x", 25, ["speed=2"], ()),
        ("dropouts of 150 ms every 3 s", 25, ["dropout_every=3000", "dropout_ms=150"], ()),
        ("dropouts of 10 to 200 ms, 3 s apart at random", 25,
         ["dropout_random=1", "dropout_every=3000"], ()),
        ("hum 50 Hz -12 dBFS, odd harmonics", 25, ["hum=-12", "hum_odd=1"], ()),
        ("hum 60 Hz -12 dBFS, odd harmonics", 30, ["hum=-12", "humf=60", "hum_odd=1"], ()),
        ("mid-frame start", 29.97, ["cut=500"], ()),
        ("clean", 25, [], ()),
    ]
    return cells


CARD_RATE_LINES = (
    ("white noise 3 dB SNR", 25, ["snr=3"]),
    ("pink noise 3 dB SNR", 30, ["snr=3", "pink=1"]),
    ("white noise 0 dB SNR", 25, ["snr=0"]),
    ("dimmer buzz -36 dBFS", 25, ["buzz=-36"]),
    ("dimmer buzz -36 dBFS", 30, ["buzz=-36"]),
    ("dimmer buzz of 120 Hz, -36 dBFS", 30, ["buzz=-36", "buzz_freq=120"]),
    ("telephone band 300 Hz to 3.4 kHz", 25, ["band_low=300", "band_high=3400"]),
    ("telephone band 300 Hz to 3.4 kHz", 30, ["band_low=300", "band_high=3400"]),
    ("narrow line 500 Hz to 2.5 kHz", 30, ["band_low=500", "band_high=2500"]),
)
CARD_RATES = (22050, 44100, 48000)


def card_rate_cell(cell, seconds):
    """One damaged line at one rate through the service's front and tracker
    (benchtool simulate): (in signal, right, wrong, false stops)."""
    (name, fps, settings), rate = cell
    type_text = TYPE[fps]
    spf = -(-rate // lines.FPS_OF_TYPE[type_text])
    with tempfile.TemporaryDirectory() as folder:
        raw, truth_path = lines.make_line(
            folder, ["seconds=%g" % seconds, "fps=%s" % FPS_TEXT[fps], "seed=7",
                     "rate=%d" % rate] + settings)
        truth = lines.read_truth(truth_path, type_text)
        messages = lines.simulate(raw, type_text, rate=rate)
    v = lines.judge_messages(truth, messages, rate=rate, spf=spf)
    return len(truth), v.right, v.wrong, v.false_stops


def bench_card_rates(seconds):
    """Rows of the damaged lines at a card's own rate, beside the reader's own."""
    cells = [(line, rate) for line in CARD_RATE_LINES for rate in CARD_RATES]
    with concurrent.futures.ThreadPoolExecutor(max(1, min(8, os.cpu_count() or 1))) as ex:
        results = list(ex.map(lambda c: card_rate_cell(c, seconds), cells))
    rows = []
    own = {}
    for ((name, fps, _), rate), (n, right, wrong, stops) in zip(cells, results):
        share = right / n if n else 0.0
        if rate == CARD_RATES[0]:
            own[(name, fps)] = share
        base = own[(name, fps)]
        if rate == CARD_RATES[0] or base == 0.0:
            target = "-" if wrong == 0 and stops == 0 else "MISSED (wrong codes or false stops)"
        elif wrong or stops:
            target = "MISSED (wrong codes or false stops)"
        else:
            target = "met" if share >= base - 0.01 else "MISSED (fewer than at 22050 Hz)"
        rows.append([name, FPS_TEXT[fps], str(rate), str(n), str(right), str(wrong), str(stops),
                     "%.1f %%" % (100.0 * share), target])
    return rows


def mains_cells():
    """Buzz of mains off their nominal frequency: (fps, buzz Hz, dBFS, SNR or None)."""
    cells = []
    for fps, freqs in ((25, (99, 99.9, 99.95, 99.98, 100, 100.02, 100.05, 100.1, 101)),
                       (30, (119.9, 119.95, 120, 120.03, 120.05))):
        for f in freqs:
            for level in (-36, -42):
                for snr in (None, 12):
                    cells.append((fps, f, level, snr))
    return cells


def mains_cell(cell, seconds):
    """One buzzing line read by libltc alone and by the service's front and
    tracker (benchtool simulate): (in signal, alone right, alone wrong, right,
    wrong, false stops)."""
    fps, freq, level, snr = cell
    type_text = TYPE[fps]
    spf = -(-RATE // lines.FPS_OF_TYPE[type_text])
    with tempfile.TemporaryDirectory() as folder:
        raw, truth_path = lines.make_line(
            folder, ["seconds=%g" % seconds, "fps=%s" % FPS_TEXT[fps], "seed=7",
                     "buzz=%d" % level, "buzz_freq=%g" % freq] +
            ([] if snr is None else ["snr=%d" % snr]))
        truth = lines.read_truth(truth_path, type_text)
        alone = lines.Verdict(truth, lines.libltc_alone(raw, type_text), spf=spf)
        messages = lines.simulate(raw, type_text)
    v = lines.judge_messages(truth, messages, spf=spf)
    return len(truth), alone.right, alone.wrong, v.right, v.wrong, v.false_stops


def bench_mains(seconds):
    cells = mains_cells()
    with concurrent.futures.ThreadPoolExecutor(max(1, min(8, os.cpu_count() or 1))) as ex:
        results = list(ex.map(lambda c: mains_cell(c, seconds), cells))
    rows = []
    for (fps, freq, level, snr), (n, a_right, a_wrong, right, wrong, stops) in zip(cells,
                                                                                 results):
        rows.append([FPS_TEXT[fps], "%g" % freq, str(level), "-" if snr is None else str(snr),
                     str(n), str(a_right), str(a_wrong), str(right), str(wrong), str(stops),
                     "%.1f %%" % (100.0 * right / n if n else 0.0),
                     "met" if wrong == 0 and stops == 0 else "MISSED"])
    return rows


def damaged_line(folder, fps, settings, steps, seconds):
    """A damage cell's signal in folder: (its file, the truth, the type, samples a
    frame)."""
    type_text = TYPE[fps]
    spf = -(-RATE // lines.FPS_OF_TYPE[type_text])
    raw, truth_path = lines.make_line(
        folder, ["seconds=%s" % seconds, "fps=%s" % FPS_TEXT[fps], "seed=7"] + settings)
    if steps:
        codec(raw, folder, steps)
    return raw, lines.read_truth(truth_path, type_text), type_text, spf


def damage_cell(cell, seconds, out):
    name, fps, settings, steps = cell
    with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
        raw, truth, type_text, spf = damaged_line(folder, fps, settings, steps, seconds)
        alone = lines.Verdict(truth, lines.libltc_alone(raw, type_text), spf=spf)
        front = lines.Verdict(truth, lines.front_handed(raw, type_text), spf=spf)
        # This design and the one before the half-cells, side by side.
        got = {}
        in_parallel(lambda key, design: got.__setitem__(key, service_messages(
            raw, type_text, seconds, pace=1, design=design)),
            [("this", None), ("before", NOCELLS)])
        service = lines.judge_messages(truth, got["this"], spf=spf)
        before = lines.judge_messages(truth, got["before"], spf=spf)
    ok = service.wrong == 0 and service.false_stops == 0 and service.right >= alone.right
    why = []
    if service.wrong or service.false_stops:
        why.append("wrong codes or false stops")
    if service.right < alone.right:
        why.append("fewer right than libltc alone")
    if service.right < before.right:
        why.append("fewer right than before the half-cells")
    share = service.right / len(truth) if truth else 0.0
    goal = cells_goal(name)
    cells_verdict = "-" if goal is None else (
        "met" if share >= goal and not why else "MISSED (%.0f %%)" % (100 * goal))
    out[(name, fps)] = [name, FPS_TEXT[fps], len(truth), alone.right, alone.wrong, front.right,
                        front.wrong, before.right, before.wrong, before.false_stops,
                        service.right, service.wrong, service.false_stops, service.expiries,
                        "%.1f %%" % (100 * share),
                        "met" if ok else "MISSED (%s)" % ", ".join(why), cells_verdict]


def cells_goal(name):
    """The share of the frames in the signal the half-cells' decoder is to bring
    the service to on the lines libltc reads worst; None where it sets none."""
    if name.startswith(("white noise 0", "pink noise 0")):
        return 0.90
    if name.startswith(("white noise 6", "white noise 3", "pink noise 6", "pink noise 3",
                        "dimmer buzz -36", "telephone band")):
        return 0.99
    return None


def bench_damage(seconds, parallel):
    cells = damage_cells()
    out = {}
    for i in range(0, len(cells), parallel):
        in_parallel(damage_cell, [(c, seconds, out) for c in cells[i:i + parallel]])
    return [out[(c[0], c[1])] for c in cells]


# The code as other generators and tapes write it, beside the project's own.
FOREIGN_STYLES = (
    ("project's code", []),
    ("polarity bit never set", ["parity=never"]),
    ("user bits and flags, 100 us edges, 0.5 % jitter",
     ["user_bits=random", "colour_frame=1", "rise=100", "jitter=0.5"]),
)
# Clean code as other generators write it: (name, fps, settings).
FOREIGN_CLEAN = (
    ("polarity bit never set", 25, ["parity=never"]),
    ("polarity bit never set", 30, ["parity=never"]),
    ("parity always odd", 25, ["parity=wrong"]),
    ("random user bits", 25, ["user_bits=random"]),
    ("a date, group flags, colour frame and drop-frame flags", 25,
     ["user_bits=date", "colour_frame=1", "drop_flag=1"]),
    ("edges of 25 us", 25, ["rise=25"]),
    ("edges of 50 us", 25, ["rise=50"]),
    ("edges of 100 us, polarity bit never set", 25, ["rise=100", "parity=never"]),
    ("edges rounded by a 4 kHz low-pass", 30, ["band_high=4000"]),
    ("bits 2 % apart frame to frame", 25, ["jitter=2"]),
    ("bits 2 % apart, random user bits, polarity bit never set", 30,
     ["jitter=2", "user_bits=random", "parity=never"]),
    ("23.976", 24, ["pulldown=1"]),
    ("29.97 non-drop", 30, ["pulldown=1", "parity=never"]),
    ("3x", 25, ["speed=3"]),
    ("a shuttle to 1.5x and back", 25, ["segments=01:00:00:00 4; on 2 x1.5; on 24"]),
)


def simulated_cell(fps, settings, steps, seconds, folder, delivery=(), command=None):
    """A line through libltc alone and through the service's front and tracker
    (simulated): (truth, libltc alone's verdict, the service's verdict, the
    frames the front handed on, the messages)."""
    raw, truth, type_text, spf = damaged_line(folder, fps, settings, steps, seconds)
    alone = lines.Verdict(truth, lines.libltc_alone(raw, type_text), spf=spf)
    handed = []
    messages = lines.simulate(raw, type_text, command, delivery=delivery, handed=handed)
    return truth, alone, lines.judge_messages(truth, messages, spf=spf), handed, messages


def foreign_cell(cell, seconds):
    name, fps, settings, steps = cell
    row = [name, FPS_TEXT[fps]]
    for _, style in FOREIGN_STYLES:
        with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
            truth, alone, service, _, _ = simulated_cell(fps, settings + style, steps, seconds,
                                                         folder)
        row += [len(truth), alone.right, service.right, service.wrong, service.false_stops]
    return row


def bench_foreign(seconds):
    cells = damage_cells()
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        return list(pool.map(lambda c: foreign_cell(c, seconds), cells))


def foreign_clean_cell(cell):
    """Clean code of another generator at each pace of delivery: whether the
    front hands on the same frames at each, every frame from the first."""
    name, fps, settings = cell
    type_text = TYPE[fps]
    spf = -(-RATE // lines.FPS_OF_TYPE[type_text])
    row = [name, FPS_TEXT[fps]]
    first_handed = None
    with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
        for label, delivery in lines.deliveries(spf):
            truth, alone, service, handed, messages = simulated_cell(fps, settings, (), 30,
                                                                     folder, delivery)
            front = lines.Verdict(truth, handed, spf=spf)
            if first_handed is None:
                first_handed = handed
                start = next((f for _, f in messages if f.get("a") == "1" and
                              f.get("s") != "0.000"), None)
                first = truth[0][0] if truth else None
                row += [len(truth), alone.right, front.right, front.wrong, service.false_stops,
                        "yes" if start is not None and int(start["n"]) == first else "no",
                        "%.2f" % t_off_libltc(messages, alone.reported)]
            else:
                row.append(pace_difference(first_handed, handed, truth, spf))
    return row


def t_off_libltc(messages, alone):
    """The most the t of a message of running code lies off libltc's end of
    its frame (ms; t is whole milliseconds), over the frames libltc read."""
    ends = dict(alone)
    most = 0.0
    for _, f in messages:
        if "n" in f and f.get("s") != "0.000" and int(f["n"]) in ends:
            most = max(most, abs(int(f["t"]) - ends[int(f["n"])] * 1000.0 / RATE))
    return most


def bench_foreign_clean():
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        return list(pool.map(foreign_clean_cell, FOREIGN_CLEAN))


def pace_cell(cell, style, seconds):
    """One damaged line at each pace of delivery: the frames the front hands on
    at 1x (right, wrong) and whether they are the same at the others."""
    name, fps, settings, steps = cell
    type_text = TYPE[fps]
    spf = -(-RATE // lines.FPS_OF_TYPE[type_text])
    row = [name, FPS_TEXT[fps], style[0]]
    first = None
    with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
        for label, delivery in lines.deliveries(spf):
            truth, _, _, handed, _ = simulated_cell(fps, settings + style[1], steps, seconds,
                                                    folder, delivery)
            if first is None:
                first = handed
                v = lines.Verdict(truth, handed, spf=spf)
                row += [len(truth), v.right, v.wrong]
            else:
                row.append(pace_difference(first, handed, truth, spf))
    return row


def pace_difference(first, handed, truth, spf):
    """"identical", or how the frames handed on at a pace differ from those at
    1x: frames not among the other's (number and end), and the pace's own right
    and wrong codes."""
    if handed == first:
        return "identical"
    v = lines.Verdict(truth, handed, spf=spf)
    return "%d frames differ: %d right, %d wrong" % (len(set(handed) ^ set(first)), v.right,
                                                      v.wrong)


def bench_pace(seconds):
    cells = [(c, style) for c in damage_cells() for style in FOREIGN_STYLES[:2]]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        return list(pool.map(lambda a: pace_cell(a[0], a[1], seconds), cells))


PAUSE_GAPS = (("digital silence", []), ("noise floor -48 dBFS", ["noise=-48"]),
              ("noise floor -36 dBFS", ["noise=-36"]), ("hum floor -40 dBFS", ["hum=-40"]))


def pause_cell(gap, fps, speed, out):
    """Code from 01:00:00:00 for 3 s, a pause of 1.5 s, code from 02:00:00:00 for 3 s."""
    gap_name, settings = gap
    type_text = TYPE[fps]
    spf = -(-RATE // lines.FPS_OF_TYPE[type_text])
    second_first = int(4.5 * RATE)
    with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
        raw, truth_path = lines.make_line(folder, [
            "seconds=8", "fps=%s" % FPS_TEXT[fps], "speed=%s" % speed,
            "segments=01:00:00:00 3; pause 1.5; 02:00:00:00 3"] + settings)
        truth = lines.read_truth(truth_path, type_text)
        messages = service_messages(raw, type_text, 8)
        alone = lines.libltc_frames(raw, type_text)
    n, first_two, error, stops = lines.start_after_pause(truth, messages, second_first, spf,
                                                         speed)
    second = [t[0] for t in truth if t[1] >= second_first]
    # libltc alone: its first frame from the pause on, and the speed its length gives.
    after = [f for f in alone if f[1] > int(3.0 * RATE) + 10]
    alone_first, alone_speed = ("-", "-")
    if after:
        number, _, length = after[0]
        alone_first = "%s%s" % (number - second[0] if number in second else "stale",
                                "" if number in second else " (%d)" % number)
        alone_speed = "%.3f" % (spf / length if length else float("inf"))
    ok = n is not None and first_two and error is not None and error <= 0.01 and stops == 0
    out[(gap_name, fps, speed)] = [
        gap_name, FPS_TEXT[fps], speed, "yes" if n is not None else "no",
        n - second[0] if n in second else ("-" if n is None else "wrong (%d)" % n),
        "-" if error is None else "%.2f %%" % (100 * error), stops, alone_first, alone_speed,
        "met" if ok else "MISSED"]


def bench_pause(parallel):
    cells = [(g, fps, speed) for g in PAUSE_GAPS for fps in (24, 25, 29.97, 30)
             for speed in (0.5, 1.0, 1.25, 2.0)]
    out = {}
    for i in range(0, len(cells), parallel):
        in_parallel(pause_cell, [c + (out,) for c in cells[i:i + parallel]])
    return [out[(c[0][0], c[1], c[2])] for c in cells]


# Capture begun anywhere in a frame: the phases of a frame each cell tries.
OPENING_PHASES = 400
OPENING_RATES = (22050, 44100, 48000)


def opening_phase(fps, rate, cut):
    """Code whose first sample lies `cut` samples into a frame, through the
    service's front and tracker (simulated) and libltc alone: (a wrong code
    handed on, false stops, the first frame reported: "partial" for the frame
    in progress at the first sample, 0 and 1 for the first and second whole
    frames, "later", or None; libltc alone read a wrong code)."""
    type_text = TYPE[fps]
    spf = -(-rate // lines.FPS_OF_TYPE[type_text])
    with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
        raw, truth_path = lines.make_line(folder, ["fps=%s" % FPS_TEXT[fps], "rate=%d" % rate,
                                                   "seconds=0.6", "start=01:11:10:04",
                                                   "cut=%d" % cut])
        truth = lines.read_truth(truth_path, type_text)
        handed = []
        messages = lines.simulate(raw, type_text, rate=rate, handed=handed)
        alone = lines.libltc_alone(raw, type_text, rate)
    # The frame in progress at the first sample is the code of its place too;
    # the one the end of the signal cuts short counts neither way.
    ends = {n: end for n, _, end in truth}
    ends[truth[0][0] - 1] = truth[0][1]
    last = truth[-1][0]

    def wrong(frames):
        return any(n != last + 1 and (n not in ends or abs(end - ends[n]) > spf // 4)
                   for n, end in frames)

    stops = sum(1 for _, f in messages
                if f.get("a") == "1" and f.get("s") == "0.000" and f.get("l") != "-64.0")
    first = next((int(f["n"]) for _, f in messages if "n" in f and f["s"] != "0.000"), None)
    order = {truth[0][0] - 1: "partial", truth[0][0]: 0, truth[1][0]: 1}
    reported = None if first is None else order.get(first, "later")
    return wrong(handed), stops, reported, wrong(alone)


def opening_cell(fps, rate):
    spf = -(-rate // lines.FPS_OF_TYPE[TYPE[fps]])
    cuts = sorted({round(k * spf / OPENING_PHASES) for k in range(OPENING_PHASES)})
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        runs = list(pool.map(lambda c: opening_phase(fps, rate, c), cuts))
    firsts = collections.Counter(r[2] for r in runs)
    wrong = sum(1 for r in runs if r[0])
    stops = sum(r[1] for r in runs)
    met = wrong == 0 and stops == 0 and firsts["later"] == 0 and firsts[None] == 0
    return [FPS_TEXT[fps], rate, len(runs), wrong, stops, firsts["partial"], firsts[0],
            firsts[1], firsts["later"] + firsts[None], sum(1 for r in runs if r[3]),
            "met" if met else "MISSED"]


def bench_opening():
    return [opening_cell(fps, rate) for fps in (24, 25, 29.97, 30) for rate in OPENING_RATES]


def bench_front_cost(rounds):
    """CPU of the decoding front (both decoders, the conditioning, the checks)
    on one minute of code, against libltc alone on the same samples."""
    rows = []
    with tempfile.TemporaryDirectory(prefix="dravo-bench-") as folder:
        for name, settings in (("clean", []), ("white noise 6 dB SNR", ["snr=6"]),
                               ("dimmer buzz -36 dBFS", ["buzz=-36"])):
            raw, _ = lines.make_line(folder, ["seconds=60"] + settings)
            front, alone = [], []
            for _ in range(rounds):
                r = subprocess.run([TOOL, "frontcost", raw, "1"], capture_output=True, text=True,
                                   check=True)
                f = dict(x.split("=") for x in r.stdout.split())
                front.append(float(f["front"]))
                alone.append(float(f["libltc"]))
            rows.append([name, "%.1f" % (statistics.median(front) * 1000),
                         "%.1f" % (statistics.median(alone) * 1000),
                         "%.2f" % (statistics.median(front) / statistics.median(alone))])
    return rows


# ---------------------------------------------------------------- report
NOTES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")


def read_notes():
    """The texts of bench/notes.md, by key."""
    notes, key, text = {}, None, []
    with open(NOTES_FILE) as f:
        for line in f.read().split("\n"):
            m = re.match(r"<!-- ([a-z-]+) -->$", line)
            if m:
                if key is not None:
                    notes[key] = "\n".join(text).strip("\n")
                key, text = m.group(1), []
            elif key is not None:
                text.append(line)
    if key is not None:
        notes[key] = "\n".join(text).strip("\n")
    return notes


NOTES = read_notes()


def note(key, args):
    """The section's text from bench/notes.md, with the run's settings."""
    return NOTES[key].format(instrument=os.path.relpath(INSTRUMENT, ROOT), **vars(args)) + "\n"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        lines.append("| " + " | ".join(str(x) for x in r) + " |")
    return "\n".join(lines)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores, Linux %s, %s" % (model, os.cpu_count() or 0, platform.release(),
                                          datetime.date.today().isoformat())


def show_cpu(args, show):
    cpu, mem, ratios = bench_cpu(args.cpu_seconds, args.rounds)
    ms = {k: v * 1000 for k, v in cpu.items()}
    show("## CPU (ms of CPU per minute, median of %d side-by-side runs of %.0f s)\n"
         % (args.rounds, args.cpu_seconds))
    ratio_dec = statistics.median(ratios["decoding"])
    ratio_idle = statistics.median(ratios["idle"])
    ratio_quiet = statistics.median(ratios["quiet"])

    def spread(key):
        return "%.2f to %.2f" % (min(ratios[key]), max(ratios[key]))
    show(table(["what", "CPU ms/min", "% of a core", "floor", "ratio (median)",
                "ratio per run", "target"], [
        ["decoding 25 fps", "%.1f" % ms["decoding"], "%.3f" % (ms["decoding"] / 600),
         "%.1f (5 ms poll loop)" % ms["floor5"], "%.2f" % ratio_dec, spread("decoding"),
         "met" if ratio_dec <= 1.25 else "MISSED (interval 0: a message every pass)"],
        ["decoding 25 fps, i/1000", "%.1f" % ms["quiet"], "%.3f" % (ms["quiet"] / 600),
         "%.1f (5 ms poll loop)" % ms["floor5q"], "%.2f" % ratio_quiet, spread("quiet"),
         "met" if ratio_quiet <= 1.25 else "MISSED"],
        ["idle", "%.1f" % ms["idle"], "%.3f" % (ms["idle"] / 600),
         "%.1f (33 ms poll loop)" % ms["floor33"], "%.2f" % ratio_idle, spread("idle"),
         "met" if ratio_idle <= 1.1 else "MISSED"],
        ["libltc alone, same minute", "%.1f" % ms["libltc"], "%.3f" % (ms["libltc"] / 600),
         "", "", "", ""],
    ]) + "\n")
    show("## Memory while decoding\n")
    show(table(["peak RSS KiB", "RSS KiB", "private (RssAnon) KiB", "target"], [
        [mem["hwm"], mem["rss"], mem["anon"], "met" if mem["anon"] < 1536 else "MISSED"]]) + "\n")


# ---------------------------------------------------------------- sections
# Each section: its name (for --only), what it says while it runs, and what it
# writes (its text from bench/notes.md and its tables).


def section_latency(args):
    rows = bench_latency(args.frames)
    return [note("latency", args),
            table(["pointer", "fps", "period ms", "design", "frames", "(a) median", "(a) p99",
                   "(a) max", "(a') median", "(a') p99", "(a') max", "(b) median", "(b) p99",
                   "(b) max", "target"], rows) + "\n"]


def section_wake(args):
    rows, ratios = bench_wake(args.cpu_seconds, args.rounds)
    return [note("wake", args),
            table(["pointer", "what", "CPU ms/min", "passes a second"], rows) + "\n",
            table(["pointer", "ratio", "median", "per run", "target (<= 1.25)"], ratios) + "\n"]


def section_outside(args):
    rows = bench_outside(args.outside_seconds)
    if rows is None:
        return [note("outside", args), note("outside-missing", args)]
    return [note("outside", args),
            table(["card", "fps", "median ms", "p99 ms", "max ms", "CPU / work floor",
                   "target"], rows) + "\n"]


def section_cpu(args):
    texts = []
    show_cpu(args, texts.append)
    return texts


def section_stage(args):
    rows = bench_stage(args.cpu_seconds, args.rounds)
    return [note("stage", args),
            table(["what", "with the stage", "without", "ratio (median)", "ratio per run",
                   "target"], rows) + "\n"]


def section_cells(args):
    rows = bench_cells(args.cpu_seconds, args.rounds)
    return [note("cells", args),
            table(["samples", "with it", "without", "ratio (median)", "ratio per run",
                   "target"], rows) + "\n"]


def section_datagrams(args):
    rows = bench_datagrams(args.cpu_seconds)
    return [note("datagrams", args),
            table(["datagrams/s", "service CPU ms/min", "5 ms floor ms/min", "ratio"], rows) +
            "\n"]


def section_web(args):
    rows = bench_web(args.cpu_seconds, args.rounds)
    return [note("web", args),
            table(["monitor", "CPU ms/min", "ratio (median)", "ratio per run",
                   "events a second per viewer"], rows) + "\n"]


COMPLETENESS_HEADER = ["cell", "in signal", "libltc alone", "service", "ratio to libltc alone",
                       "share of the signal", "target"]


def section_completeness(args):
    rows = bench_completeness(completeness_cells(), args.signal_seconds, 4)
    return [note("completeness", args), table(COMPLETENESS_HEADER, rows) + "\n"]


def section_line(args):
    rows = bench_completeness(line_cells(), args.signal_seconds, 4)
    return [note("line", args), table(COMPLETENESS_HEADER, rows) + "\n"]


def section_rates(args):
    rows = bench_rates(args.rates_seconds, 6)
    return [note("rates", args),
            table(["device", "code", "in signal", "right", "missing", "wrong", "level",
                   "speed", "target"], rows) + "\n"]


def section_pause(args):
    rows = bench_pause(4)
    return [note("pause", args),
            table(["pause", "fps", "speed", "start seen", "start at frame", "speed error",
                   "false stops", "libltc alone: first frame", "its speed", "target"],
                  rows) + "\n"]


def section_opening(args):
    rows = bench_opening()
    return [note("opening", args),
            table(["fps", "rate", "phases", "wrong code", "false stops",
                   "first reported: the frame begun", "the 1st whole", "the 2nd whole",
                   "later or none", "libltc alone: phases with a wrong code", "target"],
                  rows) + "\n"]


def section_damage(args):
    rows = bench_damage(args.damage_seconds, 6)
    cost = bench_front_cost(args.rounds)
    return [note("damage", args),
            table(["cell", "fps", "in signal", "libltc alone right", "libltc alone wrong",
                   "front right", "front wrong", "before: right", "before: wrong",
                   "before: false stops", "service right", "service wrong", "false stops",
                   "expiries", "service share", "target", "half-cells target"], rows) + "\n",
            note("damage-cost", args),
            table(["line", "front", "libltc alone", "ratio"], cost) + "\n"]


def section_foreign(args):
    rows = bench_foreign(args.damage_seconds)
    head = ["cell", "fps"]
    for style, _ in FOREIGN_STYLES:
        head += ["%s: in signal" % style, "libltc alone right", "service right", "wrong",
                 "false stops"]
    clean = bench_foreign_clean()
    return [note("foreign", args), table(head, rows) + "\n", note("foreign-clean", args),
            table(["code", "fps", "in signal", "libltc alone right", "front right",
                   "front wrong", "false stops", "first frame reported",
                   "t off libltc's end (ms, most)", "bursts of 1 s", "20x"],
                  clean) + "\n"]


def section_pace(args):
    rows = bench_pace(args.damage_seconds)
    return [note("pace", args),
            table(["cell", "fps", "code", "in signal", "front right", "front wrong",
                   "bursts of 1 s", "20x"], rows) + "\n"]


def section_cardlines(args):
    rows = bench_card_rates(30)
    return [note("cardlines", args),
            table(["line", "fps", "rate", "in signal", "right", "wrong", "false stops",
                   "share", "target"], rows) + "\n"]


def section_mains(args):
    rows = bench_mains(30)
    return [note("mains", args),
            table(["fps", "buzz Hz", "buzz dBFS", "SNR dB", "in signal",
                   "libltc alone right", "libltc alone wrong", "service right",
                   "service wrong", "false stops", "share", "target"], rows) + "\n"]


def section_failover(args):
    rows, summary = failover.bench_failover(args.failover_seconds)
    return [note("failover", args),
            table(["main fails by", "fps", "failovers", "returns", "frames lost", "repeated",
                   "stops", "jumps", "out of step said", "steps not +1", "Art-Net lost / "
                   "repeated", "main's last to backup's first, median ms",
                   "beyond the frame period, median ms", "beyond, max ms"], rows) + "\n",
            table(["fps", "failovers", "frames lost or repeated", "stops", "jumps"],
                  summary) + "\n"]


def section_regen(args):
    rows, damaged = regen.bench(args.regen_seconds, args.regen_restarts)
    return [note("regen", args),
            table(["run", "fps", "frames out", "skipped", "repeated", "lag median ms",
                   "spread ms", "half a bit ms", "also", "target"], rows) + "\n",
            table(["line in", "in signal", "libltc alone right", "libltc alone wrong",
                   "frames out (first to last)", "read by libltc alone", "skipped", "repeated",
                   "lag median ms", "target"], damaged) + "\n"]


def section_regen_hour(args):
    rows, tens = regen.hour_rows("df", args.regen_hour_seconds)
    return [note("regen-hour", args),
            table(["run", "fps", "frames out", "skipped", "repeated", "lag median ms",
                   "spread ms", "half a bit ms", "also", "target"], rows) + "\n",
            table(["ten minutes from", "lag median ms"],
                  [["%d min" % (10 * k), m] for k, m in enumerate(tens)]) + "\n"]


SECTIONS = (
    ("latency", lambda a: "latency: 8 cells of %d frames, three designs side by side, and 4 on "
     "a 1 ms clock" % a.frames, section_latency),
    ("wake", lambda a: "cpu of the wake-up on the device", section_wake),
    ("outside", lambda a: "latency from outside the service", section_outside),
    ("cpu", lambda a: "cpu and memory", section_cpu),
    ("stage", lambda a: "cpu of the signal conditioning", section_stage),
    ("cells", lambda a: "cpu of the decoder of half-cells", section_cells),
    ("datagrams", lambda a: "datagram load", section_datagrams),
    ("web", lambda a: "cpu of the monitor's page", section_web),
    ("completeness", lambda a: "decoding completeness", section_completeness),
    ("line", lambda a: "decoding through a bad line", section_line),
    ("rates", lambda a: "cards' own rates and formats", section_rates),
    ("pause", lambda a: "start after a pause: 64 cells", section_pause),
    ("opening", lambda a: "capture begun mid-frame: 12 cells of %d phases, simulated" %
     OPENING_PHASES, section_opening),
    ("damage", lambda a: "damaged lines: %d cells of %.0f s" % (len(damage_cells()),
                                                                a.damage_seconds),
     section_damage),
    ("foreign", lambda a: "foreign code: %d cells of %.0f s in %d styles, and %d clean lines, "
     "simulated" % (len(damage_cells()), a.damage_seconds, len(FOREIGN_STYLES),
                    len(FOREIGN_CLEAN)), section_foreign),
    ("pace", lambda a: "delivery pace: %d cells of %.0f s, simulated" % (2 * len(damage_cells()),
                                                                         a.damage_seconds),
     section_pace),
    ("cardlines", lambda a: "damaged lines at a card's own rate", section_cardlines),
    ("mains", lambda a: "buzz of mains off their frequency", section_mains),
    ("failover", lambda a: "failover: 19 cells of %.0f s, a main and a backup" %
     a.failover_seconds, section_failover),
    ("regen", lambda a: "regenerated code: 4 rates, %.0f s each, %d restarts" %
     (a.regen_seconds, a.regen_restarts), section_regen),
    ("regenhour", lambda a: "regenerated code: one show of %.0f s at 29.97 fps" %
     a.regen_hour_seconds, section_regen_hour),
)
SECTION_NAMES = tuple(name for name, _, _ in SECTIONS)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--frames", type=int, default=2000, help="frames per latency cell")
    ap.add_argument("--cpu-seconds", type=float, default=20, help="length of one CPU measurement")
    ap.add_argument("--rounds", type=int, default=5, help="CPU measurements per figure (median)")
    ap.add_argument("--signal-seconds", type=float, default=20, help="signal per completeness cell")
    ap.add_argument("--rates-seconds", type=float, default=8,
                    help="signal per cell of the rates section")
    ap.add_argument("--damage-seconds", type=float, default=60, help="signal per damaged line")
    ap.add_argument("--only", default=",".join(SECTION_NAMES),
                    help="sections to run, of: " + ", ".join(SECTION_NAMES) +
                    " (results.md is written only when all run, unless --output is given)")
    ap.add_argument("--outside-seconds", type=float, default=15,
                    help="code per round of the instrument from outside the service")
    ap.add_argument("--failover-seconds", type=float, default=70,
                    help="code per cell of the failover section")
    ap.add_argument("--regen-seconds", type=float, default=600,
                    help="code per rate of the regenerated-code section")
    ap.add_argument("--regen-restarts", type=int, default=20,
                    help="starts of the bridge per rate in the regenerated-code section")
    ap.add_argument("--regen-hour-seconds", type=float, default=3600,
                    help="code in the long show of the regenerated-code section")
    ap.add_argument("--output", default=None)
    args = ap.parse_args()
    only = [x for x in args.only.split(",") if x]
    unknown = [x for x in only if x not in SECTION_NAMES]
    if unknown:
        sys.exit("unknown section: " + ", ".join(unknown))
    output = args.output
    if output is None and set(only) == set(SECTION_NAMES):
        output = os.path.join(ROOT, "bench", "results.md")
    for path in (BIN, PLUGIN, TOOL):
        if not os.path.exists(path):
            sys.exit("missing %s: run scripts/setup first" % path)

    parts = ["# Benchmark results", "", "Machine: " + machine(), ""]

    def show(text):
        print(text, flush=True)
        parts.append(text)

    for name, progress, run in SECTIONS:
        if name in only:
            print(progress(args) + " ...", flush=True)
            for text in run(args):
                show(text)

    show(note("figures", args))
    if output:
        with open(output, "w") as f:
            f.write("\n".join(parts) + "\n")
        print("written to " + output)


if __name__ == "__main__":
    main()
