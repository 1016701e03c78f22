"""The benchmarks' judges: the datasheet's hours of a line (benchtool soak, which
judges the status messages as it reads) must count what the damage tables'
judge (bench/lines.py, on a file) counts on the same line, and must find no code
where the line carries none."""

import os
import subprocess
import sys
import tempfile
import unittest

from harness import EMULATED, ROOT

sys.path.insert(0, os.path.join(ROOT, "bench"))
import lines  # noqa: E402


def soak(type_number, hours, *settings):
    out = subprocess.run([lines.TOOL, "soak", str(type_number), "%g" % hours] + list(settings),
                         capture_output=True, text=True, check=True).stdout
    return {k: int(float(v)) for k, v in zip(*[iter(out.splitlines()[-1].split())] * 2)}


@unittest.skipIf(EMULATED, "the bench's tools are built for this machine only")
class SoakJudge(unittest.TestCase):
    def test_counts_as_the_file_judge_does(self):
        # A minute of code at 25 fps: soak reads it in whole seconds.
        for settings in (["snr=3", "pink=1"], ["snr=0"], ["band_low=300", "band_high=3400"]):
            with self.subTest(settings=settings), tempfile.TemporaryDirectory() as folder:
                raw, truth_path = lines.make_line(folder, ["seconds=60", "seed=7"] + settings)
                truth = lines.read_truth(truth_path, "25")
                alone = lines.Verdict(truth, lines.libltc_alone(raw, "25"))
                service = lines.judge_messages(truth, lines.simulate(raw, "25"))
                got = soak(1, 60 / 3600, "seed=7", *settings)
                self.assertEqual(got["in_signal"], len(truth))
                self.assertEqual(got["wrong"], service.wrong)
                self.assertEqual(got["false_stops"], service.false_stops)
                self.assertLessEqual(abs(got["right"] - service.right), 3)
                self.assertLessEqual(abs(got["alone_right"] - alone.right), 3)
                self.assertLessEqual(abs(got["alone_wrong"] - alone.wrong), 3)

    def test_no_code_is_found_where_there_is_none(self):
        got = soak(1, 0.02, "segments=pause 1", "noise=-20")
        self.assertEqual((got["in_signal"], got["right"], got["wrong"], got["false_stops"]),
                         (0, 0, 0, 0))


if __name__ == "__main__":
    unittest.main()
