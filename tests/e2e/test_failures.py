"""Fatal device and network errors end the service with their exit codes;
recoverable ones do not."""

import socket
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
