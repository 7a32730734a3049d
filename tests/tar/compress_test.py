# SPDX-License-Identifier: MIT
# Compressed archives: each codec written by zembra-tar and read by GNU tar,
# the codec's own program and Python's tarfile, and the other way round;
# through pipes; holes kept; damaged streams refused with the archive named
# and nothing half extracted.
#   python3 compress_test.py ZEMBRA_TAR
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from treecheck import KIB, MIB, compare_trees, data_map, fresh_dir, run, write_at

ZTAR = ""

# name, zembra-tar's and GNU tar's flag, the program, a suffix -a knows,
# the first bytes, whether Python's tarfile reads it.
CODECS = [
    ("gzip", "-z", "gzip", ".tgz", b"\x1f\x8b", "gz"),
    ("bzip2", "-j", "bzip2", ".tar.bz2", b"BZh", "bz2"),
    ("xz", "-J", "xz", ".txz", b"\xfd7zXZ\0", "xz"),
    ("zstd", "--zstd", "zstd", ".tar.zst", b"\x28\xb5\x2f\xfd", None),
]


def build_small_tree(root):
    """Sparse files, random data that does not compress, a link and a
    directory: a tree that each codec round-trips in well under a second."""
    os.makedirs(f"{root}/dir")
    write_at(f"{root}/sparse", 8 * MIB, [(0, 4 * KIB), (3 * MIB, 8 * KIB), (8 * MIB - 4 * KIB, 4 * KIB)])
    write_at(f"{root}/dir/hole_only", 2 * MIB, [])
    with open(f"{root}/random", "wb") as f:
        f.write(os.urandom(300 * KIB + 7))
    write_at(f"{root}/dir/dense", 50 * KIB, [(0, 50 * KIB)])
    open(f"{root}/empty", "wb").close()
    os.symlink("random", f"{root}/link")


def gnu_tar(*args, **kwargs):
    return run(["tar", *args], **kwargs)


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-compress-")
        self.addCleanup(shutil.rmtree, self.work)
        self.tree = f"{self.work}/tree"
        build_small_tree(self.tree)

    def fresh(self, name):
        return fresh_dir(f"{self.work}/{name}")

    def ztar(self, *args, **kwargs):
        r = run([ZTAR, *args], **kwargs)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def assert_same_tree(self, target, holes=True, mtime_ns=True):
        self.assertEqual(
            compare_trees(self.tree, f"{target}/tree", holes=holes, mtime_ns=mtime_ns), [])


class RoundTrips(Work):
    def test_zembra_tar_writes_and_peers_read(self):
        for name, flag, program, _, magic, python_mode in CODECS:
            with self.subTest(codec=name):
                archive = f"{self.work}/z.{name}"
                self.ztar("-c", flag, "-f", archive, "tree", cwd=self.work)
                with open(archive, "rb") as f:
                    self.assertTrue(f.read(8).startswith(magic))
                target = self.fresh("gnu")
                r = gnu_tar("-xf", archive, "-C", target)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_same_tree(target)
                # The codec's own program, then GNU tar from a pipe.
                target = self.fresh("pipe")
                plain = run([program, "-dc", archive])
                self.assertEqual(plain.returncode, 0, plain.stderr)
                r = gnu_tar("-x", "-C", target, input=plain.stdout)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_same_tree(target)
                if python_mode is not None:
                    target = self.fresh("python")
                    with tarfile.open(archive, "r:" + python_mode) as tar:
                        tar.extractall(target)
                    # tarfile writes holes as zeros, and times as floats.
                    self.assert_same_tree(target, holes=False, mtime_ns=False)

    def test_gnu_tar_with_the_codecs_program(self):
        # GNU tar runs zstd itself on the seekable archive: frames and the
        # skippable seek table are plain zstd to it.
        archive = f"{self.work}/z.tar.zst"
        self.ztar("--zstd", "-cf", archive, "tree", cwd=self.work)
        target = self.fresh("gnu")
        r = gnu_tar("-I", "zstd", "-xf", archive, "-C", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_same_tree(target)

    def test_gnu_tar_writes_and_zembra_tar_reads(self):
        for name, flag, _, _, _, _ in CODECS:
            with self.subTest(codec=name):
                archive = f"{self.work}/g.{name}"
                r = gnu_tar("--sparse", "--format=posix", flag, "-cf", archive, "tree",
                            cwd=self.work)
                self.assertEqual(r.returncode, 0, r.stderr)
                target = self.fresh("from_file")
                self.ztar("-xf", archive, "-C", target)
                self.assert_same_tree(target)
                target = self.fresh("from_pipe")
                with open(archive, "rb") as f:
                    self.ztar("-x", "-C", target, stdin=f)
                self.assert_same_tree(target)
                listing = self.ztar("-tf", archive).stdout.decode().splitlines()
                self.assertIn("tree/sparse", listing)

    def test_zembra_tar_to_itself_through_a_pipe_keeps_holes(self):
        for name, flag, _, _, _, _ in CODECS:
            with self.subTest(codec=name):
                target = self.fresh("target")
                writer = subprocess.Popen([ZTAR, "-c", flag, "tree"], cwd=self.work,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                r = run([ZTAR, "-x", "-C", target], stdin=writer.stdout)
                writer.stdout.close()
                self.assertEqual(writer.wait(), 0, writer.stderr.read())
                writer.stderr.close()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_same_tree(target)
                self.assertEqual(data_map(f"{target}/tree/sparse"),
                                 [(0, 4 * KIB), (3 * MIB, 8 * KIB), (8 * MIB - 4 * KIB, 4 * KIB)])
                self.assertEqual(data_map(f"{target}/tree/dir/hole_only"), [])

    def test_auto_compress_by_suffix(self):
        suffixes = [(".tar.gz", b"\x1f\x8b"), (".tgz", b"\x1f\x8b"), (".tar.bz2", b"BZh"),
                    (".tar.xz", b"\xfd7zXZ\0"), (".txz", b"\xfd7zXZ\0"),
                    (".tar.zst", b"\x28\xb5\x2f\xfd"), (".tzst", b"\x28\xb5\x2f\xfd"),
                    (".tar", None)]
        for suffix, magic in suffixes:
            with self.subTest(suffix=suffix):
                archive = f"{self.work}/auto{suffix}"
                self.ztar("-caf", archive, "tree", cwd=self.work)
                with open(archive, "rb") as f:
                    head = f.read(512)
                if magic is None:
                    self.assertEqual(head[257:262], b"ustar")
                else:
                    self.assertTrue(head.startswith(magic))
                r = gnu_tar("-tf", archive)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_levels_and_threads(self):
        for flag, level in (("-z", "1"), ("-z", "9"), ("-j", "1"), ("-J", "0"), ("--zstd", "19"),
                            ("--zstd", "-5")):
            for threads in ("1", "4"):
                with self.subTest(flag=flag, level=level, threads=threads):
                    archive = f"{self.work}/l.tar"
                    self.ztar("-c", flag, f"--level={level}", f"--threads={threads}", "-f",
                              archive, "tree", cwd=self.work)
                    target = self.fresh("target")
                    r = gnu_tar("-xf", archive, "-C", target)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assert_same_tree(target)

    def test_bzip2_on_threads_makes_streams_that_peers_read(self):
        with open(f"{self.tree}/more", "wb") as f:
            f.write(os.urandom(2 * MIB))
        archive = f"{self.work}/streams.tar.bz2"
        self.ztar("-cj", "--threads=4", "-f", archive, "tree", cwd=self.work)
        with open(archive, "rb") as f:
            self.assertGreaterEqual(f.read().count(b"BZh91AY&SY"), 3)
        target = self.fresh("gnu")
        r = gnu_tar("-xjf", archive, "-C", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_same_tree(target)
        target = self.fresh("pipe")
        plain = run(["bzip2", "-dc", archive])
        self.assertEqual(plain.returncode, 0, plain.stderr)
        r = gnu_tar("-x", "-C", target, input=plain.stdout)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_same_tree(target)
        target = self.fresh("python")
        with tarfile.open(archive, "r:bz2") as tar:
            tar.extractall(target)
        self.assert_same_tree(target, holes=False, mtime_ns=False)
        target = self.fresh("zembra")
        self.ztar("-xf", archive, "-C", target)
        self.assert_same_tree(target)

    def test_concatenated_streams_are_read_whole(self):
        plain = f"{self.work}/plain.tar"
        self.ztar("-cf", plain, "tree", cwd=self.work)
        with open(plain, "rb") as f:
            data = f.read()
        half = len(data) // 1024 * 512
        for name, _, program, _, _, _ in CODECS:
            with self.subTest(codec=name):
                parts = [run([program, "-c"], input=part).stdout
                         for part in (data[:half], data[half:])]
                archive = f"{self.work}/joined"
                with open(archive, "wb") as f:
                    f.write(b"".join(parts))
                target = self.fresh("target")
                self.ztar("-xf", archive, "-C", target)
                self.assert_same_tree(target)

    def test_sparsify_and_desparsify_read_compressed_archives(self):
        for name, flag, _, _, _, _ in CODECS:
            with self.subTest(codec=name):
                dense = f"{self.work}/dense.{name}"
                r = gnu_tar("--format=posix", flag, "-cf", dense, "tree",
                            cwd=self.work)  # holes as zeros
                self.assertEqual(r.returncode, 0, r.stderr)
                sparse = self.ztar("--sparsify", "-f", dense).stdout
                target = self.fresh("target")
                self.ztar("-x", "-C", target, input=sparse)
                self.assert_same_tree(target)
                compressed = self.ztar("-c", flag, "tree", cwd=self.work).stdout
                plain = self.ztar("--desparsify", input=compressed).stdout
                self.assertEqual(plain[257:262], b"ustar")
                target = self.fresh("gnu")
                r = gnu_tar("-x", "-C", target, input=plain)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_same_tree(target, holes=False)


def change_seek_table(path, change):
    """Lets `change(table, entry size)` rewrite the bytes of the seek table
    at the end of the archive: its skippable frame's header, its entries and
    its footer."""
    with open(path, "r+b") as f:
        f.seek(-9, os.SEEK_END)
        footer = f.read(9)
        frames = int.from_bytes(footer[:4], "little")
        entry = 12 if footer[4] & 0x80 else 8
        size = 8 + frames * entry + 9
        f.seek(-size, os.SEEK_END)
        table = bytearray(f.read(size))
        change(table, entry)
        f.seek(-size, os.SEEK_END)
        f.write(table)


def add_to_field(table, at, change):
    value = int.from_bytes(table[at:at + 4], "little") + change
    table[at:at + 4] = value.to_bytes(4, "little")


def lie_about_frame_starts(table, entry):
    """Frame 1 said to be 100 bytes longer and frame 2 as much shorter: the
    sizes still add up, but frame 2 no longer starts where the table says."""
    add_to_field(table, 8 + entry, 100)
    add_to_field(table, 8 + 2 * entry, -100)


def lie_about_plain_sizes(table, entry):
    """The same with the bytes the frames decompress to."""
    add_to_field(table, 8 + entry + 4, 512)
    add_to_field(table, 8 + 2 * entry + 4, -512)


# The seek table damaged in ways that each leave the frames intact: the
# archive is read straight through, with a warning, and nothing is lost.
SEEK_TABLE_DAMAGE = [
    ("frame starts", lie_about_frame_starts, "seek table does not match the frames"),
    ("plain sizes", lie_about_plain_sizes, "seek table does not match the frames"),
    ("reserved bits", lambda t, e: t.__setitem__(len(t) - 5, t[-5] | 0x04),
     "seek table descriptor with reserved bits set"),
    ("skippable magic", lambda t, e: t.__setitem__(0, t[0] ^ 1),
     "seek table without its skippable frame header"),
    ("a frame one byte longer", lambda t, e: add_to_field(t, 8, 1),
     "seek table whose frames do not cover the stream"),
]


class Seekable(Work):
    def setUp(self):
        super().setUp()
        os.makedirs(f"{self.work}/many")
        for i in range(6):
            with open(f"{self.work}/many/f{i}", "wb") as f:
                f.write(os.urandom(2 * MIB))
        self.archive = f"{self.work}/many.tar.zst"
        self.ztar("--zstd", "-cf", self.archive, "many", cwd=self.work)
        self.names = ["many/"] + [f"many/f{i}" for i in range(6)]

    def assert_reads(self, warning=None):
        r = run([ZTAR, "-tf", self.archive])
        self.assertEqual(sorted(r.stdout.decode().split()), self.names)
        target = self.fresh("target")
        x = run([ZTAR, "-xf", self.archive, "-C", target, "many/f4"])
        with open(f"{self.work}/many/f4", "rb") as a, open(f"{target}/many/f4", "rb") as b:
            self.assertTrue(a.read() == b.read())
        self.assertEqual(os.listdir(f"{target}/many"), ["f4"])
        # On threads, the frames read straight are checked against the table.
        whole = run([ZTAR, "--threads=4", "-xf", self.archive, "-C", self.fresh("whole")])
        self.assertEqual(compare_trees(f"{self.work}/many", f"{self.work}/whole/many"), [])
        for result in (r, x, whole):
            self.assertEqual(result.returncode, 0, result.stderr)
            if warning is None:
                self.assertEqual(result.stderr, b"")
            else:
                self.assertEqual(
                    result.stderr.decode(),
                    f"zembra-tar: {self.archive}: {warning}: reading straight through\n")

    def test_members_picked_out_of_a_seekable_archive(self):
        self.assert_reads()

    def test_a_damaged_seek_table_is_a_warning_and_read_straight(self):
        with open(self.archive, "rb") as f:
            good = f.read()
        for case, change, warning in SEEK_TABLE_DAMAGE:
            with self.subTest(case=case):
                with open(self.archive, "wb") as f:
                    f.write(good)
                change_seek_table(self.archive, change)
                if not warning.startswith("seek table does not match"):
                    warning = f"seek table refused ({warning})"
                self.assert_reads(warning)


class Flags(Work):
    def test_reading_checks_the_format_given(self):
        archive = f"{self.work}/a.tgz"
        self.ztar("-czf", archive, "tree", cwd=self.work)
        plain = f"{self.work}/a.tar"
        self.ztar("-cf", plain, "tree", cwd=self.work)
        for args, words in ((["-tzf", archive], None), (["-tjf", archive], "not compressed with bzip2"),
                            (["-t", "--zstd", "-f", archive], "not compressed with zstd"),
                            (["-tzf", plain], "not compressed with gzip"),
                            (["-tf", archive], None), (["-taf", archive], None)):
            with self.subTest(args=args):
                r = run([ZTAR, *args])
                if words is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(f"{args[-1]}: archive is {words}".encode(), r.stderr)

    def test_use_compress_program_as_gnu_tar(self):
        archive = f"{self.work}/p.tgz"
        self.ztar("-c", "-I", "gzip -1", "-f", archive, "tree", cwd=self.work)
        r = gnu_tar("-tzf", archive)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Reading runs PROG -d.
        target = self.fresh("target")
        self.ztar("-x", "--use-compress-program=gzip", "-f", archive, "-C", target)
        self.assert_same_tree(target)
        for args in (["-c", "-I", "false", "-f", f"{self.work}/q", "tree"],
                     ["-t", "-I", "false", "-f", archive]):
            with self.subTest(args=args):
                r = run([ZTAR, *args], cwd=self.work)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"zembra-tar: Child returned status 1", r.stderr)

    def test_program_may_write_past_the_end_blocks(self):
        # 1 MiB records: the program still writes padding when the end blocks are read.
        archive = f"{self.work}/big-records.tar"
        r = gnu_tar("-c", "-b", "2048", "-f", archive, "-C", self.work, "tree")
        self.assertEqual(r.returncode, 0, r.stderr)
        subprocess.run(["gzip", archive], check=True)
        for mode in ("-t", "-x"):
            with self.subTest(mode=mode):
                target = self.fresh("target")
                self.ztar(mode, "-I", "gzip", "-f", archive + ".gz", "-C", target)

    def test_bad_option_values(self):
        for args in (["--level=23"], ["--level=x"], ["--threads=-1"], ["-z", "-j"],
                     ["-z", "-I", "gzip"]):
            with self.subTest(args=args):
                r = run([ZTAR, "-c", *args, "-f", f"{self.work}/o", "tree"], cwd=self.work)
                self.assertEqual(r.returncode, 2)
        r = run([ZTAR, "-c", "-J", "--level=12", "-f", f"{self.work}/o", "tree"], cwd=self.work)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"zembra-tar: ", r.stderr)


def damaged(name, good):
    """(case, bytes, words the message holds) for a codec's good stream."""
    cut = [("truncated", good[:len(good) // 2], "unexpected end of compressed data")]
    garbage = [("trailing garbage", good + b"garbage!", "trailing garbage")]
    flipped = bytearray(good)
    if name == "gzip":
        flipped[-8] ^= 1  # the CRC-32
        check = [("checksum", bytes(flipped), "CRC-32")]
    elif name == "zstd":
        # zstd's own program checks each frame by default.
        plain = run(["zstd", "-dc"], input=good).stdout
        checked = bytearray(run(["zstd", "-q", "-c"], input=plain).stdout)
        checked[len(checked) // 2] ^= 1
        check = [("checksum", bytes(checked), "checksum does not match")]
    elif name == "xz":
        flipped[len(good) // 2] ^= 1
        check = [("checksum", bytes(flipped), "corrupt")]
    else:
        flipped[len(good) // 2] ^= 1
        check = [("checksum", bytes(flipped), "corrupt")]
    return cut + garbage + check


class BadStreams(Work):
    def setUp(self):
        super().setUp()
        # One member large enough that a stream cut in half ends inside it.
        os.makedirs(f"{self.work}/one")
        with open(f"{self.work}/one/big", "wb") as f:
            f.write(os.urandom(2 * MIB))

    def extract(self, data, target):
        archive = f"{self.work}/bad.archive"
        with open(archive, "wb") as f:
            f.write(data)
        return archive, run([ZTAR, "-xf", archive, "-C", target])

    def assert_refused(self, data, words):
        target = self.fresh("target")
        archive, r = self.extract(data, target)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"zembra-tar: {archive}: ".encode(), r.stderr)
        self.assertIn(words.encode(), r.stderr)
        leftovers = [n for _, _, files in os.walk(target) for n in files
                     if n.startswith(".zembra-tar.")]
        self.assertEqual(leftovers, [])
        big = f"{target}/one/big"
        if os.path.exists(big):  # damage found after the member was whole
            self.assertEqual(os.path.getsize(big), 2 * MIB)

    def test_damaged_streams(self):
        for name, flag, _, _, _, _ in CODECS:
            good = self.ztar("-c", flag, "one", cwd=self.work).stdout
            for case, data, words in damaged(name, good):
                with self.subTest(codec=name, case=case):
                    self.assert_refused(data, words)
                    if case == "truncated":
                        self.assertFalse(os.path.exists(f"{self.work}/target/one/big"))

    def test_a_zstd_window_past_the_cap_is_refused(self):
        plain = self.ztar("-c", "one", cwd=self.work).stdout
        # From a pipe, zstd keeps the window asked for: 2 GiB.
        wide = run(["zstd", "-q", "--long=31", "-c"], input=plain)
        self.assertEqual(wide.returncode, 0, wide.stderr)
        self.assert_refused(wide.stdout, "needs more memory than the limit")


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
