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
import time
import unittest
import urllib.request

from harness import TCMON, ServiceTest, free_udp_port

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


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def number(code):
    h, m, s, f = (int(x) for x in re.split(r"[:.]", code))
    return ((h * 60 + m) * 60 + s) * 25 + f


@unittest.skipUnless(READY, MISSING)
class Browser(ServiceTest):
    def setUp(self):
        super().setUp()
        self.reader = self.service("-d", "page", devices=DEVICE)
        self.reader.wait_listening()
        self.http = free_tcp_port()
        self.monitor = subprocess.Popen(
            [TCMON, "-s", "-T", "2", "--http", str(self.http), "-p", str(free_udp_port()),
             "127.0.0.1:%d" % self.reader.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_monitor)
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

    def test_the_page_follows_the_reader(self):
        self.browser.set_window_size(390, 844)  # a phone held upright
        self.browser.get("http://127.0.0.1:%d/" % self.http)
        self.assertTrue(self.wait_text("state", r"^running$", 10), self.text("state"))
        # The code on the page follows the reader's, sampled several times.
        for _ in range(6):
            shown = self.text("code")
            actual = self.state()["code"]
            self.assertLessEqual(abs(number(shown) - number(actual)), 3, (shown, actual))
            time.sleep(0.2)
        self.screenshots("running")
        self.assertTrue(self.wait_text("state", r"^paused$", 6), self.text("state"))
        self.assertTrue(self.wait_text("state", r"^running$", 6), self.text("state"))
        self.assertTrue(self.wait_text("state", r"^no signal$", 6), self.text("state"))
        # The counters are the monitor's.
        s = self.state()
        self.assertEqual(self.text("t-stops"), str(s["total"]["stops"]))
        self.assertEqual(self.text("t-expiries"), str(s["total"]["expiries"]))
        self.assertEqual(s["total"]["stops"], 1)
        self.assertEqual(s["total"]["expiries"], 1)
        self.assertIn("expiry", self.text("events"))
        # The reader is killed: silent, in words.
        os.kill(self.reader.proc.pid, signal.SIGKILL)
        self.assertTrue(self.wait_text("state", r"^silent for \d+ s$", 8), self.text("state"))
        # The monitor itself stops answering: the page says so plainly.
        self.monitor.send_signal(signal.SIGKILL)
        self.assertTrue(self.wait_text("banner", r"not answering", 8), self.text("banner"))

    def screenshots(self, name):
        """Phone upright and tablet sideways: the digits fit, unclipped."""
        docs = os.environ.get("DRAVO_DOCS_OUT")
        for label, size in (("phone", (390, 844)), ("tablet", (1180, 820))):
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
            if docs:
                shutil.copy(path, os.path.join(docs, "status-page-%s.png" % label))
        self.browser.set_window_size(390, 844)


if __name__ == "__main__":
    unittest.main()
