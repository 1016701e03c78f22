"""dravo-ltcgen's WAV files, and the virtual capture device used by a blocking
reader (arecord) in real time."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import ALSA_BASE, EMULATED, EMULATED_REASON, LTCGEN, ServiceTest, write_alsa_config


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


if __name__ == "__main__":
    unittest.main()
