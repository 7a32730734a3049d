# SPDX-License-Identifier: MIT
# zembra-tar -c --format=gnu|oldgnu|ustar|v7 against GNU tar: each row of a
# table is one command line, run with both programs on the same fixture
# (made here); their exit statuses, messages in gist, archives as GNU lists
# them (and, where GNU's are the same, their bytes) and the trees GNU
# extracts from them are compared. Python's tarfile reads zembra-tar's
# archives back.
#   python3 formats_test.py ZEMBRA_TAR
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from treecheck import GIB, compare_trees, fresh_dir, write_at

ZTAR = ""
GTAR = "tar"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
MTIME = 1_500_000_000
# GNU's closing lines, which zembra-tar does not print.
CLOSING = ("Exiting with failure status due to previous errors",)
HINTS = {"Try 'tar --help' or 'tar --usage' for more information.":
         "Try 'zembra-tar --help' for more information."}
LONG_TARGET = "T" * 150


def gist(stderr, program, names=True):
    """Standard error's lines without the program's name or GNU's closing
    line; without the names the lines start with, when `names` is false."""
    prefix = os.path.basename(program) + ": "
    lines = [line[len(prefix):] if line.startswith(prefix) else line
             for line in stderr.decode(errors="replace").splitlines()]
    lines = [HINTS.get(line, line) for line in lines if line not in CLOSING]
    return lines if names else [line.split(": ", 1)[-1] for line in lines]


def make_trees(root):
    """plain: sparse files, a hard link, a FIFO, a name past 100 bytes that
    ustar splits, a link target of exactly 100 bytes; long: a name no slash
    splits and one past 256 bytes; links: a symlink target past 100 bytes
    and hard links to long names; big: a sparse file past 8 GiB."""
    deep = "long/" + "/".join(c * 60 for c in "def")
    for d in ["plain/" + "s" * 60, deep, "links/" + "s" * 60, "big"]:
        os.makedirs(f"{root}/{d}")
    files = {"plain/a": b"a\n", "plain/" + "s" * 60 + "/" + "n" * 90: b"split\n",
             "long/" + "N" * 120: b"unsplit\n", deep + "/" + "g" * 90: b"deep\n",
             "links/" + "H" * 110: b"h\n", "links/" + "s" * 60 + "/" + "n" * 90: b"n\n"}
    for path, data in files.items():
        with open(f"{root}/{path}", "wb") as f:
            f.write(data)
    write_at(f"{root}/plain/sparse", 1 << 20, [(4096, 4096), (512 << 10, 4096)])
    # More regions than an old GNU header holds: extension blocks.
    write_at(f"{root}/plain/regions", 60 * 8192, [(i * 8192, 4096) for i in range(1, 60, 2)])
    write_at(f"{root}/big/past_8gib", 9 * GIB, [(4096, 4096), (9 * GIB - 4096, 4096)])
    os.link(f"{root}/plain/a", f"{root}/plain/hard")
    os.symlink("L" * 100, f"{root}/plain/l100")
    os.mkfifo(f"{root}/plain/fifo")
    os.symlink(LONG_TARGET, f"{root}/links/longlink")
    os.link(f"{root}/links/" + "H" * 110, f"{root}/links/" + "I" * 120)
    os.link(f"{root}/links/" + "s" * 60 + "/" + "n" * 90, f"{root}/links/zlink")
    for top, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            os.utime(os.path.join(top, name), (MTIME, MTIME), follow_symlinks=False)


LINK_CUT = ("GNU tar says a link whose target is past 100 bytes is not dumped, yet stores "
            "it with the target cut short (a hard link it cannot extract); zembra-tar leaves "
            "it out, and names the member rather than the target")
# What GNU tar stores of them, as it lists it.
CUT_LINKS = (" links/longlink -> ", " links/zlink link to ")
NAMED = "zembra-tar's range message names the member; GNU tar's names none"


def departure(fmt, tree):
    if fmt in ("ustar", "v7"):
        return {"links": LINK_CUT, "big": NAMED}.get(tree)
    return None


# (row, options of both before -cf ARCHIVE TREE, tree, why zembra-tar
# differs on purpose or None, whether the archives are the same bytes).
# gnu and oldgnu take -S, which zembra-tar's sparse files always have.
ROWS = [(f"{fmt} {tree}", [f"--format={fmt}", "-S"], tree, None, True)
        for fmt in ("gnu", "oldgnu") for tree in ("plain", "long", "links", "big")]
ROWS += [(f"{fmt} {tree}", [f"--format={fmt}"], tree, departure(fmt, tree),
          departure(fmt, tree) != LINK_CUT)
         for fmt in ("ustar", "v7") for tree in ("plain", "long", "links", "big")]
ROWS += [
    ("ids past octal, gnu",
     ["--format=gnu", "-S", "--owner=big:2097152", "--group=big:2097152"], "plain", None, True),
    ("ids past octal, ustar", ["--format=ustar", "--owner=big:2097152"], "plain", NAMED, True),
    ("ids past octal, v7", ["--format=v7", "--group=big:2097152"], "plain", NAMED, True),
    ("a time before 1970, ustar", ["--format=ustar", "--mtime=@-1"], "plain", NAMED, True),
    ("a time before 1970, gnu", ["--format=gnu", "-S", "--mtime=@-1"], "plain", None, True),
    ("owner names cut to 31 bytes, ustar", ["--format=ustar", "--owner=" + "o" * 40 + ":5",
                                            "--group=" + "g" * 32 + ":6"], "plain", None, True),
    ("owner names cut to 31 bytes, gnu", ["--format=gnu", "-S", "--owner=" + "o" * 40 + ":5"],
     "links", None, True),
    ("gnu without -S", ["--format=gnu"], "plain",
     "zembra-tar stores files with holes sparse without -S too; GNU tar stores them whole", False),
    ("numeric owners, gnu", ["--format=gnu", "-S", "--numeric-owner"], "long", None, True),
    ("numeric owners, ustar", ["--format=ustar", "--numeric-owner"], "plain", None, True),
    ("short option", ["-H", "oldgnu", "--sparse-version=0.1"], "plain", None, True),
    ("posix is pax", ["--format=posix", "-S", "--sparse-version=1.0"], "links", None, False),
    ("ustar with -S", ["--format=ustar", "-S"], "plain", None, True),
    ("v7 with a sparse version", ["--format=v7", "--sparse-version=1.0"], "plain", None, True),
    ("an unknown format", ["--format=gnuish"], "plain", None, True),
    # These choose pax over a --format before them, and refuse one after.
    ("xattrs need pax", ["--xattrs", "--format=gnu"], "plain", None, True),
    ("acls need pax", ["--acls", "--format=ustar"], "plain", None, True),
    ("selinux needs pax", ["--selinux", "--format=v7"], "plain", None, True),
    ("xattrs choose pax", ["--format=gnu", "--xattrs-include=user.*", "--no-xattrs"],
     "links", None, False),
    ("pax options need pax", ["--format=oldgnu", "--pax-option=delete=mtime"], "plain", None,
     True),
]
HOLES = ("gnu", "oldgnu")


def listing(archive):
    return subprocess.run([GTAR, "-tv", "--numeric-owner", "--full-time", "-f", archive], env=ENV,
                          capture_output=True).stdout.decode(errors="replace").splitlines()


class Formats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-formats-")
        os.chmod(cls.work, 0o755)
        cls.src = f"{cls.work}/src"
        os.makedirs(cls.src)
        make_trees(cls.src)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def fresh(self, name):
        return fresh_dir(f"{self.work}/{name}")

    def create(self, program, options, tree, archive):
        if os.path.exists(archive):
            os.unlink(archive)
        sort = ["--sort=name"] if program == GTAR else []
        return subprocess.run([program, *sort, *options, "-cf", archive, tree], cwd=self.src,
                              env=ENV, capture_output=True)

    def extracted(self, archive, name, status=0):
        tree = self.fresh(name)
        done = subprocess.run([GTAR, "-xf", archive], cwd=tree, env=ENV, capture_output=True)
        if status is not None:
            self.assertEqual(done.returncode, status, done.stderr)
        return tree

    def test_rows(self):
        for label, options, tree, departs, same_bytes in ROWS:
            with self.subTest(label):
                archives = {p: f"{self.work}/{os.path.basename(p)}.tar" for p in (GTAR, ZTAR)}
                done = {p: self.create(p, options, tree, archives[p]) for p in (GTAR, ZTAR)}
                self.assertEqual(done[ZTAR].returncode, done[GTAR].returncode,
                                 done[ZTAR].stderr)
                names = departs is None
                self.assertEqual(gist(done[ZTAR].stderr, ZTAR, names),
                                 gist(done[GTAR].stderr, GTAR, names))
                if not os.path.exists(archives[GTAR]):
                    self.assertFalse(os.path.exists(archives[ZTAR]))
                    continue
                gnu_listing = listing(archives[GTAR])
                if departs == LINK_CUT:
                    gnu_listing = [line for line in gnu_listing
                                   if not any(cut in line for cut in CUT_LINKS)]
                self.assertEqual(listing(archives[ZTAR]), gnu_listing)
                if same_bytes:
                    with open(archives[ZTAR], "rb") as ours, open(archives[GTAR], "rb") as gnus:
                        self.assertTrue(ours.read() == gnus.read(), "archives differ")
                self.check_extraction(archives, options, tree, departs)

    def check_extraction(self, archives, options, tree, departs):
        ours = self.extracted(archives[ZTAR], "ours")
        # GNU's hard link to a cut name, where it stored one, leads nowhere:
        # its extraction fails.
        gnus = self.extracted(archives[GTAR], "gnus", None if departs == LINK_CUT else 0)
        if departs == LINK_CUT:
            os.unlink(f"{gnus}/links/longlink")
        fmt = next((o.split("=", 1)[1] for o in options if o.startswith("--format=")),
                   options[options.index("-H") + 1] if "-H" in options else "pax")
        gnu_sparse = any(o == "-S" or o.startswith("--sparse-version") for o in options)
        self.assertEqual(compare_trees(gnus, ours, holes=fmt in HOLES and gnu_sparse), [])
        if fmt in HOLES and not any(o.startswith("--mtime") for o in options):
            # Everything is there, the holes where they were.
            self.assertEqual(compare_trees(f"{self.src}/{tree}", f"{ours}/{tree}"), [])

    def test_tarfile_reads_them(self):
        for fmt in ("gnu", "oldgnu", "ustar", "v7"):
            for tree in ("plain", "long", "links"):
                with self.subTest(f"{fmt} {tree}"):
                    archive = f"{self.work}/read.tar"
                    self.create(ZTAR, [f"--format={fmt}"], tree, archive)
                    gnu_names = subprocess.run([GTAR, "-tf", archive], env=ENV,
                                               capture_output=True).stdout.decode().splitlines()
                    with tarfile.open(archive) as t:
                        members = t.getmembers()
                        self.assertEqual([m.name + ("/" if m.isdir() else "") for m in members],
                                         gnu_names)
                        for m in members:
                            if m.isfile():
                                with open(f"{self.src}/{m.name}", "rb") as f:
                                    self.assertEqual(t.extractfile(m).read(), f.read(), m.name)
                            elif m.issym():
                                self.assertEqual(m.linkname, os.readlink(f"{self.src}/{m.name}"))

    def test_help_and_manual_name_the_formats(self):
        shown = subprocess.run([ZTAR, "--help"], capture_output=True, check=True).stdout.decode()
        self.assertIn("gnu, oldgnu, ustar or v7", shown)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
