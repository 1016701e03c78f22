"""What the service is installed with: dravo-tcmon against a running reader,
the Debian package, and the systemd units."""

import os
import pty
import re
import select
import signal
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import STATUS, ServiceTest, free_udp_port

TCMON = os.environ.get("DRAVO_TCMON", "build/tools/dravo-tcmon")
SOURCE = os.environ.get("DRAVO_SOURCE", os.path.abspath("../.."))
UNITS = os.environ.get("DRAVO_UNITS", "build/dist/systemd")
BIN = os.environ.get("DRAVO_BIN", "build/src/dravo-tcreader")

READABLE = re.compile(
    r"^01:00:\d\d\.\d\d  frame 9\d{4}  running  level -1\d\.\d dBFS  speed 1\.000  audio \d+ ms$")


def tcmon(*args, timeout=15):
    return subprocess.run([TCMON] + list(args), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


class Monitor(ServiceTest):
    def setUp(self):
        super().setUp()
        self.s = self.service("-d", "ltc25")
        self.s.wait_listening()
        self.reader = "127.0.0.1:%d" % self.s.port

    def test_readable_lines(self):
        r = tcmon("-p", str(free_udp_port()), "-c", "1", "-x", "1.5", self.reader)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        running = [l for l in lines if READABLE.match(l)]
        self.assertGreater(len(running), 10, r.stdout)
        self.assertTrue(any(l.endswith("  CHANGED") and "running" in l for l in lines), r.stdout)
        self.assertIn("sent 'p/", r.stderr)
        self.assertIn(b"/c/1\n", self.s.out)

    def test_raw_messages_and_settings(self):
        r = tcmon("-p", str(free_udp_port()), "-r", "-n", "0", "-c", "1", "-i", "200", "-w", "300",
                  "-f", "1", "-t", "25", "-x", "1.2", self.reader)
        self.assertEqual(r.returncode, 0, r.stderr)
        messages = [l + "\n" for l in r.stdout.splitlines()]
        self.assertTrue(messages)
        for m in messages:
            self.assertRegex(m.encode(), STATUS)
            self.assertNotIn("/n/", m)
        # About one message every 200 ms while running.
        self.assertLess(len(messages), 15)
        self.assertRegex(self.s.out.decode(), r"New settings: p/\d+/n/0/c/1/i/200/w/300/f/1/t/25\n")


    def test_terminal_gets_one_line_that_updates(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([TCMON, "-p", str(free_udp_port()), "-x", "1.2", self.reader],
                                stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.DEVNULL)
        os.close(slave)
        screen = b""
        while True:
            ready, _, _ = select.select([master], [], [], 5)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            screen += chunk
        self.assertEqual(proc.wait(5), 0)
        updates = screen.split(b"\r")
        self.assertGreater(len(updates), 10)
        self.assertTrue(all(u.endswith(b"\x1b[K") for u in updates[1:-1]), screen[:300])
        self.assertEqual(screen.count(b"\n"), 1, "a new line only at the end")

    def test_ctrl_c_ends_it_with_success(self):
        proc = subprocess.Popen([TCMON, "-p", str(free_udp_port()), self.reader],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.8)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=5)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"running", out)


class MonitorAlone(unittest.TestCase):
    def test_bad_options_are_refused(self):
        cases = [
            (["-p", "80"], "the port (-p) must be a whole number from 1024 to 65000"),
            (["-p", "x"], "the port (-p)"),
            (["-t", "29"], "the type (-t) is one of"),
            (["-w", "50"], "the freewheel time (-w)"),
            (["-f", "9"], "the jump filter (-f)"),
            (["-a", "example"], "not an IPv4 address"),
            (["-n", "2"], "-n and -c"),
            (["-x", "-1"], "the run time (-x)"),
            (["-q"], "unknown option"),
            (["host:99999"], "the reader's port"),
            (["a", "b"], "one reader only"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = tcmon(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)

    def test_says_when_nothing_arrives(self):
        silent = free_udp_port()  # nobody listens there
        r = tcmon("-p", str(free_udp_port()), "-T", "0.5", "-x", "1.2", "127.0.0.1:%d" % silent)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        self.assertIn("no status message from 127.0.0.1:%d for 0.5 s" % silent, r.stderr)

    def test_asks_again_every_silence_period(self):
        # A reader that never answers (it restarted, or is still starting): the
        # command goes again after every silence period, not once only.
        import socket
        reader = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        reader.bind(("127.0.0.1", 0))
        self.addCleanup(reader.close)
        r = tcmon("-p", str(free_udp_port()), "-T", "0.4", "-x", "1.8",
                  "127.0.0.1:%d" % reader.getsockname()[1])
        self.assertEqual(r.returncode, 0)
        reader.settimeout(0.1)
        commands = []
        while True:
            try:
                commands.append(reader.recv(256))
            except socket.timeout:
                break
        self.assertGreaterEqual(len(commands), 4, "the first and one every 0.4 s")
        self.assertEqual(len(set(commands)), 1, commands)
        self.assertEqual(r.stderr.count("no status message"), 1, "said once")

    def test_unknown_host(self):
        r = tcmon("-x", "1", "no-such-host.invalid")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot find reader 'no-such-host.invalid'", r.stderr)


class SystemdUnits(unittest.TestCase):
    def setUp(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        self.folder = tempfile.mkdtemp(prefix="dravo-units-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # The units name the installed binary; check them against the one just built.
        for unit in ("dravo-tcreader.service", "dravo-tcreader@.service"):
            with open(os.path.join(UNITS, unit)) as f:
                text = f.read()
            text = re.sub(r"ExecStart=\S+/dravo-tcreader ", "ExecStart=%s " % os.path.abspath(BIN),
                          text)
            with open(os.path.join(self.folder, unit), "w") as f:
                f.write(text)

    def test_units_verify(self):
        for unit in ("dravo-tcreader.service", "dravo-tcreader@in1.service"):
            with self.subTest(unit=unit):
                r = subprocess.run(["systemd-analyze", "verify", "--man=no",
                                    os.path.join(self.folder, unit)],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stderr.strip(), "")

    def test_restart_policy(self):
        # A card that is away: restarted for as long as it takes. A broken
        # command line (exit code 1): not restarted in a loop.
        for unit in ("dravo-tcreader.service", "dravo-tcreader@.service"):
            with self.subTest(unit=unit):
                with open(os.path.join(self.folder, unit)) as f:
                    sections = re.split(r"^\[(\w+)\]$", f.read(), flags=re.M)
                parts = dict(zip(sections[1::2], sections[2::2]))
                self.assertRegex(parts["Unit"], r"(?m)^StartLimitIntervalSec=0$")
                self.assertRegex(parts["Service"], r"(?m)^Restart=on-failure$")
                self.assertRegex(parts["Service"], r"(?m)^RestartPreventExitStatus=1$")

    def test_exposure_is_low(self):
        for unit in ("dravo-tcreader.service", "dravo-tcreader@in1.service"):
            with self.subTest(unit=unit):
                r = subprocess.run(["systemd-analyze", "security", "--offline=true",
                                    os.path.join(self.folder, unit)],
                                   capture_output=True, text=True, timeout=60)
                m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertLessEqual(float(m.group(1)), 3.0)


@unittest.skipIf(os.environ.get("DRAVO_SANITIZED") == "1", "the package is built from the plain build")
class DebianPackage(unittest.TestCase):
    """The package of this build's architecture: native, or cross-built with
    the toolchain file a cross build names (DRAVO_TOOLCHAIN)."""
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="dravo-deb-")
        build = os.path.join(cls.folder, "build")
        jobs = str(min(os.cpu_count() or 2, 4))
        toolchain = os.environ.get("DRAVO_TOOLCHAIN")
        cross = ["-DCMAKE_TOOLCHAIN_FILE=" + toolchain] if toolchain else []
        env = dict(os.environ)
        if toolchain:
            env.update(DEB_HOST_ARCH=cls.arch(), DEB_HOST_MULTIARCH=os.environ["DRAVO_MULTIARCH"])
        for cmd in (["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF"] + cross,
                    ["cmake", "--build", build, "-j", jobs],
                    ["cpack", "-G", "DEB"]):
            subprocess.run(cmd, cwd=build if cmd[0] == "cpack" else None, check=True,
                           capture_output=True, timeout=600, env=env)
        debs = [f for f in os.listdir(build) if f.endswith(".deb")]
        cls.deb = os.path.join(build, debs[0]) if len(debs) == 1 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    @staticmethod
    def arch():
        return os.environ.get("DRAVO_DEB_ARCH") or subprocess.run(
            ["dpkg", "--print-architecture"], capture_output=True, text=True,
            check=True).stdout.strip()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def test_name_version_architecture(self):
        self.assertIsNotNone(self.deb)
        arch = self.arch()
        self.assertEqual(os.path.basename(self.deb), "dravo-tcreader_1.4_%s.deb" % arch)
        self.assertEqual(self.field("Package"), "dravo-tcreader")
        self.assertEqual(self.field("Version"), "1.4")
        self.assertEqual(self.field("Architecture"), arch)

    def test_programs_are_built_for_the_package_architecture(self):
        machine = {"amd64": 0x3E, "arm64": 0xB7}.get(self.arch())
        if machine is None:
            self.skipTest("no ELF machine known for " + self.arch())
        for path in ("./usr/bin/dravo-tcreader", "./usr/bin/dravo-tcmon"):
            data = subprocess.run("dpkg-deb --fsys-tarfile '%s' | tar -xOf - '%s' | head -c 20"
                                  % (self.deb, path), shell=True, capture_output=True,
                                  check=True).stdout
            self.assertEqual(data[:4], b"\x7fELF", path)
            self.assertEqual(int.from_bytes(data[18:20], "little"), machine, path)

    def test_dependencies_from_the_libraries(self):
        depends = self.field("Depends")
        for lib in ("libltc11", "libasound2", "libc6", "libstdc++6"):
            self.assertRegex(depends, r"\b%s\b" % re.escape(lib))

    def test_files(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        multiarch = os.environ.get("DRAVO_MULTIARCH")
        alsa_lib = ("/usr/lib/" + multiarch if multiarch else subprocess.run(
            ["pkg-config", "--variable=libdir", "alsa"], capture_output=True, text=True,
            check=True).stdout.strip())
        for path in ("/usr/bin/dravo-tcreader", "/usr/bin/dravo-ltcgen", "/usr/bin/dravo-tcmon",
                     alsa_lib + "/alsa-lib/libasound_module_pcm_dravoltc.so",
                     "/etc/alsa/conf.d/50-dravoltc.conf", "/etc/default/dravo-tcreader",
                     "/lib/systemd/system/dravo-tcreader.service",
                     "/lib/systemd/system/dravo-tcreader@.service",
                     "/usr/share/man/man1/dravo-tcreader.1.gz",
                     "/usr/share/man/man1/dravo-ltcgen.1.gz",
                     "/usr/share/man/man1/dravo-tcmon.1.gz",
                     "/usr/share/doc/dravo-tcreader/copyright"):
            self.assertIn(path, files)
        control = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True,
                                 text=True, check=True).stdout.split()
        self.assertEqual(sorted(control),
                         ["/etc/alsa/conf.d/50-dravoltc.conf", "/etc/default/dravo-tcreader"])


if __name__ == "__main__":
    unittest.main()
