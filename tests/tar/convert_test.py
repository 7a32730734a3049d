# SPDX-License-Identifier: MIT
# --sparsify and --desparsify, archive to archive: the result extracts with
# GNU tar and Python's tarfile to the same files as the input did; members
# that are not converted keep their bytes, headers included; pipes work.
#   python3 convert_test.py ZEMBRA_TAR
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from hostile_test import header, member, pad, record, sparse10
from peers_test import extract_with_python
from treecheck import KIB, MIB, build_tree, compare_trees, data_map, run

ZTAR = ""


def members(archive):
    """Each member's bytes (its headers, extended headers and long names
    included, and its data), by name; and the bytes after the last."""
    with open(archive, "rb") as f:
        data = f.read()
    out, at, start = {}, 0, 0
    while at + 512 <= len(data):
        block = data[at:at + 512]
        if block == bytes(512):
            break
        size = int(block[124:136].split(b"\0")[0].strip() or b"0", 8)
        kind = block[156:157]
        at += 512 + (size + 511) // 512 * 512
        if kind in (b"x", b"g", b"L", b"K"):
            continue
        out[block[0:100].split(b"\0")[0].decode()] = data[start:at]
        start = at
    return out, data[at:]


def sequence(data):
    """The global headers' bytes, in order, and "member" for each member
    between them: what converting must keep in place."""
    out, at = [], 0
    while at + 512 <= len(data) and data[at:at + 512] != bytes(512):
        block = data[at:at + 512]
        size = int(block[124:136].split(b"\0")[0].strip() or b"0", 8)
        end = at + 512 + (size + 511) // 512 * 512
        kind = block[156:157]
        if kind == b"g":
            out.append(data[at:end])
        elif kind not in (b"x", b"L", b"K"):
            out.append("member")
        at = end
    return out


def global_header(*records):
    data = b"".join(record(k, v) for k, v in records)
    return header("GlobalHead.0", size=len(data), type=b"g") + pad(data)


def local_header(*records):
    data = b"".join(record(k, v) for k, v in records)
    return header("PaxHeaders/x", size=len(data), type=b"x") + pad(data)


def python_view(archive):
    """Each member as Python's tarfile reads it, global headers applied."""
    with tarfile.open(archive) as t:
        return [(m.name, m.size, m.mtime, m.uname, m.uid,
                 t.extractfile(m).read() if m.isfile() else b"") for m in t]


HOLEY = bytes(4096) + b"tail"  # a whole zero block: --sparsify makes it a hole
# The global records name what a converted member's new header states
# itself (mtime, uname, uid): the member's own records must still win.
OWN = local_header(("mtime", "1700000000"), ("uname", "alice"), ("uid", "1234"))
FIRST = global_header(("mtime", "1000000000"), ("uname", "globe"), ("uid", "77"))
# GNU tar lets a global header replace all those before it, Python's tarfile
# and zembra-tar add to them: the same records again read alike in all three.
SECOND = global_header(("mtime", "1000000000"), ("uname", "globe"), ("uid", "77"),
                       ("comment", "after the first member"))
LAST = global_header(("comment", "after the last member"))
# (mode, archive, exit status, members left out)
GLOBAL_HEADER_CASES = {
    "sparsified": ("--sparsify", FIRST + OWN + member("holey", HOLEY) + SECOND +
                   member("dense", b"dense data") + member("second_holey", HOLEY), 0, 0),
    "copied": ("--sparsify", FIRST + member("dense", b"dense data") + SECOND +
               OWN + member("also_dense", b"more"), 0, 0),
    "desparsified": ("--desparsify", FIRST + sparse10("sparse", 5000, "1\n4096\n4\n", b"tail",
                                                       extra=[("mtime", "1700000000"),
                                                              ("uname", "alice")]) +
                     SECOND + member("dense", b"dense data"), 0, 0),
    # A member refused for its map goes, the global header before it stays.
    "left out": ("--desparsify", FIRST + sparse10("bad", 512, "1\n0\n1024\n", bytes(1024)) +
                 SECOND + member("dense", b"dense data"), 2, 1),
    # GNU tar reads past one, Python's tarfile does not.
    "after the last member": ("--sparsify", member("holey", HOLEY) + LAST, 0, 0),
}

def write(path, chunks):
    with open(path, "wb") as f:
        for kind, length in chunks:
            f.write(bytes(length) if kind == "zero" else os.urandom(length))


class Convert(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zembra-tar-convert-")
        src = cls.src = f"{cls.work}/src"
        os.makedirs(f"{src}/t/sub")
        write(f"{src}/t/zeros_first", [("zero", 64 * KIB), ("data", 10 * KIB)])
        write(f"{src}/t/zeros_middle", [("data", 100), ("zero", MIB), ("data", 5000)])
        write(f"{src}/t/zeros_last", [("data", 8 * KIB), ("zero", 40 * KIB + 7)])
        write(f"{src}/t/all_zeros", [("zero", 3 * MIB + 100)])
        write(f"{src}/t/no_zeros", [("data", 70 * KIB + 3)])
        write(f"{src}/t/short_with_zeros", [("data", 10), ("zero", 2000), ("data", 3)])
        write(f"{src}/t/sub/" + "long_name_" * 15, [("zero", 8 * KIB), ("data", 1)])
        os.symlink("no_zeros", f"{src}/t/link")
        os.link(f"{src}/t/no_zeros", f"{src}/t/hard")
        os.utime(f"{src}/t/zeros_middle", ns=(1_650_000_000_987_654_321,) * 2)
        cls.plain = f"{cls.work}/plain.tar"
        r = run(["tar", "--format=pax", "-cf", cls.plain, "-C", src, "t"])
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def convert(self, mode, archive, name):
        out = f"{self.work}/{name}"
        with open(out, "wb") as f:
            r = subprocess.run([ZTAR, mode, "-f", archive], stdout=f, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(out) % 10240, 0)
        self.assertEqual(members(out)[1][:1024], bytes(1024))
        return out

    def extracted_alike(self, archive, reference, name):
        """GNU tar and Python extract `archive` as they extract `reference`."""
        expected = f"{self.work}/{name}_reference"
        os.makedirs(expected)
        run(["tar", "-xf", reference, "-C", expected])
        for who in ("gnu", "python"):
            out = f"{self.work}/{name}_{who}"
            os.makedirs(out)
            if who == "gnu":
                r = run(["tar", "-xf", archive, "-C", out])
                self.assertEqual(r.returncode, 0, r.stderr)
            else:
                extract_with_python(archive, out)
            self.assertEqual(compare_trees(f"{expected}/t", f"{out}/t", mtime_ns=who == "gnu",
                                           holes=False), [], who)
        return f"{self.work}/{name}_gnu"

    def test_sparsify(self):
        out = self.convert("--sparsify", self.plain, "sparse.tar")
        self.assertLess(os.path.getsize(out), os.path.getsize(self.plain))
        gnu = self.extracted_alike(out, self.plain, "sparsified")
        # Holes where whole filesystem blocks were zero.
        holes = data_map(f"{gnu}/t/zeros_middle")
        self.assertGreater(len(holes), 1, holes)
        self.assertEqual(data_map(f"{gnu}/t/all_zeros"), [])
        before, _ = members(self.plain)
        after, _ = members(out)
        for name in ("t/", "t/sub/", "t/no_zeros", "t/link", "t/hard"):
            self.assertEqual(after[name], before[name], name)
        listing = run([ZTAR, "-tf", out, "--show-map"]).stdout.decode()
        self.assertIn("t/zeros_middle\n  0 512\n  1048576 5100\nt/", listing)
        self.assertIn("t/all_zeros\n  3145828 0\n", listing)

    def test_sparsify_through_a_pipe_gives_the_same_archive(self):
        by_file = self.convert("--sparsify", self.plain, "by_file.tar")
        with open(self.plain, "rb") as source:
            r = subprocess.run([ZTAR, "--sparsify"], stdin=source, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(by_file, "rb") as f:
            self.assertEqual(r.stdout, f.read())

    def test_desparsify_every_encoding(self):
        os.makedirs(f"{self.work}/sparse_src")
        build_tree(f"{self.work}/sparse_src/t")
        os.remove(f"{self.work}/sparse_src/t/past_8gib")  # 12 GiB of zeros to write
        os.remove(f"{self.work}/sparse_src/t/all_hole")
        formats = {"gnu": ["--format=gnu"], "pax10": ["--format=pax"],
                   "pax00": ["--format=pax", "--sparse-version=0.0"],
                   "pax01": ["--format=pax", "--sparse-version=0.1"]}
        for name, options in formats.items():
            with self.subTest(format=name):
                archive = f"{self.work}/gnu_{name}.tar"
                run(["tar", "--sparse", *options, "-cf", archive, "-C", f"{self.work}/sparse_src",
                     "t"], check=True)
                out = self.convert("--desparsify", archive, f"plain_{name}.tar")
                with open(out, "rb") as f:
                    data = f.read()
                self.assertNotIn(b"GNU.sparse", data)
                with tarfile.open(out) as t:
                    self.assertEqual([m.name for m in t if m.type == tarfile.GNUTYPE_SPARSE], [])
                    self.assertEqual([m.name for m in t if m.sparse], [])
                self.extracted_alike(out, archive, f"desparsified_{name}")
                with open(archive, "rb") as source:
                    r = subprocess.run([ZTAR, "--desparsify"], stdin=source, capture_output=True)
                self.assertEqual(r.stdout, data, "through a pipe")
        plain_members, _ = members(f"{self.work}/gnu_pax10.tar")
        converted, _ = members(f"{self.work}/plain_pax10.tar")
        self.assertEqual(converted["t/dense"], plain_members["t/dense"])
        self.assertEqual(converted["t/symlink"], plain_members["t/symlink"])

    def test_global_headers_stay_in_place(self):
        for name, (mode, data, status, left_out) in GLOBAL_HEADER_CASES.items():
            with self.subTest(case=name):
                archive = f"{self.work}/globals_{name}.tar"
                with open(archive, "wb") as f:
                    f.write(data + bytes(1024))
                out = f"{self.work}/globals_{name}_out.tar"
                with open(out, "wb") as f:
                    r = subprocess.run([ZTAR, mode, "-f", archive], stdout=f,
                                       stderr=subprocess.PIPE)
                self.assertEqual(r.returncode, status, r.stderr)
                with open(out, "rb") as f:
                    converted = f.read()
                expected = sequence(data)
                if left_out:
                    expected.remove("member")
                self.assertEqual(sequence(converted), expected)
                with open(archive, "rb") as source:
                    piped = subprocess.run([ZTAR, mode], stdin=source, capture_output=True)
                self.assertEqual(piped.stdout, converted, "through a pipe")
                if LAST not in data:
                    before, after = python_view(archive), python_view(out)
                    self.assertEqual(after, before[left_out:])
                if not left_out:
                    listing = [run(["tar", "-tv", "--full-time", "-f", a]).stdout
                               for a in (archive, out)]
                    self.assertEqual(listing[1].decode(), listing[0].decode())

    def test_spool_errors_name_the_temporary_directory(self):
        limits = {
            "missing directory": (f"{self.work}/no_such_dir", None,
                                  "cannot make a temporary file: No such file or directory"),
            "write refused": (f"{self.work}/spool", 4096,
                              "cannot write a temporary file: File too large"),
        }
        os.makedirs(f"{self.work}/spool", exist_ok=True)
        archive = member("big_holey", bytes(8192) + os.urandom(8192)) + bytes(1024)
        for name, (directory, file_limit, reason) in limits.items():
            with self.subTest(case=name):
                def limit():
                    if file_limit is not None:
                        import resource
                        import signal
                        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
                        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                r = subprocess.run([ZTAR, "--sparsify"], input=archive, capture_output=True,
                                   env={**os.environ, "TMPDIR": directory}, preexec_fn=limit)
                self.assertEqual(r.returncode, 2)
                # A coverage build's own profile writer trips over the same limit.
                stderr = "".join(line for line in r.stderr.decode().splitlines(True)
                                 if not line.startswith("libgcov"))
                self.assertEqual(stderr, f"zembra-tar: {directory}: {reason}\n")


if __name__ == "__main__":
    ZTAR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
