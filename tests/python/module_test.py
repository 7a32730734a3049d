# SPDX-License-Identifier: MIT
"""The zembra module against archives GNU tar and Python's tarfile make.

Run with Debian's /usr/bin/python3, ZEMBRA_LIBRARY naming the built
libzembra.so.0 and PYTHONPATH the python/ directory.
"""

import gzip
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import warnings

import zembra

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tar"))
from treecheck import data_map as data_regions  # noqa: E402

BLOCK = 4096

# (name, apparent size, data blocks as (block index, block count)).
SPARSE_LAYOUTS = [
    ("hole_at_both_ends", 256 * BLOCK, [(3, 1), (10, 2), (40, 1), (41 + 7, 3), (90, 1), (200, 5)]),
    ("data_at_both_ends", 64 * BLOCK, [(0, 2), (20, 1), (63, 1)]),
]

# tar's options for each of GNU tar's sparse encodings.
SPARSE_ENCODINGS = [
    ("gnu", ["--format=gnu"]),
    ("pax_0.0", ["--format=pax", "--sparse-version=0.0"]),
    ("pax_0.1", ["--format=pax", "--sparse-version=0.1"]),
    ("pax_1.0", ["--format=pax", "--sparse-version=1.0"]),
]


def make_sparse_file(path, size, blocks):
    with open(path, "wb") as file:
        file.truncate(size)
        for index, count in blocks:
            file.seek(index * BLOCK)
            file.write(os.urandom(count * BLOCK))


def merged(pieces):
    """Adjacent pieces as one stretch, as a map gives them."""
    stretches = []
    for offset, data in pieces:
        if stretches and stretches[-1][0] + stretches[-1][1] == offset:
            stretches[-1] = (stretches[-1][0], stretches[-1][1] + len(data))
        else:
            stretches.append((offset, len(data)))
    return stretches


def gnu_tar(directory, archive, options, *names):
    subprocess.run(["tar", "-c", "-f", archive, "-C", directory, *options, *names], check=True)


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        self.dir = self._temp.name

    def tearDown(self):
        self._temp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class SparseTest(TempDirCase):
    def test_gnu_tar_encodings_list_and_read_back(self):
        for layout, size, blocks in SPARSE_LAYOUTS:
            source = self.path(layout)
            make_sparse_file(source, size, blocks)
            regions = data_regions(source)
            if regions == [(0, size)]:
                self.skipTest("the filesystem of the temporary directory keeps no holes")
            with open(source, "rb") as file:
                expected = file.read()
            for encoding, options in SPARSE_ENCODINGS:
                with self.subTest(layout=layout, encoding=encoding):
                    archive = self.path(f"{layout}-{encoding}.tar")
                    gnu_tar(self.dir, archive, ["-S", *options], layout)
                    self.check_member(archive, layout, size, regions, expected, "read")
                    self.check_member(archive, layout, size, regions, expected, "pieces")

    def check_member(self, archive, name, size, regions, expected, how):
        with zembra.open(archive) as tar:
            member = next(tar)
            self.assertEqual((member.name, member.type, member.size), (name, zembra.REGTYPE, size))
            self.assertEqual(member.sparse, regions)
            if how == "read":
                self.assertEqual(member.read(), expected)
            else:
                pieces = list(member.pieces())
                self.assertEqual(merged(pieces), regions)
                rebuilt = bytearray(size)
                for offset, data in pieces:
                    rebuilt[offset : offset + len(data)] = data
                self.assertEqual(bytes(rebuilt), expected)
            self.assertIsNone(next(tar, None))

    def test_mixed_read_goes_on_after_the_last_piece(self):
        source = self.path("mixed")
        make_sparse_file(source, 16 * BLOCK, [(2, 1), (8, 1)])
        with open(source, "rb") as file:
            expected = file.read()
        archive = self.path("mixed.tar")
        gnu_tar(self.dir, archive, ["-S", "--format=pax"], "mixed")
        with zembra.open(archive) as tar:
            member = next(tar)
            offset, first = next(member.pieces())
            rest = member.read()
        self.assertEqual(expected[: offset + len(first)] + rest, expected)
        self.assertEqual(first, expected[offset : offset + len(first)])


class PlainMembersTest(TempDirCase):
    """Every field beside what Python's tarfile reads from the same archive."""

    def setUp(self):
        super().setUp()
        with open(self.path("plain"), "wb") as file:
            file.write(b"plain data\n" * 100)
        os.chmod(self.path("plain"), 0o640)
        os.utime(self.path("plain"), ns=(1_500_000_000_987_654_321, 1_600_000_000_123_456_789))
        os.symlink("plain", self.path("link"))

    def test_fields_as_tarfile_reads_them(self):
        for fmt in ["gnu", "pax", "ustar"]:
            with self.subTest(format=fmt):
                archive = self.path(f"{fmt}.tar")
                gnu_tar(self.dir, archive, [f"--format={fmt}"], "plain", "link")
                with tarfile.open(archive) as peer:
                    # tarfile gives a symlink's target's data: a file's alone is compared.
                    wanted = [(info, info.isfile() and peer.extractfile(info)) for info in peer]
                    wanted = [(info, f.read() if f else b"") for info, f in wanted]
                with zembra.open(archive) as tar:
                    got = [(member, member.read()) for member in tar]
                self.assertEqual(len(got), len(wanted))
                for (member, data), (info, peer_data) in zip(got, wanted):
                    self.assertEqual(
                        (member.name, member.linkname, member.size, member.mode),
                        (info.name, info.linkname, info.size, info.mode),
                    )
                    self.assertEqual(
                        (member.uid, member.gid, member.uname, member.gname),
                        (info.uid, info.gid, info.uname, info.gname),
                    )
                    self.assertEqual(member.type.encode(), info.type)
                    self.assertEqual(member.issym(), info.issym())
                    self.assertEqual(int(member.mtime), int(info.mtime))
                    self.assertEqual(dict(member.pax_records), info.pax_headers)
                    self.assertEqual(data, peer_data)
                    self.assertIsNone(member.sparse)

    def test_pax_keeps_nanoseconds_and_the_members_own_records(self):
        archive = self.path("pax.tar")
        # "=" puts the record in a global header, ":=" in the member's own.
        options = ["--format=pax", "--pax-option=comment=global,comment:=own"]
        gnu_tar(self.dir, archive, options, "plain")
        with zembra.open(archive) as tar:
            member = next(tar)
        self.assertEqual(member.mtime_ns, 1_600_000_000_123_456_789)
        self.assertAlmostEqual(member.mtime, 1_600_000_000.123456789, places=5)
        keys = [key for key, _ in member.pax_records]
        self.assertIn(("comment", "own"), member.pax_records)
        self.assertNotIn(("comment", "global"), member.pax_records)
        self.assertEqual(keys.count("mtime"), 1)
        self.assertEqual(dict(member.pax_records)["mtime"], "1600000000.123456789")

    def test_data_cannot_be_read_once_the_archive_moved_on(self):
        archive = self.path("two.tar")
        gnu_tar(self.dir, archive, ["--format=gnu"], "plain", "link")
        with zembra.open(archive) as tar:
            first = next(tar)
            next(tar)
            with self.assertRaises(zembra.Error) as caught:
                first.read()
        self.assertEqual(caught.exception.status, zembra.EINVAL)
        self.assertEqual(first.name, "plain")


class FileObjectTest(TempDirCase):
    """Archives that come through the read callback."""

    def setUp(self):
        super().setUp()
        make_sparse_file(self.path("sparse"), 32 * BLOCK, [(1, 1), (30, 2)])
        with open(self.path("sparse"), "rb") as file:
            self.expected = file.read()
        self.archive = self.path("a.tar")
        gnu_tar(self.dir, self.archive, ["-S", "--format=pax"], "sparse")

    def check(self, source):
        with zembra.open(source) as tar:
            members = [(member.name, member.sparse, member.read()) for member in tar]
        self.assertEqual(members, [("sparse", data_regions(self.path("sparse")), self.expected)])

    def test_bytes_io(self):
        with open(self.archive, "rb") as file:
            self.check(io.BytesIO(file.read()))

    def test_object_with_read_only(self):
        class ReadOnly:
            def __init__(self, data):
                self.stream = io.BytesIO(data)

            def read(self, count):
                return self.stream.read(min(count, 777))

        with open(self.archive, "rb") as file:
            self.check(ReadOnly(file.read()))

    def test_pipe_from_gnu_tar(self):
        with subprocess.Popen(
            ["tar", "-c", "-f", "-", "-S", "--format=pax", "-C", self.dir, "sparse"],
            stdout=subprocess.PIPE,
        ) as tar:
            self.check(tar.stdout)
        self.assertEqual(tar.returncode, 0)

    def test_exception_from_read_comes_out_as_itself(self):
        class Failure(Exception):
            pass

        class FailingAfter:
            def __init__(self, data, limit):
                self.stream, self.limit = io.BytesIO(data), limit

            def readinto(self, buffer):
                if self.stream.tell() >= self.limit:
                    raise Failure("the source failed")
                view = memoryview(buffer)[: self.limit - self.stream.tell()]
                return self.stream.readinto(view)

        with open(self.archive, "rb") as file:
            data = file.read()
        # In the headers, and in the member's data.
        for limit in [0, 700, 5000]:
            with self.subTest(limit=limit):
                source = FailingAfter(data, limit)
                with self.assertRaises(Failure):
                    with zembra.open(source) as tar:
                        for member in tar:
                            member.read()


class HostileTest(TempDirCase):
    def test_refused_member_is_named_and_the_next_one_read(self):
        archive = self.path("bad.tar")
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as out:
            for name, pax in [("bad", {"size": "x1"}), ("good", {})]:
                info = tarfile.TarInfo(name)
                info.size, info.pax_headers = 2, pax
                out.addfile(info, io.BytesIO(b"ok"))
        with zembra.open(archive) as tar:
            with self.assertRaises(zembra.Error) as caught:
                next(tar)
            self.assertEqual(caught.exception.status, zembra.EREFUSED)
            self.assertTrue(caught.exception.message.startswith("bad: "), caught.exception.message)
            self.assertEqual(caught.exception.member.name, "bad")
            with self.assertRaises(zembra.Error):
                caught.exception.member.read()
            self.assertEqual([(m.name, m.read()) for m in tar], [("good", b"ok")])

    def test_broken_archives(self):
        with open(self.path("plain"), "wb") as file:
            file.write(os.urandom(5000))  # its gzip spans more than a block
        gnu_tar(self.dir, self.path("good.tar"), ["--format=gnu"], "plain")
        with open(self.path("good.tar"), "rb") as file:
            good = file.read()
        bad_checksum = bytearray(good)
        bad_checksum[148:156] = b"0000000\0"
        cases = [
            ("ends in the data", good[:1024], zembra.EBROKEN),
            ("ends in a header", good[:100], zembra.EBROKEN),
            ("checksum", bytes(bad_checksum), zembra.EBROKEN),
            ("compressed, cut short", gzip.compress(good)[:-8], zembra.EBROKEN),
            ("compressed twice", gzip.compress(gzip.compress(good)), zembra.ECOMPRESSED),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                with self.assertRaises(zembra.Error) as caught:
                    with zembra.open(io.BytesIO(data)) as tar:
                        for member in tar:
                            member.read()
                self.assertEqual(caught.exception.status, status)
                self.assertTrue(caught.exception.message)

    def test_notice_is_a_warning_and_the_member_still_comes(self):
        archive = self.path("notice.tar")
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as out:
            info = tarfile.TarInfo("member")
            info.size, info.pax_headers = 2, {"mtime": "not a time"}
            out.addfile(info, io.BytesIO(b"ok"))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with zembra.open(archive) as tar:
                members = [(m.name, m.read()) for m in tar]
        self.assertEqual(members, [("member", b"ok")])
        self.assertTrue(caught)
        self.assertTrue(all(w.category is zembra.Notice for w in caught))
        self.assertTrue(str(caught[0].message).startswith("member: "), caught[0].message)


class WriteTest(TempDirCase):
    """Archives the module writes, read back by GNU tar and Python's tarfile."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("tree"))
        make_sparse_file(self.path("tree/disk.img"), 256 * BLOCK, [(3, 1), (100, 2), (255, 1)])
        with open(self.path("tree/plain"), "wb") as file:
            file.write(b"plain\n" * 1000)
        os.symlink("plain", self.path("tree/link"))
        os.link(self.path("tree/plain"), self.path("tree/hard"))
        if data_regions(self.path("tree/disk.img")) == [(0, 256 * BLOCK)]:
            self.skipTest("the filesystem of the temporary directory keeps no holes")

    def write(self, target):
        with zembra.open(target, "w") as archive:
            archive.add(self.path("tree"), "tree")

    def test_gnu_tar_and_tarfile_extract_the_holes(self):
        archive = self.path("out.tar")
        self.write(archive)
        for peer in ["gnu", "tarfile", "zembra"]:
            with self.subTest(peer=peer):
                target = self.path(f"by-{peer}")
                os.mkdir(target)
                if peer == "gnu":
                    subprocess.run(["tar", "-x", "-f", archive, "-C", target], check=True)
                elif peer == "tarfile":
                    with tarfile.open(archive) as tar:
                        tar.extractall(target)
                else:
                    with zembra.open(archive) as tar:
                        tar.extract_all(target)
                self.assert_same_tree(self.path("tree"), os.path.join(target, "tree"), peer)

    def assert_same_tree(self, source, copy, peer):
        for name in ["disk.img", "plain", "hard"]:
            with open(os.path.join(source, name), "rb") as original:
                with open(os.path.join(copy, name), "rb") as restored:
                    self.assertEqual(original.read(), restored.read(), name)
        self.assertEqual(os.readlink(os.path.join(copy, "link")), "plain")
        self.assertEqual(
            os.stat(os.path.join(copy, "plain")).st_ino, os.stat(os.path.join(copy, "hard")).st_ino
        )
        self.assertEqual(
            data_regions(os.path.join(copy, "disk.img")),
            data_regions(os.path.join(source, "disk.img")),
        )

    def test_the_module_lists_its_sparse_member(self):
        stream = io.BytesIO()
        self.write(stream)
        stream.seek(0)
        with zembra.open(stream) as tar:
            members = {member.name: member for member in tar}
        self.assertEqual(members["tree/disk.img"].sparse, data_regions(self.path("tree/disk.img")))
        # Name order: "hard" is stored first, "plain" links to it.
        self.assertEqual((members["tree/plain"].type, members["tree/plain"].linkname),
                         (zembra.LNKTYPE, "tree/hard"))
        self.assertEqual(members["tree/link"].type, zembra.SYMTYPE)

    def test_unreadable_file_is_left_out_and_raises(self):
        os.chmod(self.path("tree/plain"), 0)
        if os.geteuid() != 0:
            self.check_unreadable_file()
            return
        # Root reads every file: the case runs as nobody, in a child.
        os.chmod(self.dir, 0o777)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.setgid(65534)
                os.setuid(65534)
                self.check_unreadable_file()
                status = 0
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def check_unreadable_file(self):
        archive = self.path("out.tar")
        with self.assertRaises(zembra.Error) as caught:
            self.write(archive)
        self.assertEqual(caught.exception.status, zembra.EFILE)
        self.assertIn("plain", caught.exception.message)
        names = subprocess.run(["tar", "-t", "-f", archive], check=True, capture_output=True)
        self.assertIn(b"tree/disk.img\n", names.stdout)
        self.assertNotIn(b"tree/hard\n", names.stdout)

    def test_exception_from_write_comes_out_as_itself(self):
        class Full(Exception):
            pass

        class Failing:
            def write(self, data):
                raise Full("the disk is full")

        with self.assertRaises(Full):
            self.write(Failing())


class ExtractTest(TempDirCase):
    def test_gnu_tar_encodings_extract_with_their_holes(self):
        source = self.path("disk.img")
        make_sparse_file(source, 64 * BLOCK, [(1, 1), (40, 3)])
        regions = data_regions(source)
        if regions == [(0, 64 * BLOCK)]:
            self.skipTest("the filesystem of the temporary directory keeps no holes")
        with open(source, "rb") as file:
            expected = file.read()
        for encoding, options in SPARSE_ENCODINGS:
            with self.subTest(encoding=encoding):
                archive = self.path(f"{encoding}.tar")
                gnu_tar(self.dir, archive, ["-S", *options], "disk.img")
                target = self.path(f"out-{encoding}")
                os.mkdir(target)
                with zembra.open(archive) as tar:
                    tar.extract(next(tar), target)
                with open(os.path.join(target, "disk.img"), "rb") as file:
                    self.assertEqual(file.read(), expected)
                self.assertEqual(data_regions(os.path.join(target, "disk.img")), regions)

    def test_hostile_members_raise_and_leave_nothing(self):
        outside = self.path("outside")
        os.mkdir(outside)
        cases = [
            ("dot-dot", [("../outside/evil", tarfile.REGTYPE, "")]),
            (
                "through a symlink",
                [("up", tarfile.SYMTYPE, outside), ("up/evil", tarfile.REGTYPE, "")],
            ),
            ("hard link out", [("evil", tarfile.LNKTYPE, outside + "/victim")]),
        ]
        for name, members in cases:
            with self.subTest(name):
                archive = self.path("hostile.tar")
                with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as out:
                    for member, kind, link in members:
                        info = tarfile.TarInfo(member)
                        info.type, info.linkname = kind, link
                        info.size = 4 if kind == tarfile.REGTYPE else 0
                        out.addfile(info, io.BytesIO(b"evil") if info.size else None)
                target = self.path("target-" + name.replace(" ", "-"))
                os.mkdir(target)
                with self.assertRaises(zembra.Error) as caught, warnings.catch_warnings():
                    warnings.simplefilter("ignore", zembra.Notice)
                    with zembra.open(archive) as tar:
                        tar.extract_all(target)
                self.assertLess(caught.exception.status, 0)
                self.assertEqual(os.listdir(outside), [])
                self.assertNotIn("evil", os.listdir(target))

    def test_member_must_be_the_current_one(self):
        with open(self.path("a"), "wb") as file:
            file.write(b"a")
        gnu_tar(self.dir, self.path("two.tar"), [], "a", "a")
        with zembra.open(self.path("two.tar")) as tar:
            first = next(tar)
            next(tar)
            with self.assertRaises(zembra.Error) as caught:
                tar.extract(first, self.dir)
        self.assertEqual(caught.exception.status, zembra.EINVAL)


class OpenTest(unittest.TestCase):
    def test_modes(self):
        with self.assertRaises(ValueError):
            zembra.open(io.BytesIO(), "a")

    def test_missing_path_is_os_error(self):
        with self.assertRaises(FileNotFoundError):
            zembra.open("/nonexistent/archive.tar")

    def test_empty_archive(self):
        with zembra.open(io.BytesIO(bytes(10240))) as tar:
            self.assertEqual(list(tar), [])


if __name__ == "__main__":
    unittest.main()
