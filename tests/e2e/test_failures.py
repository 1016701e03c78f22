"""Fatal device and network errors end the service with their exit codes;
recoverable ones do not."""

import socket
import time
import unittest

from harness import STATUS, ServiceTest, fields, free_udp_port


class DeviceFailures(ServiceTest):
    def last_err_line(self, s):
        lines = s.err.decode().splitlines()
        return lines[-1] if lines else ""

    def test_bad_devices_end_the_service(self):
        cases = [
            ("nosuch", r"^ALSA opening audio device; .+ for 'nosuch'$"),
            ("nou8", r"^ALSA setting sample format; Invalid argument$"),
            ("nomono", r"^ALSA setting channel count; Invalid argument$"),
        ]
        for device, line in cases:
            with self.subTest(device=device):
                s = self.service("-d", device)
                s.wait_listening()
                c = self.controller()
                c.send("p/%d" % c.port, s)
                self.assertEqual(s.wait_exit(5), 11)
                self.assertRegex(self.last_err_line(s), line)

    def test_missing_device_in_test_mode_ends_at_start(self):
        s = self.service("-t", "-d", "nosuch")
        self.assertEqual(s.wait_exit(5), 11)
        self.assertRegex(self.last_err_line(s), r"^ALSA opening audio device; .+ for 'nosuch'$")

    def test_device_that_disappears(self):
        s = self.service("-d", "broken")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d" % c.port, s)
        self.assertEqual(s.wait_exit(5), 11)
        self.assertEqual(self.last_err_line(s), "ALSA reading No such device")
        self.assertIn(b"numReadOrError: -19 No such device\n", s.out)

    def test_overrun_is_survived(self):
        s = self.service("-d", "overrun")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d" % c.port, s)
        self.assertTrue(s.wait_out(b"numReadOrError: -32 Broken pipe\n", 5), s.out)
        c.collect(0.3)
        later = [fields(m) for _, m, _ in c.collect(0.5)]
        self.assertTrue(later, "reports go on after the overrun")
        self.assertTrue(all(f["s"] == "1.000" for f in later), later)
        self.assertGreater(int(later[-1]["n"]), 180000 + 25)
        self.assertIsNone(s.proc.poll())


    def test_suspended_device_does_not_stall_the_service(self):
        s = self.service("-d", "suspends")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d" % c.port, s)
        self.assertIsNotNone(c.until(lambda m: fields(m)["s"] == "1.000", 3))
        suspended = b"numReadOrError: -86 "
        self.assertTrue(s.wait_out(suspended, 3), s.out)
        # Suspended for 3 s: commands are still answered at once.
        for command in ("i/10", "i/20"):
            sent = time.monotonic()
            c.send(command, s)
            self.assertTrue(s.wait_out(b"New settings: %s\n" % command.encode(), 1), s.out)
            self.assertLess(time.monotonic() - sent, 0.1, "the echo of " + command)
            time.sleep(0.5)
        # After the resume the code is reported again.
        c.collect(0.2)
        self.assertIsNotNone(c.until(lambda m: fields(m)["s"] == "1.000", 4),
                             "no frames after the resume")
        self.assertEqual(s.out.count(suspended), 1, "one line for the suspension")
        self.assertIsNone(s.proc.poll())

    def test_rate_the_device_settled_on(self):
        # Devices without 22050 Hz: speed and positions count at their own rate.
        for device, fps, frame_ms in (("rate48", 25, 40.0), ("rate44", 30, 1000 / 30.0)):
            with self.subTest(device=device):
                s = self.service("-d", device)
                s.wait_listening()
                c = self.controller()
                c.send("p/%d/t/%d" % (c.port, fps), s)
                self.assertIsNotNone(c.until(lambda m: fields(m)["a"] == "1", 3))
                running = [fields(m) for _, m, _ in c.collect(1.0)]
                self.assertGreater(len(running), 10)
                for f in running:
                    self.assertEqual(f["s"], "1.000")
                    # t is the end of the frame in milliseconds of audio.
                    end = (int(f["n"]) - fps * 3600 + 1) * frame_ms
                    self.assertAlmostEqual(int(f["t"]), end, delta=2)
                s.stop()


class NetworkFailures(ServiceTest):
    def test_port_held_by_another_socket(self):
        port = free_udp_port()
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", port))
        self.addCleanup(holder.close)
        s = self.service(port=port)
        self.assertEqual(s.wait_exit(5), 10)
        self.assertEqual(s.err, b"Communication bind 0\n")


if __name__ == "__main__":
    unittest.main()
