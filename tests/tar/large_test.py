# SPDX-License-Identifier: MIT
# A sparse file that stores more than 8 GiB of data, more than a header's
# size field holds: zembra-tar writes it through a pipe to itself and to GNU
# tar, and the file comes back byte for byte with its holes. Slow (minutes,
# about 17 GB of disk): labelled `slow`, run by `ctest --preset slow`.
#   python3 large_test.py ZEMBRA_TAR
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from treecheck import GIB, MIB, data_map

ZTAR = ""
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
HOLE_BEFORE = 1 * MIB
DATA = 8200 * MIB
SIZE = 8300 * MIB


def write_big(path):
    """A 1 MiB hole, 8200 MiB of data that tells each MiB from the next, a hole to the end."""
    chunk = bytearray(os.urandom(MIB))
    with open(path, "wb") as f:
        f.seek(HOLE_BEFORE)
        for i in range(DATA // MIB):
            chunk[0:8] = i.to_bytes(8, "little")
            f.write(chunk)
        f.truncate(SIZE)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(8 * MIB):
            h.update(block)
    return h.hexdigest()


def pipe(create, read):
    """`create | read`: both exit statuses, and what the reader printed."""
    writer = subprocess.Popen(create, stdout=subprocess.PIPE, env=ENV)
    reader = subprocess.run(read, stdin=writer.stdout, capture_output=True, env=ENV)
    writer.stdout.close()
    return writer.wait(), reader


class Large(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-large-")
        if shutil.disk_usage(cls.work).free < 20 * GIB:
            shutil.rmtree(cls.work)
            raise unittest.SkipTest("fewer than 20 GiB free")
        os.makedirs(f"{cls.work}/src")
        write_big(f"{cls.work}/src/big")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def create(self):
        return [ZTAR, "-cf", "-", "-C", f"{self.work}/src", "big"]

    def test_listed_by_both(self):
        for reader in ([ZTAR, "-tvf", "-"], ["tar", "-tvf", "-"]):
            with self.subTest(reader=reader[0]):
                wrote, r = pipe(self.create(), reader)
                self.assertEqual((wrote, r.returncode), (0, 0), r.stderr)
                self.assertIn(b" %d " % SIZE, r.stdout)
                self.assertTrue(r.stdout.rstrip().endswith(b" big"), r.stdout)

    def test_extracted_whole_with_its_holes(self):
        out = f"{self.work}/out"
        os.makedirs(out)
        wrote, r = pipe(self.create(), [ZTAR, "-xf", "-", "-C", out])
        self.assertEqual((wrote, r.returncode), (0, 0), r.stderr)
        source, copy = f"{self.work}/src/big", f"{out}/big"
        self.assertEqual(os.path.getsize(copy), SIZE)
        self.assertEqual(data_map(copy), data_map(source))
        self.assertEqual(digest(copy), digest(source))


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
