# SPDX-License-Identifier: MIT
# zembra-tar's extraction controls and selection options against GNU tar:
# each row of a table is one command line, run with both programs on the
# same fixture (made here), and the resulting trees, hard links, owners,
# listings, messages in gist and exit statuses compared.
#   python3 options_test.py ZEMBRA_TAR
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from treecheck import compare_trees, fresh_dir, write_at

ZTAR = ""
GTAR = "tar"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
MTIME = 1_500_000_000
AS_ROOT = os.geteuid() == 0
OWNER = 1234  # not the user running the test, so that the owner options show
CACHE_TAG = b"Signature: 8a477f597d28d172789f06886806bc55\n# a cache\n"
# GNU's closing lines, which zembra-tar does not print.
CLOSING = ("Exiting with failure status due to previous errors",
           "Error is not recoverable: exiting now")
# Where to look for help, after a usage error.
HINTS = {"Try 'tar --help' or 'tar --usage' for more information.":
         "Try 'zembra-tar --help' for more information."}


def gist(stderr, program):
    """Standard error's lines without the program's name or GNU's closing
    line, sorted: the two walk directories in different orders."""
    prefix = os.path.basename(program) + ": "
    lines = [line[len(prefix):] if line.startswith(prefix) else line
             for line in stderr.decode(errors="replace").splitlines()]
    return sorted(HINTS.get(line, line) for line in lines if line not in CLOSING)


def make_source(root):
    """The tree every row starts from."""
    for d in ["d/a/b", "d/x/a", "d/.git", "d/c", "d/perm"]:
        os.makedirs(f"{root}/{d}")
    files = {"d/a/b/f.o": b"object\n", "d/a/f.c": b"source\n", "d/x/a/g": b"g\n",
             "d/.git/q": b"q\n", "d/.gitignore": b"*.o\n", "d/c/CACHEDIR.TAG": CACHE_TAG,
             "d/c/z": b"cached\n", "d/perm/exe": b"#!/bin/sh\n", "d/perm/suid": b"suid\n"}
    for path, data in files.items():
        with open(f"{root}/{path}", "wb") as f:
            f.write(data)
    write_at(f"{root}/d/sparse", 1 << 20, [(4096, 4096), (512 << 10, 4096)])
    os.link(f"{root}/d/a/f.c", f"{root}/d/hard")
    os.symlink("a/f.c", f"{root}/d/lnk")
    if AS_ROOT:
        for top, dirs, names in os.walk(root):
            for name in dirs + names:
                os.lchown(os.path.join(top, name), OWNER, OWNER)
    # After the owners: chown clears the set-id bits.
    os.chmod(f"{root}/d/perm/exe", 0o775)
    os.chmod(f"{root}/d/perm/suid", 0o4755)
    os.chmod(f"{root}/d/perm", 0o775)
    for top, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            os.utime(os.path.join(top, name), (MTIME, MTIME), follow_symlinks=False)


def old_files(root):
    """A target that already holds some of the archive: a file with a second
    hard link, a directory with its own mode and time, an empty directory
    where the archive has a file."""
    os.makedirs(f"{root}/d/a")
    os.makedirs(f"{root}/d/c", mode=0o700)
    os.chmod(f"{root}/d/c", 0o700)
    for path in ["d/a/f.c", "d/.gitignore"]:
        with open(f"{root}/{path}", "wb") as f:
            f.write(b"old content, longer than the new\n")
    os.link(f"{root}/d/.gitignore", f"{root}/old-link")
    for top, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            os.utime(os.path.join(top, name), (MTIME - 1000, MTIME - 1000))


def empty_directory_in_the_way(root):
    os.makedirs(f"{root}/d/a/f.c")


def directory_symlink(root):
    """d/x is a symlink to a directory beneath the target."""
    os.makedirs(f"{root}/elsewhere")
    os.makedirs(f"{root}/d")
    os.symlink("../elsewhere", f"{root}/d/x")


def link_groups(root):
    """The names that share an inode, each group sorted."""
    by_inode = {}
    for top, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(top, name)
            info = os.lstat(path)
            if stat.S_ISREG(info.st_mode):
                by_inode.setdefault(info.st_ino, []).append(os.path.relpath(path, root))
    return sorted(sorted(g) for g in by_inode.values() if len(g) > 1)


def owners(root):
    found = {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            info = os.lstat(os.path.join(top, name))
            found[os.path.relpath(os.path.join(top, name), root)] = (info.st_uid, info.st_gid)
    return found


def times_now_then_fixed(test, root, since):
    """Every file and directory has a time of the extraction; then all get
    one time, so that the trees can be compared (hard links share theirs:
    all are looked at first)."""
    paths = [os.path.join(top, name) for top, dirs, names in os.walk(root)
             for name in dirs + names]
    paths = [path for path in paths if not os.path.islink(path)]
    for path in paths:
        test.assertGreaterEqual(os.lstat(path).st_mtime, since - 1, path)
    for path in paths:
        os.utime(path, (MTIME, MTIME))


# Where zembra-tar differs on purpose: a set-id bit goes only with the
# archive's owner, so that no file the archive marks set-id becomes one of
# the user extracting, as GNU tar leaves it: as root without the owner, as
# a user with -p.
SET_ID_NEEDS_ITS_OWNER = ["d/perm/suid: mode 0o104755 != 0o100755"]
AS_ROOT_ONLY = SET_ID_NEEDS_ITS_OWNER if AS_ROOT else []
AS_USER_ONLY = [] if AS_ROOT else SET_ID_NEEDS_ITS_OWNER

# Extraction controls: (row, the arguments after -xf ARCHIVE, what the target
# holds before[, the differences of our tree from GNU's, on purpose]).
# Standard output (the -v names, or -O's data) is compared too.
EXTRACTION = [
    ("plain", [], None),
    ("strip two components, listed", ["-v", "--strip-components=2"], None),
    ("strip with a member operand", ["--strip-components=1", "d/a"], None),
    ("strip everything", ["--strip-components=9"], None),
    ("strip, a bad count", ["--strip-components=x"], None),
    ("to standard output", ["-O"], None),
    ("to standard output, names on stderr", ["-O", "-v", "d/sparse", "d/c"], None),
    ("to standard output, the long form", ["--to-stdout", "d/a/f.c"], None),
    ("keep old files", ["-k"], old_files),
    ("keep old files, long", ["--keep-old-files"], old_files),
    ("skip old files", ["--skip-old-files"], old_files),
    ("replace old files", [], old_files),
    ("overwrite old files in their inode", ["--overwrite"], old_files),
    ("overwrite, a directory in the way", ["--overwrite"], empty_directory_in_the_way),
    ("replace, an empty directory in the way", [], empty_directory_in_the_way),
    ("no overwrite dir", ["--no-overwrite-dir"], old_files),
    ("a directory symlink replaced", [], directory_symlink),
    ("keep directory symlink", ["--keep-directory-symlink"], directory_symlink),
    ("same permissions", ["-p"], None, AS_USER_ONLY),
    ("preserve permissions", ["--preserve-permissions"], None, AS_USER_ONLY),
    ("no same permissions", ["--no-same-permissions"], None),
    ("same owner", ["--same-owner"], None),
    ("no same owner", ["--no-same-owner"], None, AS_ROOT_ONLY),
    ("touch", ["-m"], None),
    ("touch, long", ["--touch", "d/a"], None),
    ("exclude a component", ["--exclude=a"], None),
    ("exclude by suffix", ["--exclude=*.c"], None),
    ("member patterns", ["--wildcards", "d/a/*", "*.o"], None),
]

# Selection on create: (row, the arguments before the operand d). The
# members are compared as names (the two walk directories in different
# orders) and as the trees GNU tar extracts from each archive.
CREATE = [
    ("everything", []),
    ("exclude a component", ["--exclude=a"]),
    ("exclude a path's end", ["--exclude=d/a"]),
    ("exclude by suffix", ["--exclude=*.o"]),
    ("exclude what is beneath", ["--exclude=a/*"]),
    ("exclude, wildcards match slashes", ["--exclude=*/a"]),
    ("exclude two components", ["--exclude=a/b"]),
    ("exclude, an absolute pattern", ["--exclude=/d/a"]),
    ("exclude the operand", ["--exclude=d"]),
    ("exclude, no wildcards", ["--no-wildcards", "--exclude=*.o"]),
    ("exclude from a file", ["-X", "@patterns"]),
    ("exclude from a file, long", ["--exclude-from=@patterns"]),
    ("exclude from a missing file", ["-X", "@missing"]),
    ("exclude vcs", ["--exclude-vcs"]),
    ("exclude caches", ["-v", "--exclude-caches"]),
    ("exclude caches under", ["--exclude-caches-under"]),
    ("exclude caches all", ["-v", "--exclude-caches-all"]),
    ("dereference", ["-h"]),
    ("dereference, long", ["--dereference"]),
    ("files from a list", ["-T", "@list"]),
    ("files from a list with NULs", ["--null", "-T", "@nul-list"]),
    ("files from a missing list", ["-T", "@missing"]),
    ("one file system, nothing mounted", ["--one-file-system"]),
]

# Selection of members on -t: (row, the arguments after -tf ARCHIVE).
LIST = [
    ("exclude a component", ["--exclude=a"]),
    ("exclude two components", ["--exclude=a/b"]),
    ("exclude vcs", ["--exclude-vcs"]),
    ("exclude from a file", ["-X", "@patterns"]),
    ("a member", ["d/a"]),
    ("a member with a slash", ["d/a/"]),
    ("a name that looks like a pattern", ["d/*.o"]),
    ("a pattern, after --wildcards", ["--wildcards", "d/*.o"]),
    ("a pattern before --wildcards", ["d/*.o", "--wildcards"]),
    ("a pattern, wildcards match slashes", ["--wildcards", "*.c"]),
    ("a pattern and what is beneath", ["--wildcards", "d/?"]),
    ("no wildcards", ["--no-wildcards", "d/*"]),
    ("members from a list", ["-T", "@list"]),
    ("members from a list with NULs", ["--null", "-T", "@nul-list"]),
    ("members from standard input", ["-T", "-"]),
    ("excluded and named", ["--exclude=*.o", "d/a"]),
]


class Options(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-options-")
        os.chmod(cls.work, 0o755)
        cls.src = f"{cls.work}/src"
        make_source(cls.src)
        cls.archive = f"{cls.work}/fixture.tar"
        subprocess.run([GTAR, "-cf", cls.archive, "-C", cls.src, "d"], check=True, env=ENV)
        cls.files = {"@patterns": f"{cls.work}/patterns", "@list": f"{cls.work}/list",
                     "@nul-list": f"{cls.work}/nul-list", "@missing": f"{cls.work}/missing"}
        with open(cls.files["@patterns"], "w") as f:
            f.write("*.o\nx\n")
        with open(cls.files["@list"], "w") as f:
            f.write("d/a\n\nd/c/z\nd/lnk\n")
        with open(cls.files["@nul-list"], "wb") as f:
            f.write(b"d/a/f.c\0d/x\0")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def arguments(self, args):
        """The arguments with each @NAME replaced by its file's path."""
        out = []
        for arg in args:
            for name, path in self.files.items():
                arg = arg.replace(name, path)
            out.append(arg)
        return out

    def fresh(self, name):
        return fresh_dir(f"{self.work}/{name}")

    def run_both(self, args, cwd, stdin=None):
        results = {}
        for program, where in [(GTAR, cwd[0]), (ZTAR, cwd[1])]:
            results[program] = subprocess.run([program, *args], cwd=where, env=ENV, input=stdin,
                                              capture_output=True)
        return results[GTAR], results[ZTAR]

    def assert_same_outcome(self, gnu, ours, compare_stdout=True):
        self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
        self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))
        if compare_stdout:
            self.assertEqual(ours.stdout, gnu.stdout)

    def test_extraction_controls(self):
        for row, args, before, *differs in EXTRACTION:
            with self.subTest(row):
                gnu_root, our_root = self.fresh("gnu"), self.fresh("ours")
                if before:
                    before(gnu_root)
                    before(our_root)
                started = int(time.time())
                gnu, ours = self.run_both(["-xf", self.archive, *args], (gnu_root, our_root))
                self.assert_same_outcome(gnu, ours)
                if "-m" in args or "--touch" in args:
                    times_now_then_fixed(self, gnu_root, started)
                    times_now_then_fixed(self, our_root, started)
                self.assertEqual(compare_trees(gnu_root, our_root), differs[0] if differs else [])
                self.assertEqual(link_groups(our_root), link_groups(gnu_root))
                self.assertEqual(owners(our_root), owners(gnu_root))
                self.assertEqual([n for n in os.listdir(f"{our_root}/d") if ".zembra-tar." in n]
                                 if os.path.isdir(f"{our_root}/d") else [], [])

    def test_overwrite_keeps_the_inode_and_the_rows_differ_where_it_matters(self):
        # What the table's rows must show, lest they pass for the wrong reason:
        # --overwrite writes through the old file's inode, the default does not.
        for args, shared in [(["--overwrite"], True), ([], False)]:
            root = self.fresh("inode")
            old_files(root)
            subprocess.run([ZTAR, "-xf", self.archive, *args], cwd=root, env=ENV, check=True)
            with open(f"{root}/old-link", "rb") as f:
                self.assertEqual(f.read() == b"*.o\n", shared, args)

    def test_selection_on_create(self):
        for row, args in CREATE:
            with self.subTest(row):
                gnu_archive, our_archive = f"{self.work}/gnu.tar", f"{self.work}/ours.tar"
                for path in (gnu_archive, our_archive):
                    if os.path.exists(path):
                        os.unlink(path)
                args = self.arguments(args)
                operands = [] if "-T" in args else ["d"]
                gnu = subprocess.run([GTAR, "-cf", gnu_archive, *args, *operands], cwd=self.src,
                                     env=ENV, capture_output=True)
                ours = subprocess.run([ZTAR, "-cf", our_archive, *args, *operands], cwd=self.src,
                                      env=ENV, capture_output=True)
                self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))
                self.assertEqual(sorted(ours.stdout.splitlines()), sorted(gnu.stdout.splitlines()))
                if gnu.returncode == 2:
                    continue  # what is left of the archive is no archive
                names = [subprocess.run([GTAR, "-tf", a], env=ENV, capture_output=True,
                                        check=True).stdout.splitlines()
                         for a in (gnu_archive, our_archive)]
                self.assertEqual(sorted(names[1]), sorted(names[0]))
                trees = [self.fresh("gnu"), self.fresh("ours")]
                for archive, tree in zip((gnu_archive, our_archive), trees):
                    subprocess.run([GTAR, "-xf", archive], cwd=tree, env=ENV, check=True)
                # GNU tar without -S stores the sparse file dense.
                self.assertEqual(compare_trees(*trees, holes=False), [])

    def test_selection_of_members(self):
        stdin = b"d/x\nd/sparse\n"
        for row, args in LIST:
            with self.subTest(row):
                args = self.arguments(args)
                gnu, ours = self.run_both(["-tf", self.archive, *args], (self.work, self.work),
                                          stdin=stdin)
                self.assert_same_outcome(gnu, ours)

    def test_one_file_system_with_a_mount(self):
        if not AS_ROOT:
            self.skipTest("mounting needs root")
        mount = f"{self.work}/fs"
        os.makedirs(f"{mount}/m")
        if subprocess.run(["mount", "-t", "tmpfs", "none", f"{mount}/m"],
                          capture_output=True).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        try:
            with open(f"{mount}/m/inside", "w") as f:
                f.write("inside\n")
            with open(f"{mount}/outside", "w") as f:
                f.write("outside\n")
            for args in (["--one-file-system"], []):
                with self.subTest(args=args):
                    gnu, ours = [subprocess.run([p, "-cvf", "/dev/null", *args, "fs"],
                                                cwd=self.work, env=ENV, capture_output=True)
                                 for p in (GTAR, ZTAR)]
                    self.assertEqual(ours.returncode, gnu.returncode)
                    self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))
                    self.assertEqual(sorted(ours.stdout.splitlines()),
                                     sorted(gnu.stdout.splitlines()))
        finally:
            subprocess.run(["umount", f"{mount}/m"], check=True)

    def test_help_names_every_option(self):
        shown = subprocess.run([ZTAR, "--help"], capture_output=True, check=True).stdout.decode()
        for option in ["--strip-components=N", "-O, --to-stdout", "-k, --keep-old-files",
                       "--skip-old-files", "--overwrite", "--keep-directory-symlink",
                       "-p, --same-permissions", "--preserve-permissions",
                       "--no-same-permissions", "--same-owner", "--no-same-owner",
                       "-m, --touch", "--no-overwrite-dir", "--exclude=PATTERN",
                       "-X, --exclude-from=FILE", "-T, --files-from=FILE", "--null",
                       "--wildcards", "--no-wildcards", "--one-file-system",
                       "-h, --dereference", "--exclude-vcs", "--exclude-caches",
                       "--exclude-caches-under", "--exclude-caches-all"]:
            self.assertIn(option, shown)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
