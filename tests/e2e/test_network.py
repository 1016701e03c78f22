"""Network faults in network namespaces the test makes itself: a destination
without a route, the route coming back, and a broadcast destination across a
veth pair. Needs root (CI runs as root); skipped with the reason otherwise."""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from harness import (ALSA_BASE, BIN, UNSHARE_REASON, Controller, Service, can_unshare,
                     run_unshared, scenario_main, write_alsa_config)



def ip(*args, ns=None):
    cmd = ["ip"] + (["netns", "exec", ns, "ip"] if ns else []) + list(args)
    subprocess.run(cmd, check=True, capture_output=True)


def unroutable_scenario():
    """Runs inside its own network namespace; raises AssertionError on a fault."""
    ip("link", "set", "lo", "up")
    s = Service(["-d", "ltc25"])
    c = Controller()
    try:
        s.wait_listening()
        c.send("p/%d" % c.port, s)
        assert c.receive(3) is not None, "no message on loopback"
        c.send("a/192.0.2.1", s)  # no route to it in this namespace
        assert s.wait_err(b"Status message not sent: Network is unreachable (1 dropped)\n", 3), \
            s.err
        time.sleep(0.5)
        assert s.proc.poll() is None, "service ended: %r" % s.err
        assert s.err.count(b"not sent") == 1, "at most one line every 10 s: %r" % s.err
        c.send("i/50", s)  # still answers commands while the route is away
        assert s.wait_out(b"New settings: i/50\n", 2), s.out
        # The route comes back: an interface of this namespace on that network
        # (a veth pair, whose far end is this namespace's too: not every kernel
        # has the dummy driver).
        ip("link", "add", "dravo0", "type", "veth", "peer", "name", "dravo1")
        ip("addr", "add", "192.0.2.2/24", "dev", "dravo0")
        ip("link", "set", "dravo1", "up")
        ip("link", "set", "dravo0", "up")
        assert s.wait_err(b"Status messages sent again (", 3), s.err
        c.send("a/0.0.0.0", s)
        c.collect(0.2)
        assert c.receive(3) is not None, "messages do not flow again"
        assert s.proc.poll() is None
    finally:
        s.stop()
        c.close()


def broadcast_controller(reader, port):
    """The controller's side, run in the other namespace: prints how many status
    messages arrived at it from the reader through the broadcast address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    mine = sock.getsockname()[1]
    sock.sendto(b"p/%d/a/10.213.0.255" % mine, (reader, port))
    sock.settimeout(0.5)
    got, end = 0, time.monotonic() + 3
    while time.monotonic() < end and got < 10:
        try:
            data, sender = sock.recvfrom(256)
        except socket.timeout:
            continue
        if sender[0] == reader and data.startswith(b"v/1.4/"):
            got += 1
    print(got)


@unittest.skipUnless(can_unshare(), UNSHARE_REASON)
class Network(unittest.TestCase):
    def test_unroutable_destination_then_route_back(self):
        r = run_unshared(__file__, "unroutable")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_broadcast_destination_across_a_veth_pair(self):
        a, b = "dravo-a-%d" % os.getpid(), "dravo-b-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", a], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", a])
        subprocess.run(["ip", "netns", "add", b], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", b])
        ip("link", "add", "dravo-va", "netns", a, "type", "veth", "peer", "name", "dravo-vb",
           "netns", b)
        ip("addr", "add", "10.213.0.1/24", "brd", "10.213.0.255", "dev", "dravo-va", ns=a)
        ip("addr", "add", "10.213.0.2/24", "brd", "10.213.0.255", "dev", "dravo-vb", ns=b)
        for ns, dev in ((a, "dravo-va"), (b, "dravo-vb")):
            ip("link", "set", dev, "up", ns=ns)
            ip("link", "set", "lo", "up", ns=ns)
        folder = os.path.join("/tmp", "dravo-net-%d" % os.getpid())
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, folder, True)
        conf = write_alsa_config(folder)
        env = dict(os.environ, ALSA_CONFIG_PATH=ALSA_BASE + ":" + conf)
        reader = subprocess.Popen(["ip", "netns", "exec", a, BIN, "-p", "1632", "-d", "ltc25"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            time.sleep(0.5)
            r = subprocess.run(["ip", "netns", "exec", b, sys.executable,
                                os.path.abspath(__file__), "broadcast", "10.213.0.1", "1632"],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), "10", "status messages through the broadcast")
            self.assertIsNone(reader.poll(), "the reader ended")
        finally:
            reader.kill()
            out, err = reader.communicate(timeout=5)
        self.assertNotIn(b"Communication", err)


if __name__ == "__main__":
    scenario_main({"unroutable": unroutable_scenario,
                   "broadcast": lambda reader, port: broadcast_controller(reader, int(port))})
