"""Damaged lines and their truth: makes a line's signal with benchtool, reads it
with libltc alone and with the service's front and tracker (benchtool), and
judges what each reports frame by frame against the frames the signal holds.

As a program, for one line: python3 bench/lines.py [--type 25] KEY=VALUE ...
(the keys of benchtool line); prints the counts of both readers."""

import argparse
import collections
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from dravokit import BUILD, RATE  # noqa: E402

TOOL = os.path.join(BUILD, "bench", "benchtool")
TYPE_NUMBER = {"24": 0, "25": 1, "df": 2, "ndf": 3, "30": 4}
FPS_OF_TYPE = {"24": 24, "25": 25, "df": 30, "ndf": 30, "30": 30}


def frame_number(code, df, type_text):
    """The number of "hh:mm:ss:ff" as the reader counts it for the type."""
    h, m, s, f = (int(x) for x in code.replace(".", ":").replace(";", ":").split(":"))
    drop = type_text == "df" or (type_text in ("ndf", "30") and df)
    if drop:
        minutes = 60 * h + m
        return 108000 * h + 1800 * m + 30 * s + f - 2 * (minutes - minutes // 10)
    return ((60 * h + m) * 60 + s) * FPS_OF_TYPE[type_text] + f


def read_truth(path, type_text):
    """[(number, first, end)] of the frames the signal holds, in signal order."""
    frames = []
    with open(path) as f:
        for line in f:
            code, df, first, end = line.split()
            frames.append((frame_number(code, df == "1", type_text), int(first), int(end)))
    return frames


def make_line(folder, settings, name="line"):
    """Writes the signal and its truth; returns their paths."""
    raw = os.path.join(folder, name + ".u8")
    truth = os.path.join(folder, name + ".truth")
    subprocess.run([TOOL, "line", raw, truth] + list(settings), check=True)
    return raw, truth


class Verdict:
    """What one reader reported against the truth: right and wrong codes (each
    code once), false stops and expiries, and its first frame after each pause."""

    def __init__(self, truth, reported, stops=(), expiries=(), spf=882):
        self.in_signal = len(truth)
        self.reported = list(reported)
        ends = {}
        for n, _, end in truth:
            ends.setdefault(n, []).append(end)
        # A line's filters and codecs delay the code by less than a quarter
        # frame: the most common offset within that of the codes that are in
        # the signal aligns the two. (Misreads often carry the code of the
        # frame next to where they are read, a frame away; on a line that
        # misreads more often than not they are the most common offset of all.)
        offsets = collections.Counter()
        for n, end in reported:
            if n in ends:
                offset = min((end - e for e in ends[n]), key=abs)
                if abs(offset) <= spf / 4:
                    offsets[round(offset / 8.0) * 8] += 1
        delay = offsets.most_common(1)[0][0] if offsets else 0
        self.delay = delay
        # The frame after the last whole one is cut by the end of the signal,
        # often by a few samples only; a reader that hears the silence after
        # it as the last edge reads it where it would have ended. It is not in
        # the signal, nor is it a code that is not there: it counts neither way.
        tail = None
        if truth:
            n, first, end = truth[-1]
            tail = (n + 1, 2 * end - first)
        self.tail = 0
        right, wrong = set(), set()
        self.wrong_examples = []
        for n, end in reported:
            if n in ends and min(abs(end - e - delay) for e in ends[n]) <= spf / 4:
                right.add(n)
            elif tail and n == tail[0] and abs(end - tail[1] - delay) <= spf / 4:
                self.tail = 1
            else:
                if (n, end // spf) not in wrong:
                    self.wrong_examples.append((n, end))
                wrong.add((n, end // spf))
        self.right = len(right)
        self.missing = sorted(set(ends) - right)
        self.wrong = len(wrong)
        self.false_stops = len(stops)
        self.expiries = len(expiries)

    def row(self):
        return [self.right, self.wrong, self.false_stops]


def libltc_alone(raw, type_text, rate=None):
    """libltc alone's frames, (number, end), told the frame's length at the
    samples' rate as the service's decoders are."""
    out = subprocess.run([TOOL, "frames", raw, str(TYPE_NUMBER[type_text])] +
                         (["rate=%d" % rate] if rate else []),
                         capture_output=True, text=True, check=True).stdout
    return [tuple(int(x) for x in line.split()[:2]) for line in out.splitlines()]


def front_handed(raw, type_text):
    """The frames the service's decoding front hands its tracker: (number, end)."""
    out = subprocess.run([TOOL, "handed", raw, str(TYPE_NUMBER[type_text])],
                         capture_output=True, text=True, check=True).stdout
    return [tuple(int(x) for x in line.split()) for line in out.splitlines()]


def libltc_frames(raw, type_text):
    """Every frame libltc alone reads: (number, end, length)."""
    out = subprocess.run([TOOL, "frames", raw, str(TYPE_NUMBER[type_text])],
                         capture_output=True, text=True, check=True).stdout
    return [tuple(int(x) for x in line.split()) for line in out.splitlines()]


def parse_messages(lines):
    """(position, fields) of status message lines "position v/1.4/..."."""
    out = []
    for line in lines:
        position, _, message = line.partition(" ")
        if not position.isdigit() or not message.startswith("v/"):
            continue  # the tracker's notices
        items = message.strip().split("/")
        out.append((int(position), dict(zip(items[0::2], items[1::2]))))
    return out


def judge_messages(truth, messages, rate=RATE, spf=882):
    """A Verdict of the reader's status messages: the frames it reported running
    (with the end its t gives), and its stops (a change to speed 0 with a level:
    a repeated frame) and expiries (level -64.0)."""
    reported, stops, expiries = [], [], []
    seen = set()
    for _, f in messages:
        if "n" not in f:
            continue
        n = int(f["n"])
        end = int(f["t"]) * rate // 1000
        if f["s"] != "0.000" and n not in seen:
            seen.add(n)
            reported.append((n, end))
        if f["a"] == "1" and f["s"] == "0.000":
            (expiries if f["l"] == "-64.0" else stops).append((n, end))
    return Verdict(truth, reported, stops, expiries, spf)


def simulate(raw, type_text, command=None, rate=None, delivery=(), handed=None):
    """The status messages of the service's front and tracker on a file (the
    samples at `rate`, if not the reader's own): parse_messages(). delivery:
    benchtool simulate's pass=, pace= and burst= settings; handed, a list, gets
    the frames the front handed on, (number, end)."""
    args = ([TOOL, "simulate", raw, str(TYPE_NUMBER[type_text])] + ([command] if command else []) +
            (["rate=%d" % rate] if rate else []) + list(delivery) +
            (["handed=1"] if handed is not None else []))
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    if handed is not None:
        handed.extend(tuple(int(x) for x in line.split()[1:3]) for line in out.splitlines()
                      if line.startswith("H "))
    return parse_messages(out.splitlines())


# How a card hands the samples over: as they come (a pass every 5 ms), in
# bursts of a second, and twenty times faster than real time; the service
# reads at most half a frame a pass.
def deliveries(spf):
    half = "pass=%d" % (spf // 2)
    return (("1x", ()), ("bursts of 1 s", (half, "burst=1")), ("20x", (half, "pace=20")))


def start_after_pause(truth, messages, second_first, spf, speed, rate=RATE):
    """How the reader reported the start of the code after a pause: the first
    message that reports running code from the second segment (n among the
    segment's frames, or any frame from the pause on), whether it carries one of
    its first two frames, its speed's error against the true speed, and the stop
    messages of a repeated frame (false stops)."""
    second = [n for n, first, _ in truth if first >= second_first]
    first_two = set(second[:2])
    start = None
    for position, f in messages:
        if "n" not in f or f["s"] == "0.000" or position < second_first:
            continue
        if f["a"] == "1":
            start = f
            break
    stops = [f for _, f in messages
             if f.get("a") == "1" and f.get("s") == "0.000" and f.get("l") != "-64.0"]
    if start is None:
        return None, False, None, len(stops)
    n = int(start["n"])
    error = abs(float(start["s"]) - speed) / speed
    return n, n in first_two, error, len(stops)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--type", default="25")
    ap.add_argument("--show", action="store_true",
                    help="print the wrong codes and where frames are missing")
    ap.add_argument("settings", nargs="*")
    args = ap.parse_args()
    spf = -(-RATE // FPS_OF_TYPE[args.type])
    with tempfile.TemporaryDirectory() as folder:
        raw, truth_path = make_line(folder, args.settings)
        truth = read_truth(truth_path, args.type)
        alone = Verdict(truth, libltc_alone(raw, args.type), spf=spf)
        front = Verdict(truth, front_handed(raw, args.type), spf=spf)
        service = judge_messages(truth, simulate(raw, args.type), spf=spf)
    print("in signal %d" % len(truth))
    print("libltc alone: right %d wrong %d" % (alone.right, alone.wrong))
    print("front:        right %d wrong %d" % (front.right, front.wrong))
    print("service:      right %d wrong %d false stops %d expiries %d" %
          (service.right, service.wrong, service.false_stops, service.expiries))
    if args.show:
        print("wrong (service):", service.wrong_examples[:20])
        first = {n: f for n, f, _ in truth}
        runs = []
        for n in service.missing:
            if runs and runs[-1][1] == n - 1:
                runs[-1][1] = n
            else:
                runs.append([n, n])
        print("missing (service), first frame and sample:",
              ", ".join("%d at %d x%d" % (a, first[a], b - a + 1) for a, b in runs[:30]))


if __name__ == "__main__":
    main()
