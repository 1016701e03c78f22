"""The review of a show: dravo-tcmon -s tells a killed reader, a paused deck and
an expired signal apart in its pipe lines, its log and its terminal view, and
dravo-tcplot draws the show's states and problems at their times; bad logs and
unwritable outputs are clear errors."""

import csv
import importlib.machinery
import importlib.util
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import EMULATED, EMULATED_REASON, LTCGEN, ROOT, TCMON, ServiceTest, free_udp_port

TCPLOT = os.path.join(ROOT, "tools", "tcplot", "dravo-tcplot")
HAVE_MATPLOTLIB = subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"],
                                 capture_output=True).returncode == 0


def tcplot_module():
    """dravo-tcplot as a module, to read back what it would draw."""
    loader = importlib.machinery.SourceFileLoader("dravo_tcplot", TCPLOT)
    spec = importlib.util.spec_from_loader("dravo_tcplot", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def segment(start, seconds, level=-18, speed=1.0):
    wav = subprocess.run([LTCGEN, "-s", start, "-d", str(seconds), "-l", str(level), "-v",
                          str(speed), "-o", "-"], capture_output=True, check=True).stdout
    return wav[44:]


def full_show(folder):
    """Every kind of event a show can have: 2 s of code, two frames dropped, a
    frame twice (a stop), a jump, a speed change, a level ramp, a pause long
    enough to expire, and a restart at a new position."""
    # Whole frames each (25 fps), so that only the faults meant are in it.
    parts = [segment("01:00:00:00", 2), segment("01:00:02:02", 1.48),
             segment("01:00:03:14", 0.04), segment("01:00:03:14", 0.04),
             segment("01:00:03:15", 1), segment("03:00:00:00", 1.52)]
    for start, level in (("03:00:01:13", -30), ("03:00:02:08", -24), ("03:00:03:03", -18),
                         ("03:00:03:23", -12)):
        parts.append(segment(start, 0.8, level))
    parts.append(segment("03:00:04:18", 1.6, speed=1.25))
    parts.append(b"\x80" * int(22050 * 1.2))  # a pause: the code expires
    parts.append(segment("05:00:00:00", 4))
    path = os.path.join(folder, "show.u8")
    with open(path, "wb") as f:
        f.write(b"".join(parts))
    return path


class Review(ServiceTest):
    """The prepared show played at twice real time; the reader is killed
    during the restart."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="dravo-review-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def play(self):
        show = full_show(self.folder)
        reader = self.service("-d", "show",
                              devices='pcm.show { type dravoltc file "%s" pace 2 }\n' % show)
        reader.wait_listening()
        log = os.path.join(self.folder, "show.csv")
        # -T 2: a stopped reader repeats its message once a second.
        monitor = subprocess.Popen([TCMON, "-s", "--log", log, "-T", "2", "-x", "11", "-p",
                                    str(free_udp_port()), "127.0.0.1:%d" % reader.port],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(7.4)  # 14.8 s of the show: 2.3 s into the restart
        killed = time.monotonic()
        os.kill(reader.proc.pid, signal.SIGKILL)
        out, err = monitor.communicate(timeout=20)
        self.assertEqual(monitor.returncode, 0, err)
        return out.splitlines(), log, killed

    @unittest.skipIf(EMULATED, EMULATED_REASON)
    def test_every_kind_of_event_and_a_killed_reader(self):
        lines, log, _ = self.play()
        states = [re.match(r"^\S+ (waiting|running|paused|no code|no signal|silent)  ", l)
                  for l in lines[:-1]]
        self.assertTrue(all(states), lines)
        seen = [m.group(1) for m in states]
        self.assertEqual(seen[-1], "silent", "the pipe says the reader is gone")
        self.assertIn("running", seen)
        totals = lines[-1]
        self.assertRegex(totals, r"dropouts 1 \(2 lost\), jumps 1, stops 1, expiries 1, "
                                 r"rate faults 0, silences 1 \(\d+\.\d s\)")
        with open(log) as f:
            rows = list(csv.DictReader(f))
        events = [(r["kind"], r["timecode"], r["state"]) for r in rows if r["kind"] != "second"]
        self.assertEqual([e[0] for e in events],
                         ["start", "dropout", "stop", "start", "jump", "expiry", "start",
                          "silent"], events)
        self.assertEqual([e[2] for e in events],
                         ["running", "running", "paused", "running", "running", "no code",
                          "running", "silent"])
        self.assertTrue(events[6][1].startswith("05:00:00."), events[6])
        seconds = [r for r in rows if r["kind"] == "second"]
        self.assertEqual(seconds[-1]["state"], "silent")
        # The silence event carries the silence period before it was noticed,
        # the rows after it the rest.
        silent = [r for r in rows if r["kind"] == "silent"][0]
        self.assertAlmostEqual(float(silent["silent"]), 2.0, delta=0.2)
        self.assertGreater(sum(float(r["silent"]) for r in seconds), 0.5)
        self.assertTrue(any(1.2 <= float(r["speed_max"]) <= 1.3 for r in seconds),
                        "the speed change")
        self.__class__.log = log

    def test_no_code_before_the_reader_reads_one(self):
        # Before its first frame a reader reports a position it never read
        # (00:00:00.00): the monitor shows and logs no code until the code runs.
        # Three seconds of pause, so that rows come before the code also where
        # the monitor and the reader start slowly (an emulated build).
        reader = self.service("-d", "late", devices='pcm.late { type dravoltc segments '
                              '"pause 6; 01:00:00:00 2" pace 2 }\n')
        reader.wait_listening()
        log = os.path.join(self.folder, "late.csv")
        monitor = subprocess.run([TCMON, "-s", "--log", log, "-x", "5", "-p",
                                  str(free_udp_port()), "127.0.0.1:%d" % reader.port],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=20)
        self.assertEqual(monitor.returncode, 0, monitor.stderr)
        with open(log) as f:
            rows = list(csv.DictReader(f))
        kinds = [r["kind"] for r in rows]
        self.assertIn("start", kinds)
        before = rows[:kinds.index("start")]
        self.assertTrue(before, "rows before the code started")
        self.assertEqual({r["timecode"] for r in before}, {""}, before)
        self.assertTrue(rows[kinds.index("start")]["timecode"].startswith("01:00:00."))
        lines = monitor.stdout.splitlines()
        self.assertTrue(lines[0].split()[0].startswith("--"), lines[0])
        plot = tcplot_module()
        title = plot.layout(*plot.read_log(log))["title"]
        self.assertTrue(title.startswith("01:00:00."), title)

    @unittest.skipIf(EMULATED, EMULATED_REASON)
    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib (python3-matplotlib) is not installed")
    def test_the_picture_of_the_show(self):
        if not hasattr(self.__class__, "log"):
            _, self.__class__.log, _ = self.play()
        plot = tcplot_module()
        seconds, events = plot.read_log(self.__class__.log)
        picture = plot.layout(seconds, events)
        order = []
        for start, end, state in picture["bands"]:
            self.assertLess(start, end)
            if not order or order[-1] != state:
                order.append(state)
        self.assertEqual(order[-3:], ["no code", "running", "silent"])
        self.assertIn("paused", order)
        markers = {kind: label for _, kind, label in picture["markers"]}
        self.assertEqual(markers["dropout"], "01:00:02.02 (2 lost)")
        self.assertTrue(markers["start"].startswith("restart at 05:00:00."), markers)
        self.assertIn("silent", markers)
        self.assertIn("stop", markers)
        self.assertIn("expiry", markers)
        self.assertTrue(picture["title"].startswith("01:00:00.0"), picture["title"])
        self.assertIn("1 jump,", picture["title"])
        self.assertIn("1 stop,", picture["title"])
        self.assertIn("1 silence", picture["title"])
        # Bands from the event times: the silence begins at the last message,
        # not at the row of the second it was noticed in.
        silent = [b for b in picture["bands"] if b[2] == "silent"][0]
        silent_event = [e for e in events if e["kind"] == "silent"][0]
        self.assertAlmostEqual((silent_event["when"] - silent[0]).total_seconds(), 2.0, delta=0.2)
        png = os.path.join(self.folder, "show.png")
        r = subprocess.run([TCPLOT, self.__class__.log, "-o", png], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        docs = os.environ.get("DRAVO_DOCS_OUT")
        if docs:
            shutil.copy(png, os.path.join(docs, "show-review.png"))


class Screen:
    """A terminal's lines as the monitor draws them: text, carriage returns,
    new lines, cursor up to the line start (CSI n F), clear to the line's end
    (CSI K) and colours (CSI ... m)."""

    def __init__(self):
        self.lines = [""]
        self.row = 0
        self.col = 0

    def feed(self, data):
        text = data.decode(errors="replace")
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                m = re.match(r"\x1b\[([0-9;]*)([A-Za-z])", text[i:])
                if m:
                    arg, kind = m.group(1), m.group(2)
                    if kind == "F":
                        self.row = max(0, self.row - int(arg or 1))
                        self.col = 0
                    elif kind == "K":
                        line = self.lines[self.row]
                        self.lines[self.row] = line[:self.col]
                    i += len(m.group(0))
                    continue
            if c == "\r":
                self.col = 0
            elif c == "\n":
                self.row += 1
                self.col = 0
                while len(self.lines) <= self.row:
                    self.lines.append("")
            else:
                line = self.lines[self.row].ljust(self.col)
                self.lines[self.row] = line[:self.col] + c + line[self.col + 1:]
                self.col += 1
            i += 1

    def text(self):
        return [l for l in self.lines if l.strip()]


def still_then_pause():
    """A second of code, a still frame for 1.5 s (a paused deck), a second of
    code again, then nothing (the code expires)."""
    segments = (["01:00:00:00 1"] + ["01:00:01:00 0.04"] * 38 + ["01:00:02:00 1"] +
                ["pause 30"])
    return ('pcm.deck { type dravoltc fps 25 pace 1 segments "%s" }\n' % "; ".join(segments))


class TerminalView(ServiceTest):
    @unittest.skipIf(EMULATED, EMULATED_REASON)
    def test_each_state_and_no_stale_line(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        port = free_udp_port()
        # The monitor first waits for a reader that is not there yet.
        reader_port = free_udp_port()
        proc = subprocess.Popen([TCMON, "-s", "-T", "2", "-x", "10", "-p", str(port),
                                 "127.0.0.1:%d" % reader_port],
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        screen = Screen()
        first_lines = []

        def read(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                ready, _, _ = select.select([master], [], [], 0.05)
                if ready:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:
                        return
                    screen.feed(chunk)
                    view = [l for l in screen.text() if not l.startswith("dravo-tcmon:")]
                    if view:
                        first_lines.append(view[0])

        read(0.6)
        reader = self.service("-d", "deck", devices=still_then_pause(), port=reader_port)
        # The monitor asks again 2 s after its start: the code plays from then.
        read(6.5)  # running, paused, running, no code
        reader.stop()  # the reader goes away: silent
        read(3.5)
        self.assertEqual(proc.wait(10), 0)
        read(0.5)
        states = []
        for line in first_lines:
            m = re.search(r"(waiting|running|paused|no code|no signal|SILENT)", line)
            if m and (not states or states[-1] != m.group(1)):
                states.append(m.group(1))
        self.assertEqual(states, ["waiting", "running", "paused", "running", "no code",
                                  "SILENT"], first_lines[-3:])
        final = screen.text()
        view = [l for l in final if not l.startswith("dravo-tcmon:")]
        self.assertEqual(sum(1 for l in view if l.startswith("since start:")), 1, final)
        self.assertEqual(sum(1 for l in view if re.search(r"\d\d:\d\d:\d\d", l) and
                             re.search(r"running|paused|no code|no signal|SILENT|waiting", l)), 1,
                         "one state line, no stale one above: %r" % final)
        self.assertTrue(any("no status message" in l for l in view), "the warning in the view")
        self.assertTrue(any(l.startswith("level min ") and " mean " in l and " max " in l
                            for l in view), final)
        self.assertTrue(any(l.startswith("last problem: silent at 01:00:02:") for l in view),
                        final)


class BadInput(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dravo-review-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_plot_errors_are_one_line_and_no_traceback(self):
        header = ("time,kind,timecode,frames,dropouts,lost,jumps,stops,expiries,level_min,"
                  "level_max,speed_min,speed_max,state,silent\n")
        good = header + "2026-01-01T00:00:00.000,second,01:00:00.00,25,0,0,0,0,0,-18.0,-18.0," \
                        "1.000,1.000,running,0.00\n"
        files = {
            "garbage.csv": header.encode() + b"\x00\xff\xfe binary \x89PNG\n",
            "badstate.csv": (header + "2026-01-01T00:00:00.000,second,x,1,0,0,0,0,0,-1.0,"
                             "-1.0,1.000,1.000,dancing,0.00\n").encode(),
            "good.csv": good.encode(),
        }
        for name, data in files.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(self.folder, "a.png"))
        cases = [
            (["garbage.csv", "-o", "x.png"], 1, "line 2 of"),
            (["badstate.csv", "-o", "x.png"], 1, "line 2 of"),
            (["good.csv", "-o", "no/such/folder/x.png"], 1, "there is no folder"),
            (["good.csv", "-o", "a.png"], 1, "it is a folder"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([TCPLOT] + args, capture_output=True, text=True, timeout=60,
                                   cwd=self.folder)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full here")
    def test_a_log_that_cannot_be_written(self):
        r = subprocess.run([TCMON, "-s", "--log", "/dev/full", "-x", "2", "-p",
                            str(free_udp_port()), "127.0.0.1:%d" % free_udp_port()],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot write the log '/dev/full': No space left on device", r.stderr)


if __name__ == "__main__":
    unittest.main()
