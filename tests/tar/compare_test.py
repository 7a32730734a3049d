# SPDX-License-Identifier: MIT
# zembra-tar -d and -W against GNU tar: each row of a table is a change made
# to a tree after it was archived and a command line, run with both
# programs on the same fixture (made here); their exit statuses, standard
# output (the differences) and messages in gist are compared.
#   python3 compare_test.py ZEMBRA_TAR
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from treecheck import write_at

ZTAR = ""
GTAR = "tar"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
MTIME = 1_500_000_000
AS_ROOT = os.geteuid() == 0
SPARSE_SIZE = 1 << 20
SPARSE_DATA = [(4096, 4096), (512 << 10, 4096)]
# GNU's closing lines, which zembra-tar does not print.
CLOSING = ("Exiting with failure status due to previous errors",
           "Error is not recoverable: exiting now")
HINTS = {"Try 'tar --help' or 'tar --usage' for more information.":
         "Try 'zembra-tar --help' for more information."}


def gist(stderr, program):
    """Standard error's lines without the program's name or GNU's closing
    line, sorted."""
    prefix = os.path.basename(program) + ": "
    lines = [line[len(prefix):] if line.startswith(prefix) else line
             for line in stderr.decode(errors="replace").splitlines()]
    return sorted(HINTS.get(line, line) for line in lines if line not in CLOSING)


def fix_time(path):
    os.utime(path, (MTIME, MTIME), follow_symlinks=False)


def make_source(root):
    """The tree that is archived, made again, the same, for every row."""
    os.makedirs(f"{root}/d/sub")
    for path, data in {"d/f": b"hello\n", "d/g": b"linked\n", "d/sub/x": b"x\n"}.items():
        with open(f"{root}/{path}", "wb") as f:
            f.write(data)
    os.link(f"{root}/d/g", f"{root}/d/h")
    os.symlink("f", f"{root}/d/l")
    write_at(f"{root}/d/sparse", SPARSE_SIZE, SPARSE_DATA)
    os.mkfifo(f"{root}/d/p")
    if AS_ROOT:
        os.mknod(f"{root}/d/c", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    for top, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            fix_time(os.path.join(top, name))


def holes_kept(root):
    """The file system keeps the sparse file's holes, and tells them."""
    fd = os.open(f"{root}/d/sparse", os.O_RDONLY)
    try:
        return os.lseek(fd, 0, os.SEEK_DATA) == SPARSE_DATA[0][0]
    except OSError:
        return False
    finally:
        os.close(fd)


def rewrite(path, data):
    """New contents, the time kept, so that only the contents differ."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)
    fix_time(path)


def same_size_contents(root):
    rewrite(f"{root}/d/f", b"HELLO\n")


def longer_contents(root):
    rewrite(f"{root}/d/f", b"hello, world\n")


def mode_changed(root):
    os.chmod(f"{root}/d/f", 0o600)
    os.chmod(f"{root}/d/sub", 0o700)


def mtime_changed(root):
    os.utime(f"{root}/d/f", (MTIME, MTIME + 1))
    os.utime(f"{root}/d/sub", (MTIME, MTIME + 1))  # not compared for a directory


def nanoseconds_changed(root):
    os.utime(f"{root}/d/f", ns=(MTIME * 10**9, MTIME * 10**9 + 5))


def owner_changed(root):
    if AS_ROOT:
        os.lchown(f"{root}/d/f", 4321, 4321)
        os.lchown(f"{root}/d/sub", 4321, 4321)  # not compared for a directory


def file_removed(root):
    os.unlink(f"{root}/d/sub/x")


def symlink_retargeted(root):
    os.unlink(f"{root}/d/l")
    os.symlink("g", f"{root}/d/l")


def symlink_made_file(root):
    os.unlink(f"{root}/d/l")
    with open(f"{root}/d/l", "wb") as f:
        f.write(b"f")


def symlink_removed(root):
    os.unlink(f"{root}/d/l")


def hard_link_broken(root):
    """The link's name holds a copy: the same contents, mode and time."""
    os.unlink(f"{root}/d/h")
    with open(f"{root}/d/h", "wb") as f:
        f.write(b"linked\n")
    fix_time(f"{root}/d/h")


def hard_link_target_removed(root):
    os.unlink(f"{root}/d/g")


def sparse_made_dense(root):
    """The same bytes, every one of them written: no hole is left."""
    path = f"{root}/d/sparse"
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
    fix_time(path)


def sparse_hole_written(root):
    path = f"{root}/d/sparse"
    with open(path, "r+b") as f:
        f.seek(800_000)
        f.write(b"y")
    fix_time(path)


def sparse_data_changed(root):
    path = f"{root}/d/sparse"
    with open(path, "r+b") as f:
        f.seek(SPARSE_DATA[1][0] + 1)
        f.write(b"y")
    fix_time(path)


def directory_made_file(root):
    shutil.rmtree(f"{root}/d/sub")
    with open(f"{root}/d/sub", "wb") as f:
        f.write(b"sub\n")


def fifo_made_file(root):
    os.unlink(f"{root}/d/p")
    with open(f"{root}/d/p", "wb"):
        pass
    fix_time(f"{root}/d/p")


def device_renumbered(root):
    if AS_ROOT:
        os.unlink(f"{root}/d/c")
        os.mknod(f"{root}/d/c", 0o644 | stat.S_IFCHR, os.makedev(1, 5))
        fix_time(f"{root}/d/c")


def directory_made_symlink(root):
    os.rename(f"{root}/d/sub", f"{root}/elsewhere")
    os.symlink("../elsewhere", f"{root}/d/sub")


# What zembra-tar says of a sparse file that is dense where the archive's
# map has a hole: GNU tar compares only the bytes, and finds none differing.
DENSE = {"returncode": 1, "stdout": b"d/sparse: Holes differ: data at 0, where the archive has "
                                    b"a hole\n", "needs_holes": True}
# A directory of the archive that is now a symlink: GNU tar follows it and
# compares the files it leads to; zembra-tar follows no symlink on the way
# (as it extracts), and reports each member beneath as an error.
THROUGH_SYMLINK = {"returncode": 2, "stdout": b"d/sub: File type differs\n",
                   "stderr": ["d/sub/x: Cannot stat: 'sub' is a symbolic link"]}

# A member that --strip-components leaves no name (the top directory d/):
# GNU tar compares an empty name and warns that it cannot stat it;
# zembra-tar passes it over, as extraction does.
STRIPPED_AWAY = {"returncode": 1, "stdout": b"f: Contents differ\n"}

# (row, what is changed after archiving, the arguments after -df ARCHIVE
# [, what zembra-tar does instead of GNU tar, on purpose]). "@tree" is the
# changed tree's path; the programs run in it.
COMPARE = [
    ("unchanged", None, []),
    ("unchanged, listed", None, ["-v"]),
    ("contents changed, same size", same_size_contents, []),
    ("contents changed, listed", same_size_contents, ["--diff", "-v"]),
    ("size changed", longer_contents, []),
    ("mode changed", mode_changed, ["--compare"]),
    ("mtime changed", mtime_changed, []),
    ("mtime changed by nanoseconds", nanoseconds_changed, []),
    ("owner changed", owner_changed, []),
    ("owner changed, numeric", owner_changed, ["--numeric-owner"]),
    ("file removed", file_removed, []),
    ("symlink retargeted", symlink_retargeted, []),
    ("symlink made a file", symlink_made_file, []),
    ("symlink removed", symlink_removed, []),
    ("hard link broken", hard_link_broken, []),
    ("hard link's target removed", hard_link_target_removed, []),
    ("sparse file made dense", sparse_made_dense, [], DENSE),
    ("sparse file's hole written", sparse_hole_written, []),
    ("sparse file's data changed", sparse_data_changed, []),
    ("directory made a file", directory_made_file, []),
    ("FIFO made a file", fifo_made_file, []),
    ("device renumbered, its mode changed", device_renumbered, []),
    ("directory made a symlink", directory_made_symlink, [], THROUGH_SYMLINK),
    ("member operands", same_size_contents, ["d/f", "d/l", "d/nothing"]),
    ("member operand, a directory", mode_changed, ["d/sub"]),
    ("member patterns", mode_changed, ["--wildcards", "*/x"]),
    ("excluded", same_size_contents, ["--exclude=f"]),
    ("members from a list", same_size_contents, ["-T", "@tree/list"]),
    ("another directory", mode_changed, ["-C", "@tree/d/..", "d/f"]),
    ("strip components, a file", same_size_contents, ["--strip-components=1", "-C", "d",
                                                      "d/f", "d/sub/x"]),
    ("strip components, the top directory", same_size_contents,
     ["--strip-components=1", "-C", "d"], STRIPPED_AWAY),
    ("a compressed archive", same_size_contents, ["@gz"]),
    ("a compressed archive, -z", mode_changed, ["@gz", "-z"]),
]

# -a with a compressing suffix: GNU tar writes the archive, warns that it
# cannot seek in it and verifies nothing, exit status 0; zembra-tar refuses
# -W with compression whichever option asks for it, before writing.
SUFFIX_COMPRESSES = {"returncode": 2, "stderr": ["Cannot verify compressed archives",
                                                 "Try 'zembra-tar --help' for more information."]}

# (row, the arguments of -c, the operand d last unless they have a -C[, what
# zembra-tar does instead, on purpose]): each program writes its own archive
# and verifies it.
VERIFY = [
    ("verify", ["-W"]),
    ("verify, listed", ["-Wv"]),
    ("verify, long", ["--verify"]),
    ("verify, a time stored that is not the file's", ["-W", "--mtime=@0"]),
    ("verify, modes stored that are not the files'", ["-W", "--mode=0700"]),
    ("verify, an owner stored that is not the files'", ["-W", "--owner=4321", "--numeric-owner"]),
    ("verify beneath -C", ["-W", "-C", "d", "f", "sub"]),
    ("verify compressed", ["-Wz"]),
    ("verify, -a compressing", ["-Wa", "@archive.gz"], SUFFIX_COMPRESSES),
]


def one_link_name(stdout):
    """The lines, sorted: the two store a directory's contents in different
    orders, and so either name of the hard-linked file as the file, the
    other as the link; the file's differences are told under its name."""
    return sorted(line.replace(b"d/h:", b"d/g:") for line in stdout.splitlines())


class Compare(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-compare-")
        os.chmod(cls.work, 0o755)
        src = f"{cls.work}/src"
        make_source(src)
        cls.holes = holes_kept(src)
        # GNU tar's archive with the sparse member's map, and ours: both
        # programs read each one.
        cls.archives = {"gnu": f"{cls.work}/gnu.tar", "ours": f"{cls.work}/ours.tar"}
        subprocess.run([GTAR, "--format=pax", "-S", "-cf", cls.archives["gnu"], "d"], cwd=src,
                       check=True, env=ENV)
        subprocess.run([ZTAR, "-cf", cls.archives["ours"], "d"], cwd=src, check=True, env=ENV)
        cls.gz = f"{cls.work}/gnu.tar.gz"
        with open(cls.gz, "wb") as out:
            subprocess.run(["gzip", "-c", cls.archives["gnu"]], stdout=out, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def fresh_tree(self, change):
        tree = f"{self.work}/tree"
        shutil.rmtree(tree, ignore_errors=True)
        make_source(tree)
        with open(f"{tree}/list", "w") as f:
            f.write("d/f\nd/sub\n")
        if change:
            change(tree)
        return tree

    def run_both(self, args, cwd):
        return [subprocess.run([program, *args], cwd=cwd, env=ENV, capture_output=True)
                for program in (GTAR, ZTAR)]

    def test_compare(self):
        for row, change, args, *ours_instead in COMPARE:
            for maker, archive in self.archives.items():
                with self.subTest(row, archive=maker):
                    instead = ours_instead[0] if ours_instead else None
                    if instead and instead.get("needs_holes") and not self.holes:
                        self.skipTest("the file system keeps no holes")
                    tree = self.fresh_tree(change)
                    given = [a.replace("@tree", tree) for a in args]
                    if "@gz" in given:
                        if maker != "gnu":
                            continue
                        archive = self.gz
                        given.remove("@gz")
                    gnu, ours = self.run_both(["-df", archive, *given], tree)
                    if instead:
                        self.assertEqual(gnu.returncode, 0 if "needs_holes" in instead else 1,
                                         gnu.stderr)
                        if instead is STRIPPED_AWAY:
                            self.assertEqual(gist(gnu.stderr, GTAR),
                                             [": Warning: Cannot stat: No such file or directory"])
                        self.assertEqual(ours.returncode, instead["returncode"], ours.stderr)
                        self.assertEqual(ours.stdout, instead["stdout"])
                        self.assertEqual(gist(ours.stderr, ZTAR), instead.get("stderr", []))
                        continue
                    self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                    self.assertEqual(ours.stdout, gnu.stdout)
                    self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))

    def test_archive_from_standard_input(self):
        tree = self.fresh_tree(same_size_contents)
        with open(self.archives["gnu"], "rb") as archive:
            data = archive.read()
        gnu, ours = [subprocess.run([program, "-d"], cwd=tree, env=ENV, input=data,
                                    capture_output=True) for program in (GTAR, ZTAR)]
        self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
        self.assertEqual(ours.stdout, gnu.stdout)
        self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))

    def test_the_rows_see_what_they_change(self):
        # Lest the table pass with both programs blind: each change is seen
        # (in the archive with extended headers, which has the nanoseconds).
        for row, change, args, *ours_instead in COMPARE:
            if change is None or (ours_instead and not self.holes):
                continue
            if change is owner_changed and not AS_ROOT:
                continue
            with self.subTest(row):
                tree = self.fresh_tree(change)
                ours = subprocess.run([ZTAR, "-df", self.archives["gnu"]], cwd=tree, env=ENV,
                                      capture_output=True)
                self.assertNotEqual(ours.returncode, 0, row)

    def test_verify(self):
        for row, args, *ours_instead in VERIFY:
            with self.subTest(row):
                tree = self.fresh_tree(None)
                results = []
                for program in (GTAR, ZTAR):
                    archive = f"{self.work}/{os.path.basename(program)}-written.tar"
                    named = [a.replace("@archive", archive) for a in args]
                    if named != args:
                        archive = named.pop()
                    operands = [] if "-C" in named else ["d"]
                    results.append(subprocess.run([program, "-cf", archive, *named, *operands],
                                                  cwd=tree, env=ENV, capture_output=True))
                gnu, ours = results
                if ours_instead:
                    self.assertEqual(gnu.returncode, 0, gnu.stderr)
                    self.assertEqual(ours.returncode, ours_instead[0]["returncode"])
                    self.assertEqual(gist(ours.stderr, ZTAR), ours_instead[0]["stderr"])
                    continue
                self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                self.assertEqual(one_link_name(ours.stdout), one_link_name(gnu.stdout))
                self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))

    def test_verify_refused(self):
        for row, args in [("listing", ["-tWf", "@archive"]), ("extraction", ["-xWf", "@archive"]),
                          ("standard output", ["-cWf", "-", "d"])]:
            with self.subTest(row):
                tree = self.fresh_tree(None)
                args = [a.replace("@archive", self.archives["gnu"]) for a in args]
                gnu, ours = self.run_both(args, tree)
                self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))

    def test_absolute_names(self):
        # Compared without their leading slashes, from wherever the programs run.
        archive = f"{self.work}/absolute.tar"
        tree = self.fresh_tree(None)
        subprocess.run([GTAR, "-cPf", archive, f"{tree}/d/f", f"{tree}/d/l"], check=True, env=ENV,
                       capture_output=True)
        for row, where in [("from /", "/"), ("from elsewhere", self.work)]:
            with self.subTest(row):
                gnu, ours = self.run_both(["-df", archive], where)
                self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                self.assertEqual(ours.stdout, gnu.stdout)
                self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))

    def test_help_names_the_options(self):
        shown = subprocess.run([ZTAR, "--help"], capture_output=True, check=True).stdout.decode()
        for option in ["-d, --diff, --compare", "-W, --verify"]:
            self.assertIn(option, shown)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
