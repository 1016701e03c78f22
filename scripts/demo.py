"""Runs dravo-tcreader on generated LTC and plays the controller's part."""

import os
import select
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from dravokit import (controller_socket, free_udp_port, start_service,  # noqa: E402
                      write_alsa_config)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    folder = tempfile.mkdtemp(prefix="dravo-demo-")
    conf = write_alsa_config(
        folder, 'pcm.demo { type dravoltc fps 25 start "10:00:00:00" level -18 }\n')

    listen = free_udp_port()
    controller = controller_socket()
    reply_port = controller.getsockname()[1]

    print("Virtual LTC device: 25 fps from 10:00:00:00 at -18 dBFS, in real time.")
    print("Starting: dravo-tcreader -t -d demo -p %d" % listen)
    service = start_service(["-t", "-d", "demo", "-p", str(listen)], conf)
    time.sleep(0.3)
    command = "p/%d/c/1" % reply_port
    print("Controller sends: %s   (report to port %d, with the time code)" % (command, reply_port))
    controller.sendto(command.encode(), ("127.0.0.1", listen))
    print()

    tty = sys.stdout.isatty()
    decoded = ""
    last_message = ""
    frames = messages = 0
    last_print = 0.0
    end = time.monotonic() + seconds
    pending = b""
    try:
        while time.monotonic() < end and service.poll() is None:
            ready, _, _ = select.select([service.stdout, controller], [], [], 0.05)
            if service.stdout in ready:
                pending += os.read(service.stdout.fileno(), 4096)
                *lines, pending = pending.replace(b"\n", b"\r").split(b"\r")
                for line in lines:
                    text = line.decode(errors="replace").strip()
                    if " signal, dbFS: " in text:
                        decoded = text
                        frames += 1
                    elif text and text != "WAITING FOR SIGNAL":
                        print("  service: " + text)
            if controller in ready:
                data, _ = controller.recvfrom(2048)
                messages += 1
                last_message = data.decode(errors="replace").rstrip("\n")
                if "/a/1/" in last_message:
                    print("  controller got a change: " + last_message)
            now = time.monotonic()
            if tty:
                sys.stdout.write("\r  decoded %-32s  controller got %s\033[K" % (decoded, last_message))
                sys.stdout.flush()
            elif now - last_print >= 0.5 and decoded:
                print("  decoded %-32s  controller got %s" % (decoded, last_message))
                last_print = now
    except KeyboardInterrupt:
        pass
    finally:
        if service.poll() is None:
            os.kill(service.pid, signal.SIGTERM)
            service.wait(5)
        err = service.stderr.read().decode(errors="replace").strip()
        if tty:
            print()
        print()
        print("Decoded %d frames; the controller received %d status messages." % (frames, messages))
        if err:
            print("The service said on standard error:\n" + err)
    return 0 if frames > 0 and messages > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
