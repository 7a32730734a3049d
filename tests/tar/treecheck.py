# SPDX-License-Identifier: MIT
# Shared by the zembra-tar tests: building a tree of sparse and plain files,
# comparing two trees by bytes, size, mode, mtime and the data map that
# SEEK_DATA/SEEK_HOLE report, and running zembra-tar as another user.
import os
import shutil
import stat
import subprocess

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB


def write_at(path, size, writes):
    """A file of `size` bytes with data written at (offset, length) places;
    the data tells its own offset, so misplaced data shows."""
    with open(path, "wb") as f:
        for offset, length in writes:
            f.seek(offset)
            f.write(((b"%015x\n" % offset) * (length // 16 + 1))[:length])
        f.truncate(size)


def build_tree(root):
    """The files the tests archive. Data is written in whole 4 KiB blocks,
    so that the filesystem keeps exactly those stretches."""
    os.makedirs(root)
    write_at(f"{root}/trailing_hole", 1 * MIB, [(0, 8 * KIB)])
    write_at(f"{root}/leading_hole", 1 * MIB, [(MIB - 4 * KIB, 4 * KIB)])
    write_at(f"{root}/all_hole", 1 * GIB, [])
    write_at(f"{root}/dense", 100 * KIB + 5, [(0, 100 * KIB + 5)])
    write_at(f"{root}/empty", 0, [])
    write_at(f"{root}/thousands", 3000 * 8 * KIB, [(i * 8 * KIB, 4 * KIB) for i in range(3000)])
    write_at(f"{root}/past_8gib", 12 * GIB, [(9 * GIB, 4 * KIB), (12 * GIB - 4 * KIB, 4 * KIB)])
    write_at(f"{root}/partial_last_block", 2 * MIB + 100, [(0, 4 * KIB), (2 * MIB, 100)])
    long_dir = f"{root}/" + "/".join(["nested_directory_level_%d" % i for i in range(6)])
    os.makedirs(long_dir)
    write_at(f"{long_dir}/" + "a_long_file_name_" * 8, 3 * MIB, [(MIB, 4 * KIB)])
    os.symlink("trailing_hole", f"{root}/symlink")
    os.chmod(f"{root}/dense", 0o640)
    os.utime(f"{root}/dense", ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
    os.utime(f"{root}/trailing_hole", (1_600_000_000, 1_600_000_000))


def data_map(path):
    """The (offset, length) data stretches of a file, as the kernel reports them."""
    regions = []
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        position = 0
        while position < size:
            try:
                data = os.lseek(fd, position, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            regions.append((data, hole - data))
            position = hole
    return regions


def read_regions(path, regions):
    with open(path, "rb") as f:
        out = []
        for offset, length in regions:
            f.seek(offset)
            out.append(f.read(length))
        return out


def relative_paths(root):
    """Every path beneath `root`, relative to it."""
    found = set()
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        found.update(os.path.normpath(os.path.join(rel_top, n)) for n in dirs + files)
    return found


def compare_trees(a, b, mtime_ns=True, holes=True):
    """A list of differences between two trees (empty when they agree),
    entries that only `b` has included."""
    problems = [f"{rel}: extra" for rel in sorted(relative_paths(b) - relative_paths(a))]
    for top, dirs, files in os.walk(a):
        rel_top = os.path.relpath(top, a)
        for name in sorted(dirs + files):
            rel = os.path.normpath(os.path.join(rel_top, name))
            pa, pb = os.path.join(a, rel), os.path.join(b, rel)
            try:
                sa, sb = os.lstat(pa), os.lstat(pb)
            except FileNotFoundError:
                problems.append(f"{rel}: missing")
                continue
            if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
                problems.append(f"{rel}: type differs")
                continue
            if stat.S_ISLNK(sa.st_mode):
                if os.readlink(pa) != os.readlink(pb):
                    problems.append(f"{rel}: symlink target differs")
                continue
            if stat.S_IMODE(sa.st_mode) != stat.S_IMODE(sb.st_mode):
                problems.append(f"{rel}: mode {oct(sa.st_mode)} != {oct(sb.st_mode)}")
            if stat.S_ISDIR(sa.st_mode):
                continue
            if (stat.S_ISCHR(sa.st_mode) or stat.S_ISBLK(sa.st_mode)) and sa.st_rdev != sb.st_rdev:
                problems.append(f"{rel}: device numbers differ")
            ta, tb = (sa.st_mtime_ns, sb.st_mtime_ns) if mtime_ns else (int(sa.st_mtime),
                                                                        int(sb.st_mtime))
            if ta != tb:
                problems.append(f"{rel}: mtime {ta} != {tb}")
            if not stat.S_ISREG(sa.st_mode):
                continue  # opening a FIFO would wait for a writer
            if sa.st_size != sb.st_size:
                problems.append(f"{rel}: size {sa.st_size} != {sb.st_size}")
                continue
            ma, mb = data_map(pa), data_map(pb)
            if holes and ma != mb:
                problems.append(f"{rel}: data map {ma[:4]}... != {mb[:4]}...")
            # Same bytes: the data of both maps agree, and outside them both are zeros.
            for regions in (ma, mb):
                if read_regions(pa, regions) != read_regions(pb, regions):
                    problems.append(f"{rel}: bytes differ")
                    break
    return problems


def fresh_dir(path):
    """`path` as an empty directory, whatever was there before."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, **kwargs)


UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def first_unreachable(needs):
    """The first path that uid 65534 cannot use as asked ("r", "w", "x" in each
    (modes, path) pair), or a directory above one that it cannot enter; None
    when it can use them all. Checked by that user's own sh: this Python may
    itself sit where that user cannot go."""
    checks = []
    for modes, path in needs:
        parts = path.split("/")
        checks += [("-x", "/".join(parts[:i])) for i in range(2, len(parts))]
        checks += [(f"-{mode}", path) for mode in modes]
    script = 'while [ $# -gt 0 ]; do test "$1" "$2" || { echo "$2"; exit; }; shift 2; done'
    r = run([*UNPRIVILEGED, "sh", "-c", script, "sh",
             *[x for check in checks for x in check]])
    if r.returncode != 0:
        return f"sh ({r.stderr.decode().strip()})"
    return r.stdout.decode().strip() or None


def copy_for_anyone(program, into):
    """The program, and the libraries it loads from places uid 65534 cannot
    read (a build tree in root's home), copied into a directory any user can
    enter. Returns the copy and the copied libraries."""
    os.chmod(into, 0o755)
    copy = shutil.copy(program, into)
    os.chmod(copy, 0o755)
    loads = run(["ldd", program]).stdout.decode().splitlines()
    libraries = [line.split()[2] for line in loads if len(line.split()) > 2 and "=>" in line]
    copied = []
    for library in libraries:
        if library.startswith("/") and first_unreachable([("r", library)]):
            copied.append(shutil.copy(library, into))
            os.chmod(copied[-1], 0o644)
    return copy, copied


def runnable_by_nobody(test, program, into, needs=(), env=None):
    """A copy of `program` in `into` that uid 65534 can run, and the
    environment (`env` or this one) to run it in. Skips `test`, naming the
    path, when that user cannot reach the copy or one of `needs`, (modes,
    path) pairs as first_unreachable takes them."""
    copy, libraries = copy_for_anyone(program, into)
    blocked = first_unreachable([("x", copy), *needs, *[("r", lib) for lib in libraries]])
    if blocked:
        test.skipTest(f"uid 65534 cannot reach {blocked}")
    env = dict(os.environ if env is None else env)
    if libraries:
        env["LD_LIBRARY_PATH"] = into
    return copy, env
