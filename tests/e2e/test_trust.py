"""dravo-tcbridge and dravo-tcmon take only what their reader sends: status
messages from another sender reach neither the consoles nor the counters, frames
the bridge's rate cannot carry are not sent, and both can follow a reader
without taking it over, beside its controller. The scenarios with other hosts
run in network namespaces the test makes itself (root only)."""

import os
import re
import socket
import subprocess
import time
import unittest

from harness import (ROOT, TCMON, UNSHARE_REASON, Service, ServiceTest, can_unshare,
                     free_udp_port, run_unshared, scenario_main)

BRIDGE = os.environ.get("DRAVO_TCBRIDGE", os.path.join(ROOT, "build", "tools", "dravo-tcbridge"))

DEVICES = """
pcm.t25 { type dravoltc fps 25 start "01:00:00:00" pace 2 }
pcm.t30 { type dravoltc fps 30 start "12:59:58:00" pace 2 }
"""

# What an intruder sends: a status message in the reader's own form, a frame
# the reader never reported (00:00:00:01 while the code is at 01:00:00:00).
FAKE = b"v/1.4/n/1/c/00:00:00.01/t/40/a/1/l/-12.0/s/1.000\n"


def osc_codes(packets):
    """The time codes of the bridge's OSC messages (",si": a string, a number)."""
    codes = []
    for p in packets:
        m = re.search(rb"(\d\d:\d\d:\d\d:\d\d)", p)
        if m:
            codes.append(m.group(1).decode())
    return codes


class Collector:
    """A UDP socket on loopback that keeps what arrives."""

    def __init__(self, host="127.0.0.1", port=0, shared=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if shared:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.settimeout(0.02)
        self.port = self.sock.getsockname()[1]
        self.got = []

    def drain(self):
        """What has arrived, for 0.1 s at most (a reader may never pause)."""
        end = time.monotonic() + 0.1
        while time.monotonic() < end:
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                return
            self.got.append((data, sender))

    def close(self):
        self.sock.close()


def start(args):
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, collectors, seconds):
    end = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < end:
        for c in collectors:
            c.drain()
    out, err = proc.communicate(timeout=10)
    for c in collectors:
        c.drain()
    return proc.returncode, out, err


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


def two_hosts():
    """This namespace's loopback and a veth pair: 10.77.0.1 and 10.77.0.2 on a /24."""
    ip("link", "set", "lo", "up")
    ip("link", "add", "trust0", "type", "veth", "peer", "name", "trust1")
    ip("addr", "add", "10.77.0.1/24", "brd", "10.77.0.255", "dev", "trust0")
    ip("addr", "add", "10.77.0.2/24", "brd", "10.77.0.255", "dev", "trust1")
    ip("link", "set", "trust0", "up")
    ip("link", "set", "trust1", "up")
    time.sleep(0.3)


def foreign_scenario():
    """Intruders send status messages to the bridge's and the monitor's ports:
    from another port of the reader's address, and from another address with the
    reader's port. None reaches the OSC output or the counters."""
    two_hosts()
    reader = Service(["-d", "t25"], devices=DEVICES)
    osc = Collector()
    bridge_port, monitor_port = free_udp_port(), free_udp_port()
    try:
        reader.wait_listening()
        bridge = start([BRIDGE, "-x", "4", "-p", str(bridge_port), "--osc",
                        "127.0.0.1:%d" % osc.port, "127.0.0.1:%d" % reader.port])
        monitor = start([TCMON, "-s", "-x", "4", "-p", str(monitor_port),
                         "127.0.0.1:%d" % reader.port])
        # Another port on the reader's address; another address, the reader's port.
        other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other_port.bind(("127.0.0.1", 0))
        other_host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other_host.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other_host.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        other_host.bind(("10.77.0.2", reader.port))
        end = time.monotonic() + 3
        while time.monotonic() < end:
            for s in (other_port, other_host):
                s.sendto(FAKE, ("127.0.0.1", bridge_port))
                s.sendto(FAKE, ("127.0.0.1", monitor_port))
            osc.drain()
            time.sleep(0.05)
        code, _, err = finish(bridge, [osc], 5)
        assert code == 0, err
        codes = osc_codes(p for p, _ in osc.got)
        assert "00:00:00:01" not in codes, "an intruder's frame went out"
        assert len(codes) > 40, "the bridge stopped following the reader: %d" % len(codes)
        assert all(c.startswith("01:00:0") for c in codes), codes[:5]
        for sender in ("127.0.0.1:%d" % other_port.getsockname()[1],
                       "10.77.0.2:%d" % reader.port):
            assert "ignored a datagram from %s, which is not the reader" % sender in err, err
        assert err.count("ignored a datagram") <= 2, "a line every 10 s at most: " + err
        code, out, err = finish(monitor, [], 5)
        assert code == 0, err
        totals = out.splitlines()[-1]
        assert re.search(r"jumps 0, stops 0", totals), totals
        assert "ignored a datagram from" in err, err
    finally:
        osc.close()
        reader.stop()


def shared_scenario():
    """A controller points the reader at the subnet's broadcast address; the
    bridge and the monitor follow it there without sending settings."""
    two_hosts()
    reader = Service(["-d", "t25"], devices=DEVICES)
    osc = Collector()
    shared = Collector("0.0.0.0", 0, shared=True)
    try:
        reader.wait_listening()
        shared.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        port = shared.port
        source = "10.77.0.1:%d" % reader.port  # where the reader's broadcasts come from
        bridge = start([BRIDGE, "-x", "4", "--listen", str(port), "--from", source, "--osc",
                        "127.0.0.1:%d" % osc.port])
        monitor = start([TCMON, "-s", "-x", "4", "--listen", str(port), "--from", source])
        time.sleep(0.3)
        shared.sock.sendto(b"p/%d/a/10.77.0.255/c/1" % port, ("10.77.0.1", reader.port))
        code, _, bridge_err = finish(bridge, [osc, shared], 6)
        assert code == 0, bridge_err
        code, monitor_out, monitor_err = finish(monitor, [shared], 6)
        assert code == 0, monitor_err
        mine = [p for p, s in shared.got if p.startswith(b"v/1.4/")]
        assert len(mine) > 20, "the controller got %d messages" % len(mine)
        codes = osc_codes(p for p, _ in osc.got)
        assert len(codes) > 40, "the bridge sent %d frames" % len(codes)
        m = re.search(r"totals: frames (\d+)", monitor_out)
        assert m and int(m.group(1)) > 40, monitor_out
        assert "without settings of its own" in bridge_err, bridge_err
        assert reader.out.count(b"New settings:") == 1, "only the controller set the reader"
    finally:
        osc.close()
        shared.close()
        reader.stop()


@unittest.skipUnless(can_unshare(), UNSHARE_REASON)
class OnlyTheReader(unittest.TestCase):
    def test_foreign_senders_reach_neither_consoles_nor_counters(self):
        r = run_unshared(__file__, "foreign")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_controller_bridge_and_monitor_follow_one_reader(self):
        r = run_unshared(__file__, "shared")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class RateMismatch(ServiceTest):
    def test_frames_the_rate_cannot_carry_are_not_sent(self):
        # 30 fps code into a bridge told 25: frames 25 to 29 would be other
        # frames to a console, so none goes out, and the bridge says why, once.
        reader = self.service("-d", "t30", devices=DEVICES)
        reader.wait_listening()
        osc, art = Collector(), Collector()
        self.addCleanup(osc.close)
        self.addCleanup(art.close)
        bridge = start([BRIDGE, "-x", "3", "-t", "25", "--osc", "127.0.0.1:%d" % osc.port,
                        "--artnet", "127.0.0.1:%d" % art.port, "127.0.0.1:%d" % reader.port])
        code, _, err = finish(bridge, [osc, art], 6)
        self.assertEqual(code, 0, err)
        frames = [int(c[-2:]) for c in osc_codes(p for p, _ in osc.got)]
        self.assertTrue(frames, "nothing sent")
        self.assertLess(max(frames), 25)
        self.assertTrue(all(p[14] < 25 for p, _ in art.got), "an Art-Net frame over 24")
        self.assertEqual(err.count("does not match -t 25"), 1, err)
        self.assertRegex(err, r"it has frame 2\d, so it runs at 2\d fps or faster")

    def test_the_monitor_counts_them(self):
        reader = self.service("-d", "t30", devices=DEVICES)
        reader.wait_listening()
        r = subprocess.run([TCMON, "-s", "-x", "2.5", "-t", "25", "-p", str(free_udp_port()),
                            "127.0.0.1:%d" % reader.port], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.search(r"rate faults (\d+)", r.stdout.splitlines()[-1])
        self.assertIsNotNone(m, r.stdout)
        self.assertGreater(int(m.group(1)), 5)


if __name__ == "__main__":
    scenario_main({"foreign": foreign_scenario, "shared": shared_scenario})
