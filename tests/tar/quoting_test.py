# SPDX-License-Identifier: MIT
# Names are shown as GNU tar shows them, byte for byte, in the C and the
# C.UTF-8 locales: in listings, in -v output and in messages.
#   python3 quoting_test.py ZEMBRA_TAR
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ZTAR = ""
LOCALES = ("C", "C.UTF-8")

# Each awkward name, as raw bytes; every one is a file of the archive.
NAMES = {
    "newline": b"new\nline",
    "tab": b"tab\there",
    "bell, backspace, form feed, return, vertical tab": b"\a\b\f\r\v",
    "escape sequence": b"esc\x1b[31m",
    "octal then a digit": b"\x01" + b"1",
    "delete": b"del\x7f",
    "backslash": b"back\\slash",
    "quotes": b"dq\"sq'bq`",
    "space, colon, question mark": b"a b:c?",
    "UTF-8 letter": "café".encode(),
    "combining accent": "e\u0301".encode(),
    "emoji": "\U0001F600".encode(),
    "no-break and zero-width space": "\u00a0\u200b".encode(),
    "C1 controls": "\u0085\u009b".encode(),
    "lone Latin-1 byte": b"caf\xe9",
    "lone continuation byte": b"\x9b",
    "sequence cut short at the end": b"cut\xe2\x82",
    "sequence cut short before ASCII": b"\xe2\x82X",
    "overlong slash": b"\xc0\xaf",
    "surrogate": b"\xed\xa0\x80",
    "past U+10FFFF": b"\xf4\x90\x80\x80",
    "long, through a long-name header": b"long_" * 25 + "é\n".encode() + b"\xe9",
}
# Link targets are shown the same way, after "->" and "link to".
SYMLINK = (b"symlink\xc2\x9b", b"t\xe9rget\n\\")
HARDLINK = b"hard\xe9link"


def gnu(args, locale, **kwargs):
    return subprocess.run(["tar", *args], capture_output=True, env=env(locale), **kwargs)


def ours(args, locale, **kwargs):
    return subprocess.run([ZTAR, *args], capture_output=True, env=env(locale), **kwargs)


def env(locale):
    values = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    values.pop("LANG", None)
    values.pop("LANGUAGE", None)
    return {**values, "LC_ALL": locale}


def message_name(stderr, prefix, suffix):
    """The name in a message "PREFIX: NAME: SUFFIX", as printed."""
    line = stderr.split(b"\n")[0]
    assert line.startswith(prefix + b": ") and line.endswith(b": " + suffix), line
    return line[len(prefix) + 2:-len(suffix) - 2]


class Quoting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-quoting-")
        src = os.fsencode(f"{cls.work}/src")
        os.makedirs(src)
        for name in NAMES.values():
            with open(src + b"/" + name, "wb") as f:
                f.write(b"x")
        os.symlink(SYMLINK[1], src + b"/" + SYMLINK[0])
        os.link(src + b"/" + NAMES["lone Latin-1 byte"], src + b"/" + HARDLINK)
        cls.archives = {}
        for fmt in ("gnu", "pax"):
            archive = cls.archives[fmt] = f"{cls.work}/{fmt}.tar"
            subprocess.run(["tar", f"--format={fmt}", "-cf", archive, "-C", src, "."], check=True)
        archive = cls.archives["zembra-tar"] = f"{cls.work}/ours.tar"
        subprocess.run([ZTAR, "-cf", archive, "-C", src, "."], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_listings_are_gnu_tars_byte_for_byte(self):
        for locale in LOCALES:
            for writer, archive in self.archives.items():
                for listing in ("-tf", "-tvf"):
                    with self.subTest(locale=locale, archive=writer, listing=listing):
                        theirs = gnu([listing, archive], locale)
                        mine = ours([listing, archive], locale)
                        self.assertEqual(theirs.returncode, 0, theirs.stderr)
                        self.assertEqual(mine.returncode, 0, mine.stderr)
                        self.assertEqual(mine.stdout.split(b"\n"), theirs.stdout.split(b"\n"))

    def test_extraction_names_each_member_as_gnu_tar_does(self):
        for locale in LOCALES:
            with self.subTest(locale=locale):
                outputs = []
                for run, who in ((gnu, "gnu"), (ours, "ours")):
                    out = f"{self.work}/x_{who}_{locale}"
                    os.makedirs(out)
                    r = run(["-xvf", self.archives["gnu"], "-C", out], locale)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    outputs.append(sorted(r.stdout.split(b"\n")))
                self.assertEqual(outputs[1], outputs[0])

    def test_messages_quote_the_name_as_gnu_tar_does(self):
        missing = os.fsencode(f"{self.work}/missing/")
        for locale in LOCALES:
            for case, name in NAMES.items():
                with self.subTest(locale=locale, name=case):
                    # An archive that cannot be opened: the same quoted
                    # name before the reason (which is worded differently).
                    theirs = gnu([b"-tf", missing + name], locale)
                    quoted = message_name(theirs.stderr, b"tar",
                                          b"Cannot open: No such file or directory")
                    mine = ours([b"-tf", missing + name], locale)
                    self.assertTrue(mine.stderr.startswith(b"zembra-tar: " + quoted + b": "),
                                    (mine.stderr, quoted))
                    # A member asked for and not in the archive.
                    theirs = gnu(["--no-wildcards", "-tf", self.archives["gnu"], b"absent" + name],
                                 locale)
                    mine = ours(["--no-wildcards", "-tf", self.archives["gnu"], b"absent" + name],
                                locale)
                    quoted = message_name(theirs.stderr, b"tar", b"Not found in archive")
                    self.assertEqual(mine.stderr.split(b"\n")[0],
                                     b"zembra-tar: " + quoted + b": Not found in archive")


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
