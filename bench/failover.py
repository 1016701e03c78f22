"""Failover: two readers on two virtual devices locked to one clock, the
bridge following both with its reader face and its Art-Net output, the main
failing again and again in one way per cell while the backup runs. Counted
from what a controller on the face receives (kernel arrival times) and from the
Art-Net packets, decoded by tshark."""

import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from dravokit import (BIN, BUILD, TimestampedReceiver, alsa_env, controller_socket,  # noqa: E402
                      fields, free_udp_port, locked_start, write_alsa_config)

BRIDGE = os.environ.get("DRAVO_TCBRIDGE", os.path.join(BUILD, "tools", "dravo-tcbridge"))
TSHARK = shutil.which("tshark")
FPS = {"24": ("24", 24.0), "25": ("25", 25.0), "df": ("29.97", 30000 / 1001), "30": ("30", 30.0)}

# One failure of the main and its return: the main plays CYCLE_ON seconds,
# is away CYCLE_OFF, then must run in step for the hold-off before it takes
# over again.
CYCLE_ON, CYCLE_OFF, HOLD_OFF = 2.0, 0.6, 1.0
KINDS = ("card fails", "silence", "cable pulled in mid-frame", "heavy noise")


def mid_frame_ms(fps, after, into):
    period = 1.0 / fps
    k = int((time.monotonic() + after) / period) + 1
    return int(round((k + into) * period * 1000))


def devices(fps_text, main, backup):
    start = locked_start()
    return ('pcm.main { type dravoltc fps %s clock monotonic start %s %s }\n'
            'pcm.backup { type dravoltc fps %s clock monotonic start %s %s }\n'
            % (fps_text, start, main, fps_text, start, backup))


def cell_devices(kind, fps, lead):
    """The main's and the backup's settings for a kind of failure."""
    every = int((CYCLE_ON + CYCLE_OFF) * 1000)
    cut = "cut_for %d cut_every %d" % (CYCLE_OFF * 1000, every)
    if kind == "card fails":
        return "fail_at %d" % (CYCLE_ON * 1000), ""
    if kind == "silence":
        return "cut_clock %d %s" % (mid_frame_ms(fps, lead, 0.0), cut), ""
    if kind == "cable pulled in mid-frame":
        return "cut_clock %d %s" % (mid_frame_ms(fps, lead, 0.37), cut), ""
    if kind == "heavy noise":
        return "cut_clock %d %s cut_noise -3" % (mid_frame_ms(fps, lead, 0.5), cut), ""
    if kind == "both stop":
        at = mid_frame_ms(fps, lead, 0.5)
        both = "cut_clock %d %s" % (at, cut)
        return both, both
    if kind.startswith("out of step"):
        return ("cut_clock %d %s" % (mid_frame_ms(fps, lead, 0.5), cut),
                "offset %d" % int(kind.split()[-2]))
    raise ValueError(kind)


class Reader:
    """A reader on one virtual device, started again where it exits (a card
    that fails ends the reader; systemd would start it again)."""

    def __init__(self, device, env):
        self.port = free_udp_port()
        self.device = device
        self.env = env
        self.starts = 0
        self.proc = None
        self._stop = False
        self.start()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def start(self):
        self.proc = subprocess.Popen([BIN, "-p", str(self.port), "-d", self.device],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=self.env)
        self.starts += 1

    def _watch(self):
        while not self._stop:
            if self.proc.poll() is not None and not self._stop:
                self.start()
            time.sleep(0.02)

    def stop(self):
        self._stop = True
        self.thread.join(2)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def tshark_art_frames(payloads, folder):
    """The (hours, minutes, seconds, frames) of each ArtTimeCode packet, as tshark reads them."""
    path = os.path.join(folder, "art.pcap")
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, p in enumerate(payloads):
            udp = struct.pack("!HHHH", 40000, 6454, 8 + len(p), 0) + p
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i & 0xFFFF, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            f.write(struct.pack("<IIII", 1, i, 20 + len(udp), 20 + len(udp)) + ip + udp)
    r = subprocess.run([TSHARK, "-r", path, "-T", "fields", "-e", "artnet.header.opcode",
                        "-e", "artnet.excess_bytes"], capture_output=True, text=True, timeout=300)
    out = []
    for line in r.stdout.splitlines():
        parts = line.split("\t")
        if len(parts) == 2 and parts[0] == "0x9700":
            b = bytes.fromhex(parts[1])
            out.append((b[5], b[4], b[3], b[2]))
    return out


def steps(numbers):
    """Frames lost and repeated in a sequence of frame numbers."""
    lost = repeated = 0
    for a, b in zip(numbers, numbers[1:]):
        if b == a + 1:
            continue
        if b <= a:
            repeated += 1
        else:
            lost += b - a - 1
    return lost, repeated


def run_cell(kind, type_text, seconds):
    fps_text, fps = FPS[type_text]
    folder = tempfile.mkdtemp(prefix="dravo-failover-")
    try:
        main_opts, backup_opts = cell_devices(kind, fps, 1.5)
        conf = write_alsa_config(folder, devices(fps_text, main_opts, backup_opts))
        env = alsa_env(conf)
        main, backup = Reader("main", env), Reader("backup", env)
        time.sleep(0.3)
        face = free_udp_port()
        art = controller_socket()
        art_receiver = TimestampedReceiver(art)
        art_receiver.start()
        err_path = os.path.join(folder, "bridge.err")
        with open(err_path, "w") as err:
            bridge = subprocess.Popen(
                [BRIDGE, "-x", str(seconds + 2), "-t", type_text, "-T", "0.5", "--hold-off",
                 str(HOLD_OFF), "--face", str(face), "--artnet",
                 "127.0.0.1:%d" % art.getsockname()[1],
                 "main=127.0.0.1:%d" % main.port, "backup=127.0.0.1:%d" % backup.port],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        time.sleep(0.3)
        sock = controller_socket()
        receiver = TimestampedReceiver(sock)
        receiver.start()
        sock.sendto(("p/%d/c/1" % sock.getsockname()[1]).encode(), ("127.0.0.1", face))
        time.sleep(seconds)
        receiver.stop()
        bridge.wait(15)
        art_receiver.stop()
        main.stop()
        backup.stop()
        with open(err_path) as f:
            err = f.read()
        messages = [(t, fields(d)) for t, d in receiver.messages]
        sock.close()
        art.close()
        art_frames = None
        if TSHARK:
            frames = tshark_art_frames([p for _, p in art_receiver.messages], folder)
            if len(frames) == len(art_receiver.messages):
                # From the controller's first message on: what the console
                # got while the controller watched (the start before it, where
                # the main's first frame may take the code from the backup's,
                # is not the failover's).
                since = messages[0][0] if messages else 0.0
                art_frames = [(t, f) for (t, _), f in zip(art_receiver.messages, frames)
                              if t >= since]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return analyse(kind, type_text, fps, messages, err, art_frames)


def analyse(kind, type_text, fps, messages, err, art_frames):
    period = 1000.0 / fps
    first = {}  # code text -> (arrival, number), of its first message
    runs, run, stops, jumps, started = [], [], 0, 0, False
    for t, m in messages:
        if "n" not in m or "c" not in m:
            continue
        if m["s"] == "0.000":
            if started:
                stops += 1
                started = False
                runs.append(run)
                run = []
            continue
        n = int(m["n"])
        if m["a"] == "1" and started:
            jumps += 1
        started = True
        if not run or run[-1] != n:
            run.append(n)
            first.setdefault(m["c"], (t, n))
    runs.append(run)
    lost = repeated = 0
    for r in runs:
        a, b = steps(r)
        lost += a
        repeated += b
    by_number = {n: t for t, n in first.values()}
    failovers = re.findall(r"main (?:was late with a frame|stopped|went silent) after (\S+): "
                           r"backup on air", err)
    returns = len(re.findall(r"main on air again", err))
    out_of_step = len(re.findall(r"backup runs [-+]\d+ frames", err))
    silent_switches = 0
    for r in runs:
        for a, b in zip(r, r[1:]):
            silent_switches += b != a + 1
    delays = []
    for code in failovers:
        if code in first:
            t0, n0 = first[code]
            if n0 + 1 in by_number:
                delays.append((by_number[n0 + 1] - t0) * 1000.0)
    art = "-"
    if art_frames is not None:
        # Art-Net has no stop: a run of packets ends where none came for three
        # frame periods (the code stopped); lost and repeated are counted within runs.
        a_lost = a_rep = 0
        run, last_t = [], None
        for t, code in art_frames + [(float("inf"), None)]:
            if last_t is not None and t - last_t > 3 / fps:
                a, b = steps([frame_number(c, type_text, fps) for c in run])
                a_lost, a_rep, run = a_lost + a, a_rep + b, []
            if code is not None:
                run.append(code)
            last_t = t
        art = "%d / %d" % (a_lost, a_rep)
    row = {
        "kind": kind, "fps": type_text, "failovers": len(failovers), "returns": returns,
        "lost": lost, "repeated": repeated, "stops": stops, "jumps": jumps,
        "out_of_step": out_of_step, "silent": silent_switches, "art": art,
        "delays": delays, "period": period,
    }
    return row


def frame_number(code, type_text, fps):
    """The frame number of an Art-Net label (drop-frame: the labels it skips are not frames)."""
    h, m, s, f = code
    if type_text != "df":
        return ((h * 60 + m) * 60 + s) * round(fps) + f
    total_minutes = h * 60 + m
    return ((h * 3600 + m * 60 + s) * 30 + f) - 2 * (total_minutes - total_minutes // 10)


def bench_failover(seconds):
    """Rows of the section: per rate, each kind of failure; then the show's stop
    and sources out of step."""
    rows = []
    cells = [(kind, t) for t in ("24", "25", "df", "30") for kind in KINDS]
    cells += [("both stop", "25"), ("out of step by 2 frames", "25"),
              ("out of step by 25 frames", "25")]
    results = []
    # Four cells at a time: eight readers and four bridges.
    for k in range(0, len(cells), 4):
        group = cells[k:k + 4]
        got = [None] * len(group)

        def one(i, cell):
            got[i] = run_cell(cell[0], cell[1], seconds)

        threads = [threading.Thread(target=one, args=(i, c)) for i, c in enumerate(group)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        results += got
    for r in results:
        d = r["delays"]
        beyond = [x - r["period"] for x in d]
        rows.append([
            r["kind"], r["fps"], r["failovers"], r["returns"], r["lost"], r["repeated"],
            r["stops"], r["jumps"], r["out_of_step"], r["silent"], r["art"],
            "%.1f" % statistics.median(d) if d else "-",
            "%.1f" % statistics.median(beyond) if beyond else "-",
            "%.1f" % max(beyond) if beyond else "-",
        ])
    totals = {}
    for r in results:
        if r["kind"] in KINDS:
            t = totals.setdefault(r["fps"], [0, 0, 0, 0, 0])
            t[0] += r["failovers"]
            t[1] += r["lost"] + r["repeated"]
            t[2] += r["stops"]
            t[3] += r["jumps"]
            t[4] += len(r["delays"])
    summary = [[fps, t[0], t[1], t[2], t[3]] for fps, t in totals.items()]
    return rows, summary


if __name__ == "__main__":
    secs = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    r, s = bench_failover(secs)
    for x in r:
        print(x)
    for x in s:
        print(x)
