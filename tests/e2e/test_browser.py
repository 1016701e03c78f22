"""The status page in a real browser: headless Chromium driven through its
WebDriver (Debian's chromium, chromium-driver and python3-selenium), against a
monitor following the reader on the virtual device. Run with Debian's python3
(/usr/bin/python3), which has selenium."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from harness import TCMON, ServiceTest, free_udp_port, wait_listening_tcp

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
MISSING = ("needs chromium, chromium-driver and python3-selenium (Debian packages) and "
           "Debian's python3")
READY = webdriver is not None and os.path.exists(CHROMIUM) and os.path.exists(DRIVER)

# Code for 3 s, a still frame for 2 s (a paused deck), code for 2 s, then
# nothing: the code expires.
SEGMENTS = "; ".join(["01:00:00:00 3"] + ["01:00:03:00 0.04"] * 50 + ["01:00:04:00 2",
                                                                        "pause 60"])
DEVICE = 'pcm.page { type dravoltc fps 25 segments "%s" }\n' % SEGMENTS
RUNNING = 'pcm.page { type dravoltc fps %s start "01:00:00:00" }\n'
PHONE = (390, 844)  # held upright
TABLET = (1180, 820)  # held sideways


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def number(code):
    h, m, s, f = (int(x) for x in re.split(r"[:.;]", code))
    return ((h * 60 + m) * 60 + s) * 25 + f


@unittest.skipUnless(READY, MISSING)
class Browser(ServiceTest):
    """Each test starts a reader on a device of its own, a monitor following
    it with its page, and a browser."""

    def start(self, device, *monitor_args):
        self.reader = self.service("-d", "page", devices=device)
        self.reader.wait_listening()
        self.http = free_tcp_port()
        self.monitor = subprocess.Popen(
            [TCMON, "-s", "-T", "2", "--http", str(self.http), "-p", str(free_udp_port())] +
            list(monitor_args) + ["127.0.0.1:%d" % self.reader.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_monitor)
        wait_listening_tcp(self.http)
        self.profile = tempfile.mkdtemp(prefix="dravo-browser-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + self.profile):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to start as root without
        self.browser = webdriver.Chrome(service=DriverService(DRIVER), options=options)
        self.addCleanup(self.browser.quit)
        self.browser.set_window_size(*PHONE)

    def open_page(self):
        self.browser.get("http://127.0.0.1:%d/" % self.http)

    def stop_monitor(self):
        if self.monitor.poll() is None:
            self.monitor.terminate()
            self.monitor.wait(5)

    def state(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/state" % self.http, timeout=5) as r:
            return json.loads(r.read())

    def text(self, element):
        return self.browser.find_element(By.ID, element).text

    def wait_text(self, element, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if re.search(pattern, self.text(element)):
                return True
            time.sleep(0.05)
        return False

    def badge(self):
        """The state badge: its words and its colour's class."""
        e = self.browser.find_element(By.ID, "state")
        return e.text, e.get_attribute("class")

    def test_the_page_through_a_show(self):
        self.start(DEVICE, "--alarm", "4")
        self.open_page()
        self.assertTrue(self.wait_text("state", r"^running$", 10), self.text("state"))
        # The code on the page follows the reader's, sampled several times, in
        # the form people read non-drop code in.
        for _ in range(6):
            shown = self.text("code")
            actual = self.state()["code"]
            self.assertRegex(shown, r"^01:00:0\d:\d\d$")
            self.assertLessEqual(abs(number(shown) - number(actual)), 3, (shown, actual))
            time.sleep(0.2)
        self.assertEqual(self.text("rate"), "25 fps set, code 25 fps")
        self.assertFalse(self.browser.find_element(By.ID, "ratewarn").is_displayed())
        self.screenshots("running")
        self.assertTrue(self.wait_text("state", r"^paused$", 6), self.text("state"))
        self.assertTrue(self.wait_text("state", r"^running$", 6), self.text("state"))
        # The code goes away: a pause between cues, neutral, and not a problem.
        self.assertTrue(self.wait_text("state", r"^no code$", 6), self.text("state"))
        self.assertEqual(self.badge()[1], "nocode")
        self.assertNotIn("expiry", self.text("last"))
        self.assertEqual(self.text("level"), "-")
        self.screenshots("no-code")
        # Away for longer than the alarm time: no signal, an alarm.
        self.assertTrue(self.wait_text("state", r"^no signal$", 6), self.text("state"))
        self.assertEqual(self.badge()[1], "nosignal")
        self.assertRegex(self.text("last"), r"^last problem: no signal at 01:00:0\d:\d\d")
        self.assertIn("no signal", self.text("events"))
        self.screenshots("no-signal")
        # The counters are the monitor's.
        s = self.state()
        self.assertEqual(self.text("t-stops"), str(s["total"]["stops"]))
        self.assertEqual(self.text("t-expiries"), str(s["total"]["expiries"]))
        self.assertEqual(s["total"]["stops"], 1)
        self.assertEqual(s["total"]["expiries"], 1)
        self.assertIn("expiry", self.text("events"))
        # The reader is killed: silent, in words, and everything agrees at once.
        os.kill(self.reader.proc.pid, signal.SIGKILL)
        self.assertTrue(self.wait_text("state", r"^silent for \d+ s$", 8), self.text("state"))
        for _ in range(4):
            # Both read from one rendering (the page renders anew every second).
            state, last_text = self.browser.execute_script(
                "return [document.getElementById('state').innerText,"
                " document.getElementById('last').innerText];")
            badge = re.match(r"^silent for (\d+) s$", state)
            last = re.match(r"^last problem: silent at 01:00:0\d:\d\d, (\d+) s ago$", last_text)
            self.assertTrue(badge and last, (state, last_text))
            self.assertEqual(badge.group(1), last.group(1), "one time for both")
            self.assertEqual(self.text("level"), "-")
            self.assertEqual(self.browser.find_element(By.ID, "bar").value_of_css_property(
                "width"), "0px", "no stale meter")
            time.sleep(0.3)
        self.screenshots("silent")
        # The monitor itself stops answering: the page says so, with its own
        # badge, the last state faded, and when it heard the monitor last.
        self.monitor.send_signal(signal.SIGKILL)
        self.assertTrue(self.wait_text("banner", r"not answering", 8), self.text("banner"))
        self.assertEqual(self.badge(), ("monitor not answering", "lost"))
        self.assertIn("stale", self.browser.find_element(By.ID, "main").get_attribute("class"))
        self.assertRegex(self.text("heard"), r"^last heard \d\d:\d\d:\d\d$")
        self.screenshots("not-answering")

    def test_a_page_turned_away_says_so_and_comes_back(self):
        self.start(RUNNING % 25, "--http-viewers", "1")
        # Another viewer holds the one place, reading its stream.
        holder = socket.create_connection(("127.0.0.1", self.http), timeout=5)
        holder.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        done = threading.Event()

        def read():
            try:
                while not done.is_set() and holder.recv(65536):
                    pass
            except OSError:
                pass
        reading = threading.Thread(target=read, daemon=True)
        reading.start()
        end = time.monotonic() + 5
        while self.state()["viewers"] != 1 and time.monotonic() < end:
            time.sleep(0.05)
        self.open_page()
        self.assertTrue(self.wait_text("state", r"^turned away$", 8), self.text("state"))
        self.assertIn("This monitor serves 1 viewer; close another page or ask for more with "
                      "--http-viewers", self.text("banner"))
        # It answered: not a monitor that is gone, however long it waits.
        time.sleep(4)
        self.assertEqual(self.text("state"), "turned away")
        self.assertNotIn("not answering", self.text("banner"))
        self.screenshots("turned-away")
        # The place frees: the page takes it by itself.
        done.set()
        holder.shutdown(socket.SHUT_RDWR)
        holder.close()
        reading.join(5)
        self.assertTrue(self.wait_text("state", r"^running$", 8), self.text("state"))
        self.assertEqual(self.text("banner"), "")
        self.assertNotIn("stale", self.browser.find_element(By.ID, "main").get_attribute("class"))

    def test_the_codes_rate_beside_the_rate_set(self):
        cases = [
            # device fps, the monitor's type, the rate line, the warning, the separator
            ("30", [], "25 fps set, code 30 fps",
             "the code runs at 30 fps, counted here as 25 fps: set the type with -t 30", ":"),
            ("29.97", ["-t", "df"], "29.97 fps drop-frame set, code 29.97 fps drop-frame", "",
             ";"),
        ]
        for fps, args, rate, warning, separator in cases:
            with self.subTest(fps=fps):
                self.start(RUNNING % fps, *args)
                self.open_page()
                self.assertTrue(self.wait_text("state", r"^running$", 10), self.text("state"))
                self.assertTrue(self.wait_text("rate", "^" + re.escape(rate) + "$", 6),
                                self.text("rate"))
                self.assertRegex(self.text("code"), r"^01:00:0\d%s\d\d$" % separator)
                self.assertEqual(self.text("ratewarn"), warning)
                if warning:
                    self.screenshots("rate-warning")
                self.stop_monitor()
                self.reader.stop()

    def screenshots(self, name):
        """Phone upright and tablet sideways: the digits fit, unclipped. The
        docs keep both sizes of the running page, the phone's of the others."""
        docs = os.environ.get("DRAVO_DOCS_OUT")
        for label, size in (("phone", PHONE), ("tablet", TABLET)):
            self.browser.set_window_size(*size)
            time.sleep(0.3)
            fits = self.browser.execute_script(
                "const e = document.getElementById('code'); const r = e.getBoundingClientRect();"
                "return [e.scrollWidth <= e.clientWidth + 1, r.left >= 0,"
                " r.right <= document.documentElement.clientWidth + 1, r.height > 0];")
            self.assertEqual(fits, [True, True, True, True], label)
            path = os.path.join(self.profile, "%s-%s.png" % (name, label))
            self.browser.save_screenshot(path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            if docs and name == "running":
                shutil.copy(path, os.path.join(docs, "status-page-%s.png" % label))
            elif docs and label == "phone":
                shutil.copy(path, os.path.join(docs, "status-page-%s.png" % name))
        self.browser.set_window_size(*PHONE)


if __name__ == "__main__":
    unittest.main()
