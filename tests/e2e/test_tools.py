"""The tools: dravo-ltcgen's WAV files, the virtual capture device used by a
blocking reader (arecord) in real time, and dravo-tcmon against a running reader."""

import csv
import os
import pty
import re
import select
import signal
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (ALSA_BASE, EMULATED, EMULATED_REASON, LTCGEN, ROOT, STATUS, TCMON,
                     ServiceTest, TimestampedReceiver, fields, free_udp_port, write_alsa_config)


def sox_info(path):
    out = subprocess.run(["sox", "--i", path], capture_output=True, text=True, check=True).stdout
    info = {}
    for line in out.splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            info[key.strip()] = value.strip()
    return info


class LtcGen(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dravo-ltcgen-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_writes_described_wav(self):
        cases = [
            ([], "22050", "8-bit Unsigned Integer PCM", "220500", "1"),
            (["-b", "16", "-r", "48000", "-d", "2"], "48000", "16-bit Signed Integer PCM", "96000",
             "1"),
            (["-f", "29.97", "-d", "0.5", "-l", "-6", "-v", "2"], "22050",
             "8-bit Unsigned Integer PCM", "11025", "1"),
            (["-c", "8", "--code-channel", "7", "-b", "16", "-r", "44100", "-d", "1"], "44100",
             "16-bit Signed Integer PCM", "44100", "8"),
            # Code as another generator writes it, and a speed step that runs on.
            (["--parity", "never", "--user-bits", "date", "--rise", "100", "--jitter", "1",
              "-f", "30", "--pulldown", "1", "--segments", "01:00:00:00 1; on 1 x1.5"],
             "22050", "8-bit Unsigned Integer PCM", "220500", "1"),
        ]
        for args, rate, encoding, samples, channels in cases:
            with self.subTest(args=args):
                path = os.path.join(self.folder, "ltc.wav")
                subprocess.run([LTCGEN, "-o", path] + args, check=True)
                info = sox_info(path)
                self.assertEqual(info["Channels"], channels)
                self.assertEqual(info["Sample Rate"], rate)
                self.assertEqual(info["Sample Encoding"], encoding)
                self.assertRegex(info["Duration"], r"= %s samples" % samples)

    def test_refuses_bad_options(self):
        cases = [
            (["-f", "23"], "invalid frame rate"),
            (["-s", "25:00:00:00"], "invalid time code"),
            (["-s", "01:00"], "invalid time code"),
            (["-b", "12"], "bits must be 8 or 16"),
            (["-d", "0"], "duration must be"),
            (["-l", "3"], "level must be"),
            (["-r", "abc"], "invalid sample rate"),
            (["-x"], "unknown option"),
            (["--hum", "1"], "hum and noise must be at most 0 dBFS"),
            (["--hum", "-6", "--hum-freq", "5"], "hum frequency must be"),
            (["--dc", "200"], "DC offset must be"),
            (["--noise-seed", "-1"], "noise seed must be"),
            (["-c", "0"], "channels must be"),
            (["-c", "2", "--code-channel", "3"], "is not one of the 2 channels"),
            (["-c", "2", "--other", "applause"], "invalid programme"),
            (["-c", "2", "--other-level", "3"], "level must be at most 0 dBFS"),
            (["--parity", "sometimes"], "parity must be kept, never or wrong"),
            (["--user-bits", "1"], "user_bits must be zero, random or date"),
            (["--drop-flag", "yes"], "drop_flag must be 0 or 1"),
            (["--rise", "300"], "rise must be a number from 0 to 200"),
            (["--jitter", "-1"], "jitter must be a number from 0 to 5"),
            (["--pulldown", "1"], "pulldown plays 24 or 30 fps code"),
            (["--segments", "01:00:00:00 2; on 2 x9"], "invalid speed 'x9'"),
            # 24 hours at 192 kHz in 16 bits is more than a WAV file's 4 GiB.
            (["-d", "86400", "-r", "192000", "-b", "16"], "a WAV file cannot hold"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([LTCGEN, "-o", os.path.join(self.folder, "x.wav")] + args,
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
        r = subprocess.run([LTCGEN], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no output file", r.stderr)


    def test_the_code_on_its_channel_and_programme_on_the_others(self):
        def peak(path, channel):
            out = subprocess.run(["sox", path, "-n", "remix", str(channel), "stats"],
                                 capture_output=True, text=True, check=True).stderr
            return float(re.search(r"Pk lev dB\s+(\S+)", out).group(1))

        path = os.path.join(self.folder, "stereo.wav")
        subprocess.run([LTCGEN, "-o", path, "-c", "2", "--code-channel", "2", "-r", "48000",
                        "-b", "16", "-d", "2", "--other", "music", "--other-level", "-6"],
                       check=True)
        self.assertAlmostEqual(peak(path, 2), -18.0, delta=0.5)
        # The programme peaks at about its level, never above.
        self.assertTrue(-12.0 <= peak(path, 1) <= -6.0, peak(path, 1))
        silent = os.path.join(self.folder, "silent.wav")
        subprocess.run([LTCGEN, "-o", silent, "-c", "2", "--other", "silence", "-d", "1"],
                       check=True)
        self.assertAlmostEqual(peak(silent, 1), -18.0, delta=0.5)
        self.assertEqual(peak(silent, 2), float("-inf"))

    def test_bad_line_and_long_signals(self):
        # An offset moves the mean; hum and noise widen the range of the samples.
        stats = {}
        for name, args in (("clean", []), ("dc", ["--dc", "40"]),
                           ("hum", ["--hum", "-6"]), ("noise", ["--noise", "-20"])):
            path = os.path.join(self.folder, name + ".wav")
            subprocess.run([LTCGEN, "-o", path, "-d", "2"] + args, check=True)
            out = subprocess.run(["sox", path, "-n", "stats"], capture_output=True,
                                 text=True, check=True).stderr
            stats[name] = {}
            for line in out.splitlines():
                m = re.match(r"^(\S.*?)\s{2,}(\S+)", line)
                if m:
                    stats[name][m.group(1)] = m.group(2)
        self.assertAlmostEqual(float(stats["clean"]["DC offset"]), 0.0, delta=0.01)
        self.assertAlmostEqual(float(stats["dc"]["DC offset"]), 40 / 128.0, delta=0.01)
        for name in ("hum", "noise"):
            self.assertGreater(float(stats[name]["Pk lev dB"]),
                               float(stats["clean"]["Pk lev dB"]) + 6, name)
        # The same seed gives the same noise, another seed other noise.
        runs = []
        for seed in ("5", "5", "6"):
            path = os.path.join(self.folder, "n%s.wav" % len(runs))
            subprocess.run([LTCGEN, "-o", path, "-d", "1", "--noise", "-30",
                            "--noise-seed", seed], check=True)
            with open(path, "rb") as f:
                runs.append(f.read())
        self.assertEqual(runs[0], runs[1])
        self.assertNotEqual(runs[0], runs[2])
        # An hour is written as it is made, not built in memory first (the
        # peak includes the test's own pages, which the child starts with).
        path = os.path.join(self.folder, "long.wav")
        proc = subprocess.Popen([LTCGEN, "-o", path, "-d", "3600"])
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(os.path.getsize(path), 44 + 3600 * 22050)
        self.assertLess(usage.ru_maxrss, 40 * 1024, "KiB of memory for a 79 MB file")


@unittest.skipIf(EMULATED, "arecord of this machine cannot load the virtual device built for "
                 "another architecture")
class VirtualDeviceWithArecord(ServiceTest):
    def test_records_in_real_time_and_decodes(self):
        folder = tempfile.mkdtemp(prefix="dravo-arecord-")
        self.addCleanup(shutil.rmtree, folder, True)
        conf = write_alsa_config(folder)
        env = dict(os.environ, ALSA_CONFIG_PATH=ALSA_BASE + ":" + conf)
        raw = os.path.join(folder, "rec.u8")
        began = time.monotonic()
        subprocess.run(["arecord", "-q", "-D", "ltc25", "-f", "U8", "-c", "1", "-r", "22050",
                        "-t", "raw", "-s", "22050", raw], env=env, check=True, timeout=10)
        took = time.monotonic() - began
        self.assertEqual(os.path.getsize(raw), 22050)
        self.assertGreater(took, 0.9, "a second of signal takes a second")
        # Play the recording back through the device's file source.
        s = self.service("-t", "-d", "rec",
                         devices='pcm.rec { type dravoltc file "%s" pace 4 }\n' % raw)
        self.assertTrue(s.wait_out(b"01:00:00.20 signal", 5), s.out)
        codes = re.findall(rb"(\d\d:\d\d:\d\d\.\d\d) signal", s.out)
        self.assertEqual(codes[:3], [b"01:00:00.00", b"01:00:00.01", b"01:00:00.02"])


@unittest.skipIf(EMULATED, EMULATED_REASON)
class VirtualDeviceClock(ServiceTest):
    """Two devices in two processes whose code follows the system clock play
    the same frame at the same moment, as two machines locked to one source."""

    def phase(self, device, seconds=2.0):
        """The frames each message reports less the frames of its arrival time
        (25 a second on the monotonic clock): the same for locked sources."""
        s = self.service("-d", "locked", devices="pcm.locked { %s }\n" % device)
        s.wait_listening()
        c = self.controller()
        receiver = TimestampedReceiver(c.sock)
        receiver.start()
        c.send("p/%d" % c.port, s)
        time.sleep(0.6)  # the start, then running code
        first = len(receiver.messages)
        time.sleep(seconds)
        receiver.stop()
        s.stop()
        values = [int(fields(m)["n"]) - 25.0 * t for t, m in receiver.messages[first:]
                  if fields(m)["s"] == "1.000"]
        self.assertGreater(len(values), 40)
        values.sort()
        return values[len(values) // 2]

    def test_two_devices_play_the_same_frame_at_the_same_moment(self):
        locked = 'type dravoltc fps 25 clock monotonic start "01:00:00:00"'
        a = self.phase(locked)
        b = self.phase(locked)  # another process, opened later
        self.assertAlmostEqual(a, b, delta=0.1)  # a tenth of a frame: 4 ms
        ahead = self.phase(locked + " offset 2")
        self.assertAlmostEqual(ahead - a, 2.0, delta=0.1)

    def test_time_of_day(self):
        s = self.service("-d", "tod", devices="pcm.tod { type dravoltc fps 25 clock time }\n")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d/c/1" % c.port, s)
        m = c.until(lambda m: fields(m)["s"] == "1.000", 3)
        self.assertIsNotNone(m)
        now = time.localtime()
        hh, mm, ss = (int(x) for x in fields(m)["c"][:8].split(":"))
        day = 86400
        apart = abs((hh * 3600 + mm * 60 + ss) - (now.tm_hour * 3600 + now.tm_min * 60 +
                                                  now.tm_sec)) % day
        self.assertLessEqual(min(apart, day - apart), 1)

    def test_settings_it_excludes(self):
        for extra in ('segments "01:00:00:00 2"', "pace 2", "speed 1.5"):
            with self.subTest(extra=extra):
                s = self.service("-d", "bad", devices="pcm.bad { type dravoltc clock monotonic "
                                                        "%s }\n" % extra)
                s.wait_listening()
                c = self.controller()
                c.send("p/%d" % c.port, s)
                self.assertEqual(s.wait_exit(5), 11)
                self.assertIn(b"clock plays code at the clock's pace", s.err)


READABLE = re.compile(
    r"^01:00:\d\d:\d\d  frame 9\d{4}  running  level -1\d\.\d dBFS  speed 1\.000  audio \d+ ms$")


def tcmon(*args, timeout=15):
    return subprocess.run([TCMON] + list(args), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


class Monitor(ServiceTest):
    def setUp(self):
        super().setUp()
        self.s = self.service("-d", "ltc25")
        self.s.wait_listening()
        self.reader = "127.0.0.1:%d" % self.s.port

    def test_readable_lines(self):
        r = tcmon("-p", str(free_udp_port()), "-c", "1", "-x", "1.5", self.reader)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        running = [l for l in lines if READABLE.match(l)]
        self.assertGreater(len(running), 10, r.stdout)
        self.assertTrue(any(l.endswith("  CHANGED") and "running" in l for l in lines), r.stdout)
        self.assertIn("sent 'p/", r.stderr)
        self.assertIn(b"/c/1\n", self.s.out)

    def test_raw_messages_and_settings(self):
        r = tcmon("-p", str(free_udp_port()), "-r", "-n", "0", "-c", "1", "-i", "200", "-w", "300",
                  "-f", "1", "-t", "25", "-x", "1.2", self.reader)
        self.assertEqual(r.returncode, 0, r.stderr)
        messages = [l + "\n" for l in r.stdout.splitlines()]
        self.assertTrue(messages)
        for m in messages:
            self.assertRegex(m.encode(), STATUS)
            self.assertNotIn("/n/", m)
        # About one message every 200 ms while running.
        self.assertLess(len(messages), 15)
        self.assertRegex(self.s.out.decode(), r"New settings: p/\d+/n/0/c/1/i/200/w/300/f/1/t/25\n")


    def test_terminal_gets_one_line_that_updates(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([TCMON, "-p", str(free_udp_port()), "-x", "1.2", self.reader],
                                stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.DEVNULL)
        os.close(slave)
        screen = b""
        while True:
            ready, _, _ = select.select([master], [], [], 5)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            screen += chunk
        self.assertEqual(proc.wait(5), 0)
        updates = screen.split(b"\r")
        self.assertGreater(len(updates), 10)
        self.assertTrue(all(u.endswith(b"\x1b[K") for u in updates[1:-1]), screen[:300])
        self.assertEqual(screen.count(b"\n"), 1, "a new line only at the end")

    def test_ctrl_c_ends_it_with_success(self):
        proc = subprocess.Popen([TCMON, "-p", str(free_udp_port()), self.reader],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.8)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=5)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"running", out)


class MonitorAlone(unittest.TestCase):
    def test_bad_options_are_refused(self):
        cases = [
            (["-p", "80"], "the port (-p) must be a whole number from 1024 to 65000"),
            (["-p", "x"], "the port (-p)"),
            (["-t", "29"], "the type (-t) is one of"),
            (["-w", "50"], "the freewheel time (-w)"),
            (["-f", "9"], "the jump filter (-f)"),
            (["-a", "example"], "not an IPv4 address"),
            (["-n", "2"], "-n and -c"),
            (["-x", "-1"], "the run time (-x)"),
            (["-q"], "unknown option"),
            (["host:99999"], "the reader's port"),
            (["a", "b"], "one reader only"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = tcmon(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)

    def test_says_when_nothing_arrives(self):
        silent = free_udp_port()  # nobody listens there
        r = tcmon("-p", str(free_udp_port()), "-T", "0.5", "-x", "1.2", "127.0.0.1:%d" % silent)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        self.assertIn("no status message from 127.0.0.1:%d for 0.5 s" % silent, r.stderr)

    def test_asks_again_every_silence_period(self):
        # A reader that never answers (it restarted, or is still starting): the
        # command goes again after every silence period, not once only.
        import socket
        reader = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        reader.bind(("127.0.0.1", 0))
        self.addCleanup(reader.close)
        r = tcmon("-p", str(free_udp_port()), "-T", "0.4", "-x", "1.8",
                  "127.0.0.1:%d" % reader.getsockname()[1])
        self.assertEqual(r.returncode, 0)
        reader.settimeout(0.1)
        commands = []
        while True:
            try:
                commands.append(reader.recv(256))
            except socket.timeout:
                break
        self.assertGreaterEqual(len(commands), 4, "the first and one every 0.4 s")
        self.assertEqual(len(set(commands)), 1, commands)
        self.assertEqual(r.stderr.count("no status message"), 1, "said once")

    def test_unknown_host(self):
        r = tcmon("-x", "1", "no-such-host.invalid")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot find reader 'no-such-host.invalid'", r.stderr)


TCPLOT = os.path.join(ROOT, "tools", "tcplot", "dravo-tcplot")
SUMMARY = re.compile(
    r"^(\d\d:\d\d:\d\d:\d\d|--:--:--:--) (waiting|running|paused|no code|no signal|silent)  "
    r"fps \d+\.\d/\d+\.\d  "
    r"dropouts \d+ \(\d+ lost\)  jumps \d+  stops \d+  expiries \d+  rate faults \d+  "
    r"silences \d+ \(\d+\.\d s\)  "
    r"level min -?\d+\.\d mean -?\d+\.\d max -?\d+\.\d  speed \d\.\d{3} \d\.\d{3}  "
    r"changed \d+\.\d s ago  10 s: dropouts \d+ jumps \d+$")


def show_signal(folder):
    """A prepared show: 2 s of code, two frames dropped, 2 s, one frame twice
    (a stop), 1 s, a jump to 03:00:00:00 and 2 s, then four seconds whose level
    rises from -30 to -12 dBFS, then silence."""
    def segment(start, seconds, level=-18):
        wav = subprocess.run([LTCGEN, "-s", start, "-d", str(seconds), "-l", str(level),
                              "-o", "-"], capture_output=True, check=True).stdout
        return wav[44:]
    parts = [segment("01:00:00:00", 2), segment("01:00:02:02", 2),
             segment("01:00:04:02", 0.04), segment("01:00:04:02", 0.04),
             segment("01:00:04:03", 1), segment("03:00:00:00", 2)]
    for i, level in enumerate((-30, -24, -18, -12)):
        parts.append(segment("03:00:%02d:00" % (2 + i), 1, level))
    path = os.path.join(folder, "show.u8")
    with open(path, "wb") as f:
        f.write(b"".join(parts))
    return path


class Health(ServiceTest):
    """dravo-tcmon -s and --log on a show whose faults are known, and the
    picture dravo-tcplot draws of the log."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="dravo-health-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def monitor(self):
        signal_file = show_signal(self.folder)
        s = self.service("-d", "show", devices='pcm.show { type dravoltc file "%s" pace 2 }\n'
                         % signal_file)
        s.wait_listening()
        log = os.path.join(self.folder, "show.csv")
        r = tcmon("-s", "--log", log, "-x", "7", "-p", str(free_udp_port()),
                  "127.0.0.1:%d" % s.port, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), log

    def test_counters_and_log_match_the_signal(self):
        lines, log = self.monitor()
        self.assertGreater(len(lines), 4, "a summary line a second")
        for line in lines[:-1]:
            self.assertRegex(line, SUMMARY)
        totals = lines[-1]
        m = re.match(r"^totals: frames (\d+), dropouts 1 \(2 lost\), jumps 1, stops 1, "
                     r"expiries 1, rate faults 0, silences 0 \(0\.0 s\), "
                     r"level min (-\d+\.\d) mean (-\d+\.\d) max (-\d+\.\d) dBFS, "
                     r"speed 1\.0\d\d to 1\.0\d\d$", totals)
        self.assertIsNotNone(m, totals)
        # 277 frames in the signal, one of them a repeat.
        self.assertGreaterEqual(int(m.group(1)), 268)
        self.assertLessEqual(int(m.group(1)), 276)
        low, mean, high = (float(m.group(i)) for i in (2, 3, 4))
        self.assertAlmostEqual(low, -32.6, delta=1.0, msg="the -30 dBFS second")
        self.assertAlmostEqual(high, -12.4, delta=1.0, msg="the -12 dBFS second")
        self.assertLess(low, mean)
        with open(log) as f:
            rows = list(csv.DictReader(f))
        events = [(r["kind"], r["timecode"], r["lost"]) for r in rows if r["kind"] != "second"]
        self.assertEqual([e[0] for e in events],
                         ["start", "dropout", "stop", "start", "jump", "expiry"])
        self.assertEqual(events[1][1:], ("01:00:02.02", "2"))
        self.assertEqual(events[2][1], "01:00:04.02")
        self.assertTrue(events[4][1].startswith("03:00:00."), events[4])
        seconds = [r for r in rows if r["kind"] == "second"]
        self.assertGreaterEqual(len(seconds), 6)
        self.assertEqual(sum(int(r["frames"]) for r in seconds), int(m.group(1)),
                         "the seconds add up to the totals")
        self.assertEqual(sum(int(r["dropouts"]) for r in seconds), 1)
        self.assertEqual(sum(int(r["jumps"]) for r in seconds), 1)
        self.__class__.log = log

    @unittest.skipIf(subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"],
                                    capture_output=True).returncode != 0,
                     "matplotlib (Debian package python3-matplotlib) is not installed")
    def test_picture_of_the_log(self):
        _, log = self.monitor()
        png = os.path.join(self.folder, "health.png")
        svg = os.path.join(self.folder, "health.svg")
        for out in (png, svg):
            r = subprocess.run([TCPLOT, log, "-o", out], capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (1600, 900))
        with open(svg) as f:
            text = f.read()
        self.assertRegex(text, r'<svg[^>]* width="1152pt" height="648pt"')
        self.assertIn("01:00:02.02 (2 lost)", text.replace("&#x27;", "'"))

    def test_plot_refuses_what_is_not_a_log(self):
        bad = os.path.join(self.folder, "bad.csv")
        with open(bad, "w") as f:
            f.write("time,kind\n1,2\n")
        short = os.path.join(self.folder, "short.csv")
        with open(short, "w") as f:
            f.write("time,kind,timecode,frames,dropouts,lost,jumps,stops,expiries,level_min,"
                    "level_max,speed_min,speed_max,running\n2026-01-01T00:00:00.000,second,x\n")
        cases = [
            ([os.path.join(self.folder, "missing.csv"), "-o", "x.png"], "cannot read the log"),
            ([bad, "-o", "x.png"], "is not a dravo-tcmon log"),
            ([short, "-o", "x.png"], "line 2 of"),
            ([bad, "-o", "x.jpg"], "the output ends in .png or .svg"),
            ([bad], "the following arguments are required: -o"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([TCPLOT] + args, capture_output=True, text=True, timeout=60,
                                   cwd=self.folder)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
