# SPDX-License-Identifier: MIT
# zembra-tar -x against GNU tar on what is already in the target, hard
# links, the "./" member, owners, write errors, signals, and deep trees.
# Archives are made here with Python's tarfile; wherever GNU tar is right,
# the same archive over the same starting tree must give the same tree and
# exit status with both.
#   python3 extract_test.py ZEMBRA_TAR
import io
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

from treecheck import UNPRIVILEGED, compare_trees, run, runnable_by_nobody

ZTAR = ""
MTIME = 1_500_000_000
ENV = dict(os.environ, LC_ALL="C", TZ="UTC")
AS_ROOT = os.geteuid() == 0
# A sanitizer build's leak check cannot run under strace.
TRACED = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def entry(name, kind="file", data=b"", link="", mode=None, **fields):
    """A member: kind is file, dir, symlink, hardlink, fifo, chardev or blockdev."""
    types = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
             "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chardev": tarfile.CHRTYPE,
             "blockdev": tarfile.BLKTYPE}
    info = tarfile.TarInfo(name)
    info.type = types[kind]
    info.mode = mode if mode is not None else (0o755 if kind == "dir" else 0o644)
    info.mtime = MTIME
    info.linkname = link
    info.size = len(data) if kind == "file" else 0
    for key, value in fields.items():
        setattr(info, key, value)
    return info, data


def make_archive(path, members, format=tarfile.GNU_FORMAT):
    with tarfile.open(path, "w", format=format) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if info.isfile() else None)


def prepare(root, things):
    """The target as it stands before extraction: (path, kind[, target])."""
    os.makedirs(root, exist_ok=True)
    for path, kind, *rest in things:
        full = f"{root}/{path}"
        if kind == "dir":
            os.makedirs(full)
        elif kind == "file":
            with open(full, "wb") as f:
                f.write(b"was here\n")
        elif kind == "symlink":
            os.symlink(rest[0], full)
        elif kind == "fifo":
            os.mkfifo(full)
    for path, *_ in reversed(things):  # children first: their making touches the parents
        os.utime(f"{root}/{path}", (MTIME, MTIME), follow_symlinks=False)


def leftovers(root):
    return [os.path.join(top, n) for top, dirs, files in os.walk(root)
            for n in files + dirs if n.startswith(".zembra-tar.")]


GOOD = entry("good", data=b"good\n")

# What is in the way, replaced as GNU tar replaces it (or not): (case, the
# target before, members, exit status, a line our stderr must hold).
IN_THE_WAY = [
    ("file_where_a_directory_goes", [("d", "file")], [entry("d", "dir"), entry("d/f")], 0, None),
    ("fifo_where_a_directory_goes", [("d", "fifo")], [entry("d", "dir"), entry("d/f")], 0, None),
    ("symlink_where_its_directory_member_goes", [("real", "dir"), ("d", "symlink", "real")],
     [entry("d", "dir"), entry("d/f")], 0, None),
    ("symlink_outside_where_its_directory_member_goes", [("d", "symlink", "/")],
     [entry("d", "dir"), entry("d/f")], 0, None),
    ("directory_where_a_directory_goes", [("d", "dir"), ("d/kept", "file")],
     [entry("d", "dir"), entry("d/f")], 0, None),
    ("empty_directory_where_a_file_goes", [("f", "dir")], [entry("f")], 0, None),
    ("empty_directory_where_a_symlink_goes", [("f", "dir")], [entry("f", "symlink", link="x")],
     0, None),
    ("empty_directory_where_a_fifo_goes", [("f", "dir")], [entry("f", "fifo")], 0, None),
    ("empty_directory_where_a_hard_link_goes", [("f", "dir")],
     [entry("a", data=b"a\n"), entry("f", "hardlink", link="a")], 0, None),
    ("file_where_a_file_goes", [("f", "file")], [entry("f", data=b"new\n")], 0, None),
    ("symlink_where_a_file_goes", [("f", "symlink", "/etc/passwd")], [entry("f", data=b"n\n")],
     0, None),
    ("fifo_where_a_symlink_goes", [("f", "fifo")], [entry("f", "symlink", link="x")], 0, None),
    ("full_directory_where_a_file_goes", [("f", "dir"), ("f/z", "file")], [entry("f"), GOOD], 2,
     "zembra-tar: f: a directory that is not empty is in the way"),
    ("full_directory_where_a_symlink_goes", [("f", "dir"), ("f/z", "file")],
     [entry("f", "symlink", link="x"), GOOD], 2,
     "zembra-tar: f: a directory that is not empty is in the way"),
    ("file_where_a_parent_goes", [("d", "file")], [entry("d/f"), GOOD], 2,
     "zembra-tar: d/f: Cannot open: 'd' is not a directory"),
]

# Members refused, each with its whole line: (case, the target before,
# members, the line).
REFUSED = [
    ("dotdot", [], [entry("../escape")], "zembra-tar: ../escape: Member name contains '..'"),
    ("dotdot_inside", [], [entry("a/../../escape")],
     "zembra-tar: a/../../escape: Member name contains '..'"),
    ("beneath_a_symlink_of_the_archive", [], [entry("l", "symlink", link="."), entry("l/f")],
     "zembra-tar: l/f: Cannot open: 'l' is a symbolic link"),
    # GNU tar follows a symlink already there when the archive has only
    # members beneath it; zembra-tar does not.
    ("beneath_a_symlink_already_there", [("real", "dir"), ("d", "symlink", "real")],
     [entry("d/f")], "zembra-tar: d/f: Cannot open: 'd' is a symbolic link"),
    ("deeper_beneath_a_symlink", [("a/real", "dir"), ("a/d", "symlink", "real")],
     [entry("a/d/e/f")], "zembra-tar: a/d/e/f: Cannot open: 'a/d' is a symbolic link"),
    ("hard_link_to_nothing", [], [entry("b", "hardlink", link="nothere")],
     "zembra-tar: b: Cannot hard link to 'nothere': No such file or directory"),
    ("hard_link_beneath_nothing", [], [entry("b", "hardlink", link="no/where")],
     "zembra-tar: b: Cannot hard link to 'no/where': No such file or directory"),
    ("hard_link_beneath_a_symlink", [], [entry("l", "symlink", link="."),
                                         entry("b", "hardlink", link="l/good")],
     "zembra-tar: b: Cannot hard link to 'l/good': Cannot open: 'l' is a symbolic link"),
    ("hard_link_with_dotdot", [], [entry("b", "hardlink", link="../x")],
     "zembra-tar: b: Cannot hard link to '../x': Member name contains '..'"),
    ("hard_link_to_a_directory", [], [entry("d", "dir"), entry("b", "hardlink", link="d")],
     "zembra-tar: b: Cannot hard link to 'd': Operation not permitted"),
    ("symlink_beneath_a_file", [("d", "file")], [entry("d/l", "symlink", link="x")],
     "zembra-tar: d/l: Cannot open: 'd' is not a directory"),
]

# Hard links whose source is already the same file: (case, members, the
# names that must be one file).
SAME_FILE = [
    ("duplicate_link_member", [entry("a", data=b"a\n"), entry("b", "hardlink", link="a"),
                               entry("b", "hardlink", link="a")], ["a", "b"]),
    ("self_link", [entry("a", data=b"a\n"), entry("a", "hardlink", link="a")], ["a"]),
    ("link_then_source_linked_back", [entry("a", data=b"a\n"), entry("b", "hardlink", link="a"),
                                      entry("a", "hardlink", link="b")], ["a", "b"]),
    ("link_in_a_directory", [entry("d", "dir"), entry("d/a", data=b"a\n"),
                             entry("e/b", "hardlink", link="d/a")], ["d/a", "e/b"]),
]


# Modes extracted by a user (not root), as GNU tar without -p: less the
# umask, and no set-id or sticky bit, on directories too, whoever the
# archive says owns them: (case, member name, kind, the archive's mode and
# uid, the umask, the mode expected).
USER_MODES = [
    ("setuid_file", "m", "file", 0o4755, 0, 0o022, 0o755),
    ("setuid_file_of_the_user", "m", "file", 0o4755, 65534, 0o022, 0o755),
    ("setgid_file_of_the_user", "m", "file", 0o2755, 65534, 0o022, 0o755),
    ("sticky_file", "m", "file", 0o1777, 0, 0o022, 0o755),
    ("every_bit_file_no_umask", "m", "file", 0o7777, 65534, 0o000, 0o777),
    ("set_ids_file_umask_027", "m", "file", 0o6710, 65534, 0o027, 0o710),
    ("read_only_file", "m", "file", 0o444, 65534, 0o022, 0o444),
    ("file_no_one_may_open", "m", "file", 0o000, 65534, 0o022, 0o000),
    ("write_only_file_umask_077", "m", "file", 0o622, 65534, 0o077, 0o600),
    ("sticky_directory", "m", "dir", 0o1777, 65534, 0o000, 0o777),
    ("setgid_directory", "m", "dir", 0o2775, 65534, 0o002, 0o775),
    ("setuid_directory", "m", "dir", 0o4755, 65534, 0o022, 0o755),
    ("sticky_target_directory", "./", "dir", 0o1777, 65534, 0o000, 0o777),
    ("sticky_fifo", "m", "fifo", 0o1666, 65534, 0o022, 0o644),
    ("setuid_fifo", "m", "fifo", 0o4644, 65534, 0o022, 0o644),
]

# Members whose metadata calls must never follow a name: (case, members).
NEVER_FOLLOWED = [
    ("file", [entry("f", data=b"f\n", mode=0o640)]),
    ("directory", [entry("d", "dir", mode=0o750)]),
    ("symlink", [entry("s", "symlink", link="/etc/passwd")]),
    ("fifo", [entry("p", "fifo", mode=0o640)]),
    ("character_device", [entry("c", "chardev", mode=0o640, devmajor=1, devminor=3)]),
    ("block_device", [entry("b", "blockdev", mode=0o640, devmajor=7, devminor=0)]),
]


def mixed_members():
    """One of each kind, for extracting twice and for the "./" member."""
    return [entry("./", "dir", mode=0o750),
            entry("d", "dir", mode=0o700),
            entry("d/file", data=b"file\n", mode=0o600),
            entry("d/link", "hardlink", link="d/file"),
            entry("d/sym", "symlink", link="file"),
            entry("d/fifo", "fifo"),
            entry("e/deep/file", data=b"deep\n"),
            entry("e/deep", "dir", mode=0o711)]


class Extraction(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-extract-")
        os.chmod(self.work, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work)

    def archive(self, members, name="a.tar", format=tarfile.GNU_FORMAT):
        path = f"{self.work}/{name}"
        make_archive(path, members, format)
        return path

    def both(self, case, before, members, extra=()):
        """GNU tar's and our extraction of the same archive over the same tree."""
        archive = self.archive(members, f"{case}.tar")
        results = []
        for who, tool in (("gnu", "tar"), ("ours", ZTAR)):
            target = f"{self.work}/{case}-{who}"
            prepare(target, before)
            results.append((target, run([tool, *extra, "-xf", archive, "-C", target], env=ENV)))
        return results

    def test_what_is_in_the_way_is_replaced_as_gnu_tar_replaces_it(self):
        for case, before, members, status, line in IN_THE_WAY:
            with self.subTest(case=case):
                (gnu, theirs), (out, ours) = self.both(case, before, members)
                self.assertEqual(ours.returncode, status, ours.stderr)
                self.assertEqual(theirs.returncode, status, theirs.stderr)
                self.assertEqual(compare_trees(gnu, out), [])
                self.assertEqual(leftovers(out), [])
                if line:
                    self.assertIn(line.encode() + b"\n", ours.stderr)

    def test_refused_members_say_why_after_their_names(self):
        for case, before, members, line in REFUSED:
            with self.subTest(case=case):
                target = f"{self.work}/{case}"
                prepare(target, before)
                r = run([ZTAR, "-xf", self.archive(members + [GOOD]), "-C", target], env=ENV)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(line.encode() + b"\n", r.stderr.splitlines(keepends=True))
                self.assertTrue(os.path.isfile(f"{target}/good"))
                self.assertEqual(leftovers(target), [])

    def test_a_hard_link_onto_the_same_file_leaves_nothing_behind(self):
        for case, members, names in SAME_FILE:
            with self.subTest(case=case):
                (gnu, theirs), (out, ours) = self.both(case, [], members)
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertEqual(theirs.returncode, 0, theirs.stderr)
                self.assertEqual(compare_trees(gnu, out), [])
                self.assertEqual(leftovers(out), [])
                self.assertEqual(len({os.lstat(f"{out}/{n}").st_ino for n in names}), 1)
                self.assertEqual(os.lstat(f"{out}/{names[0]}").st_nlink, len(names))

    def test_a_leading_slash_of_a_link_target_has_its_own_notice(self):
        members = [entry("/abs/x", data=b"x\n"), entry("/abs/y", "hardlink", link="/abs/x"),
                   entry("z", "hardlink", link="//abs/x")]
        (gnu, theirs), (out, ours) = self.both("slash", [], members)
        self.assertEqual(ours.returncode, 0, ours.stderr)
        self.assertEqual(compare_trees(gnu, out), [])
        self.assertEqual(os.lstat(f"{out}/z").st_ino, os.lstat(f"{out}/abs/x").st_ino)
        for notice in (b"Removing leading `/' from member names",
                       b"Removing leading `/' from hard link targets"):
            self.assertEqual(ours.stderr.count(notice), 1, ours.stderr)
            self.assertEqual(theirs.stderr.count(notice), 1, theirs.stderr)

    def test_the_same_archive_extracted_twice_into_one_directory(self):
        for format in (tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
            with self.subTest(format=format):
                archive = self.archive(mixed_members(), format=format)
                gnu, out = f"{self.work}/twice-gnu-{format}", f"{self.work}/twice-{format}"
                for _ in range(2):
                    for tool, target in (("tar", gnu), (ZTAR, out)):
                        os.makedirs(target, exist_ok=True)
                        r = run([tool, "-xf", archive, "-C", target])
                        self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(compare_trees(gnu, out), [])
                self.assertEqual(leftovers(out), [])
                self.assertEqual(os.lstat(f"{out}/d/link").st_ino,
                                 os.lstat(f"{out}/d/file").st_ino)

    def test_the_dot_member_sets_the_target_directory_last(self):
        archive = self.archive(mixed_members())
        for tool in ("tar", ZTAR):
            with self.subTest(tool=tool):
                target = f"{self.work}/dot-{os.path.basename(tool)}"
                os.makedirs(target)
                self.assertEqual(run([tool, "-xf", archive, "-C", target]).returncode, 0)
                st = os.stat(target)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o750, MTIME))
                deep = os.stat(f"{target}/e/deep")
                self.assertEqual((stat.S_IMODE(deep.st_mode), deep.st_mtime), (0o711, MTIME))

    @unittest.skipUnless(AS_ROOT, "owners are set as root only")
    def test_owners_as_root_by_name_then_by_number(self):
        # (case, uname, uid, gname, gid, --numeric-owner, the owner expected)
        rows = [
            ("known_names", "nobody", 77, "nogroup", 88, False, (65534, 65534)),
            ("unknown_names", "no-such-user-here", 77, "no-such-group-here", 88, False, (77, 88)),
            ("empty_names", "", 77, "", 88, False, (77, 88)),
            ("numeric_owner", "nobody", 77, "nogroup", 88, True, (77, 88)),
            ("root_by_name", "root", 77, "root", 88, False, (0, 0)),
        ]
        for case, uname, uid, gname, gid, numeric, owner in rows:
            with self.subTest(case=case):
                ids = dict(uname=uname, uid=uid, gname=gname, gid=gid)
                members = [entry("d", "dir", **ids), entry("d/f", **ids),
                           entry("d/s", "symlink", link="f", **ids),
                           entry("d/p", "fifo", **ids), entry("d/n", "chardev", **ids)]
                extra = ["--numeric-owner"] if numeric else []
                (gnu, theirs), (out, ours) = self.both(case, [], members, extra)
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertEqual(compare_trees(gnu, out), [])
                for name in ("d", "d/f", "d/s", "d/p", "d/n"):
                    st, gst = os.lstat(f"{out}/{name}"), os.lstat(f"{gnu}/{name}")
                    self.assertEqual((st.st_uid, st.st_gid), owner, name)
                    self.assertEqual((gst.st_uid, gst.st_gid), owner, name)

    @unittest.skipUnless(AS_ROOT and shutil.which("strace"), "needs root and strace")
    def test_each_owner_name_is_looked_up_once(self):
        ids = dict(uname="nobody", gname="nogroup")
        members = [entry(f"f{i}", **ids) for i in range(5)] + \
            [entry(f"g{i}", uname="no-such-user-here", gname="nogroup") for i in range(5)]
        archive = self.archive(members)
        os.makedirs(f"{self.work}/out")
        trace = f"{self.work}/trace"
        r = run(["strace", "-f", "-e", "trace=openat", "-o", trace, ZTAR, "-xf", archive,
                 "-C", f"{self.work}/out"], env=TRACED)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(trace) as f:
            opened = f.read()
        # One lookup for each of the two user names, one for the group name.
        self.assertEqual(opened.count('"/etc/passwd"'), 2, opened)
        self.assertEqual(opened.count('"/etc/group"'), 1, opened)

    def as_user(self, tool):
        """The program as the user runs it: copied where the user can reach
        it when the build tree is closed to the user."""
        if run([*UNPRIVILEGED, "test", "-x", tool]).returncode == 0:
            return tool
        copy = f"{self.work}/bin/{os.path.basename(tool)}"
        os.makedirs(os.path.dirname(copy), mode=0o755, exist_ok=True)
        shutil.copy(tool, copy)
        return copy

    @unittest.skipUnless(AS_ROOT and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_user_gets_no_set_id_or_sticky_bit_as_gnu_tar(self):
        for case, name, kind, mode, uid, mask, expected in USER_MODES:
            with self.subTest(case=case):
                member = entry(name, kind, mode=mode, uid=uid, uname="")
                archive = self.archive([member, GOOD], f"{case}.tar")
                os.chmod(archive, 0o644)
                for who, tool in (("gnu", "tar"), ("ours", self.as_user(ZTAR))):
                    target = f"{self.work}/{case}-{who}"
                    os.makedirs(target)
                    os.chown(target, 65534, 65534)
                    r = run([*UNPRIVILEGED, tool, "-xf", archive, "-C", target], env=ENV,
                            umask=mask)
                    self.assertEqual(r.returncode, 0, (who, r.stderr))
                    got = stat.S_IMODE(os.lstat(f"{target}/{name}").st_mode)
                    self.assertEqual(oct(got), oct(expected), who)

    @unittest.skipUnless(AS_ROOT and shutil.which("strace"), "needs root and strace")
    def test_metadata_calls_never_follow_a_name(self):
        # A writer of the target directory could put a symlink where the
        # member is being made; a call by name that follows it would change
        # what the symlink points to.
        for case, members in NEVER_FOLLOWED:
            with self.subTest(case=case):
                target = f"{self.work}/{case}"
                os.makedirs(target)
                trace = f"{self.work}/{case}.trace"
                r = run(["strace", "-f", "-o", trace, "-e",
                         "trace=chmod,chown,lchown,utime,utimes,utimensat,fchmodat,fchownat",
                         ZTAR, "-xf", self.archive(members, f"{case}.tar"), "-C", target],
                        env=TRACED)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(trace) as f:
                    calls = [line.split(" ", 1)[1] for line in f if "(" in line]
                # By descriptor: no name ("" or NULL), or the descriptor's own
                # /proc link; by name, never following a symlink.
                by_name = [call for call in calls if any(
                    name and not name.startswith("/proc/self/fd/")
                    for name in re.findall(r'"([^"]*)"', call))]
                for call in by_name:
                    self.assertIn("AT_SYMLINK_NOFOLLOW", call, calls)
                info = members[0][0]
                st = os.lstat(f"{target}/{info.name}")
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime),
                                 (0o777 if info.issym() else info.mode, MTIME), case)

    def test_a_sparse_file_whose_header_name_is_cut_at_a_slash(self):
        # GNU tar names a pax sparse file DIR/GNUSparseFile.PID/NAME in its
        # header, cut at 100 bytes: with one of these directories (one per
        # length of the PID) the cut falls just after "PID/".
        src = f"{self.work}/src"
        for digits in range(1, 8):
            directory = f"{src}/{'d' * (100 - len('/GNUSparseFile./') - digits)}"
            os.makedirs(directory)
            with open(f"{directory}/sparse", "wb") as f:
                f.write(b"data")
                f.truncate(1 << 20)
        archive = f"{self.work}/cut.tar"
        r = run(["tar", "--format=posix", "--sparse-version=1.0", "-S", "-cf", archive, "-C",
                 src, "."])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(archive, "rb") as f:
            data = f.read()
        names = [data[at:at + 100] for at in range(0, len(data), 512)
                 if data[at + 257:at + 262] == b"ustar"]
        self.assertTrue([n for n in names if n.endswith(b"/") and b"GNUSparseFile" in n])
        results = []
        for who, tool in (("gnu", "tar"), ("ours", ZTAR)):
            target = f"{self.work}/cut-{who}"
            os.makedirs(target)
            results.append(run([tool, "-xf", archive, "-C", target], env=ENV))
            self.assertEqual(results[-1].returncode, 0, results[-1].stderr)
        self.assertEqual(compare_trees(f"{self.work}/cut-gnu", f"{self.work}/cut-ours"), [])
        self.assertEqual(compare_trees(src, f"{self.work}/cut-ours"), [])

    @unittest.skipUnless(AS_ROOT and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_fifo_that_cannot_be_made_as_non_root(self):
        members = [entry("ro/p", "fifo"), GOOD]
        archive = self.archive(members)
        os.makedirs(f"{self.work}/bin")
        ours, env = runnable_by_nobody(self, ZTAR, f"{self.work}/bin", [("r", archive)], ENV)
        results = {}
        for who, tool in (("gnu", "tar"), ("ours", ours)):
            target = f"{self.work}/fifo-{who}"
            os.makedirs(f"{target}/ro")
            os.chown(target, 65534, 65534)
            results[who] = run([*UNPRIVILEGED, tool, "-xf", archive, "-C", target], env=env)
            self.assertEqual(results[who].returncode, 2, results[who].stderr)
            self.assertFalse(os.path.lexists(f"{target}/ro/p"))
            self.assertTrue(os.path.isfile(f"{target}/good"))
            self.assertEqual(leftovers(target), [])
        self.assertIn(b"tar: ro/p: Cannot mkfifo: Permission denied\n", results["gnu"].stderr)
        self.assertIn(b"zembra-tar: ro/p: Cannot mkfifo: Permission denied\n",
                      results["ours"].stderr)


def file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class WriteErrors(unittest.TestCase):
    """A file that cannot be written costs that member alone."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-write-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def members(self):
        return [entry("small", data=b"s" * 1000), entry("big", data=b"b" * 300_000),
                entry("after", data=b"a" * 5000)]

    def check(self, r, target, failed, kept):
        self.assertEqual(r.returncode, 2, r.stderr)
        for name, reason in failed:
            self.assertIn(f"zembra-tar: {name}: Cannot write: {reason}\n".encode(), r.stderr)
            self.assertFalse(os.path.lexists(f"{target}/{name}"), name)
        for name, data in kept:
            with open(f"{target}/{name}", "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(leftovers(target), [])

    def test_past_the_file_size_limit(self):
        src = f"{self.work}/src"
        os.makedirs(src)
        for info, data in self.members():
            with open(f"{src}/{info.name}", "wb") as f:
                f.write(data)
        # Its data fits, its size does not.
        with open(f"{src}/sparse", "wb") as f:
            f.write(b"x" * 4096)
            f.truncate(1 << 20)
        archive = f"{self.work}/a.tar"
        r = run(["tar", "--sparse", "--format=pax", "-cf", archive, "-C", src, "small", "big",
                 "sparse", "after"])
        self.assertEqual(r.returncode, 0, r.stderr)
        failed = [("big", "File too large"), ("sparse", "File too large")]
        kept = [("small", b"s" * 1000), ("after", b"a" * 5000)]
        for how in ("file", "pipe"):
            with self.subTest(how=how):
                target = f"{self.work}/{how}"
                os.makedirs(target)
                with open(archive, "rb") as f:
                    r = subprocess.run([ZTAR, "-xf", archive if how == "file" else "-", "-C",
                                        target], stdin=f, capture_output=True,
                                       preexec_fn=file_size_limit(100_000))
                self.check(r, target, failed, kept)

    @unittest.skipUnless(AS_ROOT, "mounting a small filesystem needs root")
    def test_on_a_full_filesystem(self):
        mount = f"{self.work}/small"
        os.makedirs(mount)
        if run(["mount", "-t", "tmpfs", "-o", "size=256k", "zembra-tar-test", mount]).returncode:
            self.skipTest("cannot mount a tmpfs here")
        try:
            archive = f"{self.work}/a.tar"
            make_archive(archive, self.members())
            for how in ("file", "pipe"):
                with self.subTest(how=how):
                    target = f"{mount}/{how}"
                    os.makedirs(target)
                    with open(archive, "rb") as f:
                        r = subprocess.run([ZTAR, "-xf", archive if how == "file" else "-",
                                            "-C", target], stdin=f, capture_output=True)
                    self.check(r, target, [("big", "No space left on device")],
                               [("small", b"s" * 1000), ("after", b"a" * 5000)])
                    shutil.rmtree(target)
        finally:
            run(["umount", mount])


class Signals(unittest.TestCase):
    """A member cut off by a signal leaves nothing half-written: neither the
    new file written at its own name, nor the temporary that was to replace
    a file already there, which stays as it was."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-signal-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def being_written(self, replacing):
        if replacing:
            return leftovers(self.target) != []
        return os.path.exists(f"{self.target}/slow") and os.path.getsize(f"{self.target}/slow") > 0

    def start(self, ignored=(), replacing=False):
        self.target = tempfile.mkdtemp(dir=self.work)
        if replacing:
            with open(f"{self.target}/slow", "wb") as f:
                f.write(b"was here\n")
        def prepare_child():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for s in ignored:
                signal.signal(s, signal.SIG_IGN)
        info, _ = entry("slow", data=b"")
        info.size = 10 << 20
        p = subprocess.Popen([ZTAR, "-xf", "-", "-C", self.target], stdin=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=prepare_child, cwd=self.work)
        p.stdin.write(info.tobuf(format=tarfile.GNU_FORMAT) + b"s" * 65536)
        p.stdin.flush()
        for _ in range(500):  # until the file is being written
            if self.being_written(replacing):
                break
            time.sleep(0.01)
        self.assertTrue(self.being_written(replacing), "no file being written")
        return p

    def check_nothing_half_written(self, replacing):
        self.assertEqual(leftovers(self.target), [])
        if replacing:
            with open(f"{self.target}/slow", "rb") as f:
                self.assertEqual(f.read(), b"was here\n")
        else:
            self.assertFalse(os.path.lexists(f"{self.target}/slow"))

    def test_each_signal_removes_the_file_being_written(self):
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
            for replacing in (False, True):
                with self.subTest(signal=s.name, replacing=replacing):
                    p = self.start(replacing=replacing)
                    p.send_signal(s)
                    p.wait(timeout=60)
                    p.stdin.close()
                    p.stderr.close()
                    self.assertEqual(p.returncode, -s)
                    self.check_nothing_half_written(replacing)

    def test_a_signal_ignored_from_the_start_stays_ignored(self):
        p = self.start(ignored=(signal.SIGINT,))
        p.send_signal(signal.SIGINT)
        p.stdin.close()  # the archive ends inside the member
        self.assertEqual(p.wait(timeout=60), 2)
        self.assertIn(b"slow", p.stderr.read())
        p.stderr.close()
        self.check_nothing_half_written(False)


def deep_members(depth, files_every=0):
    """A chain of `depth` directories, each a member with its own mode,
    and files along the way."""
    members, path = [], ""
    for level in range(depth):
        path += ("/" if path else "") + "level_%04d" % level
        members.append(entry(path, "dir", mode=0o750))
        if files_every and level % files_every == 0:
            members.append(entry(f"{path}/file", data=b"%d\n" % level))
    members.append(entry(f"{path}/bottom", data=b"bottom\n"))
    return members


def walk_deep(root):
    """The tree as (depth, name, mode, mtime, bytes), through directory
    descriptors, so that paths longer than PATH_MAX can be read."""
    found = []
    pending = [(os.open(root, os.O_RDONLY | os.O_DIRECTORY), 0)]
    while pending:
        fd, depth = pending.pop()
        for name in sorted(os.listdir(fd)):
            st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            data = None
            if stat.S_ISREG(st.st_mode):
                f = os.open(name, os.O_RDONLY, dir_fd=fd)
                data = os.read(f, 100)
                os.close(f)
            elif stat.S_ISDIR(st.st_mode):
                pending.append((os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), depth + 1))
            # Directories that no member names are as new as their making.
            mtime = st.st_mtime if st.st_mtime == MTIME else "now"
            found.append((depth, name, stat.S_IMODE(st.st_mode), mtime, data))
        os.close(fd)
    return sorted(found)


class DeepTrees(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-deep-")

    def tearDown(self):
        run(["rm", "-rf", self.work])

    def extract(self, members, name, preexec_fn=None, tool=None):
        archive = f"{self.work}/{name}.tar"
        if not os.path.exists(archive):
            make_archive(archive, members, tarfile.PAX_FORMAT)
        target = f"{self.work}/{name}-{os.path.basename(tool or ZTAR)}"
        os.makedirs(target)
        r = subprocess.run([tool or ZTAR, "-xf", archive, "-C", target], capture_output=True,
                           preexec_fn=preexec_fn)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return target

    def test_few_descriptors_many_members(self):
        def few():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
        # (case, members): about 100 members each.
        rows = [("one_chain", deep_members(60, files_every=2)),
                ("many_branches", [entry(f"b{i}/c{j}/f", data=b"%d" % j)
                                   for i in range(10) for j in range(10)])]
        for case, members in rows:
            with self.subTest(case=case):
                gnu = self.extract(members, case, tool="tar")
                ours = self.extract(members, case, preexec_fn=few)
                self.assertEqual(walk_deep(ours), walk_deep(gnu))

    @unittest.skipUnless(shutil.which("strace"), "counting system calls needs strace")
    def test_system_calls_grow_linearly_with_the_depth_past_path_max(self):
        calls = {}
        for depth in (400, 800):  # 11 bytes a level: both past PATH_MAX
            members = deep_members(depth)
            target = self.extract(members, f"deep{depth}")
            tree = walk_deep(target)
            self.assertEqual(len(tree), depth + 1)
            self.assertEqual({(mode, mtime) for _, name, mode, mtime, _ in tree
                              if name.startswith("level")}, {(0o750, MTIME)})
            archive = f"{self.work}/deep{depth}.tar"
            again = f"{self.work}/deep{depth}-counted"
            os.makedirs(again)
            summary = f"{self.work}/strace{depth}"
            r = run(["strace", "-c", "-o", summary, ZTAR, "-xf", archive, "-C", again], env=TRACED)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            with open(summary) as f:
                total = [line for line in f if line.rstrip().endswith("total")][0]
            calls[depth] = int(total.split()[2])
            self.assertEqual(walk_deep(again), walk_deep(target))
        # Twice the depth: about twice the calls (walking each path from the
        # top would make it four times).
        self.assertLess(calls[800], 2.5 * calls[400], calls)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
