# SPDX-License-Identifier: MIT
# Reading crafted archives: pax records over the header's fields, numbers
# out of this platform's range, the member types GNU tar knows, input that
# is no archive, refused sparse maps followed by good members, and the caps
# on one member's headers. Extraction is checked against the files expected
# and, where GNU tar 1.34 is right, against what GNU tar extracts and lists.
#   python3 reading_test.py ZEMBRA_TAR
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from hostile_test import END, header, member, pad, record
from treecheck import MIB, run

ZTAR = ""
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
AS_ROOT = os.geteuid() == 0
V7 = b"\0" * 8
OLD_GNU = b"ustar  \0"
NO_OWNER_NAMES = {265: b"\0" * 32, 297: b"\0" * 32}
HEADER_MTIME = 1700000000 * 10**9

# The caps zembra-tar puts on one member's headers (the man page states them).
MEMBER_HEADERS_CAP = 128 * MIB
EXTENDED_CAP = 64 * MIB
LONG_NAME_CAP = 1 * MIB
REGIONS_CAP = 4194304


def extended(records=(), raw=None, type=b"x", length=None):
    """An extended header; `length` pads its records with NULs to that size."""
    data = raw if raw is not None else b"".join(record(k, v) for k, v in records)
    if length is not None:
        data += b"\0" * (length - len(data))
    return header("PaxHeaders/x", size=len(data), type=type) + pad(data)


def glob(records):
    return extended(records, type=b"g")


def long_name(name, length=None, type=b"L"):
    data = name.encode() + b"\0"
    data += b"\0" * ((length or len(data)) - len(data))
    return header("././@LongLink", size=len(data), type=type, magic=OLD_GNU) + pad(data)


def b256(value, width):
    """GNU's base-256 field: 0x80 and the value, or 0xFF and a negative one."""
    if value < 0:
        return b"\xff" + (value % (1 << (8 * (width - 1)))).to_bytes(width - 1, "big")
    return b"\x80" + value.to_bytes(width - 1, "big")


def stored_in_pax(name, data, records=(), size_in=b"x", **kwargs):
    """A member whose header's size field says 0: its size is in a pax record."""
    size = [("size", str(len(data)))]
    before = glob(size) if size_in == b"g" else b""
    own = list(records) + (size if size_in == b"x" else [])
    return before + (extended(own) if own else b"") + header(name, size=0, **kwargs) + pad(data)


def sparse_pax(version, name, data_at_0, realsize=4096, size_in=b"x"):
    """A sparse member of one region at 0, its size only in a pax record. The
    map ends with an empty region at the real size, which GNU tar needs."""
    n = len(data_at_0)
    if version == "1.0":
        records = [("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
                   ("GNU.sparse.name", name), ("GNU.sparse.realsize", str(realsize))]
        data = pad(b"2\n0\n%d\n%d\n0\n" % (n, realsize)) + data_at_0
        stored = "GNUSparseFile.0/" + name
    elif version == "0.1":
        records = [("GNU.sparse.size", str(realsize)), ("GNU.sparse.numblocks", "2"),
                   ("GNU.sparse.name", name), ("GNU.sparse.map", f"0,{n},{realsize},0")]
        data, stored = data_at_0, "GNUSparseFile.0/" + name
    else:
        records = [("GNU.sparse.size", str(realsize)), ("GNU.sparse.numblocks", "2"),
                   ("GNU.sparse.offset", "0"), ("GNU.sparse.numbytes", str(n)),
                   ("GNU.sparse.offset", str(realsize)), ("GNU.sparse.numbytes", "0")]
        data, stored = data_at_0, name
    return stored_in_pax(stored, data, records, size_in=size_in)


def old_gnu_sparse_pax_size(name, data_at_0, realsize=4096):
    fields = {483: b"%011o\0" % realsize, 386: b"%011o\0" % 0,
              398: b"%011o\0" % len(data_at_0), 410: b"%011o\0" % realsize,
              422: b"%011o\0" % 0}
    return extended([("size", str(len(data_at_0)))]) + \
        header(name, size=0, type=b"S", magic=OLD_GNU, fields=fields) + pad(data_at_0)


def extension_block(more):
    """An old GNU extension block of 21 empty regions at 0."""
    b = bytearray(b"%011o\0%011o\0" % (0, 0) * 21 + bytes(8))
    b[504] = 1 if more else 0
    return bytes(b)


def old_gnu_chain(name, blocks):
    """An old GNU sparse member whose map goes on for `blocks` extension blocks."""
    fields = {483: b"%011o\0" % 4096, 482: b"\x01"}
    for i in range(4):
        fields[386 + 24 * i] = b"%011o\0" % 0
        fields[398 + 24 * i] = b"%011o\0" % 0
    return header(name, type=b"S", magic=OLD_GNU, fields=fields) + \
        extension_block(True) * (blocks - 1) + extension_block(False)


def sparse10_regions(name, regions):
    """A 1.0 member whose map lists `regions` empty regions at 0."""
    text = pad(b"%d\n" % regions + b"0\n0\n" * regions)
    return extended([("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
                     ("GNU.sparse.name", name), ("GNU.sparse.realsize", "4096")]) + \
        member("GNUSparseFile.0/" + name, text)


GOOD = member("good.txt", b"good\n")
DIR = "dir"


def owned(uid):
    """A setuid file owned by `uid` in its header, with no owner names."""
    return member("f", b"data", mode=0o4755, fields={108: b"%07o\0" % uid, **NO_OWNER_NAMES})


# (case, archive, exit status, the files after extraction {path: bytes, DIR,
# ("->", target)}, {path: {stat field: value}}, words the messages must hold,
# whether GNU tar extracts the same files with the same status)
EXTRACTION = [
    ("pax_size_plain", stored_in_pax("f", b"hello"), 0, {"f": b"hello"}, {}, [], True),
    ("global_size_plain", stored_in_pax("f", b"a" * 600, size_in=b"g"), 0, {"f": b"a" * 600},
     {}, [], True),
    ("pax_size_sparse_1_0", sparse_pax("1.0", "s", b"s" * 512), 0,
     {"s": b"s" * 512 + bytes(3584)}, {}, [], True),
    ("global_size_sparse_1_0", sparse_pax("1.0", "s", b"s" * 512, size_in=b"g"), 0,
     {"s": b"s" * 512 + bytes(3584)}, {}, [], True),
    ("pax_size_sparse_0_1", sparse_pax("0.1", "s", b"s" * 512), 0,
     {"s": b"s" * 512 + bytes(3584)}, {}, [], True),
    ("pax_size_sparse_0_0", sparse_pax("0.0", "s", b"s" * 512), 0,
     {"s": b"s" * 512 + bytes(3584)}, {}, [], True),
    ("pax_size_old_gnu", old_gnu_sparse_pax_size("s", b"s" * 512), 0,
     {"s": b"s" * 512 + bytes(3584)}, {}, [], True),
    # An id out of range keeps the header's (7): never a wrapped 0 on a setuid file.
    ("pax_uid_past_uid_t", extended([("uid", "4294967296")]) + owned(7), 2, {"f": b"data"},
     {"f": {"st_uid": 7, "st_mode": 0o104755}},
     ["f: Extended header uid=4294967296 is out of range"], True),
    # (uid_t)-1 asks chown to leave the owner: GNU tar's file stays root's, setuid.
    ("pax_uid_that_chown_ignores", extended([("uid", "4294967295")]) + owned(7), 2,
     {"f": b"data"}, {"f": {"st_uid": 7}}, ["f: Extended header uid=4294967295 is out of range"],
     False),
    ("pax_uid_negative", extended([("uid", "-1")]) + owned(7), 2, {"f": b"data"},
     {"f": {"st_uid": 7}}, ["Extended header uid=-1 is out of range"], True),
    ("pax_gid_past_gid_t", extended([("gid", "99999999999999999999")]) + owned(7), 2,
     {"f": b"data"}, {"f": {"st_gid": 0}}, ["Extended header gid=99999999999999999999 is out"],
     True),
    ("pax_uid_largest", extended([("uid", "4294967294")]) + owned(7), 0, {"f": b"data"},
     {"f": {"st_uid": 4294967294}}, [], True),
    ("pax_uid_and_gid", extended([("uid", "1234"), ("gid", "5678")]) + owned(7), 0,
     {"f": b"data"}, {"f": {"st_uid": 1234, "st_gid": 5678}}, [], True),
    # GNU tar extracts these owned by whoever extracts, setuid kept.
    ("base256_uid_past_uid_t",
     member("f", b"d", mode=0o4755, fields={108: b256(1 << 32, 8), **NO_OWNER_NAMES}), 2, {},
     {}, ["f: Archive value 4294967296 is out of uid_t range"], False),
    ("base256_uid_negative",
     member("f", b"d", mode=0o4755, fields={108: b256(-1, 8), **NO_OWNER_NAMES}), 2, {}, {},
     ["f: Archive value -1 is out of uid_t range"], False),
    ("base256_gid_past_gid_t", member("f", b"d", fields={116: b256(1 << 40, 8)}), 2, {}, {},
     ["f: Archive value 1099511627776 is out of gid_t range"], False),
    ("base256_mtime_past_time_t", member("f", b"d", fields={136: b256(1 << 70, 12)}), 2, {},
     {}, ["f: Archive base-256 value is out of time_t range"], False),
    ("base256_mtime_past_octal", member("f", b"d", fields={136: b256(1 << 33, 12)}), 0,
     {"f": b"d"}, {"f": {"st_mtime_ns": (1 << 33) * 10**9}}, [], True),
    ("device_major_past_dev_t",
     member("dev", type=b"3", fields={329: b256(1 << 32, 8), 337: b"0000001\0"}), 2, {}, {},
     ["dev: Archive value 4294967296 is out of major_t range"], True),
    ("device_minor_past_dev_t",
     member("dev", type=b"4", fields={337: b256(1 << 33, 8), 329: b"0000001\0"}), 2, {}, {},
     ["dev: Archive value 8589934592 is out of minor_t range"], True),
    ("pax_mtime_trailing_dot", extended([("mtime", "1600000000.")]) + member("f", b"d"), 0,
     {"f": b"d"}, {"f": {"st_mtime_ns": 1600000000 * 10**9}}, [], True),
    ("pax_mtime_fraction", extended([("mtime", "1600000000.1234567891")]) + member("f", b"d"),
     0, {"f": b"d"}, {"f": {"st_mtime_ns": 1600000000123456789}}, [], True),
    ("pax_mtime_negative_fraction", extended([("mtime", "-1.5")]) + member("f", b"d"), 0,
     {"f": b"d"}, {"f": {"st_mtime_ns": -1500000000}}, [], True),
    ("pax_mtime_negative_floored",
     extended([("mtime", "-0.12891611699999994")]) + member("f", b"d"), 0, {"f": b"d"},
     {"f": {"st_mtime_ns": -128916117}}, [], True),
    ("pax_mtime_negative_floored_past_a_second",
     extended([("mtime", "-1.9999999991")]) + member("f", b"d"), 0, {"f": b"d"},
     {"f": {"st_mtime_ns": -2000000000}}, [], True),
    ("pax_mtime_negative_below_a_nanosecond",
     extended([("mtime", "-0.0000000001")]) + member("f", b"d"), 0, {"f": b"d"},
     {"f": {"st_mtime_ns": -1}}, [], True),
    ("pax_mtime_past_time_t",
     extended([("mtime", "99999999999999999999")]) + member("f", b"d"), 2, {"f": b"d"},
     {"f": {"st_mtime_ns": HEADER_MTIME}},
     ["Extended header mtime=99999999999999999999 is out of range"], True),
    ("global_mtime", glob([("mtime", "1234567890")]) + member("f", b"d") + member("g", b"e"),
     0, {"f": b"d", "g": b"e"},
     {"f": {"st_mtime_ns": 1234567890 * 10**9}, "g": {"st_mtime_ns": 1234567890 * 10**9}}, [],
     True),
    ("global_mtime_under_a_local_one",
     glob([("mtime", "1234567890")]) + extended([("mtime", "1300000000")]) +
     member("f", b"d") + member("g", b"e"), 0, {"f": b"d", "g": b"e"},
     {"f": {"st_mtime_ns": 1300000000 * 10**9}, "g": {"st_mtime_ns": 1234567890 * 10**9}}, [],
     True),
    ("nuls_after_the_last_record",
     extended(raw=record("path", "named") + bytes(40)) + member("f", b"d"), 0,
     {"named": b"d"}, {}, [], True),
    ("negative_size_field", member("f", b"", fields={124: b256(-1, 12)}) + GOOD, 2, {}, {},
     ["Archive value -1 is out of off_t range"], False),  # GNU skips on to good.txt
    # The types GNU tar knows.
    ("v7_directory", header("d/", type=b"\0", mode=0o755, magic=V7) +
     member("d/f", b"x", magic=V7), 0, {"d": DIR, "d/f": b"x"}, {}, [], True),
    ("ustar_file_named_as_a_directory", header("d/", type=b"0", mode=0o755), 0, {"d": DIR}, {},
     [], True),
    ("dump_directory_with_its_data",
     member("dump", b"Yfile\0\0", type=b"D", mode=0o755, magic=OLD_GNU) +
     member("dump/file", b"f") + member("empty_dump", b"\0", type=b"D", magic=OLD_GNU), 0,
     {"dump": DIR, "dump/file": b"f", "empty_dump": DIR},
     {"dump": {"st_mtime_ns": HEADER_MTIME}, "empty_dump": {"st_mtime_ns": HEADER_MTIME}}, [],
     True),
    ("volume_label", header("LABEL", type=b"V", magic=OLD_GNU) + member("f", b"f"), 0,
     {"f": b"f"}, {}, [], True),
    ("unknown_type", member("q", b"qdata", type=b"Q") + member("n", b"n", type=b"N"), 0,
     {"q": b"qdata", "n": b"n"}, {},
     ["q: Unknown file type 'Q', extracted as normal file", "n: Unknown file type 'N'"], True),
    ("contiguous", member("c", b"cdata", type=b"7"), 0, {"c": b"cdata"}, {}, [], True),
    ("continued_from_another_volume", member("m", b"m", type=b"M", magic=OLD_GNU) + GOOD, 2,
     {"good.txt": b"good\n"}, {}, ["m: Cannot extract -- file is continued"], True),
    # Malformed mtimes keep the header's, and the member is extracted.
    *[(f"pax_mtime_{name}", extended([("mtime", value)]) + member("f", b"d"), 2, {"f": b"d"},
       {"f": {"st_mtime_ns": HEADER_MTIME}},
       [f"f: Malformed extended header: invalid mtime={value}"], True)
      for name, value in (("plus", "+5"), ("dot_first", ".5"), ("empty", ""),
                          ("minus_alone", "-"))],
    ("pax_mtime_two_dots", extended([("mtime", "5.5.5")]) + member("f", b"d"), 2, {"f": b"d"},
     {"f": {"st_mtime_ns": HEADER_MTIME}}, ["f: Malformed extended header: invalid mtime=5.5.5"],
     False),  # GNU tar takes 5.5
    # Input that is no archive.
    *[(f"input_{name}", data, 2, {}, {}, ["This does not look like a tar archive"], True)
      for name, data in (("empty", b""), ("one_byte", b"x"), ("511_bytes", GOOD[:511]),
                         ("garbage_block", b"not a tar archive" * 40))],
    # Stricter than GNU tar, which ignores the record.
    ("pax_empty_key", extended(raw=b"7 =abc\n") + member("f", b"d") + GOOD, 2,
     {"good.txt": b"good\n"}, {}, ["f: malformed pax record"], False),
    # Full-width fields with no NUL.
    ("full_width_name", member("n" * 100, b"d"), 0, {"n" * 100: b"d"}, {}, [], True),
    ("full_width_linkname", member("l", type=b"2", linkname="t" * 100), 0,
     {"l": ("->", "t" * 100)}, {}, [], True),
    ("pax_linkpath", extended([("linkpath", "p" * 300)]) + member("l", type=b"2"), 0,
     {"l": ("->", "p" * 300)}, {}, [], True),
]


def sparse_many_regions(name, regions):
    """A 1.0 sparse member of `regions` regions of 512 bytes, one every
    1 KiB: its map alone takes several blocks."""
    realsize = regions * 1024
    text = b"%d\n" % (regions + 1) + b"".join(b"%d\n512\n" % (i * 1024) for i in range(regions))
    text += b"%d\n0\n" % realsize
    records = [("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
               ("GNU.sparse.name", name), ("GNU.sparse.realsize", str(realsize))]
    data = pad(text) + b"r" * (512 * regions)
    return extended(records) + member("GNUSparseFile.0/" + name, data)


# Archives whose -tv listing must be GNU tar's, line for line.
LISTING = [
    # Data long enough to be passed over by a seek, each time followed by
    # headers longer than what is first read after one.
    ("headers_after_skipped_data",
     member("big1", b"1" * (300 << 10)) + extended([("path", "p" * 20000)]) + member("x", b"d") +
     member("big2", b"2" * (2 * MIB)) + sparse_many_regions("map", 1500) +
     member("big3", b"3" * (200 << 10)) + member("small", b"s")),
    ("pax_owner", extended([("uid", "1234"), ("gid", "99")]) +
     member("f", b"d", fields=NO_OWNER_NAMES)),
    ("pax_names", extended([("uname", "someone"), ("gname", "a" * 40)]) + member("f", b"d")),
    ("full_width_uname", member("f", b"d", fields={265: b"u" * 32, 297: b"g" * 32})),
    ("pax_linkpath", extended([("linkpath", "p" * 300)]) + member("l", type=b"2") +
     extended([("linkpath", "h" * 200)]) + member("h", type=b"1")),
    ("full_width_name_and_linkname",
     member("n" * 100, type=b"2", linkname="t" * 100) + member("m" * 100, b"d")),
    ("global_mtime", glob([("mtime", "1234567890")]) + member("f", b"d")),
    ("pax_size", stored_in_pax("f", b"hello") + sparse_pax("1.0", "s", b"s" * 512)),
    ("types_gnu_knows",
     member("dump", b"Yfile\0\0", type=b"D", mode=0o755, magic=OLD_GNU) +
     header("LABEL", type=b"V", magic=OLD_GNU) + member("c", b"cdata", type=b"7") +
     member("q", b"qdata", type=b"Q") + header("d/", type=b"\0", magic=V7) +
     member("m", b"m", type=b"M", magic=OLD_GNU, fields={369: b"%011o\0" % 1234})),
]


def tree(root):
    """Every path under `root`: its bytes, DIR, or ("->", target)."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("->", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = DIR
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


class Reading(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-reading-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def archive(self, data, name="archive.tar"):
        path = f"{self.work}/{name}"
        with open(path, "wb") as f:
            f.write(data)
        return path

    def extract(self, tool, archive, into):
        os.makedirs(into)
        return run([tool, "-xf", archive, "-C", into], env=ENV)

    def test_extraction(self):
        for case, data, status, files, stats, words, gnu_agrees in EXTRACTION:
            with self.subTest(case=case):
                # No end blocks for input that is no archive.
                archive = self.archive(data if case.startswith("input_") else data + END)
                out = f"{self.work}/{case}"
                r = self.extract(ZTAR, archive, out)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(tree(out), files)
                for word in words:
                    self.assertIn(word.encode(), r.stderr)
                for path, wanted in stats.items():
                    info = os.lstat(f"{out}/{path}")
                    for field, value in wanted.items():
                        if field in ("st_uid", "st_gid", "st_mode") and not AS_ROOT:
                            continue
                        self.assertEqual(getattr(info, field), value, f"{path} {field}")
                if gnu_agrees:
                    g = self.extract("tar", archive, f"{out}.gnu")
                    self.assertEqual(g.returncode, status, g.stderr)
                    self.assertEqual(tree(f"{out}.gnu"), files)
                listed = run([ZTAR, "-tf", archive], env=ENV)
                self.assertLessEqual(listed.returncode, status, listed.stderr)

    def test_listing_is_gnu_tars(self):
        for case, data in LISTING:
            with self.subTest(case=case):
                archive = self.archive(data + END)
                ours = run([ZTAR, "-tvf", archive], env=ENV)
                gnu = run(["tar", "-tvf", archive], env=ENV)
                self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                self.assertEqual(ours.stdout.decode(), gnu.stdout.decode())

    def test_unknown_type_quotes_follow_the_locale(self):
        archive = self.archive(member("q", b"qdata", type=b"Q") + END)
        for locale, quoted in (("C", "'Q'"), ("C.UTF-8", "\u2018Q\u2019")):
            with self.subTest(locale=locale):
                r = run([ZTAR, "-tvf", archive], env=dict(ENV, LC_ALL=locale))
                gnu = run(["tar", "-tvf", archive], env=dict(ENV, LC_ALL=locale))
                self.assertIn(f"q unknown file type {quoted}", gnu.stdout.decode())
                self.assertEqual(r.stdout, gnu.stdout)

    def test_gnu_ustar_prefix_split(self):
        src = f"{self.work}/src"
        path = "/".join(["component_%02d" % i for i in range(11)])[:140] + "/file_name"
        self.assertEqual(len(path), 150)
        os.makedirs(os.path.dirname(f"{src}/{path}"))
        with open(f"{src}/{path}", "wb") as f:
            f.write(b"split\n")
        archive = f"{self.work}/ustar.tar"
        r = run(["tar", "--format=ustar", "-cf", archive, "-C", src, path], env=ENV)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(archive, "rb") as f:
            self.assertNotEqual(f.read(512)[345:500].strip(b"\0"), b"", "no prefix used")
        self.assertEqual(run([ZTAR, "-tf", archive], env=ENV).stdout.decode(), path + "\n")
        r = self.extract(ZTAR, archive, f"{self.work}/out")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(f"{self.work}/out/{path}", "rb") as f:
            self.assertEqual(f.read(), b"split\n")

    # Too many regions, or headers past a cap: the member is refused with its
    # name and the next one is read from its right place. Fed through a pipe.
    def test_refused_members_leave_the_reader_in_place(self):
        edge = record("path", "at_edge") + bytes(EXTENDED_CAP - len(record("path", "at_edge")))
        cases = [
            ("old_gnu_too_many_regions", lambda: old_gnu_chain("s", REGIONS_CAP // 21 + 2), "s", False),
            ("sparse_1_0_too_many_regions", lambda: sparse10_regions("s", REGIONS_CAP + 1), "s", False),
            ("sparse_1_0_at_the_region_cap", lambda: sparse10_regions("s", REGIONS_CAP), "s", True),
            ("extended_header_at_its_cap", lambda:
             extended(raw=edge) + member("f", b"d"), "at_edge", True),
            ("extended_header_past_its_cap", lambda:
             extended(raw=edge + b"\0") + member("f", b"d"), "f", False),
            ("long_name_at_its_cap", lambda:
             long_name("long", LONG_NAME_CAP) + member("f", b"d"), "long", True),
            ("long_name_past_its_cap", lambda:
             long_name("long", LONG_NAME_CAP + 1) + member("f", b"d"), "f", False),
            ("long_link_past_its_cap", lambda:
             long_name("t", LONG_NAME_CAP + 1, type=b"K") + member("l", type=b"2"), "l", False),
            # Two extended headers and the member's own make exactly the cap,
            # then one block more.
            ("member_headers_at_their_cap", lambda:
             extended(length=EXTENDED_CAP) +
             extended(length=MEMBER_HEADERS_CAP - EXTENDED_CAP - 3 * 512) + member("f", b"d"),
             "f", True),
            ("member_headers_past_their_cap", lambda:
             extended(length=EXTENDED_CAP) +
             extended(length=MEMBER_HEADERS_CAP - EXTENDED_CAP - 2 * 512) + member("f", b"d"),
             "f", False),
            # Global records kept over two members, names and values counted.
            ("global_records_at_their_cap", lambda:
             glob([("a", "a" * (EXTENDED_CAP // 2 - 1))]) + member("e", b"e") +
             glob([("b", "b" * (EXTENDED_CAP // 2 - 1))]) + member("f", b"d"), "f", True),
            ("global_records_past_their_cap", lambda:
             glob([("a", "a" * (EXTENDED_CAP // 2 - 1))]) + member("e", b"e") +
             glob([("b", "b" * (EXTENDED_CAP // 2))]) + member("f", b"d"), "f", False),
            # The copy of a member's global headers counts too.
            ("global_headers_kept_past_the_cap", lambda:
             glob([("a", "a" * (EXTENDED_CAP // 2 - 1))]) +
             glob([("b", "b" * (EXTENDED_CAP // 2 - 1))]) + member("f", b"d"), "f", False),
        ]
        for case, bad, name, accepted in cases:
            with self.subTest(case=case):
                data = bad() + GOOD + END
                for mode in ("-tf", "-xf"):
                    out = f"{self.work}/{case}{mode}"
                    os.makedirs(out)
                    r = subprocess.run([ZTAR, mode, "-", "-C", out], input=data,
                                       capture_output=True, env=ENV)
                    self.assertIn("good.txt", r.stdout.decode() if mode == "-tf" else
                                  os.listdir(out))
                    self.assertEqual(r.returncode, 0 if accepted else 2, r.stderr[-300:])
                    if not accepted:
                        self.assertIn(f"zembra-tar: {name}:".encode(), r.stderr)
                    elif mode == "-tf":
                        self.assertIn(f"{name}\n".encode(), r.stdout)
                    shutil.rmtree(out)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
