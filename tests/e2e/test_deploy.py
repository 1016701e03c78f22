"""What the service is installed with: the Debian package and the systemd units."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, ROOT

BRIDGE = os.environ.get("DRAVO_TCBRIDGE", os.path.join(ROOT, "build", "tools", "dravo-tcbridge"))
MON = os.environ.get("DRAVO_TCMON", os.path.join(ROOT, "build", "tools", "dravo-tcmon"))

SOURCE = os.environ.get("DRAVO_SOURCE", ROOT)
UNITS = os.environ.get("DRAVO_UNITS", os.path.join(ROOT, "build", "dist", "systemd"))

class SystemdUnits(unittest.TestCase):
    def setUp(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        self.folder = tempfile.mkdtemp(prefix="dravo-units-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # The units name the installed binary; check them against the one just built.
        for unit in ("dravo-tcreader.service", "dravo-tcreader@.service", "dravo-tcbridge.service",
                     "dravo-tcmon.service"):
            with open(os.path.join(UNITS, unit)) as f:
                text = f.read()
            text = re.sub(r"ExecStart=\S+/dravo-tcreader ", "ExecStart=%s " % os.path.abspath(BIN),
                          text)
            text = re.sub(r"ExecStart=\S+/dravo-tcbridge ",
                          "ExecStart=%s " % os.path.abspath(BRIDGE), text)
            text = re.sub(r"ExecStart=\S+/dravo-tcmon ", "ExecStart=%s " % os.path.abspath(MON),
                          text)
            with open(os.path.join(self.folder, unit), "w") as f:
                f.write(text)

    def test_units_verify(self):
        for unit in ("dravo-tcreader.service", "dravo-tcreader@in1.service",
                     "dravo-tcbridge.service",
                     "dravo-tcmon.service"):
            with self.subTest(unit=unit):
                r = subprocess.run(["systemd-analyze", "verify", "--man=no",
                                    os.path.join(self.folder, unit)],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stderr.strip(), "")

    def test_restart_policy(self):
        # A card that is away: restarted for as long as it takes. A broken
        # command line (exit code 1): not restarted in a loop.
        for unit in ("dravo-tcreader.service", "dravo-tcreader@.service", "dravo-tcbridge.service",
                     "dravo-tcmon.service"):
            with self.subTest(unit=unit):
                with open(os.path.join(self.folder, unit)) as f:
                    sections = re.split(r"^\[(\w+)\]$", f.read(), flags=re.M)
                parts = dict(zip(sections[1::2], sections[2::2]))
                self.assertRegex(parts["Unit"], r"(?m)^StartLimitIntervalSec=0$")
                self.assertRegex(parts["Service"], r"(?m)^Restart=on-failure$")
                self.assertRegex(parts["Service"], r"(?m)^RestartPreventExitStatus=1$")

    def test_exposure_is_low(self):
        for unit in ("dravo-tcreader.service", "dravo-tcreader@in1.service",
                     "dravo-tcbridge.service",
                     "dravo-tcmon.service"):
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
                     "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF",
                     "-DDRAVO_DPKG_BUILDFLAGS=ON"] + cross,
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
        self.assertEqual(self.field("Recommends"), "python3, python3-matplotlib")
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
                     "/usr/bin/dravo-tcbridge", "/lib/systemd/system/dravo-tcbridge.service",
                     "/usr/bin/dravo-tcplot", "/usr/share/man/man1/dravo-tcplot.1.gz",
                     "/etc/default/dravo-tcbridge", "/usr/share/man/man1/dravo-tcbridge.1.gz",
                     "/etc/default/dravo-tcmon", "/lib/systemd/system/dravo-tcmon.service",
                     alsa_lib + "/alsa-lib/libasound_module_pcm_dravoltc.so",
                     "/etc/alsa/conf.d/50-dravoltc.conf", "/etc/default/dravo-tcreader",
                     "/etc/alsa/conf.d/51-dravo-channel.conf",
                     "/lib/systemd/system/dravo-tcreader.service",
                     "/lib/systemd/system/dravo-tcreader@.service",
                     "/usr/share/man/man1/dravo-tcreader.1.gz",
                     "/usr/share/man/man1/dravo-ltcgen.1.gz",
                     "/usr/share/man/man1/dravo-tcmon.1.gz",
                     "/usr/share/doc/dravo-tcreader/copyright",
                     "/usr/share/doc/dravo-tcreader/README.md",
                     "/usr/share/doc/dravo-tcreader/docs/protocol.md"):
            self.assertIn(path, files)
        control = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True,
                                 text=True, check=True).stdout.split()
        self.assertEqual(sorted(control),
                         ["/etc/alsa/conf.d/50-dravoltc.conf",
                          "/etc/alsa/conf.d/51-dravo-channel.conf", "/etc/default/dravo-tcbridge",
                          "/etc/default/dravo-tcmon", "/etc/default/dravo-tcreader"])

    # What lintian may say of the package. The maintainer scripts stop, disable
    # and reload the units with systemctl themselves (guarded by a running
    # systemd) rather than through debhelper's generated helpers.
    LINTIAN_ACCEPTED = {"maintainer-script-calls-systemctl"}

    @unittest.skipIf(shutil.which("lintian") is None, "lintian is not installed")
    def test_lintian_finds_no_errors_and_no_new_warnings(self):
        self.assertIsNotNone(self.deb)
        r = subprocess.run(["lintian", "--display-info", "--tag-display-limit", "0", self.deb],
                           capture_output=True, text=True, timeout=600)
        tags = re.findall(r"^([EWI]): \S+: (\S+)", r.stdout, flags=re.M)
        self.assertEqual([t for t in tags if t[0] == "E"], [], r.stdout)
        self.assertEqual({name for kind, name in tags if kind == "W"} - self.LINTIAN_ACCEPTED,
                         set(), r.stdout)
        # Built with Debian's hardening: no notes on it, not even as information.
        self.assertEqual([name for _, name in tags if name.startswith("hardening-")], [],
                         r.stdout)


if __name__ == "__main__":
    unittest.main()
