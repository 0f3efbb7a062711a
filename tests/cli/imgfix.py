"""Shared fixtures of the image tests: the test disk and the tools that make
images of it."""
import random
import subprocess

from zvtest import tmp_dir

MiB = 1 << 20
DISK_SIZE = 27292160


def disk_bytes():
    """Random and all-zero MiBs, then a random tail."""
    rnd = random.Random(5)
    d = bytearray()
    for i in range(DISK_SIZE // MiB):
        d += rnd.randbytes(MiB) if i % 2 == 0 else bytes(MiB)
    d += rnd.randbytes(DISK_SIZE - len(d))
    return bytes(d)


def sh(cmd, cwd=None):
    return subprocess.run(cmd, shell=True, capture_output=True, check=True, timeout=120, cwd=cwd)


# the image tests' shared fixtures live in a test temporary directory
fixture_dir = tmp_dir
