"""The system test scenarios, run inside the Debian virtual machine as root by
dravo-systest.service: the package installed with dpkg, its units under
systemd, the kernel's snd-aloop card with code played into it by aplay.

Prints one line per scenario, "SYSTEST PASS <name>" or "SYSTEST FAIL <name>:
<why>", and "SYSTEST DONE" at the end; every wait is bounded."""

import glob
import os
import re
import socket
import subprocess
import sys
import threading
import time
import traceback

# The test kit comes along in the payload.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dravokit import fields, wait_for  # noqa: E402

PAYLOAD = os.path.dirname(os.path.abspath(__file__))
DEFAULTS = "/etc/default/dravo-tcreader"
CAPTURE = "plughw:Loopback,1,%d"  # the reader's side of the loopback card (it has no U8)
PLAYBACK = "plughw:Loopback,0,%d"  # where aplay plays the code
PLAYBACK_STATUS = "/proc/asound/Loopback/pcm0p/sub%d/status"
ALOOP = "/sys/bus/platform/drivers/snd_aloop"
# Set when this machine emulates another architecture than the host's.
FOREIGN = os.environ.get("DRAVO_SYSTEST_FOREIGN", "")
NOTES = []  # what the running scenario measured without checking it


def note(text):
    NOTES.append(text)


class Failure(Exception):
    pass


def check(condition, why):
    if not condition:
        raise Failure(why)


def run(*cmd, check_rc=True, timeout=60):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check_rc and r.returncode != 0:
        raise Failure("%s: exit %d: %s" % (" ".join(cmd), r.returncode,
                                           (r.stdout + r.stderr).strip()[-300:]))
    return r


def unit_property(unit, name):
    return run("systemctl", "show", "-p", name, "--value", unit).stdout.strip()


class Controller:
    """A controller on loopback: sends its settings to the reader again whenever
    it has heard nothing for half a second, and collects the status messages."""

    RESEND = 0.5  # seconds of silence

    def __init__(self, reader_port=1632, command="", bind=("127.0.0.1", 0),
                 reader=("127.0.0.1",)):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(bind)
        self.sock.settimeout(0.1)
        self.reader = (reader[0], reader_port)
        self.command = ("p/%d" % self.sock.getsockname()[1] + command).encode()
        self.last_heard = 0.0
        self.sent = [0.0]  # when the settings went out (0.0: not yet)

    def collect(self, seconds, until=None):
        """Messages (arrival time, fields) for a while, or until one satisfies until."""
        got = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            now = time.monotonic()
            if now - self.last_heard > self.RESEND and now - self.sent[-1] > self.RESEND:
                try:
                    self.sock.sendto(self.command, self.reader)
                except OSError:
                    pass
                self.sent.append(now)
            try:
                data = self.sock.recv(512)
            except socket.timeout:
                continue
            self.last_heard = time.monotonic()
            f = fields(data)
            got.append((self.last_heard, f))
            if until is not None and until(f):
                break
        return got

    def close(self):
        self.sock.close()


def running(f):
    return f.get("s") not in (None, "0.000")


class Player:
    """aplay playing a dravo-ltcgen file into the loopback card.

    The loopback card gives its second side the format and rate of the side
    that was set up first; when the reader opens its side while aplay is still
    negotiating its own, aplay fails with "no configurations available". A
    player that fails that way within its first seconds is started again."""

    RETRY_WITHIN = 3.0  # seconds after a start
    TRIES = 5

    def __init__(self, subdevice=0, start="01:00:00:00", seconds=20, ltcgen=()):
        """ltcgen: more options of the generated file (its channels, rate, ...)."""
        path = "/tmp/ltc-%d-%s%s.wav" % (subdevice, start.replace(":", ""),
                                         "".join(ltcgen).replace("-", "_"))
        if not os.path.exists(path):
            run("dravo-ltcgen", "-s", start, "-d", str(seconds), "-o", path, *ltcgen)
        self.cmd = ["aplay", "-q", "-D", PLAYBACK % subdevice, path]
        self.subdevice = subdevice
        self.errors = []
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self.proc = None
        self._start()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _start(self):
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.started = time.monotonic()
        # The other way round, a reader that opens its side while aplay is
        # still setting up fails (exit 11, restarted a second later): the scenarios
        # go on once aplay plays.
        wait_for(lambda: self.playing() or self.proc.poll() is not None, 3)
        self.playing_since = time.monotonic()

    def playing(self):
        try:
            with open(PLAYBACK_STATUS % self.subdevice) as f:
                return "RUNNING" in f.read()
        except OSError:
            return False

    def _watch(self):
        for _ in range(self.TRIES - 1):
            rc = self.proc.wait()
            early = time.monotonic() - self.started < self.RETRY_WITHIN
            with self.lock:
                if rc == 0 or not early or self.stopped.is_set():
                    return
                self.errors.append(self.proc.stderr.read().decode(errors="replace").strip())
                time.sleep(0.2)
                self._start()

    def state(self):
        """What aplay did, for a failure message."""
        if self.proc.poll() is None:
            return "running (earlier tries: %r)" % self.errors
        return "exit %d: %r" % (self.proc.returncode, self.errors +
                                [self.proc.stderr.read().decode(errors="replace").strip()])

    def stop(self):
        self.stopped.set()
        with self.lock:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(5)


def set_defaults(device, port=1632):
    with open(DEFAULTS, "w") as f:
        f.write("DRAVO_DEVICE=%s\nDRAVO_PORT=%s\n" % (device, port))


def restart(unit="dravo-tcreader.service"):
    run("systemctl", "restart", unit)
    check(wait_for(lambda: unit_property(unit, "ActiveState") == "active", 10),
          unit + " does not become active")


# ---------------------------------------------------------------- scenarios
def scenario_install():
    debs = glob.glob(os.path.join(PAYLOAD, "dravo-tcreader_*.deb"))
    check(len(debs) == 1, "no package in the payload: %r" % debs)
    run("dpkg", "-i", debs[0], timeout=120)
    check(os.path.exists("/lib/systemd/system/dravo-tcreader.service") or
          os.path.exists("/usr/lib/systemd/system/dravo-tcreader.service"), "no unit installed")
    set_defaults(CAPTURE % 0)
    run("systemctl", "enable", "--now", "dravo-tcreader.service")
    check(wait_for(lambda: unit_property("dravo-tcreader", "ActiveState") == "active", 10),
          "the unit does not start")
    pid = unit_property("dravo-tcreader", "MainPID")
    user = run("ps", "-o", "user=", "-p", pid).stdout.strip()
    check(user not in ("", "root"), "runs as %r" % user)
    out = run("systemd-analyze", "security", "dravo-tcreader.service", check_rc=False).stdout
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
    check(m is not None, "no exposure level: " + out[-200:])
    check(float(m.group(1)) <= 2.0, "exposure %s" % m.group(1))


def scenario_follows_the_code():
    # The reader has its device open before the code starts, so that its first
    # frame is a whole one, as from a card that was silent until the show.
    c = Controller()
    player = None
    try:
        check(c.collect(5, until=lambda f: True), "no status before the code starts")
        player = Player(0, "01:00:00:00", 20)
        seen = []

        def enough(f):
            if running(f):
                seen.append(int(f["n"]))
            return len(seen) > 1 and seen[-1] - seen[0] > 25

        got = c.collect(15, until=enough)
        frames = [f for _, f in got if running(f)]
        check(frames, "no running code reported: %r; aplay: %s" % (
            got[-2:], player.state()))
        numbers = [int(f["n"]) for f in frames]
        check(numbers == sorted(numbers), "frames out of order")
        check(numbers[-1] - numbers[0] > 20, "too few frames: %r" % numbers[-5:])
        for i, f in enumerate(frames):
            check(f["s"] == "1.000", "speed %s at frame %d of %d: %r" % (
                f["s"], i + 1, len(frames), [g["s"] for g in frames]))
            check(abs(float(f["l"]) + 18.6) < 2.0, "level %s" % f["l"])
        # The playback ends: a stop, then the freewheel expiry.
        player.stop()
        after = c.collect(5, until=lambda f: f.get("l") == "-64.0")
        check(any(f["s"] == "0.000" and f["a"] == "1" for _, f in after), "no stop reported")
        check(any(f["l"] == "-64.0" for _, f in after), "no expiry reported")
    finally:
        if player is not None:
            player.stop()
        c.close()


def scenario_two_readers():
    for name, sub, port in (("a", 0, 1641), ("b", 1, 1642)):
        with open("/etc/default/dravo-tcreader-%s" % name, "w") as f:
            f.write("DRAVO_DEVICE=%s\nDRAVO_PORT=%d\n" % (CAPTURE % sub, port))
    run("systemctl", "stop", "dravo-tcreader.service")
    run("systemctl", "start", "dravo-tcreader@a.service", "dravo-tcreader@b.service")
    players = [Player(0, "01:00:00:00", 20), Player(1, "02:00:00:00", 20)]
    controllers = [Controller(1641), Controller(1642)]
    try:
        for c, first in ((controllers[0], 90000), (controllers[1], 180000)):
            got = c.collect(15, until=lambda f: running(f) and int(f["n"]) > first + 25)
            numbers = [int(f["n"]) for _, f in got if running(f)]
            check(numbers and first <= numbers[0] < first + 250,
                  "reader on port %d: %r" % (c.reader[1], numbers[:3]))
    finally:
        for p in players:
            p.stop()
        for c in controllers:
            c.close()
        run("systemctl", "stop", "dravo-tcreader@a.service", "dravo-tcreader@b.service")
        run("systemctl", "start", "dravo-tcreader.service")


def scenario_card_goes_away():
    restart()
    restarts = int(unit_property("dravo-tcreader", "NRestarts") or 0)
    player = Player(0, "03:00:00:00", 60)
    c = Controller()
    device = os.path.basename(glob.glob(os.path.join(ALOOP, "snd_aloop.*"))[0])
    try:
        check(any(running(f) for _, f in c.collect(15, until=running)), "no code before")
        with open(os.path.join(ALOOP, "unbind"), "w") as f:
            f.write(device)
        player.stop()
        c.collect(10)
        exited = run("journalctl", "-u", "dravo-tcreader", "-o", "cat", "--no-pager",
                     check_rc=False).stdout
        check("status=11" in exited or "exit-code" in exited,
              "no exit with code 11 while the card was away")
        with open(os.path.join(ALOOP, "bind"), "w") as f:
            f.write(device)
        back = time.monotonic()
        check(wait_for(lambda: os.path.exists("/proc/asound/Loopback"), 5), "card not back")
        player = Player(0, "03:00:00:00", 60)
        got = c.collect(8, until=running)
        check(got and running(got[-1][1]), "no code after the card came back")
        check(int(unit_property("dravo-tcreader", "NRestarts")) > restarts, "not restarted")
        took = got[-1][0] - back
        # Where the time went: the reader's last start (systemd sets up its
        # sandbox, then the reader waits for the controller's settings before
        # it opens the card) and aplay's.
        started = int(unit_property("dravo-tcreader", "ExecMainStartTimestampMonotonic")) / 1e6
        journal = run("journalctl", "-u", "dravo-tcreader", "-o", "short-monotonic",
                      "--no-pager", check_rc=False).stdout.splitlines()

        def last(text):
            stamps = [float(line.split("]")[0].strip("[ ")) for line in journal if text in line]
            return stamps[-1] if stamps else started

        executed, settings = last("Started dravo-tcreader.service"), last("New settings")
        if FOREIGN:
            note("reported again %.1f s after the card's return; the 3 s bound is not "
                 "checked on a machine that emulates another architecture (here systemd alone "
                 "took %.1f s to set up the unit's sandbox and start the reader)" % (
                     took, executed - started))
        else:
            sent = " ".join("%+.1f" % (t - back) for t in c.sent if t >= back)
            check(took <= 3.0, "reported again %.1f s after the card's return (reader "
                  "started at %+.1f s, executed at %+.1f s, had its settings at %+.1f s, "
                  "aplay started at %+.1f s and played at %+.1f s, settings sent at %s, "
                  "first message at %+.1f s)" % (
                      took, started - back, executed - back, settings - back,
                      player.started - back, player.playing_since - back, sent,
                      got[0][0] - back))
    finally:
        player.stop()
        c.close()


def scenario_killed_and_bad_settings():
    restart()
    restarts = int(unit_property("dravo-tcreader", "NRestarts") or 0)
    pid = unit_property("dravo-tcreader", "MainPID")
    run("systemctl", "kill", "-s", "KILL", "dravo-tcreader.service")
    check(wait_for(lambda: unit_property("dravo-tcreader", "MainPID") not in ("0", pid) and
                   unit_property("dravo-tcreader", "ActiveState") == "active", 10),
          "not restarted after SIGKILL")
    check(int(unit_property("dravo-tcreader", "NRestarts")) == restarts + 1, "restart count")
    # A broken settings file: a wrong command line, exit code 1, no restart loop.
    set_defaults(CAPTURE % 0, "not-a-port")
    run("systemctl", "restart", "dravo-tcreader.service", check_rc=False)
    time.sleep(6)
    state = unit_property("dravo-tcreader", "ActiveState")
    status = unit_property("dravo-tcreader", "ExecMainStatus")
    set_defaults(CAPTURE % 0)
    check(state == "failed", "state %s with a broken settings file" % state)
    check(status == "1", "exit status %s" % status)
    run("systemctl", "reset-failed", "dravo-tcreader.service")
    restart()


def scenario_route_goes_away():
    # The controller in a network namespace of its own behind a veth pair.
    run("ip", "netns", "add", "ctl")
    run("ip", "link", "add", "vr", "type", "veth", "peer", "name", "vc", "netns", "ctl")
    run("ip", "addr", "add", "10.77.0.1/24", "dev", "vr")
    run("ip", "link", "set", "vr", "up")
    run("ip", "-n", "ctl", "addr", "add", "10.77.0.2/24", "dev", "vc")
    run("ip", "-n", "ctl", "link", "set", "vc", "up")
    run("ip", "-n", "ctl", "link", "set", "lo", "up")
    restart()
    pid = unit_property("dravo-tcreader", "MainPID")
    player = Player(0, "04:00:00:00", 60)
    helper = os.path.join(PAYLOAD, "guest.py")
    try:
        r = run("ip", "netns", "exec", "ctl", sys.executable, helper, "--controller", "3",
                timeout=30)
        check(int(r.stdout.split()[-1]) > 0, "no messages across the veth")
        run("ip", "link", "set", "vr", "down")  # the route goes away
        time.sleep(3)
        run("ip", "link", "set", "vr", "up")
        r = run("ip", "netns", "exec", "ctl", sys.executable, helper, "--controller", "4",
                timeout=30)
        check(int(r.stdout.split()[-1]) > 0, "no messages after the route came back")
        check(unit_property("dravo-tcreader", "MainPID") == pid, "the service restarted")
        log = run("journalctl", "-u", "dravo-tcreader", "-o", "cat", "--no-pager").stdout
        check("Status message not sent" in log, "the dropped messages were not reported")
    finally:
        player.stop()
        run("ip", "netns", "del", "ctl", check_rc=False)


def scenario_bridge_mtc():
    # MIDI timecode through the kernel's sequencer: aseqdump subscribed to the
    # bridge's port sees the quarter frames in order and a full frame at the
    # start and after a jump.
    run("modprobe", "snd-seq-dummy")
    check(wait_for(lambda: os.path.exists("/dev/snd/seq"), 5), "no sequencer")
    restart()
    player = Player(0, "01:00:00:00", 20)
    bridge = subprocess.Popen(["dravo-tcbridge", "-x", "9", "--mtc", "127.0.0.1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    dump = None
    try:
        check(wait_for(lambda: "dravo-tcbridge" in run("aconnect", "-i", check_rc=False).stdout,
                       5), "the bridge's sequencer port does not appear")
        dump = subprocess.Popen(["aseqdump", "-p", "dravo-tcbridge:0"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        time.sleep(3.0)
        player.stop()
        player = Player(0, "05:00:00:00", 20)  # the code jumps
        time.sleep(3.0)
    finally:
        player.stop()
        if dump is not None:
            time.sleep(0.5)
            dump.terminate()
        bridge.wait(15)
    out = dump.communicate(timeout=5)[0] if dump is not None else ""
    check(bridge.returncode == 0, "bridge: " + bridge.stderr.read()[-300:])
    pieces = [int(m.group(1), 16) >> 4
              for m in re.finditer(r"(?i)quarter frame\s+([0-9a-f]{2})", out)]
    check(len(pieces) > 40, "quarter frames: %r" % out[-400:])
    steps = [(b - a) % 8 for a, b in zip(pieces, pieces[1:])]
    check(steps.count(1) >= 0.9 * len(steps), "quarter frames out of order: %r" % pieces[:40])
    fulls = re.findall(r"(?i)F0 7F 7F 01 01 ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) "
                       r"([0-9A-F]{2}) F7", out)
    hours = [int(f[0], 16) & 0x1F for f in fulls]
    check(1 in hours and 5 in hours, "full frames at the start and the jump: %r" % fulls)


def scenario_channel_of_a_shared_card():
    # A stereo stream at 48 kHz, music at 0 dBFS on the left, the code on the
    # right: the installed configuration reads the right channel alone while
    # arecord records both channels of the same card through dsnoop.
    set_defaults("dravo_channel:CARD=Loopback,DEV=1,SUBDEV=1,CHANNELS=2,CHANNEL=2")
    c = Controller()
    player = None
    recorder = None
    record = "/tmp/shared-card.wav"
    try:
        player = Player(1, "03:00:00:00", 20, ("-c", "2", "--code-channel", "2", "-r", "48000",
                                                "-b", "16", "--other", "music",
                                                "--other-level", "0"))
        restart()
        seen = []

        def enough(f):
            if running(f):
                seen.append(f)
            return len(seen) > 60

        c.collect(10, until=lambda f: running(f))
        recorder = subprocess.Popen(["arecord", "-q", "-D", "dsnoop:CARD=Loopback,DEV=1,SUBDEV=1",
                                     "-c", "2", "-r", "48000", "-f", "S16_LE", "-d", "3", record],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        c.collect(4, until=enough)
        recorder.wait(10)
        check(recorder.returncode == 0, "arecord beside the reader: exit %d: %s"
              % (recorder.returncode, recorder.stderr.read()[-300:]))
        check(len(seen) > 60, "too few frames from the code's channel: %d; aplay: %s; journal: %s"
              % (len(seen), player.state(), run("journalctl", "-u", "dravo-tcreader", "-n", "5",
                                                 "-o", "cat", "--no-pager").stdout[-400:]))
        numbers = [int(f["n"]) for f in seen]
        check(numbers == sorted(numbers), "frames out of order")
        check(all(3 * 3600 * 25 <= n < 3 * 3600 * 25 + 20 * 25 for n in numbers),
              "codes that are not in the signal: %r" % numbers[:5])
        check(all(f["s"] == "1.000" for f in seen), "speed: %r" % sorted({f["s"] for f in seen}))
        levels = sorted(float(f["l"]) for f in seen)
        check(abs(levels[len(levels) // 2] + 18.6) < 1.5, "level %r" % levels[len(levels) // 2])
        size = os.path.getsize(record)
        check(size > 44 + 2 * 48000 * 4, "arecord recorded %d bytes" % size)
    finally:
        if recorder is not None and recorder.poll() is None:
            recorder.kill()
        if player is not None:
            player.stop()
        c.close()
        set_defaults(CAPTURE % 0)
        restart()


def scenario_code_out():
    # The bridge follows the reader (code played into the card's first
    # subdevice) and plays the code out on the second; a second reader reads it
    # back from the capture side of that subdevice. Its frames: in order, none
    # skipped or repeated, codes that are in the signal, each a constant time
    # after the same frame on the bridge's face (arrival times, so both
    # readers' report times are in it).
    restart()
    player = Player(0, "01:00:00:00", 30)
    bridge = subprocess.Popen(["dravo-tcbridge", "-x", "16", "--face", "1660", "--ltc-out",
                               PLAYBACK % 1, "127.0.0.1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    second = None
    face = back = None
    got = {}
    try:
        # The bridge opens its side first: the card's format is then the bridge's.
        check(wait_for(lambda: "RUNNING" in open(PLAYBACK_STATUS % 1).read()
                       if os.path.exists(PLAYBACK_STATUS % 1) else False, 5),
              "the code out does not play: " + (bridge.stderr.read()[-300:]
                                                 if bridge.poll() is not None else "running"))
        second = subprocess.Popen(["dravo-tcreader", "-p", "1650", "-d", CAPTURE % 1],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        face, back = Controller(1660), Controller(1650)
        threads = [threading.Thread(target=lambda k=k, c=c: got.__setitem__(k, c.collect(10)))
                   for k, c in (("face", face), ("back", back))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(15)
    finally:
        player.stop()
        for c in (face, back):
            if c is not None:
                c.close()
        if second is not None:
            second.terminate()
            second.wait(5)
        bridge.wait(20)
    err = bridge.stderr.read()
    check(bridge.returncode == 0, "bridge: " + err[-300:])
    check("code out: following" in err, "the code out never followed: " + err[-300:])

    def firsts(messages):
        out = {}
        for at, f in messages:
            if running(f) and int(f["n"]) not in out:
                out[int(f["n"])] = at
        return out

    face_at, back_at = firsts(got.get("face", [])), firsts(got.get("back", []))
    numbers = sorted(back_at)
    check(len(numbers) > 100, "the second reader read %d frames" % len(numbers))
    check(all(90000 <= n < 90000 + 30 * 25 for n in numbers), "codes that are not in the "
          "signal: %r" % numbers[:5])
    order = [n for n, _ in sorted(back_at.items(), key=lambda x: x[1])]
    check(order == numbers, "frames out of order")
    gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
    # (With what the bridge said: a card that ran out of samples shows there.)
    check(not gaps, "frames skipped: %r; the bridge: %s" % (gaps[:5], err[-400:]))
    in_order = [back_at[n] - face_at[n] for n in numbers if n in face_at]
    check(len(in_order) > 50, "too few frames on both: %d" % len(in_order))

    def median(values):
        return sorted(values)[len(values) // 2]

    lags = sorted(in_order)
    low, high = lags[len(lags) // 20], lags[len(lags) * 19 // 20]
    third = len(in_order) // 3
    early, late = median(in_order[:third]), median(in_order[-third:])
    NOTES.append("code out read back %.1f ms after the face (5 %% to 95 %%: %.1f to %.1f ms; "
                 "first third %.1f, last third %.1f), %d frames"
                 % (median(lags) * 1000, low * 1000, high * 1000, early * 1000, late * 1000,
                    len(numbers)))
    check(0.19 < median(lags) < 0.25, "the code out's lag: %.1f ms" % (median(lags) * 1000))
    # Both readers report at their card's periods, and the emulated machine
    # holds the programs up by tens of ms at a time: single arrivals spread by
    # 20 to 80 ms, no measure of the code. A frame slipped or repeated moves
    # every later lag by a frame (40 ms): the medians of the first third's lags
    # and of the last's keep within 25 ms of each other (they were seen up to
    # 12 ms apart, the second reader's arrivals settling after its start).
    check(abs(late - early) < 0.025, "the lag moves from %.1f ms to %.1f ms"
          % (early * 1000, late * 1000))


def scenario_monitor_page():
    # The monitor's unit turned on as its settings file says: the page on
    # loopback shows the reader's code running, from a user that is not root.
    import json
    import urllib.request
    restart()
    player = Player(0, "02:00:00:00", 20)
    try:
        run("systemctl", "start", "dravo-tcmon.service")

        def journal():
            return (run("systemctl", "status", "--no-pager", "-l", "dravo-tcmon",
                        check_rc=False).stdout[-900:] +
                    run("journalctl", "-n", "15", "--no-pager", check_rc=False).stdout[-1500:])

        check(wait_for(lambda: unit_property("dravo-tcmon", "ActiveState") == "active" and
                       unit_property("dravo-tcmon", "MainPID") not in ("", "0"), 10),
              "the monitor's unit does not start: " + journal())
        pid = unit_property("dravo-tcmon", "MainPID")
        user = run("ps", "-o", "user=", "-p", pid).stdout.strip()
        check(user not in ("", "root"), "the monitor runs as %r" % user)
        seen = []

        def page_runs():
            try:
                with urllib.request.urlopen("http://127.0.0.1:8632/state", timeout=2) as r:
                    seen.append(json.loads(r.read()))
            except OSError as e:
                seen.append(str(e))
                return False
            return isinstance(seen[-1], dict) and seen[-1].get("state") == "running" and \
                str(seen[-1].get("code", "")).startswith("02:00:")

        check(wait_for(page_runs, 15, 0.3), "the page does not show the code running: %r; "
              "aplay: %s; journal: %s" % (seen[-1:], player.state(), journal()))
        with urllib.request.urlopen("http://127.0.0.1:8632/", timeout=2) as r:
            check(b"<html" in r.read().lower(), "no page at /")
    finally:
        player.stop()
        run("systemctl", "stop", "dravo-tcmon.service", check_rc=False)


def scenario_journal_man_remove_purge():
    log = run("journalctl", "-u", "dravo-tcreader", "-o", "cat", "--no-pager").stdout
    check("New settings: p/" in log, "the reader's lines are not in the journal")
    page = run("man", "-P", "cat", "dravo-tcreader", check_rc=False)
    where = run("man", "-w", "dravo-tcreader", check_rc=False)
    check("DRAVO-TCREADER(1)" in page.stdout, "man page does not open: %r %r %r %r" % (
        page.stdout[-100:], page.stderr[-200:], where.stdout, where.stderr))
    run("dpkg", "-r", "dravo-tcreader", timeout=120)
    check(unit_property("dravo-tcreader", "ActiveState") in ("inactive", "failed", ""),
          "still running after remove")
    check(os.path.exists(DEFAULTS), "remove took the settings file")
    run("dpkg", "--purge", "dravo-tcreader", timeout=120)
    check(not os.path.exists(DEFAULTS), "purge left " + DEFAULTS)


SCENARIOS = [
    ("install", scenario_install),
    ("follows-the-code", scenario_follows_the_code),
    ("two-readers", scenario_two_readers),
    ("card-goes-away", scenario_card_goes_away),
    ("killed-and-bad-settings", scenario_killed_and_bad_settings),
    ("route-goes-away", scenario_route_goes_away),
    ("bridge-mtc", scenario_bridge_mtc),
    ("channel-of-a-shared-card", scenario_channel_of_a_shared_card),
    ("code-out", scenario_code_out),
    ("monitor-page", scenario_monitor_page),
    ("journal-man-remove-purge", scenario_journal_man_remove_purge),
]


def controller_main(seconds):
    """Run in the controller's namespace: counts messages from the reader."""
    c = Controller(bind=("10.77.0.2", 0), reader=("10.77.0.1",))
    got = c.collect(float(seconds))
    c.close()
    print(len(got))


def main():
    if sys.argv[1:2] == ["--controller"]:
        controller_main(sys.argv[2])
        return
    # The host watches for this line: a machine that never says it did not boot.
    print("SYSTEST UP", flush=True)
    run("modprobe", "snd-aloop", "pcm_substreams=2")
    check(wait_for(lambda: os.path.exists("/proc/asound/Loopback"), 10), "no loopback card")
    only = os.environ.get("DRAVO_SYSTEST_ONLY", "")
    for name, scenario in SCENARIOS:
        if only and name not in only.split(","):
            continue
        started = time.monotonic()
        del NOTES[:]
        try:
            scenario()
            print("SYSTEST PASS %s (%.1f s)" % (name, time.monotonic() - started), flush=True)
            for text in NOTES:
                print("SYSTEST LOG %s: %s" % (name, text), flush=True)
        except Exception as e:  # one failing scenario does not stop the others
            why = (str(e) if isinstance(e, Failure) else traceback.format_exc()).replace("\n", " | ")
            print("SYSTEST FAIL %s: %s" % (name, why), flush=True)
            # What the reader said, to tell the cause.
            log = subprocess.run(["journalctl", "-u", "dravo-tcreader*", "-n", "8", "-o", "cat",
                                  "--no-pager"], capture_output=True, text=True).stdout
            for line in log.splitlines():
                print("SYSTEST LOG %s: %s" % (name, line), flush=True)
    print("SYSTEST DONE", flush=True)


if __name__ == "__main__":
    try:
        main()
    except Exception:
        print("SYSTEST FAIL setup: " + traceback.format_exc().replace("\n", " | "), flush=True)
        print("SYSTEST DONE", flush=True)
