#!/usr/bin/env python3
"""Runs a command inside a root file system of another architecture, on a
machine without binfmt_misc: proot changes the root and starts every program
of it through qemu-user (qemu-<arch>-static), so that dpkg and the maintainer
scripts run as they would in a chroot.

    foreign_root.py ROOT ARCH COMMAND [ARG...]

proot predates faccessat2(): it would look the paths of that call up outside
the root, so that `test -x` in a maintainer script sees this machine's files.
The command runs under a seccomp filter that answers faccessat2 with ENOSYS;
the C library then falls back to faccessat(), whose paths proot translates.
"""

import ctypes
import os
import platform
import struct
import sys

QEMU = {"arm64": "qemu-aarch64-static"}

# The host's audit architecture and faccessat2's number on it.
HOST = {"x86_64": (0xC000003E, 439), "aarch64": (0xC00000B7, 439)}

BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
ENOSYS = 38
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def refuse_faccessat2():
    audit_arch, nr = HOST[platform.machine()]

    def ins(code, jt, jf, k):
        return struct.pack("HBBI", code, jt, jf, k)

    program = b"".join([
        ins(BPF_LD_W_ABS, 0, 0, 4),                      # seccomp_data.arch
        ins(BPF_JEQ_K, 0, 3, audit_arch),
        ins(BPF_LD_W_ABS, 0, 0, 0),                      # seccomp_data.nr
        ins(BPF_JEQ_K, 0, 1, nr),
        ins(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS),
        ins(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ])
    buf = ctypes.create_string_buffer(program, len(program))
    fprog = SockFprog(len(program) // 8, ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "cannot install the seccomp filter: " + os.strerror(err))


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in QEMU:
        sys.stderr.write("usage: foreign_root.py ROOT ARCH COMMAND [ARG...] (ARCH: %s)\n"
                         % ", ".join(QEMU))
        return 2
    root, arch, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    refuse_faccessat2()
    env = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
           "LC_ALL=C.UTF-8", "HOME=/root"]
    os.execvp("proot", ["proot", "-r", root, "-q", QEMU[arch], "-b", "/dev", "-b", "/proc",
                        "-b", "/sys", "-w", "/", "/usr/bin/env", "-i"] + env + command)


if __name__ == "__main__":
    sys.exit(main())
