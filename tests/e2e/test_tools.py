"""The tools: dravo-ltcgen's WAV files, the virtual capture device used by a
blocking reader (arecord) in real time, and dravo-tcmon against a running reader."""

import os
import pty
import re
import select
import signal
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (ALSA_BASE, EMULATED, LTCGEN, STATUS, TCMON, ServiceTest, free_udp_port,
                     write_alsa_config)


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
            ([], "22050", "8-bit Unsigned Integer PCM", "220500"),
            (["-b", "16", "-r", "48000", "-d", "2"], "48000", "16-bit Signed Integer PCM", "96000"),
            (["-f", "29.97", "-d", "0.5", "-l", "-6", "-v", "2"], "22050",
             "8-bit Unsigned Integer PCM", "11025"),
        ]
        for args, rate, encoding, samples in cases:
            with self.subTest(args=args):
                path = os.path.join(self.folder, "ltc.wav")
                subprocess.run([LTCGEN, "-o", path] + args, check=True)
                info = sox_info(path)
                self.assertEqual(info["Channels"], "1")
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


READABLE = re.compile(
    r"^01:00:\d\d\.\d\d  frame 9\d{4}  running  level -1\d\.\d dBFS  speed 1\.000  audio \d+ ms$")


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


if __name__ == "__main__":
    unittest.main()
