"""Status messages: where they go, what they say and when they come."""

import os
import signal
import time
import unittest

from harness import EMULATED, LTCGEN, STATUS, ServiceTest, fields, free_udp_port

import subprocess


class Destination(ServiceTest):
    def setUp(self):
        super().setUp()
        self.s = self.service("-d", "ltc25")
        self.s.wait_listening()
        self.port = free_udp_port()

    def assert_reports_reach(self, controller):
        got = controller.receive(3)
        self.assertIsNotNone(got, "no status message at %s" % controller.host)
        message, sender = got
        self.assertRegex(message, STATUS)
        self.assertEqual(sender, ("127.0.0.1", self.s.port), "sent from the listen socket")

    def test_messages_follow_the_latest_sender(self):
        first = self.controller("127.0.0.1", self.port)
        second = self.controller("127.0.0.2", self.port)
        first.send("p/%d" % self.port, self.s)
        self.assert_reports_reach(first)
        # Even an ignored (empty) datagram makes its sender the receiver.
        second.send(b"", self.s)
        self.assert_reports_reach(second)
        first.collect(0.2)  # what was already on its way
        self.assertEqual(first.collect(0.5), [])
        self.assertEqual(self.s.out, b"New settings: p/%d\n" % self.port)

    def test_configured_address(self):
        sender = self.controller("127.0.0.1", self.port)
        target = self.controller("127.0.0.3", self.port)
        sender.send("p/%d/a/127.0.0.3" % self.port, self.s)
        self.assert_reports_reach(target)
        self.assertEqual(sender.collect(0.5), [])
        # 0.0.0.0 hands the messages back to the sender.
        sender.send("a/0.0.0.0", self.s)
        self.assert_reports_reach(sender)


class Messages(ServiceTest):
    def test_first_message_then_start_then_running(self):
        s = self.service("-d", "ltc25")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d" % c.port, s)
        first = c.receive(3)
        self.assertIsNotNone(first)
        self.assertEqual(first[0], b"v/1.4/n/0/t/0/a/0/l/-64.0/s/0.000\n")
        start = c.until(lambda m: fields(m)["a"] == "1", 3)
        self.assertIsNotNone(start)
        f = fields(start)
        self.assertEqual(f["n"], "90000")
        self.assertEqual(f["t"], "40", "01:00:00:00 ends at sample 882")
        self.assertEqual(f["s"], "1.000")
        self.assertAlmostEqual(float(f["l"]), -18.0, delta=1.0)
        later = [m for _, m, _ in c.collect(1.0)]
        self.assertGreater(len(later), 20)
        for m in later:
            self.assertRegex(m, STATUS)
            self.assertEqual(fields(m)["a"], "0", "running code brings no change")
        numbers = [int(fields(m)["n"]) for m in later]
        self.assertEqual(numbers, sorted(numbers))
        self.assertGreaterEqual(numbers[-1] - numbers[0], 20)

    def test_time_code_instead_of_frame_number(self):
        s = self.service("-d", "ltc25")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d/n/0/c/1" % c.port, s)
        start = c.until(lambda m: b"/a/1/" in m, 3)
        self.assertIsNotNone(start)
        self.assertRegex(start, rb"^v/1\.4/c/01:00:00\.00/t/40/a/1/l/-1\d\.\d/s/1\.000\n$")

    def test_a_held_up_service_does_not_stop_the_code(self):
        # The system holds the service up (a stall, a busy emulator) for longer
        # than the freewheel time while the card keeps the samples: the frames
        # of that time are read when it runs again, and the code never stopped.
        s = self.service("-d", "ltc25")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d" % c.port, s)
        self.assertIsNotNone(c.until(lambda m: fields(m)["a"] == "1", 3), "no start")
        c.collect(0.3)
        got = []
        for held in (0.15, 0.3, 0.15, 0.2):
            os.kill(s.proc.pid, signal.SIGSTOP)
            time.sleep(held)
            os.kill(s.proc.pid, signal.SIGCONT)
            got += [fields(m) for _, m, _ in c.collect(0.6)]
        self.assertEqual([f for f in got if f["a"] == "1"], [], "a stop or a jump")
        numbers = sorted({int(f["n"]) for f in got})
        self.assertEqual(numbers, list(range(numbers[0], numbers[-1] + 1)), "a frame is missing")
        self.assertTrue(all(f["s"] == "1.000" for f in got))

    def test_signal_that_stops(self):
        # One second of LTC from a raw file, then silence.
        folder = self.tmpdir()
        wav = os.path.join(folder, "one.wav")
        subprocess.run([LTCGEN, "-d", "1", "-o", wav], check=True)
        raw = os.path.join(folder, "one.u8")
        with open(wav, "rb") as f, open(raw, "wb") as out:
            out.write(f.read()[44:])
        s = self.service("-d", "short",
                         devices='pcm.short { type dravoltc file "%s" }\n' % raw)
        s.wait_listening()
        c = self.controller()
        c.send("p/%d/w/200" % c.port, s)
        stop = c.until(lambda m: fields(m).get("l") == "-64.0" and fields(m)["a"] == "1", 4)
        self.assertIsNotNone(stop, "no freewheel message")
        f = fields(stop)
        self.assertEqual(f["s"], "0.000")
        self.assertGreaterEqual(int(f["n"]), 90020)
        after = c.collect(2.6)
        self.assertEqual(len(after), 2, "one message a second while stopped")
        for _, m, _ in after:
            self.assertEqual(m, stop.replace(b"/a/1/", b"/a/0/"))
        gap = after[1][0] - after[0][0]
        self.assertGreater(gap, 0.9)
        self.assertLess(gap, 1.5)

    def test_test_mode_without_port_prints_and_sends_nothing(self):
        s = self.service("-t", "-d", "ltc25")
        s.wait_listening()
        c = self.controller()
        c.send("i/5", s)
        self.assertTrue(s.wait_out(b"01:00:00.10 signal, dbFS: ", 5), s.out)
        self.assertTrue(s.out.startswith(b"WAITING FOR SIGNAL\r"))
        self.assertRegex(s.out, rb"[\r\n]01:00:00\.00 signal, dbFS: -1\d\.\d {14}\r01:00:00\.01 ")
        self.assertEqual(c.collect(0.5), [])

    def test_bad_lines_decode_every_frame(self):
        # Hum as loud as four times the code, its third harmonic, a card's DC
        # offset, broadband noise: libltc alone decodes none of the first three.
        for device in ("ltchum", "ltchum150", "ltcdc", "ltcnoise"):
            # Noise peaks add to the level libltc reads: checked where none is added.
            level = None if device == "ltcnoise" else -18.6
            with self.subTest(device=device):
                s = self.service("-d", device)
                s.wait_listening()
                c = self.controller()
                c.send("p/%d" % c.port, s)
                start = c.until(lambda m: fields(m)["a"] == "1", 3)
                self.assertIsNotNone(start, "no start on %s" % device)
                self.assertIn(fields(start)["n"], ("90000", "90001"))
                running = [fields(m) for _, m, _ in c.collect(2.0)]
                numbers = sorted({int(f["n"]) for f in running})
                # Emulated among a loaded suite, the service may read slower
                # than the device's twice real time (held up, it reads what the
                # card kept): how many frames 2 s bring is timing there.
                self.assertGreater(len(numbers), 20 if EMULATED else 80,
                                   "2 s at twice real time")
                self.assertEqual(numbers, list(range(numbers[0], numbers[-1] + 1)),
                                 "a frame is missing")
                for f in running:
                    self.assertEqual((f["a"], f["s"]), ("0", "1.000"))
                    if level is not None:  # the code's, not the hum's
                        self.assertAlmostEqual(float(f["l"]), level, delta=1.0)
                self.assertEqual(s.out, b"New settings: p/%d\n" % c.port, "nothing rejected")
                s.stop()

    def test_start_after_a_pause(self):
        # A playback system pauses between cues and starts again from another
        # hour; the input's noise floor goes on through the pause. The message
        # reporting the start carries the new code's first or second frame and
        # its speed, the old position is not reported again, and nothing stops.
        for speed, noise in ((1.0, -36), (1.25, -48)):
            with self.subTest(speed=speed, noise=noise):
                device = ('pcm.cues { type dravoltc fps 25 speed %s noise %d pace 2 '
                          'segments "01:00:00:00 2; pause 1.5; 02:00:00:00 2" }\n'
                          % (speed, noise))
                s = self.service("-d", "cues", devices=device)
                s.wait_listening()
                c = self.controller()
                c.send("p/%d" % c.port, s)
                got = [fields(m) for _, m, _ in c.collect(3.5)]
                s.stop()
                after = [f for f in got if int(f["n"]) >= 180000]
                starts = [f for f in after if f["a"] == "1" and f["s"] != "0.000"]
                self.assertTrue(starts, "no start after the pause: %r" % got[-5:])
                self.assertIn(starts[0]["n"], ("180000", "180001"))
                self.assertAlmostEqual(float(starts[0]["s"]), speed, delta=0.01 * speed)
                stops = [f for f in got if f["a"] == "1" and f["s"] == "0.000" and
                         f["l"] != "-64.0"]
                self.assertEqual(stops, [], "a stop by a repeated frame")
                old_starts = [f for f in got if f["a"] == "1" and f["s"] != "0.000" and
                              int(f["n"]) < 180000]
                self.assertEqual(len(old_starts), 1, "the old position started once only")

    def test_damaged_lines_read_frame_by_frame(self):
        # Noise at 6, 3 and 0 dB below the code's peak, dimmer buzz, a
        # telephone-band line: every code reported running is the code the
        # device played at that moment (its t gives the sample), nothing stops,
        # and nearly every frame is reported where libltc alone reads one frame
        # in seven (6 dB) or none (3 and 0 dB, loud buzz). Loud buzz at 25 fps
        # hits the same bits of every frame (its waveform is taken off); at 30
        # fps it moves through them. A card that offers only 48 kHz is read at
        # that rate, the same.
        lines = (("noise -24 noise_seed 5", 0.95, 25), ("noise -21 noise_seed 5", 0.95, 25),
                 ("noise -18 noise_seed 5", 0.85, 25), ("buzz -36", 0.95, 25),
                 ("buzz -36", 0.95, 30), ("band_low 300 band_high 3400", 0.95, 25),
                 ("noise -21 noise_seed 5 rate 48000", 0.95, 25))
        for line, share, fps in lines:
            with self.subTest(line=line, fps=fps):
                if EMULATED and (line.startswith("buzz") or "rate" in line) and share > 0:
                    # Emulated among the suite, the half-cells under buzz (or
                    # on twice the samples at 48 kHz) fall behind the device's
                    # twice real time: one run reported the right code 3 s
                    # from where t put it (samples lost).
                    self.skipTest("the half-cells under buzz are too slow emulated")
                device = ('pcm.damaged { type dravoltc fps %d start "01:00:00:00" pace 2 %s }\n'
                          % (fps, line))
                s = self.service("-d", "damaged", devices=device)
                s.wait_listening()
                c = self.controller()
                c.send("p/%d/t/%d" % (c.port, fps), s)
                got = [fields(m) for _, m, _ in c.collect(6.0)]
                s.stop()
                running = [f for f in got if f["s"] != "0.000"]
                wrong = []
                for f in running:
                    # Frame k of the device (from 01:00:00:00) ends at sample
                    # 22050 (k + 1) / fps - 1, which t gives to the millisecond.
                    end_ms = (int(f["n"]) - 3600 * fps + 1) * 1000.0 / fps
                    if abs(int(f["t"]) - end_ms) > 2:
                        wrong.append((f["n"], f["t"]))
                self.assertEqual(wrong, [], "codes that were not in the signal there")
                stops = [f for f in got if f["a"] == "1" and f["s"] == "0.000" and
                         f["l"] != "-64.0"]
                self.assertEqual(stops, [], "a stop the code did not make")
                numbers = sorted({int(f["n"]) for f in running})
                if share > 0:
                    self.assertTrue(numbers, "nothing read on %s" % line)
                    span = numbers[-1] - numbers[0] + 1
                    self.assertGreaterEqual(len(numbers), share * span,
                                            "%d of %d frames" % (len(numbers), span))
                    self.assertGreater(span, 250, "12 s at twice real time")

    def test_clean_code_is_the_trackers_to_judge(self):
        # A lone frame far off between two frames of clean code, and a locate
        # soon after the start: each goes to the tracker at once, which judges
        # it by the controller's filter, with its notices.
        device = ('pcm.stray { type dravoltc fps 25 pace 2 parity never user_bits random '
                  'segments "01:00:00:00 2.04; 01:00:20:00 0.04; 01:00:02:01 1; '
                  '01:00:40:00 2" }\n')
        s = self.service("-d", "stray", devices=device)
        s.wait_listening()
        c = self.controller()
        c.send("p/%d/f/0" % c.port, s)
        got = [fields(m) for _, m, _ in c.collect(3.5)]
        running = [int(f["n"]) for f in got if f["s"] != "0.000"]
        for n in (90050, 90500, 90051, 91000, 91001):
            self.assertIn(n, running)
        self.assertIn(b"Non contiguos 90500 with lastAccepted 90050\nUnexpected jump\n"
                      b"Non contiguos 90051 with lastAccepted 90500\nUnexpected jump\n", s.out)
        # The locate: with f/0 taken at once too.
        self.assertIn(b"Non contiguos 91000 with lastAccepted 90075\nUnexpected jump\n", s.out)
        stops = [f for f in got if f["a"] == "1" and f["s"] == "0.000" and f["l"] != "-64.0"]
        self.assertEqual(stops, [], "the code never stopped")

    def test_code_of_another_rate_is_read_and_said(self):
        # 30 fps code while the reader counts 25: its frames :25 to :29 are
        # frames of the code, numbered as the setting counts them, and the
        # console says once what the code is.
        device = 'pcm.thirty { type dravoltc fps 30 start "01:00:00:00" pace 2 }\n'
        s = self.service("-d", "thirty", devices=device)
        s.wait_listening()
        c = self.controller()
        c.send("p/%d/t/25/c/1" % c.port, s)
        got = [fields(m) for _, m, _ in c.collect(3.0)]
        frames = {int(f["c"][-2:]) for f in got if f["s"] != "0.000"}
        self.assertTrue(set(range(25, 30)) <= frames, sorted(frames))
        self.assertEqual(s.out.count(b"code is 30 fps, set to 25\n"), 1, s.out)
        # Set to its rate, the code says nothing more.
        c.send("t/30", s)
        c.collect(1.0)
        self.assertEqual(s.out.count(b"code is"), 1, s.out)

    def test_unreadable_line_says_why(self):
        # Loud 120 Hz buzz at 30 fps yields only garbage to libltc, and the
        # half-cells start nothing where its spikes hit the same bits of every
        # frame and its waveform cannot be learnt (a frame is one period of
        # it, and most bits stand for a minute): the reader reports nothing,
        # and its console line says why.
        device = 'pcm.narrow { type dravoltc fps 30 buzz -36 buzz_freq 120 }\n'
        s = self.service("-t", "-d", "narrow", devices=device)
        s.wait_listening()
        c = self.controller()
        c.send("p/%d/t/30" % c.port, s)
        self.assertTrue(s.wait_out(b"not confirmed", 5), s.out)
        self.assertRegex(s.out, rb"frames refused: [a-z ,]*not confirmed")
        got = [fields(m) for _, m, _ in c.collect(1.0)]
        self.assertTrue(got)
        self.assertEqual({f["s"] for f in got}, {"0.000"}, "no code reported")
        self.assertNotIn(b" signal, dbFS: ", s.out, "no frame shown")

    def tmpdir(self):
        import tempfile
        import shutil
        d = tempfile.mkdtemp(prefix="dravo-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


if __name__ == "__main__":
    unittest.main()
