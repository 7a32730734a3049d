# SPDX-License-Identifier: MIT
# --sparsify and --desparsify, archive to archive: the result extracts with
# GNU tar and Python's tarfile to the same files as the input did; members
# that are not converted keep their bytes, headers included; pipes work.
#   python3 convert_test.py ZEMBRA_TAR
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from peers_test import extract_with_python
from treecheck import KIB, MIB, build_tree, compare_trees, data_map, run

ZTAR = ""


def members(archive):
    """Each member's bytes (its headers, extended headers and long names
    included, and its data), by name; and the bytes after the last."""
    with open(archive, "rb") as f:
        data = f.read()
    out, at, start = {}, 0, 0
    while at + 512 <= len(data):
        block = data[at:at + 512]
        if block == bytes(512):
            break
        size = int(block[124:136].split(b"\0")[0].strip() or b"0", 8)
        kind = block[156:157]
        at += 512 + (size + 511) // 512 * 512
        if kind in (b"x", b"g", b"L", b"K"):
            continue
        out[block[0:100].split(b"\0")[0].decode()] = data[start:at]
        start = at
    return out, data[at:]


def write(path, chunks):
    with open(path, "wb") as f:
        for kind, length in chunks:
            f.write(bytes(length) if kind == "zero" else os.urandom(length))


class Convert(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-convert-")
        src = cls.src = f"{cls.work}/src"
        os.makedirs(f"{src}/t/sub")
        write(f"{src}/t/zeros_first", [("zero", 64 * KIB), ("data", 10 * KIB)])
        write(f"{src}/t/zeros_middle", [("data", 100), ("zero", MIB), ("data", 5000)])
        write(f"{src}/t/zeros_last", [("data", 8 * KIB), ("zero", 40 * KIB + 7)])
        write(f"{src}/t/all_zeros", [("zero", 3 * MIB + 100)])
        write(f"{src}/t/no_zeros", [("data", 70 * KIB + 3)])
        write(f"{src}/t/short_with_zeros", [("data", 10), ("zero", 2000), ("data", 3)])
        write(f"{src}/t/sub/" + "long_name_" * 15, [("zero", 8 * KIB), ("data", 1)])
        os.symlink("no_zeros", f"{src}/t/link")
        os.link(f"{src}/t/no_zeros", f"{src}/t/hard")
        os.utime(f"{src}/t/zeros_middle", ns=(1_650_000_000_987_654_321,) * 2)
        cls.plain = f"{cls.work}/plain.tar"
        r = run(["tar", "--format=pax", "-cf", cls.plain, "-C", src, "t"])
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def convert(self, mode, archive, name):
        out = f"{self.work}/{name}"
        with open(out, "wb") as f:
            r = subprocess.run([ZTAR, mode, "-f", archive], stdout=f, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(out) % 10240, 0)
        self.assertEqual(members(out)[1][:1024], bytes(1024))
        return out

    def extracted_alike(self, archive, reference, name):
        """GNU tar and Python extract `archive` as they extract `reference`."""
        expected = f"{self.work}/{name}_reference"
        os.makedirs(expected)
        run(["tar", "-xf", reference, "-C", expected])
        for who in ("gnu", "python"):
            out = f"{self.work}/{name}_{who}"
            os.makedirs(out)
            if who == "gnu":
                r = run(["tar", "-xf", archive, "-C", out])
                self.assertEqual(r.returncode, 0, r.stderr)
            else:
                extract_with_python(archive, out)
            self.assertEqual(compare_trees(f"{expected}/t", f"{out}/t", mtime_ns=who == "gnu",
                                           holes=False), [], who)
        return f"{self.work}/{name}_gnu"

    def test_sparsify(self):
        out = self.convert("--sparsify", self.plain, "sparse.tar")
        self.assertLess(os.path.getsize(out), os.path.getsize(self.plain))
        gnu = self.extracted_alike(out, self.plain, "sparsified")
        # Holes where whole filesystem blocks were zero.
        holes = data_map(f"{gnu}/t/zeros_middle")
        self.assertGreater(len(holes), 1, holes)
        self.assertEqual(data_map(f"{gnu}/t/all_zeros"), [])
        before, _ = members(self.plain)
        after, _ = members(out)
        for name in ("t/", "t/sub/", "t/no_zeros", "t/link", "t/hard"):
            self.assertEqual(after[name], before[name], name)
        listing = run([ZTAR, "-tf", out, "--show-map"]).stdout.decode()
        self.assertIn("t/zeros_middle\n  0 512\n  1048576 5100\nt/", listing)
        self.assertIn("t/all_zeros\n  3145828 0\n", listing)

    def test_sparsify_through_a_pipe_gives_the_same_archive(self):
        by_file = self.convert("--sparsify", self.plain, "by_file.tar")
        with open(self.plain, "rb") as source:
            r = subprocess.run([ZTAR, "--sparsify"], stdin=source, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(by_file, "rb") as f:
            self.assertEqual(r.stdout, f.read())

    def test_desparsify_every_encoding(self):
        os.makedirs(f"{self.work}/sparse_src")
        build_tree(f"{self.work}/sparse_src/t")
        os.remove(f"{self.work}/sparse_src/t/past_8gib")  # 12 GiB of zeros to write
        os.remove(f"{self.work}/sparse_src/t/all_hole")
        formats = {"gnu": ["--format=gnu"], "pax10": ["--format=pax"],
                   "pax00": ["--format=pax", "--sparse-version=0.0"],
                   "pax01": ["--format=pax", "--sparse-version=0.1"]}
        for name, options in formats.items():
            with self.subTest(format=name):
                archive = f"{self.work}/gnu_{name}.tar"
                run(["tar", "--sparse", *options, "-cf", archive, "-C", f"{self.work}/sparse_src",
                     "t"], check=True)
                out = self.convert("--desparsify", archive, f"plain_{name}.tar")
                with open(out, "rb") as f:
                    data = f.read()
                self.assertNotIn(b"GNU.sparse", data)
                with tarfile.open(out) as t:
                    self.assertEqual([m.name for m in t if m.type == tarfile.GNUTYPE_SPARSE], [])
                    self.assertEqual([m.name for m in t if m.sparse], [])
                self.extracted_alike(out, archive, f"desparsified_{name}")
                with open(archive, "rb") as source:
                    r = subprocess.run([ZTAR, "--desparsify"], stdin=source, capture_output=True)
                self.assertEqual(r.stdout, data, "through a pipe")
        plain_members, _ = members(f"{self.work}/gnu_pax10.tar")
        converted, _ = members(f"{self.work}/plain_pax10.tar")
        self.assertEqual(converted["t/dense"], plain_members["t/dense"])
        self.assertEqual(converted["t/symlink"], plain_members["t/symlink"])


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
