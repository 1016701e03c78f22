"""Clean code out: dravo-tcbridge follows a reader and plays the code again on
a playback device (the virtual device's recorder, which keeps what it played
and when). The reader's device plays code locked to the monotonic clock, so
that where each input frame ends is known; the recording is read back by
libltc alone and by a second reader. Frames must come out in order, none
skipped or repeated, each a constant time after the input's."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

from harness import EMULATED, ROOT, ServiceTest, controller_socket, fields, wait_for

sys.path.insert(0, os.path.join(ROOT, "bench"))
import regen  # noqa: E402

# Half a bit at 25 fps, either way of the settled lag's median.
HALF_BIT = 0.00025
SOX = shutil.which("sox")


def assert_whole(test, judged, what):
    test.assertGreater(len(judged.frames), 50, what)
    test.assertEqual(judged.skipped, 0, "%s: frames skipped: %s" % (what, judged.numbers))
    test.assertEqual(judged.repeated, 0, "%s: frames repeated" % what)


def assert_phase(test, lags, what, delay=0.2):
    test.assertGreater(len(lags), 20, what)
    median, low, high = (x / 1000 for x in regen.spread(lags))
    test.assertGreaterEqual(median, delay, what)
    test.assertLess(median, delay + 0.006, what)
    test.assertLess(high - median, HALF_BIT, "%s: %.3f to %.3f ms" % (what, low * 1e3, high * 1e3))
    test.assertLess(median - low, HALF_BIT, "%s: %.3f to %.3f ms" % (what, low * 1e3, high * 1e3))


@unittest.skipIf(EMULATED, "the recording is read by the bench's tools, built for this machine")
class CodeOut(ServiceTest):
    def test_clean_code_out_at_every_rate(self):
        for kind in ("24", "25", "df", "30"):
            with self.subTest(kind=kind):
                judged, err = regen.one_show(kind, 7)
                assert_whole(self, judged, kind)
                assert_phase(self, judged.settled(), kind)
                self.assertIn("code out on rec: 48000 Hz", err)
                self.assertIn("code out: following from", err)

    def test_a_rate_of_its_own_carries_the_codes_time(self):
        # 25 fps in, 30 fps out (and back): each output frame ends where the
        # code's time reaches its end, as code of the output's rate would.
        for into, out in (("25", "30"), ("30", "25")):
            with self.subTest(into=into, out=out), \
                    tempfile.TemporaryDirectory(prefix="dravo-regen-") as folder:
                show = regen.Show(into, folder)
                try:
                    show.start_reader()
                    show.start_bridge(["--ltc-fps", out])
                    time.sleep(7)
                    show.stop_bridge()
                finally:
                    show.close()
                judged = regen.Judged(out, regen.recorded_frames(show.record, out))
                assert_whole(self, judged, out)
                assert_phase(self, judged.settled(), out)
                self.assertIn("at %s fps" % out, show.err)

    def test_a_second_reader_reads_the_output_whole(self):
        if SOX is None:
            self.skipTest("no sox")
        with tempfile.TemporaryDirectory(prefix="dravo-regen-") as folder:
            show = regen.Show("25", folder)
            try:
                show.start_reader()
                show.start_bridge(["--ltc-level", "-12"])
                time.sleep(5)
                self.assertEqual(show.stop_bridge(), 0, show.err)
            finally:
                show.close()
            judged = regen.Judged("25", regen.recorded_frames(show.record, "25"))
            assert_whole(self, judged, "libltc alone")
            # The recording as a line into another reader, at its own rate.
            line = os.path.join(folder, "line.u8")
            subprocess.run([SOX, "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c",
                            "1", show.record, "-t", "raw", "-r", "22050", "-e", "unsigned",
                            "-b", "8", line], check=True)
            second = self.service("-d", "line", devices='pcm.line { type dravoltc file "%s" }\n'
                                  % line)
            second.wait_listening()
            c = self.controller()
            c.sock.sendto(("p/%d" % c.port).encode(), ("127.0.0.1", second.port))
            got = c.collect(5.5)
            seen = []
            for _, data, _ in got:
                m = fields(data)
                if m.get("s", "0.000") != "0.000" and (not seen or seen[-1] != int(m["n"])):
                    seen.append(int(m["n"]))
            self.assertGreater(len(seen), 50)
            self.assertEqual(seen, list(range(seen[0], seen[0] + len(seen))))
            # What libltc read, the second reader read too, from the first frame
            # after the silence on (the lead-in before it gives both the bits'
            # timing: a line's filter after silence made both misread it).
            self.assertEqual(seen[0], judged.numbers[0])
            self.assertLessEqual(set(judged.numbers) - set(seen), set())

    def test_a_dropout_is_bridged_and_a_long_one_stops_the_code(self):
        # The code is cut 5 s into the device's signal (the output has then run
        # about 4.5 s).
        for cut_ms, through in ((100, True), (600, False)):
            with self.subTest(cut_ms=cut_ms):
                judged, err = regen.one_show("25", 12, "cut_at 5000 cut_for %d" % cut_ms)
                first = judged.frames[0][1]
                assert_phase(self, judged.settled(until=first + 4.0), "before the cut")
                if through:
                    assert_whole(self, judged, "cut of %d ms" % cut_ms)
                    self.assertIn("flywheeling", err)
                    assert_phase(self, judged.settled(), "through the cut")
                    continue
                # The flywheel's frames, a stop, then the code again at its
                # own frame and in its place.
                gaps = [(a, b) for a, b in zip(judged.numbers, judged.numbers[1:])
                        if b != a + 1]
                self.assertEqual(len(gaps), 1, judged.numbers)
                self.assertEqual(judged.repeated, 0)
                self.assertIn("stopped after", err)
                after = [lag for (n, _), (_, lag) in zip(judged.frames, judged.lags)
                         if n > gaps[0][1]]
                assert_phase(self, after, "after the code came back")

    def test_the_phase_holds_across_restarts_and_stalls(self):
        medians = []
        for _ in range(3):
            judged, _ = regen.one_show("25", 6)
            assert_whole(self, judged, "a start")
            medians.append(regen.spread(judged.settled())[0] / 1000)
        self.assertLess(max(medians) - min(medians), 2 * HALF_BIT, medians)

        # The bridge and the reader each held up for 100 ms while the code runs.
        def stalls(show, started):
            time.sleep(4)
            regen.pause(show.bridge, 0.1)
            time.sleep(1)
            regen.pause(show.reader, 0.1)

        judged, err = regen.one_show("25", 8, during=stalls)
        assert_whole(self, judged, "stalls")
        assert_phase(self, judged.settled(), "through stalls of 100 ms")
        self.assertNotIn("ran out of samples", err)

        # The reader started again while the bridge runs: its clock begins anew.
        def reader_again(show, started):
            time.sleep(4)
            show.stop_reader()
            show.start_reader()

        # (The bridge sends it its settings again after 2 s of silence.)
        judged, err = regen.one_show("25", 14, during=reader_again)
        self.assertEqual(judged.repeated, 0)
        before = judged.settled(until=judged.frames[0][1] + 3.5)
        back = [lag for (n, end), (_, lag) in zip(judged.frames, judged.lags)
                if end > judged.frames[-1][1] - 2.5]
        assert_phase(self, back, "after the reader started again")
        self.assertLess(abs(statistics.median(back) - statistics.median(before)), 2 * HALF_BIT)

    def test_jam_once_runs_free(self):
        # The code steps one frame on at 4 s (within the jam window): the
        # output runs on with its own numbers, a frame behind; SIGUSR1 at 6 s
        # takes the code's again. Then the code stops for good at 8 s: the
        # output runs on.
        def ask(show, started):
            time.sleep(6)
            show.bridge.send_signal(signal.SIGUSR1)

        judged, err = regen.one_show(
            "25", 10, 'segments "01:00:00:00 4; 01:00:04:01 4"', ["--ltc-mode", "jam"], ask,
            locked=False)
        numbers = judged.numbers
        self.assertEqual(judged.repeated, 0)
        jumps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
        self.assertEqual(len(jumps), 1, jumps)
        self.assertEqual(jumps[0][1] - jumps[0][0], 2, "the new jam takes the one frame on")
        self.assertIn("free from", err)
        self.assertIn("jams again", err)
        self.assertGreater(judged.frames[-1][1] - judged.frames[0][1], 7.5,
                           "still running after the code stopped")


class CodeOutSeen(ServiceTest):
    """What needs no reading of the recording: also under an emulator."""

    def test_the_monitor_shows_the_code_out(self):
        """dravo-tcmon --sources on the bridge's face: the code out's state and
        lag in its lines and on its page, stopped when the code is cut."""
        import json
        from test_web import free_tcp_port, request, wait_listening_tcp
        with tempfile.TemporaryDirectory(prefix="dravo-regen-") as folder:
            show = regen.Show("25", folder, "cut_at 4000")
            face = regen.free_udp_port()
            http = free_tcp_port()
            try:
                show.start_reader()
                show.start_bridge(["--face", str(face)])
                self.assertTrue(wait_for(lambda: face in regen.bound_udp_ports(), 5))
                monitor = subprocess.Popen(
                    [regen.TCMON, "-s", "-x", "6", "--sources", "--http", str(http), "-p",
                     str(regen.free_udp_port()), "127.0.0.1:%d" % face],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
                self.addCleanup(lambda: monitor.poll() is None and monitor.kill())
                wait_listening_tcp(http)
                states = []
                end = time.monotonic() + 5.5
                while time.monotonic() < end:
                    answer = request(http, b"GET /state HTTP/1.1\r\nHost: x\r\n"
                                     b"Connection: close\r\n\r\n")
                    states.append(json.loads(answer.split(b"\r\n\r\n", 1)[1]))
                    time.sleep(0.2)
                out, err = monitor.communicate(timeout=10)
                self.assertEqual(monitor.returncode, 0, err)
                show.stop_bridge()
            finally:
                show.close()
        outs = [s["sources"]["out"] for s in states if s.get("sources")]
        following = [o for o in outs if o["state"] == "following"]
        self.assertTrue(following, outs)
        for o in following:
            self.assertGreaterEqual(o["lag"], 199.0)
            self.assertLessEqual(o["lag"], 201.0 if not EMULATED else 210.0)
        self.assertEqual(outs[-1]["state"], "stopped", "the code was cut")
        self.assertIn("code out following, 20", out)
        self.assertIn("code out stopped", out)

    def test_bad_settings_are_refused(self):
        for args, text in ((["--ltc-out", "nosuchdevice"], "cannot play LTC on 'nosuchdevice'"),
                           (["--ltc-out", "rec", "--ltc-mode", "chase"], "invalid mode"),
                           (["--ltc-out", "rec", "--ltc-flywheel", "61"], "invalid flywheel"),
                           (["--ltc-out", "rec", "--ltc-delay", "10"], "invalid delay"),
                           (["--ltc-out", "rec", "--ltc-fps", "29"], "invalid frame rate")):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as folder:
                show = regen.Show("25", folder)
                p = subprocess.run([regen.BRIDGE] + args + ["127.0.0.1:1632"],
                                   capture_output=True, text=True, timeout=10,
                                   env=regen.alsa_env(show.conf))
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(text, p.stderr)


if __name__ == "__main__":
    unittest.main()
