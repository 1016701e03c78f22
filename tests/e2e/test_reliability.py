"""Load, soak and memory checks of the running service: a flood of random
datagrams while timecode runs, a long run at three times real time, and one
scenario under Valgrind's memcheck."""

import math
import os
import random
import re
import shutil
import socket
import subprocess
import time
import unittest

import tempfile

from harness import (ALSA_BASE, BIN, EMULATED, EMULATED_REASON, Controller, ServiceTest,
                     TimestampedReceiver, bound_udp_ports, fields, free_udp_port, wait_for,
                     write_alsa_config)

WHITE = b" \t\n\v\f\r"
SOAK_SECONDS = float(os.environ.get("DRAVO_SOAK_SECONDS", "20"))
SANITIZED = os.environ.get("DRAVO_SANITIZED") == "1"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Receiver(TimestampedReceiver):
    """Collects status messages with their arrival times in the background."""

    def __init__(self, controller):
        super().__init__(controller.sock)


class ReportingServiceTest(ServiceTest):
    def start_reporting(self, device, devices=None):
        """A service on the device reporting to a controller whose messages are collected."""
        s = self.service("-d", device, **({"devices": devices} if devices else {}))
        s.wait_listening()
        c = self.controller()
        receiver = Receiver(c)
        receiver.start()
        self.addCleanup(receiver.stop)
        c.send("p/%d" % c.port, s)
        return s, c, receiver


def turns_and_cpu(pid, seconds):
    """Waits that blocked (one a turn) and CPU seconds, per second, over a while."""
    def sample():
        with open("/proc/%d/status" % pid) as f:
            switches = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt"))
        with open("/proc/%d/stat" % pid) as f:
            ticks = f.read().rsplit(")", 1)[1].split()
        return switches, (int(ticks[11]) + int(ticks[12])) / os.sysconf("SC_CLK_TCK")
    s0, c0 = sample()
    time.sleep(seconds)
    s1, c1 = sample()
    return (s1 - s0) / seconds, (c1 - c0) / seconds


@unittest.skipIf(EMULATED, EMULATED_REASON)
class Wakeup(ReportingServiceTest):
    """While the card is drained the service waits for its samples as well as
    for datagrams; a device that always has samples keeps the socket's pace."""

    def test_report_follows_the_period_boundary(self):
        folder = tempfile.mkdtemp(prefix="dravo-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        origin = os.path.join(folder, "origin")
        devices = ('pcm.periods { type dravoltc fps 25 start "01:00:00:00" period 220 '
                   'origin_file "%s" }\n' % origin)
        s, c, receiver = self.start_reporting("periods", devices)
        self.assertTrue(wait_for(lambda: len(receiver.messages) > 0, 3))
        turns, cpu = turns_and_cpu(s.proc.pid, 3.0)
        receiver.stop()
        with open(origin) as f:
            start = float(f.read())
        first = {}
        for arrival, m in receiver.messages:
            f = fields(m)
            if f["s"] != "0.000":
                first.setdefault(int(f["n"]), arrival)
        delays = []
        for n, arrival in sorted(first.items())[2:]:
            end = (n - 90000 + 1) * 882  # samples up to the end of frame n
            readable = start + math.ceil(end / 220) * 220 / 22050.0
            delays.append((arrival - readable) * 1000)
        self.assertGreater(len(delays), 60)
        delays.sort()
        # Waiting on the socket alone gave half the 5 ms wait on average. (Some
        # frames still wait for a later pass: with the default interval a
        # message is due only once the coarse clock has moved on, and that
        # clock can lag on an idle machine.)
        self.assertLess(delays[len(delays) // 2], 1.0,
                        "median ms from readable to report: %r" % [round(d, 2) for d in delays])
        # A wake-up at each 10 ms boundary and at each 5 ms timeout, no more.
        self.assertGreater(turns, 90)
        self.assertLess(turns, 450)
        self.assertLess(cpu, 0.5, "share of a core")

    def follow(self, device_settings, seconds=3.0):
        """Frames reported from a device with these settings: from the moment the
        sample after each frame (which closes it) was readable to its report (ms),
        and the turns and CPU a second meanwhile."""
        folder = tempfile.mkdtemp(prefix="dravo-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        origin = os.path.join(folder, "origin")
        devices = ('pcm.card { type dravoltc fps 25 start "01:00:00:00" %s origin_file "%s" }\n'
                   % (device_settings, origin))
        s, c, receiver = self.start_reporting("card", devices)
        self.assertTrue(wait_for(lambda: len(receiver.messages) > 0, 3))
        turns, cpu = turns_and_cpu(s.proc.pid, seconds)
        receiver.stop()
        with open(origin) as f:
            start = float(f.read())
        first = {}
        for arrival, m in receiver.messages:
            f = fields(m)
            if f["s"] != "0.000":
                first.setdefault(int(f["n"]), arrival)
        delays = sorted((arrival - start - ((n - 90000 + 1) * 882 + 1) / 22050.0) * 1000
                        for n, arrival in sorted(first.items())[2:])
        return delays, turns, cpu

    def test_a_fine_pointer_is_read_when_the_frame_is_due(self):
        # A card whose position moves sample by sample but whose descriptor
        # signals once a period (5 ms): the frame is read when it is due, not at
        # the next boundary or timeout (half of 5 ms on average without).
        delays, turns, cpu = self.follow("period 110 pointer fine")
        self.assertGreater(len(delays), 60)
        self.assertLess(delays[len(delays) // 2], 1.0,
                        "median ms from closed to report: %r" % [round(d, 2) for d in delays])
        # Three in four within a millisecond. A frame read within one step of
        # the coarse clock after the last message waits for the next pass (the
        # timing rule): depending on how the frames fall within the clock's
        # steps, none to one in eight of them here.
        self.assertLess(delays[len(delays) * 3 // 4], 1.0,
                        "ms from closed to report: %r" % [round(d, 2) for d in delays])
        # The 5 ms pace and a wake a frame, no more.
        self.assertGreater(turns, 150)
        self.assertLess(turns, 300)
        self.assertLess(cpu, 0.5, "share of a core")

    def test_no_code_keeps_the_pace(self):
        # Code for half a second, then silence: no wakes for frames that do not come.
        delays, turns, cpu = self.follow('period 110 pointer fine segments "01:00:00:00 0.5"')
        self.assertGreater(turns, 90)
        self.assertLess(turns, 230, "one turn every 5 ms")
        self.assertLess(cpu, 0.3, "no busy loop")

    def test_always_ready_device_keeps_the_socket_pace(self):
        s = self.service("-d", "null")
        s.wait_listening()
        c = self.controller()
        c.send("p/%d" % c.port, s)
        self.assertIsNotNone(c.receive(3))
        turns, cpu = turns_and_cpu(s.proc.pid, 2.0)
        self.assertGreater(turns, 90)
        self.assertLess(turns, 260, "one turn every 5 ms")
        self.assertLess(cpu, 0.3, "no busy loop")


@unittest.skipIf(EMULATED, EMULATED_REASON + ": the flood measures gaps between messages")
class Flood(ReportingServiceTest):
    def test_random_datagrams_while_decoding(self):
        s, c, receiver = self.start_reporting("ltc25")
        self.assertTrue(wait_for(lambda: any(b"/a/1/" in m for _, m in receiver.messages), 5))
        time.sleep(1.0)
        rss_before = rss_kib(s.proc.pid)
        out_start, err_start = len(s.out), len(s.err)

        rng = random.Random(1632)
        flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(flood.close)
        flood.bind(("127.0.0.1", 0))
        expected_out = bytearray()
        expected_err = bytearray()
        last = b"p/%d" % c.port
        flood_began = time.monotonic()
        total = 100_000
        batch = 200
        for first in range(0, total, batch):
            for _ in range(batch):
                # Without "/" no datagram can apply a command and change the settings.
                data = rng.randbytes(rng.randint(0, 300)).replace(b"/", b".")
                flood.sendto(data, ("127.0.0.1", s.port))
                if not data:
                    continue  # an empty datagram is no command
                cut = data[:126]
                if len(cut) == 126:
                    expected_err += b"Communication - possibly too long command\n"
                text = cut.split(b"\0")[0].strip(WHITE)
                if text and text != last:
                    last = text
                    expected_out += b"New settings: " + text + b"\n"
                    expected_err += b"Command Item count odd\n"
            # Wait for the service to take the batch before sending the next, so
            # that no datagram is lost in the socket's queue.
            taken = wait_for(lambda: len(s.out) - out_start >= len(expected_out) and
                             len(s.err) - err_start >= len(expected_err), 20, 0.002)
            self.assertTrue(taken, "service fell behind at datagram %d" % first)
        flood_ended = time.monotonic()
        time.sleep(0.3)
        self.assertIsNone(s.proc.poll(), "the service is still up")
        self.assertEqual(s.out[out_start:], bytes(expected_out))
        self.assertEqual(s.err[err_start:], bytes(expected_err))

        during = [t for t, _ in receiver.messages if flood_began <= t <= flood_ended]
        self.assertGreater(len(during), 10)
        gaps = [b - a for a, b in zip(during, during[1:])]
        self.assertLess(max(gaps), 0.100, "status messages paused during the flood")
        last_message = receiver.messages[-1][1]
        self.assertEqual(fields(last_message)["s"], "1.000", "timecode still running")
        grown = rss_kib(s.proc.pid) - rss_before
        print("flood: %d datagrams in %.1f s, %d status messages, largest gap %.1f ms, "
              "RSS %+d KiB" % (total, flood_ended - flood_began, len(during),
                               max(gaps) * 1000, grown))
        if not SANITIZED:  # AddressSanitizer's quarantine holds freed memory on purpose
            self.assertLess(grown, 256)


@unittest.skipIf(EMULATED, EMULATED_REASON + ": the soak runs at three times real time")
class Soak(ReportingServiceTest):
    def test_every_frame_in_order_and_memory_flat(self):
        s, _, receiver = self.start_reporting("ltcfast")
        time.sleep(2.0)
        rss_start = rss_kib(s.proc.pid)
        time.sleep(SOAK_SECONDS)
        rss_end = rss_kib(s.proc.pid)
        receiver.stop()
        msgs = [fields(m) for _, m in receiver.messages]
        running = [f for f in msgs if f["s"] != "0.000"]
        self.assertTrue(running)
        numbers = [int(f["n"]) for f in running]
        changes = [f for f in msgs[1:] if f["a"] == "1"]
        self.assertEqual(len(changes), 1, "only the start is a change: %r" % changes[:5])
        self.assertEqual(numbers, sorted(numbers), "frames in order")
        self.assertEqual(sorted(set(numbers)), list(range(numbers[0], numbers[-1] + 1)),
                         "no frame missing")
        frames = numbers[-1] - numbers[0] + 1
        # Three times real time at 25 fps.
        self.assertGreater(frames, 75 * SOAK_SECONDS * 0.9)
        self.assertNotIn(b"numReadOrError", s.out)
        print("soak: %d frames in %.0f s, RSS %d -> %d KiB" % (frames, SOAK_SECONDS + 2,
                                                              rss_start, rss_end))
        if not SANITIZED:
            self.assertLess(rss_end - rss_start, 64)


@unittest.skipIf(EMULATED, "valgrind cannot run a program of another architecture")
@unittest.skipIf(shutil.which("valgrind") is None or SANITIZED,
                 "needs valgrind and a build without sanitizers")
class Memcheck(unittest.TestCase):
    def test_scenario_under_valgrind(self):
        folder = tempfile.mkdtemp(prefix="dravo-valgrind-")
        self.addCleanup(shutil.rmtree, folder, True)
        conf = write_alsa_config(folder, 'pcm.dies { type dravoltc fps 25 fail_at 6000 }\n')
        env = dict(os.environ, ALSA_CONFIG_PATH=ALSA_BASE + ":" + conf)
        log = os.path.join(folder, "memcheck.log")
        port = free_udp_port()
        proc = subprocess.Popen(
            ["valgrind", "--tool=memcheck", "--leak-check=full", "--error-exitcode=99",
             "--errors-for-leak-kinds=definite", "--log-file=" + log,
             BIN, "-d", "dies", "-p", str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        c = Controller()
        self.addCleanup(c.close)
        try:
            self.assertTrue(wait_for(lambda: port in bound_udp_ports(), 30))
            # A rejected command, then reporting until the device disappears.
            c.sock.sendto(b"x/1", ("127.0.0.1", port))
            c.sock.sendto(b"p/%d/c/1" % c.port, ("127.0.0.1", port))
            self.assertIsNotNone(c.until(lambda m: b"/a/1/" in m, 10), "no timecode")
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(log) as f:
            report = f.read()
        self.assertEqual(proc.returncode, 11, report[-3000:])
        self.assertIn(b"ALSA reading No such device", err)
        self.assertIn(b"Command Unknown command", err)
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors")
        self.assertTrue(re.search(r"definitely lost: 0 bytes", report) or
                        "All heap blocks were freed" in report, report[-3000:])
        print("memcheck: " + "; ".join(re.findall(
            r"(?:definitely|indirectly|possibly) lost: [\d,]+ bytes in [\d,]+ blocks|"
            r"ERROR SUMMARY: \d+ errors", report)))


if __name__ == "__main__":
    unittest.main()
