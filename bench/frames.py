"""The frames the decoding front hands on, and the status messages the service
sends, for every line the simulated benches read: a file a line in a folder.
A change that is to leave the front's decisions as they are (moving code into
units of its own, say) is checked by writing the folder before and after it
and comparing the two.

    python3 bench/frames.py OUT             writes OUT/<line>.txt
    python3 bench/frames.py OUT --against OLD
                                            and names the lines that differ,
                                            each judged against its truth
                                            before and after (right, wrong,
                                            false stops)

Lines: the damage table in each style of code of the table "Foreign code",
those in the first two styles at each pace of delivery, clean code of other
generators at each pace, the damaged lines at the card's own rates, buzz off
the mains' nominal frequency, and the starts after a pause."""

import argparse
import concurrent.futures
import filecmp
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import lines  # noqa: E402


def all_lines(seconds):
    """(name, fps, line settings, codec steps, rate or None, delivery)."""
    out = []
    for name, fps, settings, steps in bench.damage_cells():
        for style_name, style in bench.FOREIGN_STYLES:
            out.append(("%s, %s, %s" % (name, bench.FPS_TEXT[fps], style_name), fps,
                        ["seconds=%g" % seconds] + settings + style, steps, None, ()))
        spf = -(-bench.RATE // lines.FPS_OF_TYPE[bench.TYPE[fps]])
        for style_name, style in bench.FOREIGN_STYLES[:2]:
            for label, delivery in lines.deliveries(spf)[1:]:
                out.append(("%s, %s, %s, %s" % (name, bench.FPS_TEXT[fps], style_name, label),
                            fps, ["seconds=%g" % seconds] + settings + style, steps, None,
                            delivery))
    for name, fps, settings in bench.FOREIGN_CLEAN:
        spf = -(-bench.RATE // lines.FPS_OF_TYPE[bench.TYPE[fps]])
        for label, delivery in lines.deliveries(spf):
            out.append(("clean, %s, %s, %s" % (name, bench.FPS_TEXT[fps], label), fps,
                        ["seconds=30"] + settings, (), None, delivery))
    for name, fps, settings in bench.CARD_RATE_LINES:
        for rate in bench.CARD_RATES[1:]:
            out.append(("%s, %s, %d Hz" % (name, bench.FPS_TEXT[fps], rate), fps,
                        ["seconds=%g" % seconds, "rate=%d" % rate] + settings, (), rate, ()))
    for fps, freq, level, snr in bench.mains_cells():
        out.append(("mains %g Hz %d dBFS, %s, SNR %s" % (freq, level, bench.FPS_TEXT[fps], snr),
                    fps, ["seconds=%g" % seconds, "buzz=%d" % level, "buzz_freq=%g" % freq] +
                    ([] if snr is None else ["snr=%d" % snr]), (), None, ()))
    for gap_name, settings in bench.PAUSE_GAPS:
        for fps in (24, 25, 29.97, 30):
            for speed in (0.5, 1.0, 1.25, 2.0):
                out.append(("pause, %s, %s, %gx" % (gap_name, bench.FPS_TEXT[fps], speed), fps,
                            ["seconds=8", "speed=%s" % speed,
                             "segments=01:00:00:00 3; pause 1.5; 02:00:00:00 3"] + settings, (),
                            None, ()))
    return out


def file_name(name):
    return re.sub(r"[^A-Za-z0-9.]+", "_", name).strip("_") + ".txt"


def judge(line, path):
    """(right, wrong, false stops) of the messages in a written file."""
    name, fps, settings, steps, rate, delivery = line
    type_text = bench.TYPE[fps]
    with tempfile.TemporaryDirectory(prefix="dravo-frames-") as folder:
        _, truth_path = lines.make_line(folder, ["fps=%s" % bench.FPS_TEXT[fps], "seed=7"] +
                                        settings)
        truth = lines.read_truth(truth_path, type_text)
    with open(path) as f:
        messages = lines.parse_messages(f.read().splitlines())
    rate = rate or bench.RATE
    spf = -(-rate // lines.FPS_OF_TYPE[type_text])
    return lines.judge_messages(truth, messages, rate=rate, spf=spf).row()


def write_line(line, out_dir, design=None):
    name, fps, settings, steps, rate, delivery = line
    type_text = bench.TYPE[fps]
    with tempfile.TemporaryDirectory(prefix="dravo-frames-") as folder:
        raw, _ = lines.make_line(folder, ["fps=%s" % bench.FPS_TEXT[fps], "seed=7"] + settings)
        if steps:
            bench.codec(raw, folder, steps)
        args = ([lines.TOOL, "simulate", raw, str(lines.TYPE_NUMBER[type_text])] +
                (["rate=%d" % rate] if rate else []) + list(delivery) + ["handed=1"] +
                (["design=" + design] if design else []))
        text = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    with open(os.path.join(out_dir, file_name(name)), "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--against", help="a folder written before: names the lines that differ")
    ap.add_argument("--seconds", type=float, default=60, help="seconds a line (default 60)")
    ap.add_argument("--only", help="only the lines whose name holds this text")
    ap.add_argument("--design", help="parts of the front taken out (benchtool simulate's design=)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    todo = [l for l in all_lines(args.seconds) if not args.only or args.only in l[0]]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        list(pool.map(lambda l: write_line(l, args.out, args.design), todo))
    print("%d lines written to %s" % (len(todo), args.out))
    if args.against:
        differ = [l[0] for l in todo
                  if not os.path.exists(os.path.join(args.against, file_name(l[0]))) or
                  not filecmp.cmp(os.path.join(args.out, file_name(l[0])),
                                  os.path.join(args.against, file_name(l[0])), shallow=False)]
        for l in todo:
            if l[0] in differ:
                before = judge(l, os.path.join(args.against, file_name(l[0])))
                after = judge(l, os.path.join(args.out, file_name(l[0])))
                print("differs: %s: right, wrong, false stops %s, now %s" %
                      (l[0], "/".join(map(str, before)), "/".join(map(str, after))))
        print("%d of %d lines differ" % (len(differ), len(todo)))
        sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
