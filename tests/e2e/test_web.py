"""dravo-tcmon --http: the status page and its event stream over real HTTP on
loopback: what it serves, what it refuses, a bound on viewers, a viewer that
stops reading, and a request line of some kilobytes."""

import json
import os
import socket
import subprocess
import time
import unittest

from harness import TCMON, ServiceTest, free_udp_port, wait_listening_tcp


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, raw, timeout=5.0):
    """Sends raw bytes as a request; returns the whole answer (up to a close)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(raw)
    answer = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
            if b"\r\n\r\n" in answer and not answer.startswith(b"HTTP/1.1 200"):
                break
    except socket.timeout:
        pass
    s.close()
    return answer


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else None


class Page(ServiceTest):
    def setUp(self):
        super().setUp()
        self.reader = self.service("-d", "ltc25")
        self.reader.wait_listening()
        self.http = free_tcp_port()
        self.monitor = subprocess.Popen(
            [TCMON, "-s", "-x", "30", "--http", str(self.http), "--http-viewers", "2", "-p",
             str(free_udp_port()), "127.0.0.1:%d" % self.reader.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_monitor)
        wait_listening_tcp(self.http)

    def stop_monitor(self):
        if self.monitor.poll() is None:
            self.monitor.terminate()
            self.monitor.wait(5)
        self.monitor.stderr.close()

    def state(self):
        answer = request(self.http, b"GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(status_of(answer), 200, answer[:200])
        return json.loads(answer.split(b"\r\n\r\n", 1)[1])

    def test_what_it_serves_and_refuses(self):
        # From the moment it listens, the state is the monitor's (not empty).
        self.assertIn("state", self.state())
        page = request(self.http, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(status_of(page), 200)
        self.assertIn(b"Content-Type: text/html", page)
        body = page.split(b"\r\n\r\n", 1)[1]
        self.assertIn(b'id="code"', body)
        self.assertNotIn(b"http://", body, "nothing from elsewhere (fonts, scripts, styles)")
        self.assertNotIn(b"https://", body)
        cases = [
            (b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\np/1", 405),
            (b"PUT /events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
            (b"GET /" + b"a" * 4000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ]
        for raw, code in cases:
            with self.subTest(request=raw[:30]):
                answer = request(self.http, raw)
                self.assertEqual(status_of(answer), code, answer[:200])
        self.assertIn(b"Allow: GET", request(self.http, cases[1][0]))
        # A request line too long for the library: a refusal, and it goes on.
        answer = request(self.http, b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(status_of(answer), (None, 400, 413, 414, 431))
        # The page follows the reader.
        s = self.wait_running()
        # Non-drop code as people read it, with ':' before the frames.
        self.assertRegex(s["code"], r"^01:00:\d\d:\d\d$")
        self.assertIsNone(self.monitor.poll(), "the monitor ended")

    def wait_running(self):
        """The monitor's state once the reader (which may still be starting on
        a slow build) runs, within 10 s."""
        end = time.monotonic() + 10
        s = self.state()
        while s["state"] != "running" and time.monotonic() < end:
            time.sleep(0.1)
            s = self.state()
        self.assertEqual(s["state"], "running")
        return s

    def test_the_stream_follows_each_frame_and_bounds_its_viewers(self):
        self.wait_running()  # before the reader has run there is no code
        first = socket.create_connection(("127.0.0.1", self.http), timeout=5)
        first.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        second = socket.create_connection(("127.0.0.1", self.http), timeout=5)
        second.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        end = time.monotonic() + 2
        while time.monotonic() < end:
            got += first.recv(65536)
        events = [json.loads(line[6:]) for line in got.split(b"\n")
                  if line.startswith(b"data: {")]
        codes = [e["code"] for e in events if "code" in e]
        self.assertGreater(len(set(codes)), 30, "an event a frame: 2 s at 25 fps")
        third = request(self.http, b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status_of(third), 503)
        self.assertIn(b"this monitor serves 2 viewers; close another page or ask for more "
                      b"with --http-viewers", third)
        first.close()
        second.close()

    def test_a_viewer_that_stops_reading_is_dropped(self):
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.http))
        stalled.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.5)
        self.assertEqual(self.state()["viewers"], 1)
        # It reads nothing from now on; the monitor goes on at its pace and,
        # once the kernel holds all it will, drops it.
        before = self.state()["total"]["frames"]
        end = time.monotonic() + 40
        while time.monotonic() < end and self.state()["viewers"] != 0:
            time.sleep(0.5)
        s = self.state()
        self.assertEqual(s["viewers"], 0, "the stalled viewer is still held")
        self.assertGreater(s["total"]["frames"], before + 100, "the monitor kept its pace")
        stalled.close()


class Address(unittest.TestCase):
    def test_an_address_it_cannot_serve_on_is_one_clear_line(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        cases = [
            (str(port), 1, "cannot serve the page on 127.0.0.1:%d: Address already in use" % port),
            # TEST-NET-2: an address no machine here has.
            ("198.51.100.7:8080", 1,
             "cannot serve the page on 198.51.100.7:8080: Cannot assign requested address"),
            ("localhost:8080", 2, "--http takes [ADDR:]PORT"),
        ]
        for spec, code, message in cases:
            with self.subTest(spec=spec):
                r = subprocess.run([TCMON, "-x", "1", "-p", str(free_udp_port()), "--http", spec],
                                   capture_output=True, text=True, timeout=10,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, code, r.stderr)
                if code == 1:
                    # Its own line alone: nothing from the HTTP library.
                    self.assertEqual(r.stderr, "dravo-tcmon: " + message + "\n")
                else:
                    self.assertIn(message, r.stderr.splitlines()[0])


if __name__ == "__main__":
    unittest.main()
