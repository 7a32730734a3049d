# SPDX-License-Identifier: MIT
# Hostile archives: each bad member is followed by a good one. The bad one
# must be refused with its name, leave nothing under that name (and no
# temporary file), and the good one must still be extracted; nothing may
# appear or change outside the target directory. -t must report the same
# malformed headers, records and maps.
#   python3 hostile_test.py ZEMBRA_TAR
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from treecheck import UNPRIVILEGED, run, runnable_by_nobody

ZTAR = ""
GOOD = b"good data\n"


def pad(data):
    return data + b"\0" * (-len(data) % 512)


def header(name, size=0, type=b"0", linkname="", mode=0o644, magic=b"ustar\x0000", fields=None):
    b = bytearray(512)
    b[0:len(name.encode()[:100])] = name.encode()[:100]
    b[100:108] = b"%07o\0" % mode
    b[108:116] = b"0000000\0"
    b[116:124] = b"0000000\0"
    b[124:136] = b"%011o\0" % size
    b[136:148] = b"%011o\0" % 1700000000
    b[156:157] = type
    b[157:157 + len(linkname.encode())] = linkname.encode()
    b[257:265] = magic
    b[265:269] = b"root"
    b[297:301] = b"root"
    for at, value in (fields or {}).items():
        b[at:at + len(value)] = value
    b[148:156] = b"        "
    b[148:156] = b"%06o\0 " % sum(b)
    return bytes(b)


def member(name, data=b"", **kwargs):
    return header(name, size=len(data), **kwargs) + pad(data)


def record(key, value):
    body = f" {key}={value}\n".encode()
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length = len(str(length)) + len(body)
    return str(length).encode() + body


def pax(records, raw=None):
    data = raw if raw is not None else b"".join(record(k, v) for k, v in records)
    return header("PaxHeaders/x", size=len(data), type=b"x") + pad(data)


def sparse10(name, realsize, map_text, data, extra=()):
    text = pad(map_text.encode()) if isinstance(map_text, str) else map_text
    return pax([("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
                ("GNU.sparse.name", name), ("GNU.sparse.realsize", str(realsize)), *extra]) + \
        member("GNUSparseFile.0/" + name.split("/")[-1], text + data)


def gnu_sparse(name, realsize, pairs, data):
    fields = {483: b"%011o\0" % realsize}
    for i, (offset, length) in enumerate(pairs):
        fields[386 + 24 * i] = b"%011o\0" % offset
        fields[398 + 24 * i] = b"%011o\0" % length
    return header(name, size=len(data), type=b"S", magic=b"ustar  \0", fields=fields) + pad(data)


def good():
    return member("good.txt", GOOD)


END = b"\0" * 1024

# (case, archive, the refused member's name as reported, what must not exist
# afterwards, whether -t must refuse it too)
CASES = [
    ("dotdot", member("../escape", b"evil"), "../escape", ["../escape"], False),
    ("dotdot_inside", member("a/../../escape", b"evil"), "a/../../escape", ["../escape"], False),
    ("pax_path_dotdot", pax([("path", "../escape")]) + member("harmless", b"evil"), "../escape",
     ["../escape", "harmless"], False),
    ("sparse_name_dotdot", sparse10("../escape", 1024, "1\n0\n512\n", b"e" * 512), "../escape",
     ["../escape", "GNUSparseFile.0"], False),
    ("symlink_then_file_beneath",
     member("link", type=b"2", linkname="../outside") + member("link/escape", b"evil"),
     "link/escape", ["outside/escape"], False),
    ("symlink_to_parent_then_file",
     member("up", type=b"2", linkname="..") + member("up/escape", b"evil"), "up/escape",
     ["../escape"], False),
    ("hard_link_with_dotdot", member("hl", type=b"1", linkname="../outside/secret"), "hl",
     ["hl"], False),
    ("sparse_overlapping", sparse10("s", 4096, "2\n0\n1024\n512\n512\n", b"e" * 1536), "s",
     ["s"], True),
    ("sparse_descending", sparse10("s", 4096, "2\n2048\n512\n0\n512\n", b"e" * 1024), "s",
     ["s"], True),
    ("sparse_past_the_size", sparse10("s", 1000, "1\n512\n1024\n", b"e" * 1024), "s", ["s"], True),
    ("sparse_signed_number", sparse10("s", 4096, "1\n+0\n512\n", b"e" * 512), "s", ["s"], True),
    ("sparse_spaced_number", sparse10("s", 4096, "1\n 0\n512\n", b"e" * 512), "s", ["s"], True),
    ("sparse_thirty_digits", sparse10("s", 4096, "1\n" + "0" * 30 + "\n512\n", b"e" * 512),
     "s", ["s"], True),
    ("sparse_huge_count", sparse10("s", 4096, "99999999999\n0\n512\n", b"e" * 512), "s", ["s"],
     True),
    ("sparse_map_cut_short", sparse10("s", 4096, b"", b""), "s", ["s"], True),
    ("sparse_data_shorter_than_map", sparse10("s", 4096, "1\n0\n1024\n", b"e" * 512), "s", ["s"],
     True),
    ("sparse_data_longer_than_map", sparse10("s", 4096, "1\n0\n512\n", b"e" * 1024), "s", ["s"],
     True),
    ("sparse_bad_realsize", sparse10("s", "12_000", "1\n0\n512\n", b"e" * 512), "s", ["s"], True),
    ("sparse_version_two",
     pax([("GNU.sparse.major", "2"), ("GNU.sparse.minor", "0"), ("GNU.sparse.name", "s"),
          ("GNU.sparse.realsize", "512")]) + member("GNUSparseFile.0/s", b"e" * 512), "s",
     ["s"], True),
    ("pax00_count_mismatch",
     pax([("GNU.sparse.size", "4096"), ("GNU.sparse.numblocks", "2"),
          ("GNU.sparse.offset", "0"), ("GNU.sparse.numbytes", "512")]) + member("s", b"e" * 512),
     "s", ["s"], True),
    ("pax01_overlapping",
     pax([("GNU.sparse.size", "4096"), ("GNU.sparse.numblocks", "2"),
          ("GNU.sparse.name", "s"), ("GNU.sparse.map", "0,1024,512,512")]) +
     member("GNUSparseFile.0/s", b"e" * 1536), "s", ["s"], True),
    ("old_gnu_descending", gnu_sparse("s", 8192, [(4096, 512), (0, 512)], b"e" * 1024), "s",
     ["s"], True),
    ("old_gnu_past_the_size", gnu_sparse("s", 1000, [(0, 1024)], b"e" * 1024), "s", ["s"], True),
    ("pax_zero_length_record", pax([], raw=b"0 path=x\n") + member("p", b"evil"), "p", ["p", "x"],
     True),
    ("pax_record_past_its_header", pax([], raw=b"99 path=x\n") + member("p", b"evil"), "p",
     ["p", "x"], True),
    ("pax_signed_size", pax([("size", "+5")]) + member("p", b"evil"), "p", ["p"], True),
    ("pax_spaced_uid", pax([("uid", " 5")]) + member("p", b"evil"), "p", ["p"], True),
]


class Hostile(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-hostile-")
        self.target = f"{self.work}/target"
        self.outside = f"{self.work}/outside"
        os.makedirs(self.target)
        os.makedirs(self.outside)
        with open(f"{self.outside}/secret", "wb") as f:
            f.write(b"secret\n")

    def tearDown(self):
        shutil.rmtree(self.work)

    def extract(self, archive, *extra):
        path = f"{self.work}/archive.tar"
        with open(path, "wb") as f:
            f.write(archive)
        return run([ZTAR, "-xf", path, "-C", self.target, *extra]), path

    def snapshot_outside(self):
        found = {}
        for top, dirs, files in os.walk(self.work):
            if top.startswith(self.target):
                continue
            for name in files + dirs:
                path = os.path.join(top, name)
                if path.startswith(self.target) or name == "archive.tar":
                    continue
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        found[path] = f.read()
                else:
                    found[path] = None
        return found

    def leftovers(self):
        return [os.path.join(top, n) for top, dirs, files in os.walk(self.target)
                for n in files + dirs if n.startswith(".zembra-tar.")]

    def test_bad_members_are_refused_and_the_next_is_extracted(self):
        for case, bad, name, absent, listing_refuses in CASES:
            with self.subTest(case=case):
                self.setUp()
                before = self.snapshot_outside()
                r, archive = self.extract(bad + good() + END)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"zembra-tar: {name}:".encode(), r.stderr)
                for path in absent:
                    self.assertFalse(os.path.lexists(f"{self.target}/{path}"), path)
                with open(f"{self.target}/good.txt", "rb") as f:
                    self.assertEqual(f.read(), GOOD)
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(self.snapshot_outside(), before)
                listed = run([ZTAR, "-tf", archive])
                self.assertEqual(listed.returncode, 2 if listing_refuses else 0, listed.stderr)
                if listing_refuses:
                    self.assertIn(f"zembra-tar: {name}:".encode(), listed.stderr)
                self.tearDown()
        self.setUp()

    def test_hard_link_to_an_outside_file_then_a_file_of_that_name(self):
        r, _ = self.extract(member("hl", type=b"1", linkname=f"{self.outside}/secret") +
                            member("hl", b"new\n") + END)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"zembra-tar: hl:", r.stderr)
        with open(f"{self.target}/hl", "rb") as f:
            self.assertEqual(f.read(), b"new\n")
        with open(f"{self.outside}/secret", "rb") as f:
            self.assertEqual(f.read(), b"secret\n")

    def test_a_symlink_already_there_is_replaced_and_never_followed(self):
        os.symlink(self.outside, f"{self.target}/pre")
        r, _ = self.extract(member("pre/escape", b"evil") + member("pre", b"file now\n") + END)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"zembra-tar: pre/escape:", r.stderr)
        self.assertFalse(os.path.exists(f"{self.outside}/escape"))
        self.assertFalse(os.path.islink(f"{self.target}/pre"))
        with open(f"{self.target}/pre", "rb") as f:
            self.assertEqual(f.read(), b"file now\n")

    def test_absolute_names_lose_their_slash_with_one_notice(self):
        r, _ = self.extract(member("/abs/one", b"1") + member("//abs/two", b"2") + END)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.count(b"Removing leading"), 1)
        self.assertTrue(os.path.isfile(f"{self.target}/abs/one"))
        self.assertTrue(os.path.isfile(f"{self.target}/abs/two"))

    def test_an_archive_cut_inside_a_member_leaves_nothing_of_it(self):
        r, _ = self.extract(good() + header("cut", size=100000) + b"x" * 3000)
        self.assertEqual(r.returncode, 2)
        self.assertFalse(os.path.lexists(f"{self.target}/cut"))
        self.assertEqual(self.leftovers(), [])
        self.assertTrue(os.path.isfile(f"{self.target}/good.txt"))

    def test_a_damaged_header_stops_the_archive_after_what_came_before(self):
        damaged = bytearray(member("damaged", b"d"))
        damaged[0] ^= 0x20
        r, archive = self.extract(good() + bytes(damaged) + member("after", b"a") + END)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"archive.tar: header checksum", r.stderr)
        self.assertTrue(os.path.isfile(f"{self.target}/good.txt"))
        self.assertEqual(run([ZTAR, "-tf", archive]).returncode, 2)

    def test_maps_that_count_zero_extract_as_their_data(self):
        r, _ = self.extract(sparse10("whole", 1024, "2\n0\n1024\n1024\n0\n", b"w" * 1024) +
                            sparse10("hole", 5000, "0\n", b"") + END)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(f"{self.target}/whole", "rb") as f:
            self.assertEqual(f.read(), b"w" * 1024)
        with open(f"{self.target}/hole", "rb") as f:
            self.assertEqual(f.read(), bytes(5000))

    def test_a_member_cut_off_by_sigterm_leaves_nothing(self):
        archive = header("slow", size=10 * 1024 * 1024) + b"s" * 65536
        p = subprocess.Popen([ZTAR, "-xf", "-", "-C", self.target], stdin=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        p.stdin.write(archive)
        p.stdin.flush()
        slow = f"{self.target}/slow"
        for _ in range(200):  # until the file is being written at its name
            if os.path.exists(slow) and os.path.getsize(slow) > 0:
                break
            time.sleep(0.01)
        self.assertTrue(os.path.exists(slow) and os.path.getsize(slow) > 0,
                        "no file being written")
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
        p.stdin.close()
        p.stderr.close()
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.lexists(f"{self.target}/slow"))

    def test_device_nodes_are_made_as_root_and_refused_otherwise(self):
        archive = member("dev", type=b"3", fields={329: b"0000001\0", 337: b"0000003\0"}) + good()
        if os.geteuid() == 0:
            r, _ = self.extract(archive + END)
            self.assertEqual(r.returncode, 0, r.stderr)
            st = os.lstat(f"{self.target}/dev")
            self.assertTrue(stat.S_ISCHR(st.st_mode))
            self.assertEqual((os.major(st.st_rdev), os.minor(st.st_rdev)), (1, 3))
            if not shutil.which("setpriv"):
                return
            self.tearDown()
            self.setUp()
            os.chmod(self.work, 0o755)
            os.chown(self.target, 65534, 65534)
        path = f"{self.work}/archive.tar"
        with open(path, "wb") as f:
            f.write(archive + END)
        command, env = [ZTAR, "-xf", path, "-C", self.target], None
        if os.geteuid() == 0:
            os.makedirs(f"{self.work}/bin")
            command[0], env = runnable_by_nobody(self, ZTAR, f"{self.work}/bin",
                                                 [("r", path), ("wx", self.target)])
            command = [*UNPRIVILEGED, *command]
        r = run(command, env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"zembra-tar: dev: Cannot mknod: Operation not permitted", r.stderr)
        self.assertFalse(os.path.lexists(f"{self.target}/dev"))
        self.assertTrue(os.path.isfile(f"{self.target}/good.txt"))
        self.assertEqual(self.leftovers(), [])

    def test_damaged_compressed_archives_are_named(self):
        # A format's magic before zeros: the archive and its format are named.
        for magic, tool in ((b"\x1f\x8b\x08\0", b"gzip"), (b"BZh91AY", b"bzip2"),
                            (b"\xfd7zXZ\0", b"xz"), (b"\x28\xb5\x2f\xfd", b"zstd")):
            # Whole blocks, and a file shorter than one (a small compressed file).
            for padding in (600, 100):
                with self.subTest(tool=tool, size=len(magic) + padding):
                    r, _ = self.extract(magic + b"\0" * padding)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(b"archive.tar: ", r.stderr)
                    self.assertIn(tool, r.stderr)

    def test_usage_errors_help_and_version_exit_as_gnu_tar(self):
        # 64 for what cannot be parsed, 2 for options that do not go together;
        # (arguments, exit status, what standard output must match).
        version, nothing = header_version(), rb"\A\Z"
        for args, status, out in (
                ([], 2, nothing), (["-q"], 64, nothing), (["-cx"], 2, nothing),
                (["--bogus"], 64, nothing), (["-f"], 64, nothing), (["-c"], 2, nothing),
                (["--help"], 0, rb"\AUsage: zembra-tar "),
                # GNU's layout: program, package and version; then the library's, the licence.
                (["--version"], 0, rb"\Azembra-tar \(zembra\) %s\nlibzembra %s\nCopyright \(C\) "
                 rb"20\d\d the zembra authors\nLicense MIT: " % (version, version))):
            with self.subTest(args=args):
                r = run([ZTAR, *args], cwd=self.work)
                self.assertEqual(r.returncode, status)
                self.assertRegex(r.stdout, out)


def header_version():
    """The version the public header declares, as a pattern."""
    header = os.path.join(os.path.dirname(__file__), "..", "..", "lib", "zembra_entry.h")
    with open(header, "rb") as f:
        text = f.read()
    parts = [re.search(rb"#define ZEMBRA_VERSION_%s (\d+)" % part, text).group(1)
             for part in (b"MAJOR", b"MINOR", b"PATCH")]
    return re.escape(b".".join(parts))


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
