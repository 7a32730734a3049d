# SPDX-License-Identifier: MIT
# zembra-tar against its peers, GNU tar and Python's tarfile: archives made
# by one are extracted and listed by the others, through files and pipes,
# and the trees compared by bytes, size, mode, mtime and data map.
#   python3 peers_test.py ZEMBRA_TAR
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from treecheck import (UNPRIVILEGED, build_tree, compare_trees, data_map, run,
                       runnable_by_nobody)

ZTAR = ""
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")


def extract_with_python(archive, into):
    with tarfile.open(archive) as t:
        # Python 3.11.4 and later take a filter; 3.11.2 (Debian's own) does not.
        if hasattr(tarfile, "tar_filter"):
            t.extractall(into, filter="tar")
        else:
            t.extractall(into)


class Peers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-peers-")
        os.chmod(cls.work, 0o755)
        cls.src = f"{cls.work}/src"
        os.makedirs(cls.src)
        build_tree(f"{cls.src}/tree")
        cls.ours = f"{cls.work}/ours.tar"
        r = run([ZTAR, "-cf", cls.ours, "-C", cls.src, "tree"], env=ENV)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def fresh(self, name):
        path = f"{self.work}/{name}"
        os.makedirs(path)
        return path

    def assertSameTree(self, out, **kwargs):
        self.assertEqual(compare_trees(f"{self.src}/tree", f"{out}/tree", **kwargs), [])

    def test_our_archive_stores_the_data_and_not_the_holes(self):
        # About 12.2 MiB of data in 13 GiB of files.
        self.assertLess(os.path.getsize(self.ours), 16 << 20)
        self.assertEqual(os.path.getsize(self.ours) % 10240, 0)

    def test_gnu_tar_extracts_ours(self):
        out = self.fresh("gnu_x")
        r = run(["tar", "-xf", self.ours, "-C", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertSameTree(out)

    def test_gnu_tar_compare_finds_no_difference(self):
        r = run(["tar", "--compare", "-f", self.ours, "-C", self.src])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_python_extracts_ours(self):
        out = self.fresh("python_x")
        extract_with_python(self.ours, out)
        # tarfile sets times from a float: whole seconds are what it keeps exactly.
        self.assertSameTree(out, mtime_ns=False)

    def test_we_extract_ours(self):
        out = self.fresh("ours_x")
        r = run([ZTAR, "-xf", self.ours, "-C", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertSameTree(out)

    def test_through_pipes(self):
        out = self.fresh("pipe_in")
        with open(self.ours, "rb") as archive:
            r = subprocess.run([ZTAR, "-xf", "-", "-C", out], stdin=archive, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertSameTree(out)
        out = self.fresh("pipe_out")
        create = subprocess.Popen([ZTAR, "-cf", "-", "-C", self.src, "tree"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        r = subprocess.run(["tar", "-xf", "-", "-C", out], stdin=create.stdout,
                           capture_output=True)
        create.stdout.close()
        self.assertEqual(create.wait(), 0, create.stderr.read())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertSameTree(out)

    def test_verbose_goes_to_stderr_when_the_archive_is_stdout(self):
        r = run([ZTAR, "-cvf", "-", "-C", self.src, "tree/dense"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"tree/dense\n")
        r = run([ZTAR, "-cvf", f"{self.work}/v.tar", "-C", self.src, "tree/dense"])
        self.assertEqual(r.stdout, b"tree/dense\n")

    def test_gnu_archives_in_every_format(self):
        formats = {"gnu": ["--format=gnu"], "pax10": ["--format=pax"],
                   "pax00": ["--format=pax", "--sparse-version=0.0"],
                   "pax01": ["--format=pax", "--sparse-version=0.1"]}
        for name, options in formats.items():
            with self.subTest(format=name):
                archive = f"{self.work}/gnu-{name}.tar"
                r = run(["tar", "--sparse", *options, "-cf", archive, "-C", self.src, "tree"])
                self.assertEqual(r.returncode, 0, r.stderr)
                out = self.fresh(f"from_gnu_{name}")
                r = run([ZTAR, "-xf", archive, "-C", out])
                self.assertEqual(r.returncode, 0, r.stderr)
                # Old GNU headers hold whole seconds only.
                self.assertSameTree(out, mtime_ns=name != "gnu")
                for listing in (["-tf"], ["-tvf"]):
                    theirs = run(["tar", *listing, archive], env=ENV)
                    ours = run([ZTAR, *listing, archive], env=ENV)
                    self.assertEqual(ours.returncode, 0, ours.stderr)
                    self.assertEqual(ours.stdout.decode(), theirs.stdout.decode())

    def test_show_map_prints_the_regions_gnu_tar_stored(self):
        archive = f"{self.work}/gnu-map.tar"
        run(["tar", "--sparse", "--format=pax", "-cf", archive, "-C", self.src,
             "tree/trailing_hole", "tree/past_8gib"])
        r = run([ZTAR, "-tf", archive, "--show-map"])
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = ""
        for name in ("trailing_hole", "past_8gib"):
            path = f"{self.src}/tree/{name}"
            expected += f"tree/{name}\n"
            regions = data_map(path)
            size = os.path.getsize(path)
            if not regions or regions[-1][0] + regions[-1][1] < size:
                regions.append((size, 0))
            expected += "".join(f"  {o} {l}\n" for o, l in regions)
        self.assertEqual(r.stdout.decode(), expected)

    def test_names_with_control_characters_are_listed_as_gnu_tar_lists_them(self):
        src = self.fresh("control_names")
        for name in ("new\nline", "tab\there", "back\\slash", "bell\a"):
            with open(f"{src}/{name}", "w") as f:
                f.write("x")
        archive = f"{self.work}/control.tar"
        self.assertEqual(run([ZTAR, "-cf", archive, "-C", src, "."]).returncode, 0)
        for listing in (["-tf"], ["-tvf"]):
            ours = run([ZTAR, *listing, archive], env=ENV)
            theirs = run(["tar", *listing, archive], env=ENV)
            self.assertEqual(ours.stdout.decode(), theirs.stdout.decode())
        out = self.fresh("control_names_out")
        self.assertEqual(run([ZTAR, "-xf", archive, "-C", out]).returncode, 0)
        self.assertEqual(sorted(os.listdir(out)), sorted(os.listdir(src)))

    @unittest.skipUnless(os.geteuid() == 0, "making device nodes needs root")
    def test_devices_are_listed_and_made_as_gnu_tar_lists_and_makes_them(self):
        src = self.fresh("devices")
        os.mknod(f"{src}/null", 0o20644, os.makedev(1, 3))
        os.mknod(f"{src}/fifo", 0o10600)
        archive = f"{self.work}/devices.tar"
        for maker in (["tar", "-cf"], [ZTAR, "-cf"]):
            self.assertEqual(run([*maker, archive, "-C", src, "null", "fifo"]).returncode, 0)
            ours = run([ZTAR, "-tvf", archive], env=ENV)
            theirs = run(["tar", "-tvf", archive], env=ENV)
            self.assertEqual(ours.stdout.decode(), theirs.stdout.decode())
        out = self.fresh("devices_out")
        r = run([ZTAR, "-xf", archive, "-C", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        gnu_out = self.fresh("devices_gnu_out")
        self.assertEqual(run(["tar", "-xf", archive, "-C", gnu_out]).returncode, 0)
        for name in ("null", "fifo"):
            ours, theirs = os.lstat(f"{out}/{name}"), os.lstat(f"{gnu_out}/{name}")
            self.assertEqual((ours.st_mode, ours.st_rdev, ours.st_uid, ours.st_mtime),
                             (theirs.st_mode, theirs.st_rdev, theirs.st_uid, theirs.st_mtime), name)

    def test_each_directory_option_applies_to_the_paths_after_it(self):
        archive = f"{self.work}/two_dirs.tar"
        r = run([ZTAR, "-cf", archive, "-C", self.src, "tree/dense", "-C", "tree", "empty"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(run([ZTAR, "-tf", archive]).stdout, b"tree/dense\nempty\n")

    def test_member_operands_select_what_is_extracted(self):
        out = self.fresh("selected")
        r = run([ZTAR, "-xf", self.ours, "-C", out, "tree/dense", "tree/nested_directory_level_0"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(f"{out}/tree/dense"))
        self.assertTrue(os.path.isdir(f"{out}/tree/nested_directory_level_0/nested_directory_level_1"))
        self.assertFalse(os.path.exists(f"{out}/tree/all_hole"))
        r = run([ZTAR, "-xf", self.ours, "-C", out, "tree/no_such_member"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"tree/no_such_member", r.stderr)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_unprivileged_extraction_applies_the_umask_and_keeps_its_owner(self):
        out = self.fresh("unprivileged")
        os.chown(out, 65534, 65534)
        program, env = runnable_by_nobody(self, ZTAR, self.fresh("unprivileged_bin"),
                                          [("r", self.ours), ("wx", out)])
        r = run([*UNPRIVILEGED, "sh", "-c", f"umask 027 && exec '{program}' -xf '{self.ours}' "
                 f"-C '{out}'"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.stat(f"{out}/tree/dense")
        self.assertEqual(st.st_uid, 65534)
        self.assertEqual(st.st_mode & 0o7777, 0o640 & ~0o027)
        self.assertEqual(os.stat(f"{out}/tree/trailing_hole").st_mode & 0o7777, 0o644 & ~0o027)
        # The umask changes the modes, and nothing else.
        problems = compare_trees(f"{self.src}/tree", f"{out}/tree")
        self.assertEqual([p for p in problems if ": mode " not in p], [])


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
