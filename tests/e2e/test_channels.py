"""The code on one channel of a multi-channel card: the shipped dravo_channel
configuration on the virtual device with several channels, at a card's own
rates and formats, with programme audio on the other channels."""

import os
import statistics
import unittest

from harness import EMULATED, EMULATED_REASON, ROOT, ServiceTest, fields

CHANNEL_CONF = os.path.join(ROOT, "dist", "alsa", "51-dravo-channel.conf")

SECONDS = 6  # of code, played at twice real time
START = 90000  # 01:00:00:00 at 25 fps
TRUTH = set(range(START, START + SECONDS * 25))


def card(name, channels, code, rate, fmt, other="music"):
    """A card of so many channels at its one rate and format, the code at -18
    dBFS on channel code, programme audio at 0 dBFS on the others."""
    return ('pcm.%s { type dravoltc channels %d code_channel %d rate %d format %s other %s '
            'other_level 0 segments "01:00:00:00 %d" pace 2 }\n'
            % (name, channels, code, rate, fmt, other, SECONDS))


# (channels, code's channel, rate, format, the others' programme)
CARDS = (
    (2, 2, 48000, "s16", "music"),
    (2, 2, 44100, "s32", "speech"),
    (2, 1, 48000, "s24_3", "code"),
    (8, 7, 48000, "s32", "music"),
    (8, 7, 44100, "s16", "code"),
)


def devices():
    with open(CHANNEL_CONF) as f:
        text = f.read()
    for i, (channels, code, rate, fmt, other) in enumerate(CARDS):
        text += card("card%d" % i, channels, code, rate, fmt, other)
    return text


class OneChannel(ServiceTest):
    def follow(self, device, seconds=SECONDS / 2 + 2.5):
        """The status messages of a reader on device while the code plays."""
        s = self.service("-d", device, devices=devices())
        s.wait_listening()
        c = self.controller()
        c.send("p/%d/t/25" % c.port, s)
        got = [fields(m) for _, m, _ in c.collect(seconds)]
        return s, got

    @unittest.skipIf(EMULATED, EMULATED_REASON)
    def test_every_frame_from_the_code_channel(self):
        for i, (channels, code, rate, fmt, other) in enumerate(CARDS):
            device = "dravo_channel_of:PCM=card%d,CHANNELS=%d,CHANNEL=%d" % (i, channels, code)
            with self.subTest(card=CARDS[i]):
                s, got = self.follow(device)
                running = [f for f in got if f["s"] != "0.000"]
                reported = {int(f["n"]) for f in running}
                # Another machine's code on the other channels never shows.
                self.assertEqual(reported - TRUTH, set(), "codes not on the code's channel")
                self.assertGreaterEqual(len(reported & TRUTH), len(TRUTH) - 1,
                                        "missing: %r" % sorted(TRUTH - reported)[:10])
                self.assertTrue(all(f["s"] == "1.000" for f in running),
                                {f["s"] for f in running})
                # The level as on a card of the reader's own format (-18 dBFS
                # in 8-bit steps reads -18.6).
                self.assertAlmostEqual(statistics.median(float(f["l"]) for f in running), -18.6,
                                       delta=1.0)
                # t: the end of the frame in milliseconds of audio.
                for f in running:
                    self.assertAlmostEqual(int(f["t"]), (int(f["n"]) - START + 1) * 40, delta=2)
                s.stop()

    @unittest.skipIf(EMULATED, EMULATED_REASON)
    def test_mixing_the_channels_buries_the_code(self):
        # What plug does to a card with more channels than the reader asks for:
        # it mixes them, and the programme at 0 dBFS drowns the code.
        for i in (0, 3):
            with self.subTest(card=CARDS[i]):
                s, got = self.follow("plug:card%d" % i)
                reported = {int(f["n"]) for f in got if f["s"] != "0.000"}
                self.assertLess(len(reported & TRUTH), len(TRUTH) // 2)
                s.stop()

    def test_a_channel_the_card_does_not_have(self):
        for device in ("dravo_channel_of:PCM=card0,CHANNELS=2,CHANNEL=3",
                       "dravo_channel_of:PCM=card0,CHANNELS=2,CHANNEL=40",
                       "dravo_channel_of:PCM=card0,CHANNELS=4,CHANNEL=2"):
            with self.subTest(device=device):
                s = self.service("-d", device, devices=devices())
                s.wait_listening()
                c = self.controller()
                c.send("p/%d" % c.port, s)
                self.assertEqual(s.wait_exit(5), 11, s.err)
                self.assertTrue(s.err.startswith(b"ALSA ") or b"\nALSA " in s.err, s.err)


if __name__ == "__main__":
    unittest.main()
