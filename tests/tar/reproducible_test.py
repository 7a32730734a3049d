# SPDX-License-Identifier: MIT
# Reproducible archives: with --sort=name and the options that replace what
# the files say (times, owners, modes, extended headers), the same tree
# gives the same bytes in two runs, from two copies made apart, and from a
# disk and a tmpfs. Then a table of command lines run with GNU tar and with
# zembra-tar, their archives' members as GNU lists them, the trees GNU
# extracts from them, their extended headers' names and keys, their
# messages in gist and their exit statuses compared.
#   python3 reproducible_test.py ZEMBRA_TAR
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from treecheck import compare_trees, fresh_dir, write_at

ZTAR = ""
GTAR = "tar"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
SHM = "/dev/shm"
# GNU's closing lines, which zembra-tar does not print.
CLOSING = ("Exiting with failure status due to previous errors",)
HINTS = {"Try 'tar --help' or 'tar --usage' for more information.":
         "Try 'zembra-tar --help' for more information."}
# zembra-tar writes no access and change times; GNU's pax headers have them.
# GNU's pax archives, sparse files in the format zembra-tar writes.
GNU_PAX = ["--format=pax", "--pax-option=delete=atime,delete=ctime", "-S", "--sparse-version=1.0"]

REPRODUCIBLE = ["--sort=name", "--mtime=@1600000000", "--owner=builder:1000",
                "--group=builders:1000", "--mode=go-w,a+rX", "--numeric-owner",
                "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime"]


def gist(stderr, program):
    prefix = os.path.basename(program) + ": "
    lines = [line[len(prefix):] if line.startswith(prefix) else line
             for line in stderr.decode(errors="replace").splitlines()]
    return [HINTS.get(line, line) for line in lines if line not in CLOSING]


def make_tree(root):
    """Files of several modes and times (some with nanoseconds, one in the
    future), a long name, a symlink, a hard link and a sparse file."""
    for d in ["d/sub/deeper", "d/other"]:
        os.makedirs(f"{root}/{d}")
    files = {"d/a": (b"a\n", 0o640), "d/sub/b": (b"b" * 700, 0o600),
             "d/sub/deeper/exe": (b"#!/bin/sh\n", 0o750), "d/other/w": (b"w\n", 0o666),
             "d/other/" + "n" * 110: (b"long\n", 0o644), "d/zz": (b"", 0o400)}
    for path, (data, mode) in files.items():
        with open(f"{root}/{path}", "wb") as f:
            f.write(data)
        os.chmod(f"{root}/{path}", mode)
    write_at(f"{root}/d/sparse", 1 << 20, [(8192, 4096), (512 << 10, 4096)])
    os.link(f"{root}/d/a", f"{root}/d/other/hard")
    os.symlink("../a", f"{root}/d/sub/lnk")
    os.chmod(f"{root}/d/other", 0o775)
    times = [1_500_000_000_123_456_789, 1_400_000_000_000_000_000, 1_900_000_000_500_000_000]
    for k, (top, dirs, names) in enumerate(sorted(os.walk(f"{root}/d", topdown=False))):
        for j, name in enumerate(sorted(dirs + names)):
            t = times[(k + j) % len(times)]
            os.utime(os.path.join(top, name), ns=(t, t), follow_symlinks=False)
    os.utime(f"{root}/d", ns=(times[0], times[0]))


def listing(archive, numeric=True):
    numbers = ["--numeric-owner"] if numeric else []
    return subprocess.run([GTAR, "-tv", *numbers, "--full-time", "-f", archive], env=ENV,
                          capture_output=True, check=True).stdout


def headers(archive):
    """Each header's type, name and, for extended headers, record keys."""
    with open(archive, "rb") as f:
        data = f.read()
    found, at = [], 0
    while at + 512 <= len(data) and data[at:at + 512] != bytes(512):
        block = data[at:at + 512]
        size = int(block[124:136].rstrip(b"\0 ") or b"0", 8)
        kind = block[156:157].decode()
        keys = []
        if kind in "xg":
            records = data[at + 512:at + 512 + size].decode(errors="replace")
            keys = [r.split(" ", 1)[1].split("=", 1)[0] for r in records.splitlines() if r]
        name = block[:100].rstrip(b"\0").decode(errors="replace")
        # GNU's sparse members are named after its process id; ours after
        # 0, which a reproducible archive needs.
        found.append((kind, re.sub(r"/GNUSparseFile\.\d+/", "/GNUSparseFile.0/", name), keys))
        at += 512 + (size + 511) // 512 * 512
    return found


# (row, the options of both before -cf ARCHIVE d). --format=pax is added
# for GNU, and --sort=name to both where the row gives no order. Rows whose
# archive GNU tar also writes with other bytes still list and extract the same.
CREATE = [
    ("sort by name", ["--sort=name"]),
    ("sort none", ["--sort=none"]),
    ("sort by inode", ["--sort=inode"]),
    ("sort, abbreviated", ["--sort=ino"]),
    ("sort, ambiguous", ["--sort=n"]),
    ("sort, unknown", ["--sort=size"]),
    ("mtime in seconds", ["--mtime=@1600000000"]),
    ("mtime with a fraction", ["--mtime=@1600000000.25"]),
    ("mtime before the epoch, with a fraction", ["--mtime=@-2.5"]),
    ("mtime before the epoch", ["--mtime=@-86400"]),
    ("mtime as a date", ["--mtime=2021-05-06"]),
    ("mtime as a date and time", ["--mtime=2021-05-06 07:08:09"]),
    ("mtime with a T", ["--mtime=2021-05-06T07:08"]),
    ("mtime in UTC", ["--mtime=2021-05-06 07:08:09 UTC"]),
    ("mtime of a file", ["--mtime=./d/sub/b"]),
    ("mtime of a missing file", ["--mtime=./missing"]),
    ("clamp mtime", ["--mtime=2020-01-01", "--clamp-mtime"]),
    ("clamp mtime without one", ["--clamp-mtime"]),
    ("owner by name", ["--owner=bin"]),
    ("owner and group by name", ["--owner=daemon", "--group=bin"]),
    ("owner unknown", ["--owner=nosuchuser", "--group=nosuchgroup"]),
    ("owner with an id", ["--owner=builder:1000", "--group=builders:+1001"]),
    ("owner by number", ["--owner=4321", "--group=4322"]),
    ("owner, a name and no id", ["--owner=root:"]),
    ("owner, a bad id", ["--group=x:12ab"]),
    ("owner, an id too large", ["--owner=x:99999999999"]),
    ("owner, numeric", ["--owner=bin", "--numeric-owner"]),
    ("mode symbolic", ["--mode=u+x,g-w"]),
    ("mode copying", ["--mode=go=u"]),
    ("mode, execute if any", ["--mode=a-x,+X"]),
    ("mode with the umask", ["--mode=+w-x"]),
    ("mode octal", ["--mode=644"]),
    ("mode all bits", ["--mode=7777"]),
    ("mode sticky and set-id", ["--mode=+t,u+s"]),
    ("mode cleared", ["--mode=="]),
    ("mode, bad", ["--mode=u+q"]),
    ("mode, too large", ["--mode=17777"]),
    ("pax delete", ["--pax-option=delete=mtime"]),
    ("pax delete by pattern", ["--pax-option=delete=p*"]),
    ("pax header names", ["--pax-option=exthdr.name=%d/H/%f.x%%"]),
    ("pax header names, flat", ["--pax-option=exthdr.name=hdr/%f"]),
    ("pax, an unknown keyword", ["--pax-option=exthdr.name"]),
    ("everything at once", REPRODUCIBLE),
    ("format posix", ["--format=posix"]),
    ("format pax, short", ["-H", "pax"]),
    ("format unknown", ["--format=pix"]),
    ("sparse, accepted", ["-S"]),
    ("sparse, long", ["--sparse"]),
    ("sparse version", ["--sparse-version=1.0"]),
    ("sparse version, a bad one", ["--sparse-version=x"]),
]

# The formats besides pax, which zembra-tar writes as GNU tar does.
OTHER_FORMATS = ["gnu", "oldgnu", "ustar", "v7"]


class Reproducible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-reproducible-")
        os.chmod(cls.work, 0o755)
        cls.src = f"{cls.work}/src"
        make_tree(cls.src)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def create(self, program, root, archive, options):
        return subprocess.run([program, *options, "-cf", archive, "d"], cwd=root, env=ENV,
                              capture_output=True)

    def fresh(self, name):
        return fresh_dir(f"{self.work}/{name}")

    def test_same_tree_same_bytes(self):
        roots = [self.src, self.fresh("copy")]
        make_tree(f"{roots[1]}/")
        if os.path.isdir(SHM) and os.access(SHM, os.W_OK):
            shm = tempfile.mkdtemp(prefix="zembra-tar-reproducible-", dir=SHM)
            self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
            make_tree(shm)
            roots.append(shm)
        else:
            print(f"{SHM} is missing or read-only: tmpfs not tried", file=sys.stderr)
        for options in [REPRODUCIBLE, REPRODUCIBLE + ["--clamp-mtime"]]:
            archives = []
            for k, root in enumerate(roots + roots[:1]):  # the first tree twice
                archive = f"{self.work}/same-{k}.tar"
                done = self.create(ZTAR, root, archive, options)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(archive, "rb") as f:
                    archives.append(f.read())
            for k, data in enumerate(archives[1:], 1):
                self.assertEqual(data, archives[0], (options, k))
            # Not the same bytes by accident: the times and owners were replaced.
            self.assertNotIn(b"1500000000", listing(f"{self.work}/same-0.tar"))

    def test_create_against_gnu(self):
        for row, options in CREATE:
            with self.subTest(row):
                if not any(o.startswith("--sort") for o in options):
                    options = ["--sort=name", *options]
                archives = {GTAR: f"{self.work}/gnu.tar", ZTAR: f"{self.work}/ours.tar"}
                done = {}
                for program, extra in [(GTAR, GNU_PAX), (ZTAR, [])]:
                    if os.path.exists(archives[program]):
                        os.unlink(archives[program])
                    done[program] = self.create(program, self.src, archives[program],
                                                [*extra, *options])
                gnu, ours = done[GTAR], done[ZTAR]
                self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))
                if gnu.returncode != 0:
                    continue
                self.assertEqual(listing(archives[ZTAR]), listing(archives[GTAR]))
                self.assertEqual(listing(archives[ZTAR], False), listing(archives[GTAR], False))
                self.assertEqual(headers(archives[ZTAR]), headers(archives[GTAR]))
                trees = [self.fresh("gnu-tree"), self.fresh("our-tree")]
                for archive, tree in zip((archives[GTAR], archives[ZTAR]), trees):
                    subprocess.run([GTAR, "-xf", archive], cwd=tree, env=ENV, check=True,
                                   capture_output=True)
                # GNU tar without -S stores the sparse file dense.
                self.assertEqual(compare_trees(*trees, holes=False), [])

    def test_other_formats_are_written(self):
        # The formats themselves are compared with GNU tar's in
        # formats_test.py; here the tree goes into each with GNU's results.
        for fmt in OTHER_FORMATS:
            with self.subTest(fmt):
                done, archives = {}, {}
                for program in (GTAR, ZTAR):
                    archives[program] = f"{self.work}/{fmt}-{os.path.basename(program)}.tar"
                    done[program] = self.create(program, self.src, archives[program],
                                                [f"--format={fmt}", "--sort=name"])
                self.assertEqual(done[ZTAR].returncode, done[GTAR].returncode)
                self.assertEqual(gist(done[ZTAR].stderr, ZTAR), gist(done[GTAR].stderr, GTAR))
                self.assertEqual(listing(archives[ZTAR]), listing(archives[GTAR]))
                # Listing takes the option, as GNU tar does.
                listed = subprocess.run([ZTAR, "-tf", archives[ZTAR], f"--format={fmt}"],
                                        capture_output=True)
                self.assertEqual(listed.returncode, 0, listed.stderr)

    def test_help_names_the_options(self):
        shown = subprocess.run([ZTAR, "--help"], capture_output=True, check=True).stdout.decode()
        for option in ["--sort=ORDER", "--mtime=DATE-OR-FILE", "--clamp-mtime",
                       "--owner=NAME[:UID]", "--group=NAME[:GID]", "--mode=CHANGES",
                       "--pax-option=", "-H, --format=FORMAT", "-S, --sparse",
                       "--sparse-version="]:
            self.assertIn(option, shown)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    os.umask(0o022)
    unittest.main()
