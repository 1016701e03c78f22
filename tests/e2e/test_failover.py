"""A main and a backup: two readers on two virtual devices locked to one clock
(as two playback machines locked to one source), dravo-tcbridge following
both, and a controller on the bridge's reader face that sees one code. The
main fails in the ways a show's main fails; the controller must see the code
go on without a stop, a jump or a repeated frame."""

import json
import os
import re
import tempfile
import shutil
import subprocess
import sys
import time
import unittest

from harness import (ALSA_BASE, BIN, ROOT, TCMON, UNSHARE_REASON, EMULATED, ServiceTest,
                     TimestampedReceiver, bound_udp_ports,
                     can_unshare, controller_socket, fields, free_udp_port, wait_for,
                     write_alsa_config)
from dravokit import locked_start

from test_bridge import TSHARK, tshark_fields, write_pcap  # noqa: E402

BRIDGE = os.environ.get("DRAVO_TCBRIDGE", os.path.join(ROOT, "build", "tools", "dravo-tcbridge"))

RATES = {"24": ("24", 24.0), "25": ("25", 25.0), "df": ("29.97", 30000 / 1001), "30": ("30", 30.0)}

# Seconds of code before the main fails, and after.
BEFORE, AFTER = 2.5, 2.5
# Under an emulator the readers' reports come late by tens of ms now and then:
# a longer grace keeps the main on air through them (a switch there loses no
# frame either, but the return after the hold-off is what a test looks for).
GRACE = ["--grace", "15"]
if EMULATED:
    BEFORE, AFTER = 4.0, 3.0
    GRACE = ["--grace", "60"]


def mid_frame_clock_ms(fps, after, into=0.5):
    """A moment of the monotonic clock `after` seconds from now, `into` a frame
    of code locked to the clock (its frames end at whole periods of it)."""
    period = 1.0 / fps
    k = int((time.monotonic() + after) / period) + 1
    return int(round((k + into) * period * 1000))


def devices(kind, main="", backup=""):
    fps, start = RATES[kind][0], locked_start()
    return ('pcm.main { type dravoltc fps %s clock monotonic start %s %s }\n'
            'pcm.backup { type dravoltc fps %s clock monotonic start %s %s }\n'
            % (fps, start, main, fps, start, backup))


def parse(got):
    """(arrival, fields) of each status message a controller received."""
    return [(t, fields(data)) for t, data, _ in got]


def frames(messages):
    """The frames the controller saw, each once: (number, t, a) of its first message."""
    out = []
    for _, m in messages:
        if m.get("s") == "0.000" or "n" not in m:
            continue
        n = int(m["n"])
        if not out or out[-1][0] != n:
            out.append((n, int(m["t"]), m["a"]))
    return out


def stops(messages):
    """Messages that tell of a stop of running code."""
    out, running = [], False
    for _, m in messages:
        if m["s"] != "0.000":
            running = True
        elif running:
            out.append(m)
            running = False
    return out


class Failover(ServiceTest):
    def show(self, kind, faults=lambda: ("", ""), seconds=BEFORE + AFTER, args=(),
             command="c/1", art=None):
        """Runs the two readers, the bridge and a controller on its face; returns
        the controller's messages and the bridge's standard error. faults: the
        main's and the backup's further device settings, made as the show
        begins (a cut some seconds on). art: a TimestampedReceiver for the
        bridge's Art-Net output.

        The cases are of a show that starts on the main (the main takes the air
        where it starts within two frames of the backup). A main that opens its
        card later (a sanitizer, an emulator under load) leaves the show on the
        backup, as it should; such a show is run again, up to three times in
        all."""
        for _ in range(3):
            if art is not None:
                art.messages.clear()
            messages, err, readers = self.show_once(kind, faults(), seconds, args, command, art)
            if "on air: main" in err:
                return messages, err
            sys.stderr.write("\n  the show started on the backup alone: run again\n")
            for r in readers:
                r.stop()
        return messages, err

    def show_once(self, kind, faults, seconds, args, command, art):
        main, backup = faults
        conf = devices(kind, main, backup)
        readers = [self.service("-d", name, devices=conf) for name in ("main", "backup")]
        for r in readers:
            r.wait_listening()
        face = free_udp_port()
        bridge = subprocess.Popen(
            [BRIDGE, "-x", str(seconds + 1.5), "-t", kind, "--face", str(face)] + GRACE +
            (["--artnet", "127.0.0.1:%d" % art.sock.getsockname()[1]] if art else []) +
            list(args) +
            ["main=127.0.0.1:%d" % readers[0].port, "backup=127.0.0.1:%d" % readers[1].port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.addCleanup(lambda: bridge.poll() is None and bridge.kill())
        self.assertTrue(wait_for(lambda: face in bound_udp_ports(), 5), "the face is not there")
        controller = self.controller()
        controller.sock.sendto(("p/%d/%s" % (controller.port, command)).encode(),
                               ("127.0.0.1", face))
        got = controller.collect(seconds)
        _, err = bridge.communicate(timeout=15)
        self.assertEqual(bridge.returncode, 0, err)
        return parse(got), err, readers

    def assert_one_code(self, messages, kind, what, err=""):
        """Every frame once and in order, one start and no stop, t a frame at a time.
        err: the bridge's standard error, told where it fails."""
        what = "%s\n%s" % (what, err)
        seen = frames(messages)
        self.assertGreater(len(seen), 2 * RATES[kind][1], what)
        numbers = [n for n, _, _ in seen]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))),
                         "%s: a frame lost or repeated" % what)
        self.assertEqual([a for _, _, a in seen].count("1"), 1, "%s: one start" % what)
        self.assertEqual(stops(messages), [], "%s: no stop" % what)
        step = 1000.0 / RATES[kind][1]
        for (n0, t0, _), (n1, t1, _) in zip(seen, seen[1:]):
            self.assertLessEqual(abs(t1 - t0 - step), 1.5, "%s: t from %d to %d" % (what, n0, n1))

    def test_the_backup_takes_over_where_the_main_fails(self):
        cases = [
            ("the main's card fails", "25", lambda fps: "fail_at %d" % (BEFORE * 1000), []),
            ("the main goes silent", "24",
             lambda fps: "cut_clock %d" % mid_frame_clock_ms(fps, BEFORE, 0.0), []),
            ("the main's cable is pulled in mid-frame", "df",
             lambda fps: "cut_clock %d" % mid_frame_clock_ms(fps, BEFORE, 0.37), []),
            ("heavy noise on the main", "30",
             lambda fps: "cut_clock %d cut_noise -3" % mid_frame_clock_ms(fps, BEFORE), []),
            # The backup's next frames come together when the grace is longer
            # than a frame: the controller gets each of them.
            ("a grace of two frames", "25",
             lambda fps: "cut_clock %d" % mid_frame_clock_ms(fps, BEFORE), ["--grace", "80"]),
        ]
        for what, kind, fault, args in cases:
            with self.subTest(what):
                art = TimestampedReceiver(controller_socket())
                art.start()
                self.addCleanup(art.sock.close)
                messages, err = self.show(kind, lambda: (fault(RATES[kind][1]), ""), args=args,
                                          art=art)
                art.stop()
                self.assert_one_code(messages, kind, what, err)
                if TSHARK:
                    # The console's Art-Net, read by Wireshark's dissector: the
                    # same frames, each once.
                    folder = tempfile.mkdtemp(prefix="dravo-failover-")
                    self.addCleanup(shutil.rmtree, folder, True)
                    pcap = os.path.join(folder, "art.pcap")
                    write_pcap(pcap, [p for _, p in art.messages], 6454)
                    rows = tshark_fields(pcap, ["artnet.header.opcode", "artnet.excess_bytes"])
                    labels = [bytes.fromhex(body)[2:6] for op, body in rows if op == "0x9700"]
                    shown = [n for n, _, _ in frames(messages)]
                    self.assertEqual(len(labels), len(set(labels)), "%s: Art-Net repeats" % what)
                    self.assertGreaterEqual(len(labels), len(shown) - 2, what)
                self.assertIn("backup on air", err)
                numbers = [n for n, _, _ in frames(messages)]
                self.assertGreater(len(numbers), (BEFORE + 1) * RATES[kind][1],
                                   "%s: the code goes on after the main" % what)

    def test_both_stopping_is_one_stop_and_no_switch(self):
        def both():
            cut = "cut_clock %d" % mid_frame_clock_ms(25.0, BEFORE)
            return cut, cut
        messages, err = self.show("25", both)
        self.assertEqual(len(stops(messages)), 1, err)
        self.assertEqual(stops(messages)[0]["a"], "1")
        self.assertNotIn("on air, in step", err)
        self.assertIn("the code stopped", err)
        seen = frames(messages)
        numbers = [n for n, _, _ in seen]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))

    def test_sources_out_of_step_are_never_switched_between_silently(self):
        for offset in (2, -25, 25 * 3600):
            with self.subTest(offset=offset):
                messages, err = self.show(
                    "25", lambda: ("cut_clock %d" % mid_frame_clock_ms(25.0, BEFORE),
                                   "offset %d" % offset))
                # Said once, with the offset measured at the backup's frames'
                # arrival against the code on air: under an emulator the
                # readers' reports lag each other by up to most of a frame.
                said = [int(x) for x in re.findall(r"backup runs ([+-]\d+) frames", err)]
                self.assertEqual(len(said), 1, err)
                self.assertLessEqual(abs(said[0] - offset), 1 if EMULATED else 0, err)
                self.assertNotIn("on air, in step", err)
                seen = frames(messages)
                for (n0, _, _), (n1, _, a1) in zip(seen, seen[1:]):
                    if n1 != n0 + 1:
                        self.assertEqual(a1, "1", "a step from %d to %d unflagged" % (n0, n1))
                self.assertEqual(len(stops(messages)), 1,
                                 "the main's stop: %s\n%s" % (stops(messages), err))
                # After it, the backup's code where the backup is: one flagged
                # step of the offset (and the frames of the main's freewheel).
                flagged = [n1 - n0 for (n0, _, _), (n1, _, a1) in zip(seen, seen[1:])
                           if a1 == "1"]
                self.assertTrue(any(abs(step - offset) <= 10 for step in flagged),
                                (offset, flagged))

    def test_the_main_takes_over_again_after_the_hold_off(self):
        messages, err = self.show(
            "25", lambda: ("cut_clock %d cut_for 1000" % mid_frame_clock_ms(25.0, 1.5), ""),
            args=["--hold-off", "1.5"], seconds=6.5)
        self.assert_one_code(messages, "25", "away and back", err)
        self.assertIn("backup on air", err)
        self.assertIn("main on air again", err)
        self.assertLess(err.index("backup on air"), err.index("main on air again"))

    def test_a_held_up_bridge_does_not_stop_the_code(self):
        """The system holds the bridge up for longer than the freewheel time:
        the sources' messages wait in its socket (some 300 a second of the two
        readers, more than a default socket buffer keeps), and the code goes
        on with every frame."""
        import signal
        conf = devices("25")
        readers = [self.service("-d", name, devices=conf) for name in ("main", "backup")]
        for r in readers:
            r.wait_listening()
        face = free_udp_port()
        bridge = subprocess.Popen(
            [BRIDGE, "-x", "8", "--face", str(face)] + GRACE +
            ["main=127.0.0.1:%d" % readers[0].port, "backup=127.0.0.1:%d" % readers[1].port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.addCleanup(lambda: bridge.poll() is None and bridge.kill())
        self.assertTrue(wait_for(lambda: face in bound_udp_ports(), 5))
        controller = self.controller()
        controller.sock.sendto(("p/%d/c/1" % controller.port).encode(), ("127.0.0.1", face))
        got = controller.collect(1.5)
        for pause in (0.2, 0.6, 1.5):
            os.kill(bridge.pid, signal.SIGSTOP)
            time.sleep(pause)
            os.kill(bridge.pid, signal.SIGCONT)
            got += controller.collect(0.8)
        _, err = bridge.communicate(timeout=15)
        messages = parse(got)
        self.assertEqual(stops(messages), [], err)
        seen = frames(messages)
        flagged = [seen[max(0, k - 2):k + 2] for k, (_, _, a) in enumerate(seen) if a == "1"]
        self.assertEqual(len(flagged), 1, "one start: %s\n%s" % (flagged, err))
        numbers = [n for n, _, _ in seen]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))),
                         "a frame lost")

    def test_the_face_takes_settings_as_a_reader_does(self):
        messages, err = self.show("25", command="n/0/c/1/w/200/f/0/i/0", seconds=2)
        self.assertTrue(messages)
        self.assertTrue(all("n" not in m and "c" in m for _, m in messages), messages[:3])
        self.assertIn("the readers get 'p/", err)
        self.assertIn("/w/200/f/0'", err)
        # The same reader's refusals, in its words.
        conf = devices("25")
        reader = self.service("-d", "main", devices=conf)
        reader.wait_listening()
        face = free_udp_port()
        bridge = subprocess.Popen([BRIDGE, "-x", "1.5", "--face", str(face),
                                   "127.0.0.1:%d" % reader.port],
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: bridge.poll() is None and bridge.kill())
        self.assertTrue(wait_for(lambda: face in bound_udp_ports(), 5))
        controller = self.controller()
        for text in ("x/1", "p/5000/w/9", "p"):
            controller.sock.sendto(text.encode(), ("127.0.0.1", face))
            time.sleep(0.05)
        _, err = bridge.communicate(timeout=10)
        for line in ("Command Unknown command", "Command freeWheelingPar",
                     "Command Item count odd"):
            self.assertIn(line, err)


class Monitor(ServiceTest):
    def test_the_monitor_shows_the_source_on_air_and_every_switch(self):
        """dravo-tcmon --sources on the face: the switches in its lines, its log
        and the picture's markers, the sources on its page."""
        import importlib.machinery
        import importlib.util
        import socket
        from test_web import free_tcp_port, request, wait_listening_tcp
        lead = BEFORE  # the code runs this long before the main's cut
        cut = mid_frame_clock_ms(25.0, lead)
        conf = devices("25", main="cut_clock %d cut_for 1000" % cut)
        readers = [self.service("-d", name, devices=conf) for name in ("main", "backup")]
        for r in readers:
            r.wait_listening()
        face = free_udp_port()
        bridge = subprocess.Popen(
            [BRIDGE, "-x", str(lead + 7), "--hold-off", "1", "--face", str(face)] + GRACE +
            ["main=127.0.0.1:%d" % readers[0].port, "backup=127.0.0.1:%d" % readers[1].port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: bridge.poll() is None and bridge.kill())
        self.assertTrue(wait_for(lambda: face in bound_udp_ports(), 5))
        folder = os.path.join("/tmp", "dravo-monitor-%d" % os.getpid())
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, folder, True)
        log = os.path.join(folder, "show.csv")
        http = free_tcp_port()
        monitor = subprocess.Popen(
            [TCMON, "-s", "-x", str(lead + 4.5), "--sources", "--log", log, "--http", str(http),
             "-p",
             str(free_udp_port()), "127.0.0.1:%d" % face],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: monitor.poll() is None and monitor.kill())
        wait_listening_tcp(http)
        states = []
        end = time.monotonic() + lead + 4
        while time.monotonic() < end:
            answer = request(http, b"GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            states.append(json.loads(answer.split(b"\r\n\r\n", 1)[1]))
            time.sleep(0.2)
        out, err = monitor.communicate(timeout=10)
        self.assertEqual(monitor.returncode, 0, err)
        on_air = [s["sources"]["list"][s["sources"]["onAir"]]["name"] for s in states
                  if s.get("sources")]
        self.assertIn("backup", on_air, "the page shows the backup on air")
        self.assertEqual(on_air[-1], "main", "and the main again")
        self.assertEqual([x["name"] for x in states[-1]["sources"]["list"]], ["main", "backup"])
        # The main's cut, then its return after the hold-off (a report of the
        # main late by more than the grace on a busy machine may add a pair).
        switches = [e["source"] for e in states[-1]["events"] if e["kind"] == "switch"]
        self.assertEqual(switches[:2], ["main>backup", "backup>main"])
        self.assertEqual(switches[-1], "backup>main")
        self.assertIn("switch: backup on air after main", out)
        self.assertIn("switch: main on air after backup", out)
        with open(log) as f:
            rows = [line.rstrip("\n").split(",") for line in f]
        self.assertEqual(rows[0][-1], "source")
        self.assertEqual([r[-1] for r in rows if r[1] == "switch"], switches)
        self.assertIn("backup", [r[-1] for r in rows if r[1] == "second"])
        loader = importlib.machinery.SourceFileLoader(
            "dravo_tcplot", os.path.join(ROOT, "tools", "tcplot", "dravo-tcplot"))
        spec = importlib.util.spec_from_loader("dravo_tcplot", loader)
        tcplot = importlib.util.module_from_spec(spec)
        loader.exec_module(tcplot)
        seconds, events = tcplot.read_log(log)
        picture = tcplot.layout(seconds, events)
        labels = [m[2] for m in picture["markers"] if m[1] == "switch"]
        self.assertEqual(len(labels), len(switches))
        self.assertTrue(labels[0].startswith("backup on air at "), labels)
        self.assertIn("%d switches of source" % len(switches), picture["title"])


def artnet_controller(face, seconds):
    """In the main's namespace: a controller on the bridge's face; prints what it saw."""
    sock = controller_socket()
    sock.sendto(("p/%d/c/1" % sock.getsockname()[1]).encode(), ("127.0.0.1", int(face)))
    got = []
    end = time.monotonic() + float(seconds)
    sock.settimeout(0.1)
    while time.monotonic() < end:
        try:
            data, _ = sock.recvfrom(2048)
        except OSError:
            continue
        got.append(data.decode())
    print(json.dumps(got))


@unittest.skipUnless(can_unshare(), UNSHARE_REASON)
class ArtNetBackup(unittest.TestCase):
    def test_a_backup_from_art_net_in_another_namespace(self):
        """The backup reader and a second bridge that sends its code as Art-Net
        in one namespace; the main reader, the bridge that follows both and
        its controller in another."""
        a, b = "dravo-fa-%d" % os.getpid(), "dravo-fb-%d" % os.getpid()
        for ns in (a, b):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])

        def ip(*args, ns=None):
            cmd = ["ip"] + (["netns", "exec", ns, "ip"] if ns else []) + list(args)
            subprocess.run(cmd, check=True)

        ip("link", "add", "dravo-fa", "netns", a, "type", "veth", "peer", "name", "dravo-fb",
           "netns", b)
        ip("addr", "add", "10.214.0.1/24", "dev", "dravo-fa", ns=a)
        ip("addr", "add", "10.214.0.2/24", "dev", "dravo-fb", ns=b)
        for ns, dev in ((a, "dravo-fa"), (b, "dravo-fb")):
            ip("link", "set", dev, "up", ns=ns)
            ip("link", "set", "lo", "up", ns=ns)
        folder = os.path.join("/tmp", "dravo-failover-%d" % os.getpid())
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, folder, True)
        cut = mid_frame_clock_ms(25.0, BEFORE + 1)
        conf = write_alsa_config(folder, devices("25", main="cut_clock %d" % cut))
        env = dict(os.environ, ALSA_CONFIG_PATH=ALSA_BASE + ":" + conf)
        procs = []

        def start(ns, *args):
            p = subprocess.Popen(["ip", "netns", "exec", ns] + list(args), env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            procs.append(p)
            return p

        try:
            start(a, BIN, "-p", "1632", "-d", "main")
            start(b, BIN, "-p", "1632", "-d", "backup")
            time.sleep(0.3)
            start(b, BRIDGE, "-x", "9", "--artnet", "10.214.0.1:6454", "127.0.0.1:1632")
            follower = start(a, BRIDGE, "-x", "9", "--face", "1700", *GRACE,
                             "main=127.0.0.1:1632", "backup=artnet:10.214.0.2")
            time.sleep(0.5)
            r = subprocess.run(["ip", "netns", "exec", a, sys.executable,
                                os.path.abspath(__file__), "artnet-controller", "1700",
                                str(BEFORE + AFTER + 1)],
                               capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            follower.wait(15)
            err = follower.stderr.read()
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait(5)
        messages = [(0.0, fields(m.encode())) for m in json.loads(r.stdout)]
        seen = frames(messages)
        numbers = [n for n, _, _ in seen]
        self.assertGreater(len(numbers), (BEFORE + 2) * 25, err)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), err)
        self.assertEqual(stops(messages), [], err)
        self.assertIn("backup on air", err)


if __name__ == "__main__":
    if sys.argv[1] == "artnet-controller":
        artnet_controller(*sys.argv[2:])
