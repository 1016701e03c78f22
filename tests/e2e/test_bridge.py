"""dravo-tcbridge against the real reader on the virtual device: its Art-Net and
OSC packets, decoded by an independent parser (Wireshark's dissectors, through
tshark), MIDI timecode where an ALSA sequencer exists, and its errors."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (ROOT, UNSHARE_REASON, Service, ServiceTest, can_unshare, controller_socket,
                     run_unshared, scenario_main)

BRIDGE = os.environ.get("DRAVO_TCBRIDGE", os.path.join(ROOT, "build", "tools", "dravo-tcbridge"))
TSHARK = shutil.which("tshark")

DEVICES = """
pcm.b24 { type dravoltc fps 24 start "10:00:00:00" pace 2 }
pcm.b25 { type dravoltc fps 25 start "01:00:00:00" pace 2 }
pcm.bdf { type dravoltc fps 29.97 start "00:00:59:20" pace 2 }
pcm.b30 { type dravoltc fps 30 start "12:59:59:00" pace 2 }
"""


def write_pcap(path, payloads, port):
    """The payloads as UDP datagrams to port, in a capture file tshark reads."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # raw IPv4
        for i, payload in enumerate(payloads):
            udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            f.write(struct.pack("<IIII", 1, i, 20 + len(udp), 20 + len(udp)) + ip + udp)


def tshark_fields(pcap, fields, extra=()):
    r = subprocess.run([TSHARK, "-r", pcap] + list(extra) + ["-T", "fields"] +
                       [a for f in fields for a in ("-e", f)],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return [line.split("\t") for line in r.stdout.splitlines() if line.strip()]


class Listener:
    """A socket on loopback collecting what the bridge sends to it."""

    def __init__(self):
        self.sock = controller_socket()
        self.sock.settimeout(0.02)
        self.port = self.sock.getsockname()[1]
        self.got = []

    def drain(self):
        while True:
            try:
                self.got.append((time.monotonic(), self.sock.recv(2048)))
            except socket.timeout:
                return

    def close(self):
        self.sock.close()


class BridgeTest(ServiceTest):
    def bridge(self, reader, args, seconds):
        """Runs the bridge for a while; returns its standard error."""
        proc = subprocess.Popen([BRIDGE, "-x", str(seconds)] + list(args) +
                                ["127.0.0.1:%d" % reader.port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def run_bridge(self, reader, args, seconds, listeners):
        proc = self.bridge(reader, args, seconds)
        end = time.monotonic() + seconds + 5
        while proc.poll() is None and time.monotonic() < end:
            for l in listeners:
                l.drain()
        for l in listeners:
            l.drain()
        out, err = proc.communicate(timeout=5)
        self.assertEqual(proc.returncode, 0, err)
        return err


@unittest.skipIf(TSHARK is None, "tshark (Debian package tshark) is not installed")
class ArtNetAndOsc(BridgeTest):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="dravo-bridge-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_one_packet_per_frame_at_every_rate(self):
        cases = [("b24", "24", 0, 24, (10, 0, 0, 0)), ("b25", "25", 1, 25, (1, 0, 0, 0)),
                 ("bdf", "df", 2, 30, (0, 0, 59, 20)), ("b30", "30", 3, 30, (12, 59, 59, 0))]
        for device, kind, art_type, fps, start in cases:
            with self.subTest(device=device):
                reader = self.service("-d", device, devices=DEVICES)
                reader.wait_listening()
                art, osc = Listener(), Listener()
                self.addCleanup(art.close)
                self.addCleanup(osc.close)
                self.run_bridge(reader, ["-t", kind, "--artnet", "127.0.0.1:%d" % art.port,
                                         "--osc", "127.0.0.1:%d" % osc.port], 2.5, [art, osc])
                pcap = os.path.join(self.folder, device + "-art.pcap")
                write_pcap(pcap, [p for _, p in art.got], 6454)
                rows = tshark_fields(pcap, ["artnet.header.id", "artnet.header.opcode",
                                            "artnet.header.protver", "artnet.excess_bytes"])
                self.assertGreater(len(rows), 2 * fps, "packets in 2.5 s at twice real time")
                codes = []
                for ident, opcode, version, body in rows:
                    self.assertEqual((ident, opcode, version), ("Art-Net", "0x9700", "14"))
                    b = bytes.fromhex(body)  # filler, stream, frames, seconds, minutes, hours, type
                    self.assertEqual(len(b), 7)
                    self.assertEqual(b[6], art_type)
                    codes.append((b[5], b[4], b[3], b[2]))
                self.assertEqual(codes[0], start, "the first frame the reader reports")
                self.assertEqual(len(codes), len(set(codes)), "one packet per frame")
                self.assertEqual(codes, sorted(codes, key=lambda c: (c[0] - start[0]) % 24),
                                 "in order")
                pcap = os.path.join(self.folder, device + "-osc.pcap")
                write_pcap(pcap, [p for _, p in osc.got], 9000)
                rows = tshark_fields(pcap, ["osc.message.header.path",
                                            "osc.message.header.format", "osc.message.string",
                                            "osc.message.int32"],
                                     ["--enable-heuristic", "osc_udp"])
                self.assertEqual(len(rows), len(codes))
                numbers = []
                for (path, fmt, text, number), code in zip(rows, codes):
                    self.assertEqual((path, fmt), ("/dravo/timecode", ",si"))
                    self.assertEqual(text, "%02d:%02d:%02d:%02d" % code)
                    numbers.append(int(number))
                day = 24 * 3600 * fps  # numbers start again at midnight
                self.assertEqual([(n - numbers[0]) % day for n in numbers],
                                 list(range(len(numbers))))
                reader.stop()

    def test_nothing_invented_across_a_stop(self):
        # One second of code from a file, then silence: packets for the frames
        # the reader reported, none after the stop; with --artnet-repeat the
        # last frame once a second.
        wav = os.path.join(self.folder, "one.wav")
        subprocess.run([os.environ.get("DRAVO_LTCGEN", os.path.join(ROOT, "build", "tools",
                                                                    "dravo-ltcgen")),
                        "-d", "1", "-o", wav], check=True)
        raw = os.path.join(self.folder, "one.u8")
        with open(wav, "rb") as f, open(raw, "wb") as out:
            out.write(f.read()[44:])
        for repeat in (False, True):
            with self.subTest(repeat=repeat):
                reader = self.service("-d", "short",
                                      devices='pcm.short { type dravoltc file "%s" }\n' % raw)
                reader.wait_listening()
                art = Listener()
                self.addCleanup(art.close)
                args = ["--artnet", "127.0.0.1:%d" % art.port] + (["--artnet-repeat"] if repeat
                                                                  else [])
                self.run_bridge(reader, args, 4.0, [art])
                codes = [p[14:18] for _, p in art.got]
                distinct = sorted(set(codes))
                self.assertGreater(len(distinct), 20)
                self.assertLessEqual(len(distinct), 25, "a second of code has 25 frames")
                last = max(t for t, p in art.got if codes.count(p[14:18]) == 1 or not repeat)
                after = [p for t, p in art.got if t > last + 0.5]
                if repeat:
                    self.assertGreaterEqual(len(after), 2, "the last frame once a second")
                    self.assertLessEqual(len(after), 4)
                    self.assertEqual({p[14:18] for p in after}, {max(distinct, key=codes.index)})
                else:
                    self.assertEqual(after, [], "nothing after the stop")
                reader.stop()


class MidiTimecode(BridgeTest):
    @unittest.skipUnless(os.path.exists("/dev/snd/seq"),
                         "no ALSA sequencer here (/dev/snd/seq); the system tests' virtual "
                         "machine runs this with snd-seq-dummy")
    def test_quarter_frames_through_the_sequencer(self):
        reader = self.service("-d", "b25", devices=DEVICES)
        reader.wait_listening()
        proc = self.bridge(reader, ["--mtc"], 2.0)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("MTC on sequencer port", err)

    @unittest.skipIf(os.path.exists("/dev/snd/seq"), "this machine has a sequencer")
    def test_no_sequencer_is_a_clear_error(self):
        reader = self.service("-d", "b25", devices=DEVICES)
        reader.wait_listening()
        proc = self.bridge(reader, ["--mtc"], 2.0)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("no ALSA sequencer for MTC", err)


class BadOptions(unittest.TestCase):
    def test_clear_error_and_exit_1(self):
        cases = [
            ([], "no reader given"),
            (["--osc", "127.0.0.1:9", "=localhost"], "a source's name before '=' is empty"),
            (["--osc", "127.0.0.1:9", "main=artnet:"], "a source needs a host"),
            (["--osc", "127.0.0.1:9", "localhost:99999"], "the reader's port must be"),
            (["--osc", "127.0.0.1:9", "--listen", "5000", "--from", "a", "b"],
             "either after the options or with --from"),
            (["--osc", "127.0.0.1:9", "--hold-off", "soon", "a", "b"], "invalid hold-off"),
            (["localhost"], "no output enabled"),
            (["-t", "29", "--osc", "127.0.0.1:9000", "localhost"], "invalid timecode type"),
            (["-w", "50", "--osc", "127.0.0.1:9000", "localhost"], "invalid freewheel time"),
            (["--osc", "127.0.0.1", "localhost"], "OSC destination needs HOST:PORT"),
            (["--osc-address", "dravo", "--osc", "127.0.0.1:9", "localhost"],
             "an OSC address starts with '/'"),
            (["--artnet", "no-such-host.invalid", "localhost"], "cannot find Art-Net destination"),
            (["--bogus"], "unknown option"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([BRIDGE] + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)


class UnreachableOutput(BridgeTest):
    @unittest.skipUnless(can_unshare(), UNSHARE_REASON)
    def test_an_output_without_a_route_does_not_end_the_bridge(self):
        r = run_unshared(__file__, "unreachable")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def unreachable_scenario():
    """In a namespace of its own: Art-Net to an address without a route, OSC on
    loopback; the bridge reports the failed sends and keeps sending OSC."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    reader = Service(["-d", "b25"], devices=DEVICES)
    osc = Listener()
    try:
        reader.wait_listening()
        proc = subprocess.Popen([BRIDGE, "-x", "2", "--artnet", "192.0.2.1", "--osc",
                                 "127.0.0.1:%d" % osc.port, "127.0.0.1:%d" % reader.port],
                                stderr=subprocess.PIPE, text=True)
        end = time.monotonic() + 8
        while proc.poll() is None and time.monotonic() < end:
            osc.drain()
        _, err = proc.communicate(timeout=5)
        assert proc.returncode == 0, err
        assert "Art-Net not sent: Network is unreachable" in err, err
        assert err.count("Art-Net not sent") == 1, "at most one line every 10 s: " + err
        assert len(osc.got) > 20, "OSC stopped with Art-Net: %d" % len(osc.got)
    finally:
        osc.close()
        reader.stop()


if __name__ == "__main__":
    scenario_main({"unreachable": unreachable_scenario})
