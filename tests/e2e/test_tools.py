"""dravo-ltcgen's WAV files, and the virtual capture device used by a blocking
reader (arecord) in real time."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import LTCGEN, ServiceTest, write_alsa_config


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


class VirtualDeviceWithArecord(ServiceTest):
    def test_records_in_real_time_and_decodes(self):
        folder = tempfile.mkdtemp(prefix="dravo-arecord-")
        self.addCleanup(shutil.rmtree, folder, True)
        conf = write_alsa_config(folder)
        env = dict(os.environ, ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:" + conf)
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
