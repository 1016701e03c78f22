"""The command line: help text, bad options, the listen port and test mode."""

import unittest

from harness import HELP, ServiceTest, bound_udp_ports, free_udp_port, wait_for


class HelpAndErrors(ServiceTest):
    def run_to_exit(self, *args):
        s = self.service(*args, port="none")
        code = s.wait_exit(5)
        return code, s.out.decode(), s.err.decode()

    def test_help_byte_for_byte(self):
        for option in ("-h", "-?"):
            with self.subTest(option=option):
                self.assertEqual(self.run_to_exit(option), (1, HELP, ""))

    def test_help_shows_fixed_defaults_and_ignores_what_follows(self):
        self.assertEqual(self.run_to_exit("-p", "5000", "-d", "hw:1", "-h", "--bogus"),
                         (1, HELP, ""))

    def test_bad_options(self):
        cases = [
            ["--help"],
            ["-dhw"],
            ["-"],
            ["-x"],
            ["-d"],
            ["-d", "hw:0", "-p"],
            ["-p", "abc"],
            ["-p", "99999999999"],
            ["-p", ""],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_to_exit(*args),
                                 (1, HELP, "Unknown command line option\n"))

    def test_test_mode_then_help_shows_waiting_line_first(self):
        self.assertEqual(self.run_to_exit("-t", "-t", "-h"), (1, "WAITING FOR SIGNAL\r" + HELP, ""))


class ListenPort(ServiceTest):
    def test_port_is_reduced_to_16_bits(self):
        port = free_udp_port()
        cases = [str(port), str(port + 65536), "%dx" % port, " +%d" % port]
        for text in cases:
            with self.subTest(value=text):
                s = self.service("-p", text, port="none")
                self.assertTrue(wait_for(lambda: port in bound_udp_ports(), 5),
                                "port %d not bound for -p %r" % (port, text))
                self.assertIsNone(s.proc.poll())
                s.stop()
                self.assertTrue(wait_for(lambda: port not in bound_udp_ports(), 5))

    def test_last_port_wins(self):
        port = free_udp_port()
        self.service("-p", "1", "-p", str(port), port="none")
        self.assertTrue(wait_for(lambda: port in bound_udp_ports(), 5))

    def test_device_value_is_taken_whole(self):
        # "-t" after -d is the device name, not test mode: nothing is opened
        # until a controller sets a port, and then the odd name fails.
        s = self.service("-d", "-t")
        s.wait_listening()
        self.assertEqual(s.out, b"")
        c = self.controller()
        c.send("p/%d" % c.port, s)
        self.assertEqual(s.wait_exit(5), 11)
        # ALSA's library may print its own complaint before the service's line.
        last = s.err.decode().splitlines()[-1]
        self.assertRegex(last, r"^ALSA opening audio device; .+ for '-t'$")


if __name__ == "__main__":
    unittest.main()
