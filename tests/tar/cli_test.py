# SPDX-License-Identifier: MIT
# zembra-tar's command line against GNU tar: the old style, abbreviated
# long options, --totals and --checkpoint, each row of a table one command
# line run with both programs on the same fixture (made here), and the
# messages in gist, the output and the exit statuses compared; and
# --progress, zembra-tar's own, on a terminal (a pty) and off one.
#   python3 cli_test.py ZEMBRA_TAR
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from treecheck import compare_trees

ZTAR = ""
GTAR = "tar"
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
MTIME = 1_500_000_000
CLOSING = ("Exiting with failure status due to previous errors",
           "Error is not recoverable: exiting now")
HINTS = {"Try 'tar --help' or 'tar --usage' for more information.":
         "Try 'zembra-tar --help' for more information."}
# The rate in a totals line is the machine's, not the program's.
RATE = re.compile(r"\(([0-9.]+[KMGTPEZY]?i?B), [0-9.]+[KMGTPEZY]?i?B/s\)")


def gist(stderr, program):
    """Standard error's lines in order, without the program's name, GNU's
    closing lines or the rates."""
    prefix = os.path.basename(program) + ": "
    lines = [line[len(prefix):] if line.startswith(prefix) else line
             for line in stderr.decode(errors="replace").splitlines()]
    return [RATE.sub(r"(\1, RATE)", HINTS.get(line, line)) for line in lines
            if line not in CLOSING]


def make_source(root):
    """Four records' worth and more of data, in files of their own."""
    os.makedirs(f"{root}/d/sub")
    with open(f"{root}/d/a", "wb") as f:
        f.write(bytes(range(256)) * 400)
    with open(f"{root}/d/b", "wb") as f:
        f.write(b"hi\n")
    with open(f"{root}/d/c", "wb") as f:
        f.write(b"\1" * 30000)
    with open(f"{root}/d/sub/e", "wb") as f:
        f.write(b"e\n")
    for top, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            os.utime(os.path.join(top, name), (MTIME, MTIME))


# Each table's rows: (row, arguments, what differs on purpose or None).
# @A is the fixture archive (GNU's, 14 records), @A-z and the like the same
# compressed by GNU, @B the same with records of one block (a short last
# record), @E an empty file, @O an archive to write.
COMPRESSORS = ["-z", "-j", "-J", "--zstd"]
OLD_STYLE = [
    ("xvf", ["xvf", "@A"], None),
    ("tvf", ["tvf", "@A"], None),
    ("tf, then an option", ["tf", "@A", "-v"], None),
    ("tfv, the value before the letters after f", ["tfv", "@A"], None),
    ("a member after the archive", ["tf", "@A", "d/b"], None),
    ("cf with -C's directory after the archive", ["cfC", "@O", "d", "b", "sub"], None),
    ("cf - writes standard output", ["cf", "-", "d/b"], None),
    ("czf", ["czf", "@O", "d"], None),
    ("f without its argument", ["cf"], None),
    ("C without its argument", ["cfC", "@O"], None),
    ("a letter that is no option", ["qf", "@A"], None),
    ("a member that looks like a pattern", ["tf", "@A", "x*"], None),
    ("only the first argument is old style", ["f", "@A", "t"],
     "GNU names its own modes in the message"),
    ("a first argument with a dash is not", ["-f", "@A", "t"],
     "GNU names its own modes in the message"),
]

ABBREVIATIONS = [
    ("--extr", ["--extr", "-f", "@A"], None),
    ("--numeric and --to-std", ["--numeric", "--to-std", "-xf", "@A"], None),
    ("--fil: two options", ["--fil=@A", "-t"], None),
    ("--verbose with a value", ["--verbose=1", "-tf", "@A"], None),
    ("--dire without its value", ["-tf", "@A", "--dire"], None),
    ("--checkp: both --checkpoint options", ["-tf", "@A", "--checkp=3"], None),
    ("--tot", ["--tot", "-tf", "@A"], None),
    ("an option that is none", ["--bogus", "-tf", "@A"], None),
    ("--ex", ["--ex", "-f", "@A"], "GNU lists its options that zembra-tar does not have"),
]

TOTALS = [
    ("create", ["-cf", "@O", "--totals", "d"], None),
    ("create to standard output", ["-cf", "-", "--totals", "d"], None),
    ("create through -I", ["-cf", "@O", "-I", "gzip", "--totals", "d"], None),
    ("list", ["-tf", "@A", "--totals"], None),
    ("extract", ["-xf", "@A", "--totals"], None),
    ("a short last record counts whole", ["-tf", "@B", "--totals"], None),
    ("an empty archive counts one record", ["-tf", "@E", "--totals"],
     "zembra-tar names the archive that does not look like one"),
    ("standard input", ["-tf", "-", "--totals"], None),
    ("compare", ["-df", "@A", "--totals"], None),
    ("verify: the totals of the writing", ["-cWf", "@O", "--totals", "d"], None),
    ("a signal, none of which came", ["-cf", "@O", "--totals=USR1", "d"], None),
    ("a signal and the totals at the end", ["-cf", "@O", "--totals=SIGHUP", "--totals", "d"],
     None),
    ("the totals at the end and a signal", ["-cf", "@O", "--totals", "--totals=QUIT", "d"],
     None),
    ("an unknown signal", ["-cf", "@O", "--totals=SIGTERM", "d"], None),
    ("a signal's name in lower case", ["-cf", "@O", "--totals=sigusr1", "d"], None),
    *[(f"compressed by the writer ({z})", ["-cf", "@O", z, "--totals", "d"], None)
      for z in COMPRESSORS],
    *[(f"decompressed by the reader ({z})", ["-tf", f"@A{z}", "--totals"], None)
      for z in COMPRESSORS],
    *[(f"decompressed, the compression named ({z})", ["-xf", f"@A{z}", z, "--totals"], None)
      for z in COMPRESSORS],
]

CHECKPOINTS = [
    ("create", ["-cf", "@O", "--checkpoint=5", "d"], None),
    ("the default of 10", ["-cf", "@O", "--checkpoint", "d"], None),
    ("extract", ["-xf", "@A", "--checkpoint=3"], None),
    ("standard input", ["-tf", "-", "--checkpoint=4"], None),
    ("dots", ["-cf", "@O", "--checkpoint=1", "--checkpoint-action=dot", "d"], None),
    ("a dot, every 10 records by default", ["-cf", "@O", "--checkpoint-action=dot", "d"], None),
    ("two actions in order",
     ["-cf", "@O", "--checkpoint=4", "--checkpoint-action=dot", "--checkpoint-action=echo",
      "d"], None),
    ("a message of one's own",
     ["-xf", "@A", "--checkpoint=6", "--checkpoint-action=echo=at %u, %s"], None),
    ("the totals at each", ["-cf", "@O", "--checkpoint=5", "--checkpoint-action=totals", "d"],
     None),
    ("with the totals", ["-xf", "@A", "--checkpoint=7", "--totals"], None),
    ("verify: the numbers go on as the archive is read back",
     ["-cWf", "@O", "--checkpoint=5", "d"], None),
    ("compare", ["-df", "@A", "--checkpoint=6"], None),
    ("none at 0", ["-cf", "@O", "--checkpoint=0", "d"], None),
    ("not a number", ["-cf", "@O", "--checkpoint=2x", "d"], None),
    ("an unknown action", ["-cf", "@O", "--checkpoint-action=dot=3", "d"], None),
    *[(f"compressed by the writer ({z})", ["-cf", "@O", z, "--checkpoint=3", "--checkpoint-action=totals", "d"],
       None)
      for z in COMPRESSORS],
    *[(f"decompressed by the reader ({z})",
       ["-xf", f"@A{z}", "--checkpoint=2", "--checkpoint-action=echo=%s %u"], None)
      for z in COMPRESSORS],
    ("listing a file", ["-tf", "@A", "--checkpoint=1"],
     "GNU seeks past the members' data and counts fewer records"),
]


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-cli-")
        cls.src = f"{cls.work}/src"
        make_source(cls.src)
        cls.files = {"@A": f"{cls.work}/fixture.tar", "@B": f"{cls.work}/short-record.tar",
                     "@E": f"{cls.work}/empty.tar"}
        subprocess.run([GTAR, "-cf", cls.files["@A"], "d"], cwd=cls.src, check=True, env=ENV)
        subprocess.run([GTAR, "-b1", "-cf", cls.files["@B"], "d"], cwd=cls.src, check=True,
                       env=ENV)
        open(cls.files["@E"], "wb").close()
        for z in COMPRESSORS:
            cls.files[f"@A{z}"] = f"{cls.work}/fixture{z}.tar"
            subprocess.run([GTAR, z, "-cf", cls.files[f"@A{z}"], "d"], cwd=cls.src, check=True,
                           env=ENV)
        with open(cls.files["@A"], "rb") as f:
            cls.fixture = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def fresh(self, name):
        """A copy of the source tree to run in."""
        path = f"{self.work}/{name}"
        shutil.rmtree(path, ignore_errors=True)
        shutil.copytree(self.src, path, symlinks=True)
        return path

    def run_one(self, program, args, where):
        out = f"{where}.out"
        if os.path.exists(out):
            os.unlink(out)
        args = [out if a == "@O" else self.files.get(a, a) for a in args]
        result = subprocess.run([program, *args], cwd=where, env=ENV, input=self.fixture,
                                capture_output=True)
        return result, out

    def run_table(self, table):
        for row, args, differs in table:
            with self.subTest(row):
                gnu_root, our_root = self.fresh("gnu"), self.fresh("ours")
                gnu, gnu_out = self.run_one(GTAR, args, gnu_root)
                ours, our_out = self.run_one(ZTAR, args, our_root)
                self.assertEqual(ours.returncode, gnu.returncode, ours.stderr)
                if differs:
                    continue
                self.assertEqual(gist(ours.stderr, ZTAR), gist(gnu.stderr, GTAR))
                if gnu.stdout[257:262] == b"ustar":  # an archive: its members, as GNU reads them
                    self.assertEqual(self.members(ours.stdout), self.members(gnu.stdout))
                else:
                    self.assertEqual(ours.stdout, gnu.stdout)
                self.assertEqual(compare_trees(gnu_root, our_root, holes=False), [])
                self.assertEqual(os.path.exists(our_out), os.path.exists(gnu_out))
                if os.path.exists(gnu_out) and gnu.returncode == 0:
                    self.assertEqual(self.members(path=our_out), self.members(path=gnu_out))

    def members(self, archive=None, path="-"):
        """The long listing of an archive, given or in a file, as GNU reads it."""
        listed = subprocess.run([GTAR, "-tvf", path], input=archive, env=ENV,
                                capture_output=True, check=True).stdout
        return sorted(listed.splitlines())

    def test_old_style(self):
        self.run_table(OLD_STYLE)

    def test_abbreviations(self):
        self.run_table(ABBREVIATIONS)

    def test_an_ambiguous_abbreviation_lists_the_possibilities(self):
        ours = subprocess.run([ZTAR, "--ex", "-tf", self.files["@A"]], env=ENV,
                              capture_output=True)
        gnu = subprocess.run([GTAR, "--ex", "-tf", self.files["@A"]], env=ENV,
                             capture_output=True)
        self.assertEqual(ours.returncode, 64)
        head = "option '--ex' is ambiguous; possibilities: "
        ours_line, gnu_line = gist(ours.stderr, ZTAR)[0], gist(gnu.stderr, GTAR)[0]
        self.assertTrue(ours_line.startswith(head), ours_line)
        ours_listed = set(ours_line[len(head):].split())
        self.assertIn("'--extract'", ours_listed)
        self.assertLessEqual(ours_listed, set(gnu_line[len(head):].split()))

    def test_totals(self):
        self.run_table(TOTALS)

    def test_compressed_totals_count_the_tar_stream(self):
        # Those of the same archive written plain, not the compressed bytes.
        root = self.fresh("ours")
        plain, plain_out = self.run_one(ZTAR, ["-cf", "@O", "--totals", "d"], root)
        size = os.path.getsize(plain_out)
        ours, out = self.run_one(ZTAR, ["-czf", "@O", "--totals", "d"], root)
        self.assertNotEqual(os.path.getsize(out), size)
        self.assertEqual(gist(ours.stderr, ZTAR), gist(plain.stderr, ZTAR))
        self.assertIn(f"Total bytes written: {size} (", ours.stderr.decode())

    def test_checkpoints(self):
        self.run_table(CHECKPOINTS)

    def test_totals_on_a_signal_while_working(self):
        # The work waits on a pipe: the signal comes half way, and the line
        # tells the bytes that had passed; the work then goes on to its end.
        big = self.fresh("big")
        with open(f"{big}/d/big", "wb") as f:
            f.write(os.urandom(4 << 20))
        subprocess.run([GTAR, "-cf", f"{self.work}/big.tar", "d/big"], cwd=big, check=True)
        for program in (GTAR, ZTAR):
            for name, args in [("USR1", ["-cf", "-", "d"]), ("SIGINT", ["-cf", "-", "d"]),
                               ("HUP", ["-xOf", "-"])]:
                with self.subTest(program=program, signal=name), \
                        open(f"{self.work}/big.tar", "rb") as stdin:
                    p = subprocess.Popen([program, *args, f"--totals={name}"], cwd=big, env=ENV,
                                         stdin=stdin, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                    first = p.stdout.read(512 << 10)
                    p.send_signal(getattr(signal, "SIG" + name.removeprefix("SIG")))
                    rest = p.stdout.read()
                    err = p.stderr.read()
                    p.stdout.close()
                    p.stderr.close()
                    self.assertEqual(p.wait(), 0, err)
                    self.assertGreaterEqual(len(first) + len(rest), 4 << 20)
                    lines = gist(err, program)
                    self.assertEqual(len(lines), 1, lines)
                    word = "read" if "-xOf" in args else "written"
                    self.assertRegex(lines[0], rf"^Total bytes {word}: [0-9]+ \(")


def run_on_a_terminal(args, cwd, stdout_wanted):
    """zembra-tar with its standard error on a pty, its standard output a
    pipe read `stdout_wanted` at a time, slowly enough that the work takes
    more than a second; what the terminal showed."""
    master, slave = pty.openpty()
    p = subprocess.Popen([ZTAR, *args], cwd=cwd, env=ENV, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    shown = b""
    started = time.monotonic()
    while True:
        readable, _, _ = select.select([p.stdout, master], [], [], 0.05)
        if master in readable:
            try:
                shown += os.read(master, 65536)
            except OSError:
                pass
        if p.stdout in readable:
            if not p.stdout.read1(stdout_wanted) and p.poll() is not None:
                break
            # Slow on purpose while the first second and a half lasts.
            if time.monotonic() - started < 1.5:
                time.sleep(0.02)
        elif p.poll() is not None and master not in readable:
            break
    p.wait()
    p.stdout.close()
    while select.select([master], [], [], 0.1)[0]:
        try:
            more = os.read(master, 65536)
        except OSError:
            break
        if not more:
            break
        shown += more
    os.close(master)
    return p.returncode, shown


class Progress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-progress-")
        os.makedirs(f"{cls.work}/d")
        with open(f"{cls.work}/d/big", "wb") as f:
            f.write(os.urandom(3 << 20))
        cls.archive = f"{cls.work}/big.tar"
        subprocess.run([ZTAR, "-cf", cls.archive, "-C", cls.work, "d"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_a_line_redrawn_in_place_then_erased_before_a_message(self):
        status, shown = run_on_a_terminal(
            ["-xOf", self.archive, "--progress", "d/big", "missing"], self.work, 16384)
        self.assertEqual(status, 2)
        text = shown.decode()
        self.assertRegex(text, r"\r[0-9.]+[KM]iB of 3\.1MiB \([0-9]+%\), [0-9.]+[KMG]?i?B/s, "
                               r"[0-9]+:[0-9]{2} left\x1b\[K")
        # The message comes on a line of its own, the progress line erased.
        self.assertIn("\r\x1b[Kzembra-tar: missing: Not found in archive\r\n", text)
        self.assertTrue(text.endswith("Not found in archive\r\n"), text[-200:])

    def test_writing_shows_the_bytes_and_the_rate(self):
        status, shown = run_on_a_terminal(["-cf", "-", "--progress", "d"], self.work, 16384)
        self.assertEqual(status, 0)
        text = shown.decode()
        self.assertRegex(text, r"\r[0-9.]+[KM]iB written, [0-9.]+[KMG]?i?B/s, 0:0[0-9]\x1b\[K")
        self.assertTrue(text.endswith("\r\x1b[K"), repr(text[-80:]))

    def test_nothing_when_standard_error_is_no_terminal(self):
        p = subprocess.Popen([ZTAR, "-xOf", self.archive, "--progress"], env=ENV,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started = time.monotonic()
        while p.stdout.read1(16384):
            if time.monotonic() - started < 1.5:
                time.sleep(0.02)
        self.assertEqual(p.wait(), 0)
        self.assertEqual(p.stderr.read(), b"")
        p.stdout.close()
        p.stderr.close()


MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man",
                      "zembra-tar.1")


def options_in_help(text):
    """The options each entry of --help starts with ("-c, --create",
    "--mtime=DATE-OR-FILE"), not those its words mention."""
    found = set()
    for line in text.splitlines():
        if re.match(r"^ {2,6}-", line):
            head = re.split(r" {2,}", line.strip())[0]
            for piece in head.split(", "):
                match = re.match(r"--?[A-Za-z][\w-]*", piece)
                if match:
                    found.add(match.group(0))
    return found


def options_in_manual(text):
    """The options of the manual's .It lines, as -x and --name."""
    found = set()
    for line in text.splitlines():
        if line.startswith(".It Fl"):
            for long_name, letter in re.findall(r"Fl Fl ([\w-]+)|Fl ([A-Za-z])\b", line):
                found.add("--" + long_name if long_name else "-" + letter)
    return found


class HelpAndManual(unittest.TestCase):
    def test_the_manual_describes_every_option_of_the_help(self):
        shown = subprocess.run([ZTAR, "--help"], capture_output=True, check=True).stdout.decode()
        in_help = options_in_help(shown)
        with open(MANUAL) as f:
            in_manual = options_in_manual(f.read())
        # The parse must see the options, lest the check pass on nothing.
        self.assertLessEqual({"-c", "--create", "--totals", "--checkpoint-action", "--zstd",
                              "--preserve-permissions", "--help"}, in_help)
        self.assertEqual(sorted(in_help - in_manual), [])

    def test_the_help_is_in_gnu_tars_groups_and_order(self):
        shown = subprocess.run([ZTAR, "--help"], capture_output=True, check=True).stdout.decode()
        ours = [line for line in shown.splitlines() if re.match(r"^ [A-Z].*:$", line)]
        gnu = [line for line in subprocess.run([GTAR, "--help"], capture_output=True,
                                               env=ENV).stdout.decode().splitlines()
               if re.match(r"^ [A-Z].*:$", line)]
        self.assertIn(" Main operation mode:", ours)
        self.assertEqual(ours, [title for title in gnu if title in ours])


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
