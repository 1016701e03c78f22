"""Settings commands from the controller: echo, de-duplication, errors."""

import time
import unittest

from harness import STATUS, ServiceTest, wait_for


class Commands(ServiceTest):
    def setUp(self):
        super().setUp()
        self.s = self.service("-d", "ltc25")
        self.s.wait_listening()
        self.c = self.controller()

    def send_and_settle(self, data, settle=0.3):
        self.c.send(data, self.s)
        time.sleep(settle)

    def test_echo_and_errors(self):
        cases = [
            ("i/40", "New settings: i/40\n", ""),
            ("x/1", "New settings: x/1\n", "Command Unknown command\n"),
            ("p/1", "New settings: p/1\n", "Command destPortPar\n"),
            ("w/abc", "New settings: w/abc\n", "Exception stoi\n"),
            ("i/99999999999", "New settings: i/99999999999\n", "Exception stoi\n"),
            ("i", "New settings: i\n", "Command Item count odd\n"),
            ("t/DF", "New settings: t/DF\n", "Command Unknown timecode type\n"),
            ("a/host", "New settings: a/host\n", "Command destAddrPar\n"),
        ]
        for text, out, err in cases:
            with self.subTest(command=text):
                out_before, err_before = len(self.s.out), len(self.s.err)
                self.c.send(text, self.s)
                wait_for(lambda: len(self.s.out) - out_before >= len(out) and
                         len(self.s.err) - err_before >= len(err), 5)
                time.sleep(0.1)  # and nothing more follows
                self.assertEqual(self.s.out[out_before:].decode(), out)
                self.assertEqual(self.s.err[err_before:].decode(), err)
        self.assertIsNone(self.s.proc.poll(), "command errors are not fatal")

    def test_duplicates_blank_and_empty_datagrams_are_ignored(self):
        for data in ["i/40", "i/40", "  i/40\r\n", b"", b" \t\n", "x/1", "x/1", "  x/1 "]:
            self.send_and_settle(data, 0.1)
        time.sleep(0.2)
        self.assertEqual(self.s.out, b"New settings: i/40\nNew settings: x/1\n")
        self.assertEqual(self.s.err, b"Command Unknown command\n")

    def test_text_is_cut_at_nul(self):
        self.send_and_settle(b"i/50\x00/x/1")
        self.assertEqual(self.s.out, b"New settings: i/50\n")
        self.assertEqual(self.s.err, b"")

    def test_long_datagrams_are_cut_to_126_bytes(self):
        command = ("i/1/" * 40).encode()  # 160 bytes
        cases = [
            (command[:125], False),
            (command[:126], True),
            (command[:200], True),
        ]
        for data, warned in cases:
            with self.subTest(length=len(data)):
                # Alternate commands so that none counts as a repeat.
                self.send_and_settle("i/7", 0.1)
                out_before, err_before = len(self.s.out), len(self.s.err)
                self.c.send(data, self.s)
                used = data[:126].strip().decode()
                expected_out = "New settings: %s\n" % used
                expected_err = "Communication - possibly too long command\n" if warned else ""
                items = used.split("/")
                if used.endswith("/"):
                    items.pop()
                if len(items) % 2:
                    expected_err += "Command Item count odd\n"
                wait_for(lambda: len(self.s.out) - out_before >= len(expected_out) and
                         len(self.s.err) - err_before >= len(expected_err), 5)
                time.sleep(0.1)
                self.assertEqual(self.s.out[out_before:].decode(), expected_out)
                self.assertEqual(self.s.err[err_before:].decode(), expected_err)

    def test_failing_second_pair_does_not_reconfigure(self):
        self.send_and_settle("p/%d/x/1" % self.c.port)
        self.assertIsNone(self.c.receive(0.5), "the device must stay closed")
        # The port set before the error is in force; the next applied command opens the device.
        self.c.send("i/0", self.s)
        got = self.c.receive(3)
        self.assertIsNotNone(got)
        self.assertRegex(got[0], STATUS)


if __name__ == "__main__":
    unittest.main()
