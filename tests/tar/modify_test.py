#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# zembra-tar -r, -u and --delete against GNU tar: each row of the table is a
# sequence of command lines, run with both programs on copies of the same
# archive in the same tree (made here), and the exit statuses, messages in
# gist, -v's names, GNU's listing of the two results, their sizes (their
# bytes, from GNU's archives) and what GNU tar extracts from them (contents
# and holes) compared.
#   python3 modify_test.py ZEMBRA_TAR
import gzip
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from options_test import ENV, MTIME, gist
from treecheck import compare_trees, data_map, fresh_dir, write_at

ZTAR = ""
GTAR = "tar"
RECORD = 10240
LONG = "d/" + "a_long_name_" * 10  # past ustar's 100 bytes
# The members of the archives the rows start from, in this order. d/big,
# larger than the buffers, moves down a block when d/a goes.
MEMBERS = ["d/a", "d/big", "d/b", "d/sparse", LONG, "d/c", "d/sub"]


def make_source(root):
    os.makedirs(f"{root}/d/sub")
    os.makedirs(f"{root}/new")
    for path in ["d/a", "d/b", "d/c", "d/sub/x", LONG, "new/n", "new/" + "n" * 120]:
        with open(f"{root}/{path}", "wb") as f:
            f.write(path.encode() + b"\n")
    write_at(f"{root}/d/sparse", 1 << 20, [(4096, 4096), (512 << 10, 4096)])
    write_at(f"{root}/d/big", 3 << 20, [(0, 3 << 20)])
    write_at(f"{root}/new/holes", 2 << 20, [(1 << 20, 4096)])
    for top, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            os.utime(os.path.join(top, name), (MTIME, MTIME))


def touch(*paths, later=100):
    def change(root):
        for path in paths:
            os.utime(f"{root}/{path}", (MTIME + later, MTIME + later))
    return change


def add_file(path):
    def change(root):
        with open(f"{root}/{path}", "wb") as f:
            f.write(b"new\n")
        os.utime(f"{root}/{path}", (MTIME + 100, MTIME + 100))
    return change


def bases(work, src):
    """The archives the rows start from, by name: GNU's (old GNU sparse
    members), ours (pax, sparse 1.0), GNU's cut before its end blocks or
    with bytes after them, gzipped, and none."""
    made = {}
    made["gnu"] = f"{work}/gnu.tar"
    subprocess.run([GTAR, "--format=gnu", "-S", "-cf", made["gnu"], *MEMBERS], cwd=src,
                   env=ENV, check=True)
    made["gnu-dir"] = f"{work}/gnu-dir.tar"
    subprocess.run([GTAR, "--format=gnu", "-S", "--sort=name", "-cf", made["gnu-dir"], "d"],
                   cwd=src, env=ENV, check=True)
    made["ours"] = f"{work}/ours.tar"
    subprocess.run([ZTAR, "-cf", made["ours"], *MEMBERS], cwd=src, env=ENV, check=True)
    with open(made["gnu"], "rb") as f:
        data = f.read()
    end = len(data.rstrip(b"\0"))
    end += -end % 512
    for name, content in [("no-end", data[:end]), ("garbage-after", data + b"garbage" * 2000),
                          ("gz", gzip.compress(data))]:
        made[name] = f"{work}/{name}.tar"
        with open(made[name], "wb") as f:
            f.write(content)
    made["missing"] = None
    return made


# (row, the archive it starts from, the command lines ("@A" the archive;
# "<@A" as the first argument: the archive on standard input and the
# result from standard output), what is changed in the tree before[, GNU's
# own archive to start from where GNU tar cannot do it on ours: the row
# then compares our result with GNU's from that one]).
ROWS = [
    ("append to GNU's archive", "gnu", [["-rvf", "@A", "new/n"]], None),
    ("append to ours", "ours", [["-rvf", "@A", "new/n"]], None),
    ("append a sparse file", "gnu", [["-rSf", "@A", "new/holes"]], None),
    ("append a sparse file to ours", "ours", [["-rSf", "@A", "new/holes", "new/n"]], None),
    ("append a long name", "gnu", [["-rf", "@A", "new/" + "n" * 120]], None),
    # GNU tar takes ours, whose first members need no pax header, for a
    # ustar archive, and refuses names past 100 bytes: compared with GNU's
    # result on its own archive.
    ("append a long name to ours", "ours", [["-rf", "@A", "new/" + "n" * 120]], None, "gnu"),
    ("append a directory", "gnu", [["-rvSf", "@A", "--sort=name", "new"]], None),
    ("append with an exclusion", "gnu", [["-rvf", "@A", "--sort=name", "--exclude=holes", "new"]],
     None),
    ("append from another directory", "gnu", [["-rvf", "@A", "-C", "new", "n"]], None),
    ("append twice", "gnu", [["-rf", "@A", "new/n"], ["-rSf", "@A", "new/holes"]], None),
    ("append nothing", "gnu", [["-rf", "@A"]], None),
    ("append to an archive without end blocks", "no-end", [["-rf", "@A", "new/n"]], None),
    ("append before bytes after the end", "garbage-after", [["-rf", "@A", "new/n"]], None),
    ("append to a missing file", "missing", [["-rvf", "@A", "new/n"]], None),
    ("append to a compressed archive", "gz", [["-rf", "@A", "new/n"]], None),
    ("append with -z", "gnu", [["-rzf", "@A", "new/n"]], None),
    ("append to standard input", "gnu", [["-rf", "-", "new/n"]], None),
    ("append a missing file", "gnu", [["-rf", "@A", "nothere", "new/n"]], None),
    ("update, nothing changed", "gnu-dir", [["-uvf", "@A", "d"]], None),
    ("update, nothing changed in ours", "ours", [["-uvf", "@A", "d"]], None),
    ("update a touched file", "gnu-dir", [["-uvf", "@A", "d"]], touch("d/b")),
    ("update a touched file, named", "gnu", [["-uvf", "@A", "d/b"]], touch("d/b")),
    ("update a touched sparse file", "ours", [["-uvSf", "@A", "d/sparse", "d/a"]],
     touch("d/sparse")),
    ("update, an older file", "gnu", [["-uvf", "@A", "d/a"]], touch("d/a", later=-100)),
    ("update, a touched directory", "gnu", [["-uvf", "@A", "d/sub"]], touch("d/sub")),
    ("update, a new file in a directory", "gnu-dir",
     [["-uvSf", "@A", "--sort=name", "d", "new"]],
     add_file("d/sub/y")),
    ("update from another directory", "gnu-dir",
     [["-uvf", "@A", "-C", "d", "b", "sub", "-C", "..", "d/c"]], touch("d/b", "d/c")),
    ("update twice", "gnu", [["-uvf", "@A", "d/b"], ["-uvf", "@A", "d/b"]], touch("d/b")),
    ("update a missing file", "missing", [["-uvf", "@A", "--sort=name", "new"]], None),
    ("update a compressed archive", "gz", [["-uf", "@A", "new/n"]], None),
    ("delete the first member", "gnu", [["--delete", "-f", "@A", "d/a"]], None),
    ("delete a middle member", "gnu", [["--delete", "-f", "@A", "d/c"]], None),
    ("delete the last member", "gnu", [["--delete", "-f", "@A", "d/sub/x"]], None),
    ("delete a directory and what it holds", "gnu", [["--delete", "-f", "@A", "d/sub"]], None),
    ("delete a sparse member", "gnu", [["--delete", "-f", "@A", "d/sparse"]], None),
    ("delete a long-named member", "gnu", [["--delete", "-f", "@A", LONG]], None),
    # GNU tar 1.34's --delete aborts on an archive with a pax sparse 1.0
    # member: the results from ours are compared with GNU's from its own.
    ("delete from ours", "ours", [["--delete", "-f", "@A", "d/a"]], None, "gnu"),
    ("delete a sparse member from ours", "ours", [["--delete", "-f", "@A", "d/sparse"]],
     None, "gnu"),
    ("delete a long-named member from ours", "ours", [["--delete", "-f", "@A", LONG]],
     None, "gnu"),
    ("delete by pattern", "gnu", [["--delete", "--wildcards", "-f", "@A", "d/[ab]"]], None),
    ("delete every member", "gnu", [["--delete", "-f", "@A", "d"]], None),
    ("delete, no member named", "gnu", [["--delete", "-f", "@A"]], None),
    ("delete, one excluded", "gnu", [["--delete", "--exclude=d/b", "-f", "@A", "d"]], None),
    ("delete a name that is not there", "gnu", [["--delete", "-f", "@A", "nothere", "d/b"]],
     None),
    ("delete a pattern without --wildcards", "gnu", [["--delete", "-f", "@A", "d/*"]], None),
    ("delete after bytes after the end", "garbage-after", [["--delete", "-f", "@A", "d/b"]],
     None),
    ("delete from a missing file", "missing", [["--delete", "-f", "@A", "d/a"]], None),
    ("delete from a compressed archive", "gz", [["--delete", "-f", "@A", "d/a"]], None),
    ("delete with -z", "gnu", [["--delete", "-zf", "@A", "d/a"]], None),
    ("delete on standard input", "gnu", [["<@A", "--delete", "-f", "-", "d/b", "d/sparse"]],
     None),
    ("append, then delete what was appended", "gnu",
     [["-rf", "@A", "new/n"], ["--delete", "-f", "@A", "new/n"]], None),
    ("delete, then update", "gnu",
     [["--delete", "-f", "@A", "d/b"], ["-uvf", "@A", "d/b", "d/a"]], None),
]


# The archives of GNU tar's: what is done to them must leave GNU's bytes
# (with -S where files with holes are added: zembra-tar stores them sparse
# always).
GNU_BASES = {"gnu", "gnu-dir", "no-end", "garbage-after"}


class Modify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-modify-")
        os.chmod(cls.work, 0o755)
        src = f"{cls.work}/src"
        make_source(src)
        cls.bases = bases(cls.work, src)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def fresh(self, name):
        return fresh_dir(f"{self.work}/{name}")

    def run_commands(self, program, commands, archive, cwd):
        """Each command's exit status, messages in gist and standard output."""
        outcomes = []
        for args in commands:
            stdin = None
            if args[0] == "<@A":
                with open(archive, "rb") as f:
                    stdin = f.read()
                args = args[1:]
            done = subprocess.run([program, *[archive if a == "@A" else a for a in args]],
                                  cwd=cwd, env=ENV, input=stdin, capture_output=True)
            stdout = done.stdout
            if stdin is not None:
                with open(archive, "wb") as f:
                    f.write(done.stdout)
                stdout = b""
            outcomes.append((done.returncode, gist(done.stderr, program), stdout))
        return outcomes

    def result(self, archive, into):
        """GNU's listing of the archive and what it extracts, or None when
        there is no archive."""
        if not os.path.exists(archive):
            return None
        listing = subprocess.run([GTAR, "-tvf", archive], env=ENV, capture_output=True)
        subprocess.run([GTAR, "-xf", archive], cwd=into, env=ENV, capture_output=True)
        return listing.returncode, listing.stdout.decode(), os.path.getsize(archive)

    def test_rows(self):
        for row, base, commands, change, *gnu_base in ROWS:
            with self.subTest(row):
                trees = {}
                archives = {}
                for who, start in [("gnu", gnu_base[0] if gnu_base else base), ("ours", base)]:
                    trees[who] = self.fresh(f"{who}-src")
                    make_source(trees[who])
                    if change:
                        change(trees[who])
                    archives[who] = f"{self.work}/{who}-result.tar"
                    if os.path.exists(archives[who]):
                        os.remove(archives[who])
                    if self.bases[start]:
                        shutil.copyfile(self.bases[start], archives[who])
                gnu = self.run_commands(GTAR, commands, archives["gnu"], trees["gnu"])
                ours = self.run_commands(ZTAR, commands, archives["ours"], trees["ours"])
                self.assertEqual(ours, gnu)
                gnu_result = self.result(archives["gnu"], self.fresh("gnu-out"))
                our_result = self.result(archives["ours"], self.fresh("our-out"))
                if gnu_result is None or our_result is None:
                    self.assertEqual(our_result, gnu_result)
                    continue
                self.assertEqual(our_result[:2], gnu_result[:2])
                # Padded to the same records: whole ones from the start, or
                # from where an archive without end blocks stopped.
                self.assertEqual(our_result[2] % RECORD, gnu_result[2] % RECORD)
                if not gnu_base and base in GNU_BASES and gnu[-1][0] == 0:
                    with open(archives["gnu"], "rb") as g, open(archives["ours"], "rb") as o:
                        self.assertTrue(g.read() == o.read(), "not GNU's bytes")
                # GNU tar does not always keep the holes of what it appends
                # (-S to a pax archive): ours must keep those of the tree.
                self.assertEqual(compare_trees(f"{self.work}/gnu-out", f"{self.work}/our-out",
                                               holes=False), [])
                for path in ["d/sparse", "new/holes"]:
                    if os.path.exists(f"{self.work}/our-out/{path}"):
                        self.assertEqual(data_map(f"{self.work}/our-out/{path}"),
                                         data_map(f"{trees['ours']}/{path}"), path)

    def test_rows_show_what_they_test(self):
        # Lest the table pass for the wrong reason: the sparse file appended
        # keeps its holes, and a deletion moves what follows it.
        out = self.fresh("check")
        src = self.fresh("check-src")
        make_source(src)
        archive = f"{self.work}/check.tar"
        shutil.copyfile(self.bases["ours"], archive)
        subprocess.run([ZTAR, "-rf", archive, "new/holes"], cwd=src, env=ENV, check=True)
        subprocess.run([ZTAR, "--delete", "-f", archive, "d/a"], cwd=src, env=ENV, check=True)
        subprocess.run([GTAR, "-xf", archive], cwd=out, env=ENV, check=True)
        self.assertFalse(os.path.exists(f"{out}/d/a"))
        self.assertEqual(data_map(f"{out}/new/holes"), [(1 << 20, 4096)])
        self.assertEqual(data_map(f"{out}/d/sparse"), [(4096, 4096), (512 << 10, 4096)])
        self.assertEqual(os.path.getsize(archive) % RECORD, 0)

    def test_a_refused_member_is_never_moved(self):
        # A member the reader refuses cannot be copied as read: a deletion
        # before it leaves the archive as it was, one after it or of it
        # goes through.
        archive = f"{self.work}/refused.tar"
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as t:
            for name, records in [("a", {}), ("bad", {"uid": "abc"}), ("c", {})]:
                info = tarfile.TarInfo(name)
                info.size = 3
                info.pax_headers = records
                t.addfile(info, io.BytesIO(name.encode()[:1] * 3))
        with open(archive, "rb") as f:
            before = f.read()
        for name, status, left in [("a", 2, ["a", "bad", "c"]), ("bad", 0, ["a", "c"]),
                                   ("c", 0, ["a", "bad"])]:
            with self.subTest(name):
                copy = f"{self.work}/refused-copy.tar"
                with open(copy, "wb") as f:
                    f.write(before)
                done = subprocess.run([ZTAR, "--delete", "-f", copy, name], env=ENV,
                                      capture_output=True)
                self.assertEqual(done.returncode, status, done.stderr)
                with tarfile.open(copy) as t:
                    self.assertEqual(t.getnames(), left)
                if status != 0:
                    with open(copy, "rb") as f:
                        self.assertEqual(f.read(), before)

    def test_update_of_a_directory_the_archive_holds_only_beneath(self):
        # Where zembra-tar differs on purpose: GNU tar 1.34 stores nothing
        # of a directory operand when the archive has members beneath it
        # but no entry of its own, not even a file newer than its member.
        # zembra-tar looks at what it holds, as for a directory it has.
        src = self.fresh("beneath-src")
        make_source(src)
        touch("d/b")(src)
        archive = f"{self.work}/beneath.tar"
        shutil.copyfile(self.bases["gnu"], archive)
        done = subprocess.run([ZTAR, "-uvf", archive, "d"], cwd=src, env=ENV,
                              capture_output=True, check=True)
        self.assertEqual(done.stdout, b"d/b\n")


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
