# SPDX-License-Identifier: MIT
# zembra-tar's command line and create against GNU tar: the names stored for
# each form of operand, files that change while they are read, exit
# statuses and messages of usage errors, bad -C directories and missing
# archives, terminals (through a pty), --numeric-owner, and memory
# exhaustion under RLIMIT_AS.
#   python3 create_test.py ZEMBRA_TAR
import gzip
import os
import pty
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from treecheck import data_map, fresh_dir, read_regions, run, write_at

ZTAR = ""
GTAR = "tar"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
BIG = 16 << 20  # far more than either program reads ahead into a full pipe


def messages(stderr, program):
    """Standard error's lines, without the program's name in front."""
    prefix = os.path.basename(program) + ": "
    return [line[len(prefix):] if line.startswith(prefix) else line
            for line in stderr.decode(errors="replace").splitlines()]


def names_in(archive):
    with tarfile.open(archive) as t:
        return t.getnames()


def paths_under(root):
    found = []
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(parent, name), root))
    return sorted(found)


def leftovers(root):
    return [p for p in paths_under(root) if ".zembra-tar." in p]


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zembra-tar-create-")
        os.chmod(self.work, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def fresh(self, name):
        return fresh_dir(f"{self.work}/{name}")


class StoredNames(Work):
    """Each operand form stores the names GNU tar stores, with the same
    notices, and every archive written extracts again."""

    # Run from top/x/y, where top holds q, x/f and x/y/.
    OPERANDS = [
        ["../../q"],
        ["../../x/../q"],
        ["../../x/./../q"],
        [".."],
        ["../"],
        ["../f"],
        ["./../f"],
        ["..//f"],
        ["../../x/.."],
        [".", "../f"],
        ["{top}/x/../q"],
        ["{top}/q"],
        ["/{top}/x/f"],
        ["-C", "../..", "x/../q", "x/y"],
        ["../../q", "-C", "..", "../x/f"],
    ]

    def setUp(self):
        super().setUp()
        self.top = f"{self.work}/top"
        os.makedirs(f"{self.top}/x/y")
        for path, data in (("q", b"q\n"), ("x/f", b"f\n")):
            with open(f"{self.top}/{path}", "wb") as f:
                f.write(data)

    def create(self, program, operands, archive):
        r = run([program, "-cf", archive, *operands], cwd=f"{self.top}/x/y", env=ENV)
        notices = [m for m in messages(r.stderr, program) if m.endswith("from member names")]
        return r, notices

    def test_operands(self):
        for row in self.OPERANDS:
            operands = [o.replace("{top}", self.top) for o in row]
            with self.subTest(operands=operands):
                ours, gnus = f"{self.work}/ours.tar", f"{self.work}/gnu.tar"
                r, notices = self.create(ZTAR, operands, ours)
                g, gnu_notices = self.create(GTAR, operands, gnus)
                self.assertEqual((r.returncode, g.returncode), (0, 0), (r.stderr, g.stderr))
                self.assertEqual(names_in(ours), names_in(gnus))
                self.assertEqual(notices, gnu_notices)
                self.assertFalse([n for n in names_in(ours) if ".." in n.split("/")])
                mine, theirs = self.fresh("out_ours"), self.fresh("out_gnu")
                x = run([ZTAR, "-xf", ours, "-C", mine])
                self.assertEqual((x.returncode, x.stderr), (0, b""))
                run([GTAR, "-xf", gnus, "-C", theirs])
                self.assertEqual(paths_under(mine), paths_under(theirs))

    def test_extraction_refuses_dot_dot_as_gnu_tar(self):
        archive = f"{self.work}/dots.tar"
        with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as t:
            t.add(f"{self.top}/q", arcname="x/../../escape")
            t.add(f"{self.top}/q", arcname="kept")
        for program in (ZTAR, GTAR):
            with self.subTest(program=program):
                into = self.fresh("into/inner")
                r = run([program, "-xf", archive, "-C", into])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"x/../../escape", r.stderr)
                self.assertEqual(paths_under(f"{self.work}/into"), ["inner", "inner/kept"])


class ChangedWhileRead(Work):
    """A file changed while it is read, with the archive written to a pipe:
    once the first header comes out, either program has read at most a few
    MiB of the 16 MiB file, and stays blocked until the pipe is read on."""

    def shrink(self, path):
        os.truncate(path, 4 << 20)

    def grow(self, path):
        with open(path, "ab") as f:
            f.write(b"more")

    def rewrite(self, path):
        fd = os.open(path, os.O_WRONLY)
        os.pwrite(fd, b"changed", BIG // 2)
        os.close(fd)

    def chmod(self, path):
        # Only the ctime changes: chmod until the clock has moved on.
        before = os.stat(path).st_ctime_ns
        mode = 0o600
        while os.stat(path).st_ctime_ns == before:
            mode ^= 0o040
            os.chmod(path, mode)

    def remove_sibling(self, path):
        os.unlink(f"{os.path.dirname(path)}/b")

    ROWS = [  # what happens after the first headers, status, messages
        ("shrink", 1, "dir/a: File shrank by 12582912 bytes; padding with zeros"),
        ("grow", 1, "dir/a: file changed as we read it"),
        ("rewrite", 1, "dir/a: file changed as we read it"),
        ("chmod", 1, "dir/a: file changed as we read it"),
        ("remove_sibling", 1, "dir/b: File removed before we read it",
         "dir: file changed as we read it"),
        (None, 0),
    ]

    def archive_while(self, program, action):
        tree = self.fresh("tree")
        os.makedirs(f"{tree}/dir")
        with open(f"{tree}/dir/a", "wb") as f:
            f.write(os.urandom(BIG))
        with open(f"{tree}/dir/b", "wb") as f:
            f.write(b"b\n")
        os.utime(f"{tree}/dir/a", (1_000_000_000, 1_000_000_000))
        extra = ["--sort=name"] if program == GTAR else []
        p = subprocess.Popen([program, "-cf", "-", *extra, "dir"], cwd=tree,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        archive = p.stdout.read(1024)  # the headers of dir/ and dir/a
        if action is not None:
            getattr(self, action)(f"{tree}/dir/a")
        archive += p.stdout.read()
        stderr = p.stderr.read()
        p.wait()
        p.stdout.close()
        p.stderr.close()
        return p.returncode, messages(stderr, program), archive

    def test_rows(self):
        for action, status, *said_then in self.ROWS:
            with self.subTest(action=action):
                for program in (ZTAR, GTAR):
                    code, said, archive = self.archive_while(program, action)
                    self.assertEqual(code, status, (program, said))
                    self.assertEqual(said, said_then, program)
                # The archive stays whole: a shrunken file is padded to its size.
                path = f"{self.work}/changed.tar"
                with open(path, "wb") as f:
                    f.write(archive)
                with tarfile.open(path) as t:
                    self.assertEqual(t.getmember("dir/a").size, BIG)
                    if action == "shrink":
                        data = t.extractfile("dir/a").read()
                        self.assertEqual(data[4 << 20:], bytes(BIG - (4 << 20)))


class ExitStatuses(Work):
    # args, status, GNU tar's status too (None: GNU has no such option),
    # the message (without "zembra-tar: ").
    ROWS = [
        (["-q"], 64, 64, "invalid option -- 'q'"),
        (["--bogus"], 64, 64, "unrecognized option '--bogus'"),
        (["-tf"], 64, 64, "option requires an argument -- 'f'"),
        (["-t", "--file"], 64, 64, "option '--file' requires an argument"),
        (["-t", "--list=3"], 64, 64, "option '--list' doesn't allow an argument"),
        (["--ver"], 64, None,
         "option '--ver' is ambiguous; possibilities: '--verbose' '--verify' '--version'"),
        (["--s", "-f", "a.tar"], 64, None,
         "option '--s' is ambiguous; possibilities: '--same-owner' '--same-permissions' "
         "'--selinux' '--show-map' '--skip-old-files' '--sort' '--sparse' '--sparse-version' "
         "'--sparsify' '--strip-components'"),
        (["-y"], 64, 64, "invalid option -- 'y'"),
        ([], 2, 2, None),
        (["-cx"], 2, 2, None),
        (["-c"], 2, 2, "Cowardly refusing to create an empty archive"),
        (["-xf", "a.tar", "--show-map"], 2, None, "'--show-map' cannot be used with '-x'"),
        (["-cf", "b.tar", "--show-map", "q"], 2, None, "'--show-map' cannot be used with '-c'"),
        (["--sparsify", "-f", "a.tar", "q"], 2, None, None),
        (["--li", "--file=a.tar"], 0, None, None),  # ambiguous in GNU tar
        (["--li", "--fi=a.tar"], 64, 64,
         "option '--fi=a.tar' is ambiguous; possibilities: '--file' '--files-from'"),
        (["--cr", "--file", "b.tar", "--numeric", "q"], 0, 0, None),
        (["-tvf", "a.tar", "--show-m"], 0, None, None),
        (["-x", "--get", "-fa.tar"], 0, 0, None),
    ]

    def test_rows(self):
        with open(f"{self.work}/q", "wb") as f:
            f.write(b"q\n")
        run([ZTAR, "-cf", "a.tar", "q"], cwd=self.work)
        for args, status, gnu_status, message in self.ROWS:
            with self.subTest(args=args):
                r = run([ZTAR, *args], cwd=self.work, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, status, r.stderr)
                said = messages(r.stderr, ZTAR)
                if message is not None:
                    self.assertEqual(said[0], message)
                if status in (2, 64):
                    self.assertEqual(said[-1], "Try 'zembra-tar --help' for more information.")
                if gnu_status is not None:
                    g = run([GTAR, *args], cwd=self.work, stdin=subprocess.DEVNULL)
                    self.assertEqual(g.returncode, gnu_status, g.stderr)


class CompressedHint(Work):
    def test_the_hint_runs_the_mode_given(self):
        # Compressed twice: what is left after one layer is still compressed.
        with open(f"{self.work}/a.tar.gz", "wb") as f:
            f.write(gzip.compress(gzip.compress(bytes(10240))))
        for args, command in ((["-xf"], "zembra-tar -xf -"), (["-tf"], "zembra-tar -tf -"),
                              (["--sparsify", "-f"], "zembra-tar --sparsify -f -")):
            with self.subTest(args=args):
                r = run([ZTAR, *args, "a.tar.gz"], cwd=self.work)
                self.assertEqual(r.returncode, 2)
                self.assertIn(f"gzip -dc ARCHIVE | {command}\n".encode(), r.stderr)


class Directories(Work):
    """Every bad -C and a missing archive are fatal, with the name."""

    FATAL = "Error is not recoverable: exiting now"
    # args, message, GNU tar fails the same way
    ROWS = [
        (["-cf", "out.tar", "-C", "missing", "q"], "missing: Cannot open: No such file or directory",
         True),
        (["-cf", "out.tar", "q", "-C", "missing"], "missing: Cannot open: No such file or directory",
         True),
        (["-cf", "out.tar", "-C", "q", "q"], "q: Cannot open: Not a directory", True),
        (["-cf", "out.tar", "-C", "dir", "-C", "missing", "q"],
         "missing: Cannot open: No such file or directory", True),
        (["-xf", "a.tar", "-C", "missing"], "missing: Cannot open: No such file or directory", True),
        # GNU tar never goes to a -C that no member name follows on -x.
        (["-xf", "a.tar", "q", "-C", "missing"], "missing: Cannot open: No such file or directory",
         False),
        (["-tf", "a.tar", "-C", "missing"], "missing: Cannot open: No such file or directory", True),
        (["-xf", "missing.tar"], "missing.tar: Cannot open: No such file or directory", True),
        (["-tf", "missing.tar"], "missing.tar: Cannot open: No such file or directory", True),
        (["-cf", "missing/out.tar", "q"], "missing/out.tar: Cannot open: No such file or directory",
         True),
        (["--desparsify", "-f", "missing.tar"],
         "missing.tar: Cannot open: No such file or directory", False),
    ]

    def test_rows(self):
        os.makedirs(f"{self.work}/dir")
        with open(f"{self.work}/q", "wb") as f:
            f.write(b"q\n")
        run([ZTAR, "-cf", "a.tar", "q"], cwd=self.work)
        for args, message, like_gnu in self.ROWS:
            with self.subTest(args=args):
                programs = (ZTAR, GTAR) if like_gnu else (ZTAR,)
                for program in programs:
                    r = subprocess.run([program, *args], cwd=self.work,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    self.assertEqual(r.returncode, 2, program)
                    self.assertEqual(messages(r.stderr, program), [message, self.FATAL], program)
                    if program == ZTAR:  # checked before the archive is made
                        self.assertFalse(os.path.exists(f"{self.work}/out.tar"))
                    elif os.path.exists(f"{self.work}/out.tar"):
                        os.unlink(f"{self.work}/out.tar")


class Terminals(Work):
    """No archive is written to or read from a terminal without -f."""

    WRITE = "Refusing to write archive contents to terminal (missing -f option?)"
    READ = "Refusing to read archive contents from terminal (missing -f option?)"
    # args, the terminal's end, status, message, GNU tar has the mode too
    ROWS = [
        (["-c", "q"], "stdout", 2, WRITE, True),
        (["-cf", "-", "q"], "stdout", 2, WRITE, True),
        (["-cvf", "-", "q"], "stdout", 2, WRITE, True),
        (["-t"], "stdin", 2, READ, True),
        (["-x"], "stdin", 2, READ, True),
        (["-tf", "-"], "stdin", 2, READ, True),
        (["--sparsify"], "stdin", 2, READ, False),
        (["--desparsify", "-f", "a.tar"], "stdout", 2, WRITE, False),
        (["-tf", "a.tar"], "stdin", 0, None, True),
        (["-cf", "b.tar", "q"], "stdout", 0, None, True),
    ]

    def run_on_terminal(self, args, end):
        leader, follower = pty.openpty()
        streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, end: follower}
        try:
            r = subprocess.run(args, cwd=self.work, stderr=subprocess.PIPE, timeout=60,
                               **streams)
        finally:
            os.close(follower)
        os.set_blocking(leader, False)
        try:
            shown = os.read(leader, 65536)
        except OSError:  # nothing was written, or the other end is gone
            shown = b""
        os.close(leader)
        return r, shown

    def test_rows(self):
        with open(f"{self.work}/q", "wb") as f:
            f.write(b"q\n")
        run([ZTAR, "-cf", "a.tar", "q"], cwd=self.work)
        for args, end, status, message, like_gnu in self.ROWS:
            with self.subTest(args=args):
                for program in (ZTAR, GTAR) if like_gnu else (ZTAR,):
                    r, shown = self.run_on_terminal([program, *args], end)
                    self.assertEqual(r.returncode, status, (program, r.stderr))
                    if message is not None:
                        self.assertEqual(messages(r.stderr, program),
                                         [message, "Error is not recoverable: exiting now"])
                        self.assertEqual(shown, b"")


class Owners(Work):
    def test_numeric_owner_stores_ids_alone_as_gnu_tar(self):
        with open(f"{self.work}/q", "wb") as f:
            f.write(b"q\n")
        for extra in ([], ["--numeric-owner"]):
            with self.subTest(extra=extra):
                seen = []
                for program in (ZTAR, GTAR):
                    archive = f"{self.work}/owner.tar"
                    r = run([program, "-cf", archive, *extra, "q"], cwd=self.work)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with tarfile.open(archive) as t:
                        m = t.getmember("q")
                        seen.append((m.uid, m.gid, m.uname, m.gname))
                self.assertEqual(seen[0], seen[1])
                self.assertEqual(seen[0][2] == "", bool(extra))


def sanitized(program):
    with open(program, "rb") as f:
        content = f.read()
    return b"__asan_init" in content or b"__tsan_init" in content


# Files whose data and holes the scan must find as the kernel reports them,
# whatever the blocks they hold say: (case, size, data written as (offset,
# length), fallocate calls as (keep the size, offset, length)). Blocks
# allocated past the end, or allocated and never written, count in
# st_blocks as data would.
KIB = 1 << 10
HOLE_LAYOUTS = [
    ("dense", 20 * KIB, [(0, 20 * KIB)], []),
    ("dense_partial_block", 10 * KIB + 7, [(0, 10 * KIB + 7)], []),
    ("hole_first_blocks_past_the_end", 8 * KIB, [(4 * KIB, 4 * KIB)],
     [(True, 8 * KIB, 64 * KIB)]),
    ("all_hole_blocks_past_the_end", 1000, [], [(True, 4 * KIB, 64 * KIB)]),
    ("data_hole_data_blocks_past_the_end", 12 * KIB, [(0, 4 * KIB), (8 * KIB, 4 * KIB)],
     [(True, 12 * KIB, 64 * KIB)]),
    ("trailing_hole", 64 * KIB, [(0, 4 * KIB)], []),
    ("allocated_never_written", 64 * KIB, [], [(False, 0, 64 * KIB)]),
    ("data_then_allocated", 64 * KIB, [(0, 4 * KIB)], [(False, 4 * KIB, 60 * KIB)]),
    ("allocated_then_data", 64 * KIB, [(60 * KIB, 4 * KIB)], [(False, 0, 60 * KIB)]),
]


class HoleLayouts(Work):
    def make(self, path, size, writes, allocations):
        write_at(path, size, writes)
        for keep_size, offset, length in allocations:
            r = run(["fallocate", *(["-n"] if keep_size else []), "-o", str(offset),
                     "-l", str(length), path])
            if r.returncode != 0:
                self.skipTest(f"fallocate: {r.stderr.decode().strip()}")

    @unittest.skipUnless(shutil.which("fallocate"), "needs fallocate")
    def test_the_extracted_file_has_the_data_map_of_the_original(self):
        for case, size, writes, allocations in HOLE_LAYOUTS:
            with self.subTest(case=case):
                source, out = self.fresh(f"{case}_source"), self.fresh(f"{case}_out")
                self.make(f"{source}/f", size, writes, allocations)
                wanted = data_map(f"{source}/f")
                self.assertEqual(run([ZTAR, "-cf", f"{self.work}/{case}.tar", "-C", source, "f"],
                                     env=ENV).returncode, 0)
                self.assertEqual(run([ZTAR, "-xf", f"{self.work}/{case}.tar", "-C", out],
                                     env=ENV).returncode, 0)
                self.assertEqual(os.path.getsize(f"{out}/f"), size)
                self.assertEqual(data_map(f"{out}/f"), wanted)
                self.assertEqual(read_regions(f"{out}/f", [(0, size)]),
                                 read_regions(f"{source}/f", [(0, size)]))


# Sizes about the points where the writer changes how it copies data (into
# its buffer, or in the kernel) and where its buffer fills, between many
# small files that leave the buffer part full.
COPY_SIZES = [0, 1, 511, 512, 513, 32767, 32768, 32769, 65535, 65536, 65537, 131073,
              (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3 << 20]


class DataCopies(Work):
    def test_every_size_is_stored_whole_to_a_file_and_to_a_pipe(self):
        source = self.fresh("source")
        wanted = {}
        for i, size in enumerate(COPY_SIZES):
            for j in range(40):
                wanted[f"small_{i:02d}_{j:02d}"] = os.urandom(3000 + j)
            wanted[f"size_{i:02d}"] = os.urandom(size)
        for name, data in wanted.items():
            with open(f"{source}/{name}", "wb") as f:
                f.write(data)
        # On one core, the files are read on the walk's thread alone, not
        # ahead on others: the same bytes either way.
        for how in ("file", "pipe", "one core"):
            with self.subTest(to=how):
                archive = f"{self.work}/{how}.tar"
                if how == "file":
                    r = run([ZTAR, "-cf", archive, "-C", source, "."], env=ENV)
                elif how == "one core":
                    r = run(["taskset", "-c", "0", ZTAR, "-cf", archive, "-C", source, "."],
                            env=ENV)
                    with open(archive, "rb") as one, open(f"{self.work}/file.tar", "rb") as many:
                        self.assertTrue(one.read() == many.read(), "the archives differ")
                else:
                    r = run([ZTAR, "-cf", "-", "-C", source, "."], env=ENV)
                    with open(archive, "wb") as out:
                        out.write(r.stdout)
                self.assertEqual(r.returncode, 0, r.stderr)
                with tarfile.open(archive) as t:
                    got = {os.path.basename(m.name): t.extractfile(m).read()
                           for m in t.getmembers() if m.isfile()}
                self.assertEqual(sorted(got), sorted(wanted))
                for name, data in wanted.items():
                    self.assertEqual(got[name], data, name)


class MemoryExhausted(Work):
    """Under address-space limits from where the program starts to where it
    has all it needs, each run ends well or says "memory exhausted" with
    status 2: never an abort, never a temporary file left."""

    def limited(self, args, limit):
        def set_limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            return subprocess.run(args, cwd=self.work, capture_output=True, preexec_fn=set_limit)
        except OSError:  # too little even to start
            return subprocess.CompletedProcess(args, -1)

    def smallest_limit(self, args, works):
        low, high = 1 << 20, 1 << 34
        while high - low > 1 << 16:
            middle = (low + high) // 2
            if works(self.limited(args, middle)):
                high = middle
            else:
                low = middle
        return high

    def test_every_mode(self):
        if sanitized(ZTAR):
            self.skipTest("a sanitizer reserves more address space than any limit allows")
        os.makedirs(f"{self.work}/tree/sub")
        with open(f"{self.work}/tree/sub/file", "wb") as f:
            f.write(b"x" * 100_000)
        with open(f"{self.work}/tree/sparse", "wb") as f:
            f.truncate(1 << 20)
            f.write(b"data")
        run([ZTAR, "-cf", "a.tar", "tree"], cwd=self.work)
        os.makedirs(f"{self.work}/out")
        starts = self.smallest_limit([ZTAR, "--help"], lambda r: r.returncode == 0)
        for args in (["-xf", "a.tar", "-C", "out"], ["-tvf", "a.tar", "--show-map"],
                     ["-cf", "b.tar", "tree"], ["--desparsify", "-f", "a.tar"]):
            with self.subTest(args=args):
                enough = self.smallest_limit([ZTAR, *args], lambda r: r.returncode == 0)
                exhausted = 0
                step = max(1 << 16, (enough - starts) // 24)
                for limit in range(starts, enough + step, step):
                    r = self.limited([ZTAR, *args], limit)
                    self.assertIn(r.returncode, (0, 2), (limit, r.stderr))
                    if r.returncode == 2:
                        # The library's own status names the member instead.
                        self.assertRegex(r.stderr, b"zembra-tar: memory exhausted\n|out of memory",
                                         limit)
                        exhausted += b"memory exhausted" in r.stderr
                    self.assertEqual(leftovers(f"{self.work}/out"), [])
                self.assertGreater(exhausted, 0)


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
