#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Differential extraction: random trees, archived in every format GNU tar
# and Python's tarfile write (and by zembra-tar itself), extracted by GNU tar
# and by zembra-tar into fresh directories, and the two trees compared by
# paths (both ways), types, bytes, link targets, hard-link identity, owners,
# modes, mtimes and holes.
#
#   python3 differential.py ZEMBRA_TAR [--seed N] [--count M] [--jobs J]
#                           [--formats a,b] [--avoid TAGS] [--keep DIR] [--verbose]
#
# Case K is built from seed K alone (and uses format K mod the number of
# formats), so `--seed K --count 1` repeats it. The exit status is 1 when a
# divergence is outside TOLERATED below.
import argparse
import collections
import multiprocessing
import os
import random
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treecheck import data_map, read_regions  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
AS_ROOT = os.geteuid() == 0
BLOCK = 4096
OCTAL_ID_MAX = 0o7777777  # 8-byte octal fields: 7 digits
OCTAL_TIME_MAX = 8**11 - 1  # 12-byte octal fields: 11 digits
# ext4's timestamps reach from 1901 to 2446.
FS_TIME_MIN, FS_TIME_MAX = -(2**31), 2**34 - 1

# Divergences accepted on purpose, each with the reason. An entry matches a
# divergence when one of its attributes is the divergence's (or its prefix,
# "mode" for "mode/file"), its formats (absent: all) hold the divergence's
# format and its tag (absent: any) is among the divergence's tags (TAGS).
# Keep every entry commented.
TOLERATED = [
    # GNU tar sets a directory's times when extraction leaves it; a member
    # that comes back into it later (added again with tar -r) moves its
    # mtime, and GNU leaves it so. zembra-tar sets every directory's times
    # at the end, so the directory has the archive's time.
    {"attributes": ["mtime/dir"], "tag": "reentered"},
    # A symlink with a second (hard) name, then the symlink again: read in
    # order, the new symlink replaces one name and the other keeps the old
    # inode, as zembra-tar leaves them. GNU tar makes symlinks last, from
    # placeholders, and links both names to the last one.
    {"attributes": ["hardlinks"], "tag": "symlink-group-appended"},
    # tarfile writes a float's repr, so 1e-09 s is "mtime=1e-09". GNU tar
    # reads the digits before the "e" and takes 1 s without a word; the
    # value is not a pax time, and zembra-tar reports it and keeps the
    # header's mtime (exit 2).
    {"attributes": ["mtime", "exit status"], "formats": ["python-pax"],
     "tag": "exponent-mtime"},
]


@dataclass(frozen=True)
class Format:
    name: str
    writer: str  # "gnu", "python" or "zembra"
    args: tuple = ()  # GNU tar's or zembra-tar's options, or Python's format constant
    sparse: bool = False  # holes are stored, so they must come back
    names: str = "long"  # "long", "ustar" (prefix + name) or "v7"
    octal: bool = False  # times and ids only in octal fields
    specials: bool = True  # FIFOs and devices
    dot_root: bool = True  # may be archived as "." (a "./" member)


FORMATS = [
    Format("gnu", "gnu", ("--format=gnu", "-S"), sparse=True),
    Format("oldgnu", "gnu", ("--format=oldgnu", "-S"), sparse=True),
    Format("posix-0.0", "gnu", ("--format=posix", "--sparse-version=0.0"), sparse=True),
    Format("posix-0.1", "gnu", ("--format=posix", "--sparse-version=0.1"), sparse=True),
    Format("posix-1.0", "gnu", ("--format=posix", "--sparse-version=1.0"), sparse=True),
    Format("posix", "gnu", ("--format=posix",)),  # no -S: holes stored as zeros
    # GNU tar refuses -S with these two.
    Format("ustar", "gnu", ("--format=ustar",), names="ustar", octal=True),
    Format("v7", "gnu", ("--format=v7",), names="v7", octal=True, specials=False),
    Format("python-gnu", "python", (tarfile.GNU_FORMAT,), dot_root=False),
    Format("python-pax", "python", (tarfile.PAX_FORMAT,), dot_root=False),
    Format("python-ustar", "python", (tarfile.USTAR_FORMAT,), names="ustar", octal=True,
           dot_root=False),
    Format("zembra", "zembra", sparse=True),
    Format("zembra-gnu", "zembra", ("--format=gnu",), sparse=True),
    Format("zembra-ustar", "zembra", ("--format=ustar",), names="ustar", octal=True),
    Format("zembra-v7", "zembra", ("--format=v7",), names="v7", octal=True, specials=False),
]


# ---------------------------------------------------------------- the tree


@dataclass
class Node:
    path: str  # relative to the tree's root, "" for the root itself
    kind: str  # "dir", "file", "symlink", "fifo", "device", "hardlink"
    mode: int = 0o644
    mtime_ns: int = 0
    uid: int = 0
    gid: int = 0
    size: int = 0
    writes: list = field(default_factory=list)  # (offset, bytes)
    target: str = ""  # a symlink's contents, or a hard link's original
    rdev: int = 0  # a device's numbers; its kind is in mode


def utf8_trim(text, limit):
    return os.fsencode(text)[:limit].decode(errors="ignore")


def nbytes(text):
    return len(os.fsencode(text))


NAME_PIECES = ["a", "file", "Zz", "x_y", "0", "é", "日本", "Ω", "ü", "🙂", "a b", "tab\t",
               "back\\slash", "per%cent", "eq=", "nl\nx", "dot.", "-dash", "ÿ", "한",
               "bad\udce9byte"]  # the last is not UTF-8: a raw 0xE9 byte


def random_name(rng):
    style = rng.random()
    if style < 0.55:
        return "".join(rng.choice(NAME_PIECES) for _ in range(rng.randint(1, 3)))
    # Lengths at the edges of the header's fields (100-byte name, 155-byte
    # prefix) and of a path component (255 bytes).
    length = rng.choice([40, 60, 98, 99, 100, 101, 120, 154, 155, 156, 200, 254, 255])
    piece = rng.choice(["n", "long_name_", "é", "日本語", "🙂x"])
    return utf8_trim(piece * length, length) or "n"


def random_mode(rng):
    if rng.random() < 0.5:
        return rng.randint(0, 0o7777)
    return rng.choice([0o644, 0o755, 0o600, 0o000, 0o4755, 0o2755, 0o1777, 0o7777, 0o444])


def random_mtime_ns(rng):
    pick = rng.random()
    if pick < 0.25:
        seconds = rng.randint(1_000_000_000, 1_800_000_000)  # ordinary
    elif pick < 0.45:
        seconds = rng.randint(FS_TIME_MIN, -1)  # before 1970
    elif pick < 0.65:
        seconds = rng.randint(2**31, FS_TIME_MAX - 1)  # past 2038
    else:
        seconds = rng.choice([0, -1, 1, 2**31 - 1, 2**31, 2**32, OCTAL_TIME_MAX])
    ns = rng.choice([0, 0, rng.randint(0, 999_999_999), 1, 999_999_999, 500_000_000])
    return seconds * 1_000_000_000 + ns


def random_owner(rng):
    ids = [0, 0, 0, 1, 2, 4242, 65534]  # named, and not named on most machines
    big = [OCTAL_ID_MAX, OCTAL_ID_MAX + 1, 2**31 - 1, 3_000_000]
    pool = ids + (big if rng.random() < 0.2 else [])
    return rng.choice(pool), rng.choice(pool)


def sparse_writes(rng, size):
    """Data at block-aligned places (as a filesystem keeps them), now and
    then a partial block at the very end."""
    blocks = max(size // BLOCK, 1)
    writes = []
    for _ in range(rng.choice([0, 1, 2, 3, 5, 8, 25])):
        start = rng.randrange(blocks)
        count = min(rng.randint(1, 4), blocks - start)
        writes.append((start * BLOCK, rng.randbytes(count * BLOCK)))
    if rng.random() < 0.3 and size % BLOCK:
        tail = size % BLOCK
        writes.append((size - tail, rng.randbytes(tail)))
    writes.sort()
    return [(o, d[: max(0, size - o)]) for o, d in writes if o < size]


def random_file(rng, path, fmt):
    node = Node(path, "file", mode=random_mode(rng))
    pick = rng.random()
    if pick < 0.45:
        node.size = rng.choice([0, 1, 511, 512, 513, 4096, rng.randint(0, 200_000)])
        node.writes = [(0, rng.randbytes(node.size))] if node.size else []
    else:
        if fmt.sparse and rng.random() < 0.08:
            node.size = rng.choice([8 << 30, (9 << 30) + 4097, 12 << 30])
        else:
            node.size = rng.choice([BLOCK, 2 * BLOCK, 3 * BLOCK + 100, 1 << 20,
                                    rng.randint(1, 64) * BLOCK + rng.choice([0, 1, 700]),
                                    rng.randint(1, 8 << 20)])
        node.writes = sparse_writes(rng, node.size)
    return node


def random_tree(rng, fmt, devices):
    root = Node("", "dir", mode=random_mode(rng) | 0o700)
    nodes = [root]
    dirs = [root]
    files = []
    for _ in range(rng.randint(3, 60)):
        # Now and then the deepest directory, so that paths grow long.
        parent = max(dirs, key=lambda d: len(d.path)) if rng.random() < 0.2 else rng.choice(dirs)
        name = random_name(rng)
        path = f"{parent.path}/{name}" if parent.path else name
        if any(n.path == path for n in nodes):
            continue
        kind = rng.choices(["dir", "file", "symlink", "fifo", "device", "hardlink"],
                           [3, 6, 2, 1, 1 if AS_ROOT and devices else 0, 2])[0]
        # Mostly to a file; now and then to a symlink or a FIFO, as link(2) makes them.
        odd = [n for n in nodes if n.kind in ("symlink", "fifo")]
        originals = odd if odd and rng.random() < 0.1 else files
        if kind == "hardlink" and not originals:
            kind = "file"
        if kind == "dir":
            node = Node(path, "dir", mode=random_mode(rng))
            dirs.append(node)
        elif kind == "file":
            node = random_file(rng, path, fmt)
            files.append(node)
        elif kind == "symlink":
            others = [n.path for n in nodes if n.path]
            node = Node(path, "symlink", mode=0o777, target=rng.choice(
                [rng.choice(others) if others else "x", "dangling", "/etc/passwd",
                 "../" + name, "./" + name, "日本/é", "t" * rng.choice([99, 100, 101, 300])]))
        elif kind == "fifo":
            node = Node(path, "fifo", mode=random_mode(rng))
        elif kind == "device":
            # Numbers that fit the 8-byte octal fields of every format.
            node = Node(path, "device", mode=random_mode(rng), rdev=os.makedev(
                rng.choice([0, 1, 8, 4095]), rng.choice([0, 3, 255, 256, 65536, 1048575])))
            node.mode |= rng.choice([stat.S_IFCHR, stat.S_IFBLK])
        else:
            node = Node(path, "hardlink", target=rng.choice(originals).path)
        node.mtime_ns = random_mtime_ns(rng)
        node.uid, node.gid = random_owner(rng) if AS_ROOT else (os.getuid(), os.getgid())
        nodes.append(node)
    root.mtime_ns = random_mtime_ns(rng)
    return nodes


# What a format cannot hold is left out of the tree (or changed, for times
# and ids) before it is made, rather than left to fail.


def ustar_name_fits(name):
    data = os.fsencode(name)
    if len(data) <= 100:
        return True
    return any(len(data[:i]) <= 155 and 0 < len(data) - i - 1 <= 100
               for i in range(len(data)) if data[i:i + 1] == b"/")


def name_fits(fmt, node, member):
    name = member + ("/" if node.kind == "dir" else "")
    if fmt.names == "v7":
        return nbytes(name) <= 99
    if fmt.names == "ustar":
        return ustar_name_fits(name)
    return True


def link_fits(fmt, target):
    return fmt.names == "long" or nbytes(target) <= (99 if fmt.names == "v7" else 100)


def fit_to_format(rng, nodes, fmt, top, avoid):
    by_path = {n.path: n for n in nodes}
    kept = []
    dropped = set()

    def member(path):
        return f"{top}/{path}" if path else top

    for node in nodes:
        parent = node.path.rpartition("/")[0]
        if node.path and (parent in dropped or not name_fits(fmt, node, member(node.path))):
            dropped.add(node.path)
            continue
        if node.kind in ("fifo", "device") and not fmt.specials:
            dropped.add(node.path)
            continue
        if node.kind == "symlink" and not link_fits(fmt, node.target):
            dropped.add(node.path)
            continue
        if node.kind == "hardlink":
            original = by_path[node.target]
            # Whichever name comes first in the archive is the other's link name.
            if node.target in dropped or not (link_fits(fmt, member(node.path))
                                              and link_fits(fmt, member(node.target))):
                dropped.add(node.path)
                continue
            node.mtime_ns, node.uid, node.gid = original.mtime_ns, original.uid, original.gid
        if fmt.octal:
            # One second short of the top: tarfile rounds through a float.
            if not 0 <= node.mtime_ns // 10**9 < OCTAL_TIME_MAX:
                node.mtime_ns = rng.randint(0, OCTAL_TIME_MAX - 1) * 10**9 + node.mtime_ns % 10**9
            node.uid, node.gid = min(node.uid, OCTAL_ID_MAX), min(node.gid, OCTAL_ID_MAX)
        if not AS_ROOT:
            # Not root: the archivers must read everything, and the extractors
            # cannot give files away, so owners stay ours and we keep u+r(wx).
            node.mode |= 0o700 if node.kind == "dir" else 0o400
            if "user-special-bits" in avoid:
                node.mode &= ~0o7000
        kept.append(node)
    return kept


def make_tree(root, nodes):
    os.makedirs(root)
    for node in nodes:
        path = os.path.join(root, node.path) if node.path else root
        if node.kind == "dir" and node.path:
            os.mkdir(path)
        elif node.kind == "file":
            with open(path, "wb") as f:
                for offset, data in node.writes:
                    f.seek(offset)
                    f.write(data)
                f.truncate(node.size)
        elif node.kind == "symlink":
            os.symlink(node.target, path)
        elif node.kind == "fifo":
            os.mkfifo(path)
        elif node.kind == "device":
            os.mknod(path, node.mode, node.rdev)
        elif node.kind == "hardlink":
            os.link(os.path.join(root, node.target), path, follow_symlinks=False)
    # Owners first (chown drops set-id bits), then modes, then times from the
    # leaves up, since every change inside a directory moves its mtime.
    for node in nodes:
        path = os.path.join(root, node.path) if node.path else root
        if AS_ROOT and node.kind != "hardlink":
            os.chown(path, node.uid, node.gid, follow_symlinks=False)
    for node in nodes:
        path = os.path.join(root, node.path) if node.path else root
        if node.kind not in ("symlink", "hardlink"):
            os.chmod(path, stat.S_IMODE(node.mode))
    for node in sorted(nodes, key=lambda n: n.path.count("/") + bool(n.path), reverse=True):
        path = os.path.join(root, node.path) if node.path else root
        if node.kind != "hardlink":
            os.utime(path, ns=(node.mtime_ns, node.mtime_ns), follow_symlinks=False)


# ---------------------------------------------------------------- archives


def run(args, **kwargs):
    try:
        return subprocess.run(args, capture_output=True, env=ENV, timeout=300, **kwargs)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, "timeout", b"", b"timed out after 300 s")


def python_archive(archive, src, top, fmt_constant):
    """Depth first, in name order, as tarfile's own recursive add goes;
    yields what the format could not hold (and its subtree, left out)."""
    with tarfile.open(archive, "w", format=fmt_constant) as t:
        def add(path):
            try:
                t.add(os.path.join(src, path), arcname=path, recursive=False)
            except ValueError as e:  # the header cannot hold it; nothing is written
                yield f"{path}: {e}"
                return
            full = os.path.join(src, path)
            if os.path.isdir(full) and not os.path.islink(full):
                for name in sorted(os.listdir(full)):
                    yield from add(os.path.join(path, name))

        yield from add(top)


def make_archive(ztar, fmt, archive, src, top):
    """The archive, and what went wrong making it (None when all went well)."""
    if fmt.writer == "gnu":
        r = run(["tar", *fmt.args, "--sort=name", "-cf", archive, "-C", src, top])
    elif fmt.writer == "zembra":
        r = run([ztar, *fmt.args, "-cf", archive, "-C", src, top])
    else:
        skipped = list(python_archive(archive, src, top, fmt.args[0]))
        return f"tarfile skipped {skipped}" if skipped else None
    stderr = r.stderr.decode(errors="replace")
    # Time stamps far off are only warnings.
    noise = ("implausibly old time stamp", "in the future")
    complaints = [ln for ln in stderr.splitlines() if not any(n in ln for n in noise)]
    if r.returncode != 0 or complaints:
        return f"exit {r.returncode}: {stderr.strip()[:500]}"
    return None


def append_again(fmt, archive, src, members):
    """Members added a second time at the end (tar -r), so that extraction
    meets what it made before in the way: a file over a file, a hard link
    over its own inode, a directory over a directory."""
    if fmt.writer == "gnu":
        r = run(["tar", *fmt.args, "--no-recursion", "-rf", archive, "-C", src, *members])
        return None if r.returncode == 0 else f"append: exit {r.returncode}: {r.stderr[:300]}"
    with tarfile.open(archive, "a", format=fmt.args[0]) as t:
        for member in members:
            try:
                t.add(os.path.join(src, member), arcname=member, recursive=False)
            except ValueError:
                pass
    return None


# ---------------------------------------------------------------- comparing


def snapshot(root, skip_root):
    """Each path's attributes, and its hard-link group."""
    entries = {}
    inodes = collections.defaultdict(list)
    for here, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(here, name)
            entries[os.path.relpath(full, root)] = os.lstat(full)
    if not skip_root:
        entries["."] = os.lstat(root)
    for rel, st in entries.items():
        if not stat.S_ISDIR(st.st_mode):
            inodes[(st.st_dev, st.st_ino)].append(rel)
    groups = {rel: tuple(sorted(paths)) for paths in inodes.values() for rel in paths}
    return entries, groups


KIND = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "symlink",
        stat.S_IFIFO: "fifo", stat.S_IFCHR: "chardev", stat.S_IFBLK: "blockdev"}


def same_bytes(pa, pb, ma, mb):
    return all(read_regions(pa, regions) == read_regions(pb, regions) for regions in (ma, mb))


def compare(gnu_root, our_root, src_root, fmt, skip_root):
    """(attribute, path, detail) for every difference between GNU tar's
    extraction and ours; holes are checked against the source tree, and only
    where the format stores them."""
    g, g_groups = snapshot(gnu_root, skip_root)
    z, z_groups = snapshot(our_root, skip_root)
    out = []
    for rel in sorted(set(g) - set(z)):
        out.append(("missing", rel, f"{KIND.get(stat.S_IFMT(g[rel].st_mode))} only in GNU's"))
    for rel in sorted(set(z) - set(g)):
        out.append(("extra", rel, f"{KIND.get(stat.S_IFMT(z[rel].st_mode))} only in ours"))
    for rel in sorted(set(g) & set(z)):
        sg, sz = g[rel], z[rel]
        kind = KIND.get(stat.S_IFMT(sg.st_mode), "other")
        if stat.S_IFMT(sg.st_mode) != stat.S_IFMT(sz.st_mode):
            out.append(("type", rel, f"{kind} != {KIND.get(stat.S_IFMT(sz.st_mode))}"))
            continue
        pg, pz = os.path.join(gnu_root, rel), os.path.join(our_root, rel)
        if kind != "symlink" and stat.S_IMODE(sg.st_mode) != stat.S_IMODE(sz.st_mode):
            out.append((f"mode/{kind}", rel,
                        f"{stat.S_IMODE(sg.st_mode):04o} != {stat.S_IMODE(sz.st_mode):04o}"))
        if (sg.st_uid, sg.st_gid) != (sz.st_uid, sz.st_gid):
            out.append((f"owner/{kind}", rel,
                        f"{sg.st_uid}:{sg.st_gid} != {sz.st_uid}:{sz.st_gid}"))
        if sg.st_mtime_ns != sz.st_mtime_ns:
            out.append((f"mtime/{kind}", rel, f"{sg.st_mtime_ns} != {sz.st_mtime_ns}"))
        if g_groups.get(rel) != z_groups.get(rel):
            out.append(("hardlinks", rel, f"{g_groups.get(rel)} != {z_groups.get(rel)}"))
        if kind in ("chardev", "blockdev") and sg.st_rdev != sz.st_rdev:
            out.append(("device numbers", rel, f"{os.major(sg.st_rdev)},{os.minor(sg.st_rdev)}"
                        f" != {os.major(sz.st_rdev)},{os.minor(sz.st_rdev)}"))
        if kind == "symlink" and os.readlink(pg) != os.readlink(pz):
            out.append(("symlink target", rel, f"{os.readlink(pg)!r} != {os.readlink(pz)!r}"))
        if kind != "file":
            continue
        if sg.st_size != sz.st_size:
            out.append(("size", rel, f"{sg.st_size} != {sz.st_size}"))
            continue
        mg, mz = data_map(pg), data_map(pz)
        if not same_bytes(pg, pz, mg, mz):
            out.append(("bytes", rel, "contents differ"))
        ps = os.path.join(src_root, rel)
        if fmt.sparse and os.path.isfile(ps) and not os.path.islink(ps):
            ms = data_map(ps)
            if mz != ms:
                out.append(("holes", rel, f"{mz[:3]}... != source {ms[:3]}..."))
    return out


# ---------------------------------------------------------------- one case

# Features of a case that explain some divergences. They travel with every
# divergence at the path that has them (and with the case's exit status), so
# that classes split by cause and TOLERATED can name one.
TAGS = {
    "dot-member": "the tree archived as '.', so the archive has a './' member",
    "exponent-mtime": "tarfile's pax mtime in exponent form (|t| < 1e-4 s, e.g. 1e-09)",
    "negative-rounding": "tarfile's pax mtime negative with more than 9 fraction digits",
    "appended": "the member is in the archive twice (added again with tar -r)",
    "device": "a character or block device (made as root only)",
    "extracted-twice": "each extracts the archive twice into the same directory",
    "user-special-bits": "set-id or sticky bits, extracted by a user (not root)",
    # Not the tree's root, which holds every member and is never left.
    "reentered": "a directory that a member added again with tar -r goes back into",
    "symlink-group-appended": "a symlink with hard links, one of its names added again",
}


# "appended" avoided avoids the two tags that come with it.
AVOIDABLE = ["dot-member", "exponent-mtime", "negative-rounding", "appended", "device",
             "extracted-twice", "user-special-bits"]


def append_tags(nodes, again, tags):
    by_path = {n.path: n for n in nodes}
    for path in again:
        tags.setdefault(path, set()).add("appended")
        parent = path
        while "/" in parent:
            parent = parent.rpartition("/")[0]
            tags.setdefault(parent, set()).add("reentered")
    groups = collections.defaultdict(set)
    for node in nodes:
        if node.kind == "hardlink" and by_path[node.target].kind == "symlink":
            groups[node.target] |= {node.target, node.path}
    for group in groups.values():
        if group & set(again):
            for path in group:
                tags.setdefault(path, set()).add("symlink-group-appended")


def mtime_tags(fmt, path):
    """What tarfile's pax writer makes of the file's time: it writes the
    float st_mtime as Python prints it."""
    if fmt.name != "python-pax":
        return set()
    text = repr(os.lstat(path).st_mtime)
    if "e" in text:
        return {"exponent-mtime"}
    if text.startswith("-") and len(text.partition(".")[2]) > 9:
        return {"negative-rounding"}
    return set()


def tag_tree(fmt, tree, nodes, top, avoid):
    """Each path's tags; a time in a tag to avoid is cut to whole seconds."""
    tags = {}
    # From the leaves up, so that a directory's new time stays.
    for node in sorted(nodes, key=lambda n: n.path.count("/") + bool(n.path), reverse=True):
        path = os.path.join(tree, node.path) if node.path else tree
        found = mtime_tags(fmt, path)
        if found & avoid and node.kind != "hardlink":
            seconds = os.lstat(path).st_mtime_ns // 10**9 * 10**9
            os.utime(path, ns=(seconds, seconds), follow_symlinks=False)
            found = mtime_tags(fmt, path)
        if node.kind == "device":
            found.add("device")
        if not AS_ROOT and node.mode & 0o7000 and node.kind not in ("symlink", "hardlink"):
            found.add("user-special-bits")
        if found:
            tags[node.path or "."] = found
    if top == ".":
        tags.setdefault(".", set()).add("dot-member")
    return tags


def member_counts(archive):
    """What the archive holds, by kind, as tarfile reads it."""
    counts = collections.Counter()
    with tarfile.open(archive) as t:
        for m in t:
            counts["members"] += 1
            if m.sparse is not None or any(k.startswith("GNU.sparse") for k in m.pax_headers):
                counts["sparse"] += 1
            counts[{tarfile.LNKTYPE: "hardlink", tarfile.SYMTYPE: "symlink",
                    tarfile.FIFOTYPE: "fifo", tarfile.DIRTYPE: "dir", tarfile.CHRTYPE: "device",
                    tarfile.BLKTYPE: "device"}.get(m.type, "file")] += 1
            counts["long name"] += len(os.fsencode(m.name)) > 100
    return counts


def extract_and_compare(ztar, fmt, archive, base, tree, top, times):
    gnu_x, our_x = f"{base}/gnu", f"{base}/ours"
    os.makedirs(gnu_x)
    os.makedirs(our_x)
    # As root, GNU tar keeps modes and owners by default, as -p --same-owner;
    # for other users it applies the umask, and so does zembra-tar.
    gnu_options = ["-p", "--same-owner"] if AS_ROOT else []
    found = []
    for time in range(times):
        rg = run(["tar", "-xf", archive, *gnu_options, "-C", gnu_x])
        rz = run([ztar, "-xf", archive, "-C", our_x])
        if rg.returncode != rz.returncode:
            message = (rz.stderr or rg.stderr).decode(errors="replace").strip()
            found.append(("exit status", "", f"GNU {rg.returncode}, ours {rz.returncode}"
                          f"{' the second time' if time else ''}: {message[:300]}"))
    sub = "" if top == "." else "t"
    found += compare(os.path.join(gnu_x, sub), os.path.join(our_x, sub), tree, fmt,
                     skip_root=top != ".")
    return found


def run_case(job):
    ztar, case, fmt, workdir, keep, avoid = job
    base = tempfile.mkdtemp(prefix=f"case-{case}-", dir=workdir)
    try:
        found, counts = differ(ztar, case, fmt, base, avoid)
    except Exception as e:  # a fault of this script, or of the machine: one case lost
        found, counts = [("case failed", "", f"{type(e).__name__}: {e}", frozenset())], {}
    if not (found and keep):
        shutil.rmtree(base, ignore_errors=True)
    return case, fmt.name, base, found, counts


def differ(ztar, case, fmt, base, avoid):
    rng = random.Random(case)
    dot = fmt.dot_root and rng.random() < 0.25 and "dot-member" not in avoid
    top = "." if dot else "t"
    os.chmod(base, 0o755)
    archive = f"{base}/{fmt.name}.tar"
    nodes = fit_to_format(rng, random_tree(rng, fmt, "device" not in avoid), fmt, top, avoid)
    # As '.', the tree is src/t and archived from inside it.
    tree = f"{base}/src/t"
    os.makedirs(f"{base}/src")
    make_tree(tree, nodes)
    tags = tag_tree(fmt, tree, nodes, top, avoid)
    found = []
    src = tree if dot else f"{base}/src"
    problem = make_archive(ztar, fmt, archive, src, top)
    again = [n.path for n in nodes if n.path and rng.random() < 0.1]
    if fmt.writer != "zembra" and again and "appended" not in avoid and not problem:
        problem = append_again(fmt, archive, src, [f"{top}/{p}" for p in again])
        append_tags(nodes, again, tags)
    if problem:
        found.append(("create", "", problem))
    counts = collections.Counter()
    twice = "extracted-twice" not in avoid and rng.random() < 0.15
    if os.path.exists(archive):
        counts = member_counts(archive)
        found += extract_and_compare(ztar, fmt, archive, base, tree, top, 2 if twice else 1)
    # Tags of the whole case go with every divergence.
    case_tags = {"extracted-twice"} if twice else set()
    all_tags = set().union(case_tags, *tags.values())
    found = [(a, p, d, frozenset(tags.get(p, set()) | case_tags if p else all_tags))
             for a, p, d in found]
    if found:
        with open(f"{base}/README", "w") as f:
            f.write(f"case {case}, format {fmt.name}, archived as {top!r}\n")
            f.write("".join(f"{a}\t{p!r}\t{d}\t{sorted(t)}\n" for a, p, d, t in found))
    return found, counts


# ---------------------------------------------------------------- summary


def tolerated(attribute, fmt_name, tags):
    for entry in TOLERATED:
        if entry.get("formats") and fmt_name not in entry["formats"]:
            continue
        if entry.get("tag") and entry["tag"] not in tags:
            continue
        if any(attribute == a or attribute.startswith(a + "/") for a in entry["attributes"]):
            return True
    return False


def print_summary(classes, counts, archives):
    failing = 0
    for (attribute, fmt_name, tags) in sorted(classes, key=lambda k: (k[0], k[1], sorted(k[2]))):
        hits = classes[(attribute, fmt_name, tags)]
        accepted = tolerated(attribute, fmt_name, tags)
        failing += 0 if accepted else len(hits)
        case, path, detail = min(hits)
        cases = len({h[0] for h in hits})
        label = f"{attribute} [{','.join(sorted(tags))}]" if tags else attribute
        print(f"{'tolerated' if accepted else 'DIVERGES '} {label:<28} {fmt_name:<12}"
              f" {len(hits):5} in {cases:4} cases; e.g. case {case} {path!r}: {detail}")
    print("archived:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print(f"{archives} archives, {sum(len(h) for h in classes.values())} divergences, "
          f"{failing} not tolerated")
    return failing


def main():
    ap = argparse.ArgumentParser(
        description="Random trees archived in many formats, extracted by GNU tar and by "
        "zembra-tar, and the two trees compared.")
    ap.add_argument("ztar")
    ap.add_argument("--seed", type=int, default=1, help="the first case's number")
    ap.add_argument("--count", type=int, default=len(FORMATS), help="how many cases (archives)")
    ap.add_argument("--jobs", type=int, default=1, help="cases run at once")
    ap.add_argument("--formats", default="", help="comma-separated; default: all of them")
    ap.add_argument("--avoid", default="", help="comma-separated tags the trees steer clear of: "
                    + "; ".join(f"{k}: {TAGS[k]}" for k in AVOIDABLE))
    ap.add_argument("--keep", metavar="DIR", help="keep each failing case's files in DIR")
    ap.add_argument("--verbose", action="store_true", help="print every divergence")
    args = ap.parse_args()
    ztar = os.path.abspath(args.ztar)
    formats = FORMATS
    if args.formats:
        wanted = args.formats.split(",")
        unknown = set(wanted) - {f.name for f in FORMATS}
        if unknown:
            ap.error(f"unknown formats {sorted(unknown)}; known: {[f.name for f in FORMATS]}")
        formats = [f for f in FORMATS if f.name in wanted]
    avoid = set(filter(None, args.avoid.split(",")))
    if avoid - set(AVOIDABLE):
        ap.error(f"cannot avoid {sorted(avoid - set(AVOIDABLE))}; only {AVOIDABLE}")
    keep = os.path.abspath(args.keep) if args.keep else None
    if keep:
        os.makedirs(keep, exist_ok=True)
    os.umask(0o022)
    workdir = keep or tempfile.mkdtemp(prefix="zembra-differential-")
    jobs = [(ztar, case, formats[case % len(formats)], workdir, keep, avoid)
            for case in range(args.seed, args.seed + args.count)]

    classes = collections.defaultdict(list)
    counts = collections.Counter()
    with multiprocessing.Pool(args.jobs) as pool:
        for case, fmt_name, base, found, case_counts in pool.imap_unordered(run_case, jobs):
            counts.update(case_counts)
            for attribute, path, detail, tags in found:
                classes[(attribute, fmt_name, tags)].append((case, path, detail))
                if args.verbose:
                    print(f"case {case} {fmt_name}: {attribute} {path!r}: {detail}")
            if found and keep:
                print(f"case {case} ({fmt_name}) kept in {base}")
    if not keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if print_summary(classes, counts, args.count) else 0


if __name__ == "__main__":
    sys.exit(main())
