#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zembra-tar's compressed archives against zstd, gzip and GNU tar on the same
work, run in turn (A B A B ...), page cache warm, `sync` between runs, medians
of the wall times and of their ratios; with tar_speed.py's machinery.

    bench/compress_speed.py ZEMBRA_TAR [--smoke] [--rounds N] [--two-cores]
                            [--scale N] [--work NAME,...] [--no-doc]

The work, each made, measured and removed before the next:
  image   a 64 GiB image holding 2 GiB in 65,536 regions of 32 KiB, each
          16 KiB of random bytes (fixed seed) then 16 KiB of zeros; beside
          it a plain file of just those 2 GiB. Creating it with --zstd
          against `zstd -T0` of the plain file (the compressor's own time,
          the floor) and against `tar --sparse -I 'zstd -T0'`; extracting
          it against GNU tar's `-I zstd -xf` of its own archive; the peak
          memory of --zstd and -z, creating and extracting, against the
          same image cut to 1/8.
  members a seekable .tar.zst of 1,000 members totalling 10 GiB, of sizes
          from 4 KiB to 256 MiB, of bytes that compress to about half:
          `-tf` against `zstd -dc | tar -t`, and `-xf` of one member of
          each size.
  gzip    -z against `tar --sparse -czf` on a 16 GiB file holding 1 GiB in
          256 regions.
  tree    -z against `tar -czf` on tar_speed.py's tree of 100,000 files, and
          the size of the --zstd archive against `zstd -3` of the same
          archive uncompressed.

--work picks among the names, all by default. --scale N divides every size
by N, a power of 2 (the counts of regions, members and files kept, but for
the image's regions, divided too: their size stays 32 KiB).
--two-cores measures every timed row once more under `taskset -c 0,1`. A
full run writes the compression section of docs/benchmarks.md (--no-doc
keeps it as it is); --smoke makes every work tiny, runs one round and writes
nothing.
"""
import argparse
import datetime
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sections import replace_section  # noqa: E402
from tar_speed import (GIB, KIB, MIB, SPACE_MARGIN, TREE_SEED, TWO_CORES, Op,  # noqa: E402
                       filesystem, fresh_dir, judged, load, machine, make_sparse_file, make_tree,
                       measure, peak_kib, print_result, ratio_text, remove, removed, sh, timed,
                       verdict)

REGION = 32 * KIB
# The member sizes of the seekable archive, and how many of each: 1,000
# members, 10.0 GiB.
MEMBER_SIZES = [(4 * KIB, 210), (64 * KIB, 200), (256 * KIB, 75), (1 * MIB, 300),
                (16 * MIB, 140), (64 * MIB, 60), (256 * MIB, 15)]
SMOKE_SCALE = 1024
BOUNDED = 1.5  # peak memory on the image over that on 1/8 of it, at most
PROPORTION = 2.0  # spread of the time per byte among the large members, at most


class Report:
    def __init__(self):
        self.timed = []  # (op, runs)
        self.members = []  # (size, {"all": seconds, "2": seconds})
        self.full_pass = None  # GNU's seconds through the whole seekable archive
        self.memory = []  # (what, KiB on the image, KiB on 1/8 of it)
        self.sizes = []  # (what, bytes)
        self.seekable_share = None


def size_text(n):
    for unit, name in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if n >= unit:
            return f"{n / unit:.3g} {name}"
    return f"{n} B"


# ---------------------------------------------------------------- generators

def make_image(image, plain, size, regions, seed=TREE_SEED):
    """The image's regions, 32 KiB at every size/regions, and the same bytes
    back to back in `plain`: half random, half zeros."""
    rng = random.Random(seed)
    step, zeros = size // regions, bytes(REGION // 2)
    with open(image, "wb") as img, open(plain, "wb") as data:
        for i in range(regions):
            region = rng.randbytes(REGION // 2) + zeros
            img.seek(i * step)
            img.write(region)
            data.write(region)
        img.truncate(size)


def half_compressible(size):
    """Random bytes of 16 values each: zstd -3 takes them to about half."""
    return memoryview(os.urandom(size).translate(bytes(b & 15 for b in range(256))))


def make_members(root, scale, seed=TREE_SEED):
    """MEMBER_SIZES' members in a shuffled order, cut from one 64 MiB buffer
    in turn: a repeat lies 64 MiB back, past zstd's window."""
    sizes = [max(size // scale, 1) for size, count in MEMBER_SIZES for _ in range(count)]
    random.Random(seed).shuffle(sizes)
    pool = half_compressible(max(64 * MIB // scale, 64 * KIB))
    offset, picked = 0, {}
    os.makedirs(root)
    for i, size in enumerate(sizes):
        name = f"m{i:04d}"
        picked[size] = name  # the last of each size, well into the archive
        with open(os.path.join(root, name), "wb") as f:
            left = size
            while left:
                n = min(left, len(pool) - offset)
                f.write(pool[offset:offset + n])
                offset, left = (offset + n) % len(pool), left - n
    return sum(sizes), sorted(picked.items())


# ---------------------------------------------------------------- the work

def image(ztar, w, args, report):
    size, regions = 64 * GIB // args.scale, 65536 // args.scale
    src = f"{w}/src"
    os.makedirs(src)
    make_image(f"{src}/image.bin", f"{w}/data.bin", size, regions)
    row = f"a {size_text(size)} image, {size_text(regions * REGION)} in {regions:,} regions"
    run_ops(image_ops(ztar, w, row), report, args)
    report.sizes += [("the image, zembra-tar --zstd", os.path.getsize(f"{w}/image.tar.zst")),
                     ("the image, GNU tar -I 'zstd -T0'", os.path.getsize(f"{w}/gnu.tar.zst")),
                     ("the data alone, zstd -T0", os.path.getsize(f"{w}/data.zst"))]
    for name in ("image.tar.zst", "gnu.tar.zst", "data.zst", "out"):
        remove(f"{w}/{name}")
    full = image_memory(ztar, w, src, "image.bin")
    remove(src)
    os.makedirs(src)
    make_image(f"{src}/eighth.bin", f"{w}/data.bin", size // 8, regions // 8)
    eighth = dict(image_memory(ztar, w, src, "eighth.bin"))
    report.memory += [(what, kib, eighth[what]) for what, kib in full]


def image_ops(ztar, w, row):
    """Creating the image against zstd on its data alone and against GNU
    tar; extracting each program's own archive, made here first."""
    src, data, out = f"{w}/src", f"{w}/data.bin", f"{w}/out"
    ours, gnu, made = f"{w}/image.tar.zst", f"{w}/gnu.tar.zst", f"{w}/made.tar.zst"
    create = [ztar, "--zstd", "-cf", made, "-C", src, "image.bin"]
    floor = ["zstd", "-T0", "-q", "-f", data, "-o", f"{w}/data.zst"]
    gnu_create = ["tar", "--sparse", "--format=pax", "-I", "zstd -T0", "-cf", gnu, "-C", src,
                  "image.bin"]
    for command in ([ztar, "--zstd", "-cf", ours, "-C", src, "image.bin"], gnu_create):
        subprocess.run(command, check=True)
    return [
        Op(row, "create --zstd", create, floor, 1.1, removed(made),
           peer="`zstd -T0` of the data alone (the floor)"),
        Op(row, "create --zstd", create, gnu_create, 0.5, removed(made),
           peer="`tar --sparse -I 'zstd -T0' -cf`"),
        Op(row, "extract", [ztar, "-xf", ours, "-C", out],
           ["tar", "-I", "zstd", "-xf", gnu, "-C", out], 0.5, fresh_dir(out),
           peer="`tar -I zstd -xf` of its own archive"),
    ]


def image_memory(ztar, w, src, name):
    """zembra-tar's peak KiB creating and extracting the image, --zstd and -z."""
    out = f"{w}/out"
    peaks = []
    for flag, suffix in (("--zstd", "zst"), ("-z", "gz")):
        archive = f"{w}/memory.tar.{suffix}"
        peaks.append((f"create {flag}", peak_kib([ztar, flag, "-cf", archive, "-C", src, name])))
        peaks.append((f"extract {flag}", peak_kib([ztar, "-xf", archive, "-C", out],
                                                  fresh_dir(out))))
        remove(archive)
    return peaks


def members(ztar, w, args, report):
    total, picked = make_members(f"{w}/m", args.scale)
    archive, out = f"{w}/members.tar.zst", f"{w}/out"
    subprocess.run([ztar, "--zstd", "-cf", archive, "-C", w, "m"], check=True)
    remove(f"{w}/m")
    row = f"a seekable .tar.zst of {sum(c for _, c in MEMBER_SIZES):,} members, {size_text(total)}"
    list_op = Op(row, "list", [ztar, "-tf", archive], sh(f"zstd -dc '{archive}' | tar -tf -"),
                 0.01, peer="`zstd -dc | tar -t`")
    run_ops([list_op], report, args)
    report.full_pass = report.timed[-1][1]["all"][2]
    report.sizes.append((f"the members, {size_text(total)}, zembra-tar --zstd",
                         os.path.getsize(archive)))
    commands = [[ztar, "-xf", archive, "-C", out, f"m/{name}"] for _, name in picked]
    cores = {"all": [], "2": TWO_CORES} if args.two_cores else {"all": []}
    medians = {key: in_turn(args.rounds, [prefix + c for c in commands], fresh_dir(out))
               for key, prefix in cores.items()}
    for i, (size, name) in enumerate(picked):
        times = {key: m[i] for key, m in medians.items()}
        report.members.append((size, times))
        print(f"  {row}, -xf one member of {size_text(size)}: " + ", ".join(
            f"{t:.3f} s" + ("" if key == "all" else " [taskset -c 0,1]")
            for key, t in times.items()), flush=True)


def gzip_sparse(ztar, w, args, report):
    size, data = 16 * GIB // args.scale, 1 * GIB // args.scale
    os.makedirs(f"{w}/src")
    make_sparse_file(f"{w}/src/big.bin", size, 256, data // 256)
    row = f"a {size_text(size)} file, {size_text(data)} of random bytes in 256 regions"
    made = f"{w}/made.tar.gz"
    run_ops([Op(row, "create -z", [ztar, "-czf", made, "-C", f"{w}/src", "big.bin"],
                ["tar", "--sparse", "--format=pax", "-czf", f"{w}/gnu.tar.gz", "-C", f"{w}/src",
                 "big.bin"], 0.5, removed(made), peer="`tar --sparse -czf`")],
            report, args)


def tree(ztar, w, args, report):
    files = 1000 if args.smoke else 100_000
    make_tree(f"{w}/tree", files)
    row = f"{files:,} files of 0-8 KiB in {files // 100:,} directories"
    made = f"{w}/made.tar.gz"
    run_ops([Op(row, "create -z", [ztar, "-czf", made, "-C", w, "tree"],
                ["tar", "--sparse", "--format=pax", "-czf", f"{w}/gnu.tar.gz", "-C", w, "tree"],
                0.5, removed(made), peer="`tar --sparse -czf`")], report, args)
    seekable, plain = f"{w}/seekable.tar.zst", f"{w}/plain.tar"
    subprocess.run([ztar, "--zstd", "-cf", seekable, "-C", w, "tree"], check=True)
    subprocess.run(sh(f"zstd -dc '{seekable}' > '{plain}' && zstd -3 -q -f '{plain}'"),
                   check=True)
    ours, theirs = os.path.getsize(seekable), os.path.getsize(f"{plain}.zst")
    report.sizes += [(f"the tree, {size_text(os.path.getsize(plain))} plain, zembra-tar --zstd",
                      ours), ("the tree, zstd -3 of the same plain archive", theirs)]
    report.seekable_share = ours / theirs
    print(f"  {row}, --zstd archive over zstd -3 of the plain one: {ours / theirs:.3f} "
          f"({ours:,} and {theirs:,} bytes)", flush=True)


# ---------------------------------------------------------------- measuring

def run_ops(ops, report, args):
    for op in ops:
        runs = measure(op, args.rounds, args.two_cores)
        print_result(op, runs)
        report.timed.append((op, runs))


def in_turn(rounds, commands, before):
    """The median time of each command over rounds run in turn (1 2 3 1 2 3
    ...), after a warm-up of each."""
    times = [[] for _ in commands]
    for i in range(rounds + 1):
        for command, kept in zip(commands, times):
            t = timed(command, before)
            if i > 0:
                kept.append(t)
    return [statistics.median(t) for t in times]


def opening(report, key):
    """The members' fixed cost: the median time of those of at most 1/256 of
    the largest size, where the data's share is lost in the noise."""
    largest = report.members[-1][0]
    return statistics.median(t[key] for size, t in report.members if size * 256 <= largest)


def members_verdict(report, key):
    """Met when the fixed cost is at most 0.01 of GNU's full pass and, past
    it, the time per byte of the members of at least 1/16 of the largest
    size stays within PROPORTION of each other."""
    largest, fixed = report.members[-1][0], opening(report, key)
    per_byte = [max(t[key] - fixed, 1e-6) / size for size, t in report.members
                if size * 16 >= largest]
    spread = max(per_byte) / min(per_byte)
    met = fixed <= 0.01 * report.full_pass and spread <= PROPORTION
    return (f"the fixed cost (the median of the members up to {size_text(largest // 256)}) is "
            f"{fixed:.3f} s, {fixed / report.full_pass:.4f} of that pass; past it, the time per "
            f"byte of the members from {size_text(largest // 16)} up varies by {spread:.2f}x "
            f"(at most {PROPORTION}x): {'met' if met else '**not met**'}")


def ratio_cell(result):
    ratio = judged(result)
    if ratio is None:
        return ratio_text(result)
    return f"{ratio:.3f}" if ratio < 0.1 else f"{ratio:.2f}"


# ---------------------------------------------------------------- reporting

def timed_table(results, two_cores):
    head = "| work | | zembra-tar (s) | peer | peer (s) | ratio | target | |"
    rule = "|---|---|---|---|---|---|---|---|"
    if two_cores:
        head += " 2 cores: zembra-tar (s) | peer (s) | ratio | |"
        rule += "---|---|---|---|"
    lines = [head, rule]
    for op, runs in results:
        _, ours, theirs = runs["all"]
        peer = op.peer.replace("|", "\\|")  # a bar in a cell ends it, even in code
        line = (f"| {op.row} | {op.name} | {ours:.3f} | {peer} | {theirs:.2f} | "
                f"{ratio_cell(runs['all'])} | at most {op.target} | "
                f"{verdict(judged(runs['all']), op.target)} |")
        if two_cores:
            _, ours2, theirs2 = runs["2"]
            line += (f" {ours2:.3f} | {theirs2:.2f} | {ratio_cell(runs['2'])} | "
                     f"{verdict(judged(runs['2']), op.target)} |")
        lines.append(line)
    return lines


def members_table(report, two_cores):
    keys = ["all", "2"] if two_cores else ["all"]
    head = "| member | -xf (s) | of GNU's pass | ms per MiB past the fixed cost |"
    rule = "|---|---|---|---|"
    if two_cores:
        head += " 2 cores: -xf (s) | of GNU's pass | ms per MiB past it |"
        rule += "---|---|---|"
    lines = [head, rule]
    for size, times in report.members:
        line = f"| {size_text(size)} |"
        judged_size = size * 16 >= report.members[-1][0]
        for key in keys:
            beyond = (times[key] - opening(report, key)) * 1000 / (size / MIB)
            line += (f" {times[key]:.3f} | {times[key] / report.full_pass:.4f} | "
                     f"{f'{beyond:.2f}' if judged_size else ''} |")
        lines.append(line)
    return lines


def memory_lines(report):
    lines = ["| zembra-tar on the image | peak (KiB) | on 1/8 of it (KiB) | growth | |",
             "|---|---|---|---|---|"]
    for what, full, eighth in report.memory:
        growth = full / eighth
        lines.append(f"| {what} | {full:,} | {eighth:,} | {growth:.2f}x, "
                     f"{(full - eighth) / KIB:+.1f} MiB | "
                     f"{'met' if growth <= BOUNDED else '**not met**'} |")
    return lines


def write_doc(top, report, args, loads, started, elapsed):
    tar_version = subprocess.run(["tar", "--version"], capture_output=True,
                                 text=True).stdout.splitlines()[0]
    zstd_version = "zstd " + re.search(r"v[0-9.]+[0-9]", subprocess.run(
        ["zstd", "--version"], capture_output=True, text=True).stdout).group(0)
    command = "bench/compress_speed.py build/bench/tools/zembra-tar/zembra-tar" + (
        f" --rounds {args.rounds}" if args.rounds != 5 else "") + (
        " --two-cores" if args.two_cores else "") + (
        f" --scale {args.scale}" if args.scale != 1 else "")
    share = report.seekable_share
    lines = [
        "## Compressed archives: zembra-tar against zstd, gzip and GNU tar",
        "",
        f"Generated by `{command}` on {started:%Y-%m-%d} (took {elapsed / 60:.0f} min), on "
        f"{machine()}, against {tar_version} and {zstd_version}; on the build tree's "
        f"filesystem ({filesystem(top)}), page cache warm, `sync` between runs, {args.rounds} "
        f"round{'s' if args.rounds > 1 else ''} run in turn after a warm-up of each, medians of "
        "the times and of their ratios (zembra-tar's time over the peer's). zembra-tar "
        "compresses on all the cores it finds (`--threads` left at 0) unless the row says 2 "
        "cores; the 2-core rows run both commands under `taskset -c 0,1` and are judged "
        "against the same target.",
        "",
    ]
    if args.scale != 1:
        lines += [f"**At 1/{args.scale} of the full size**: every size below is divided by "
                  f"{args.scale} (the counts of members, files and 256 regions kept; the image "
                  "keeps its regions' 32 KiB and has fewer of them). The full size did not fit "
                  "the time this run had.", ""]
    lines += [
        f"The machine was shared with other helpers' builds and tests while this ran (load "
        f"average {loads[0]} at the start, {loads[1]} at the end, over 1, 5 and 15 min): "
        "the figures move between runs, most on the short ones and on those using every core.",
        "",
        *timed_table(report.timed, args.two_cores),
        "",
        "Extracting one member of the seekable archive, by the member's size (the last of its "
        "size in the archive), against GNU tar's full pass through it (`zstd -dc | tar -t` "
        f"above, {report.full_pass:.2f} s): {members_verdict(report, 'all')}"
        + (f"; on 2 cores, {members_verdict(report, '2')}" if args.two_cores else "") + ".",
        "",
        *members_table(report, args.two_cores),
        "",
        "Peak memory (`/usr/bin/time -f %M`), against the same image cut to 1/8 (1/8 of the "
        f"size, of the regions and of the data): bounded when 8 times the data makes it grow "
        f"by at most {BOUNDED}x. The map grows with the count of regions (32 bytes a region "
        "once decoded: 2 MiB for 65,536).",
        "",
        *memory_lines(report),
        "",
        "Archive sizes: " + "; ".join(f"{what} {n:,} bytes" for what, n in report.sizes) + ".",
        "",
    ]
    if share is not None:
        lines.append(f"The seekable `--zstd` archive of the tree is {share:.3f}x the size of "
                     "`zstd -3` of the same archive uncompressed (target: at most 1.05x, "
                     f"{'met' if share <= 1.05 else '**not met**'}). The tree's files are random "
                     "bytes, which neither compresses: the ratio weighs the frames and the seek "
                     "table against the headers' compression.")
    lines += [
        "",
        "The image's data: 16 KiB of `random.Random(" f"{TREE_SEED})` bytes then 16 KiB of zeros "
        "in each region, written with seek and write; the plain file holds the same regions "
        "back to back. The members' bytes: random bytes of 16 values each, cut in turn from "
        "one 64 MiB buffer. The tree comes from tar_speed.py's `make_tree`.",
    ]
    replace_section(os.path.join(top, "docs", "benchmarks.md"), "compression", "\n".join(lines))


# ---------------------------------------------------------------- main

WORK = [
    # name, disk space needed at the peak at full size, the work
    ("image", 12 * GIB, image),
    ("members", 17 * GIB, members),
    ("gzip", 4 * GIB, gzip_sparse),
    ("tree", 3 * GIB, tree),
]


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("ztar")
    p.add_argument("--smoke", action="store_true", help="tiny work, one round, no doc")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--two-cores", action="store_true", help="each row also on `taskset -c 0,1`")
    p.add_argument("--scale", type=int, default=1, help="every size divided by N")
    p.add_argument("--work", default=",".join(name for name, _, _ in WORK),
                   help="comma-separated among: " + ", ".join(name for name, _, _ in WORK))
    p.add_argument("--no-doc", action="store_true", help="leave docs/benchmarks.md alone")
    args = p.parse_args()
    unknown = set(args.work.split(",")) - {name for name, _, _ in WORK}
    if unknown:
        p.error("unknown work: " + ", ".join(sorted(unknown)))
    args.work = [w for w in WORK if w[0] in args.work.split(",")]
    if args.smoke:
        args.rounds, args.scale = 1, SMOKE_SCALE
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    if args.scale < 1 or args.scale > SMOKE_SCALE or args.scale & (args.scale - 1):
        p.error(f"--scale must be a power of 2 up to {SMOKE_SCALE}")
    return args


def check_space(path, need):
    free = shutil.disk_usage(path).free
    if free < need + SPACE_MARGIN:
        sys.exit(f"compress_speed: {path} has {free / GIB:.1f} GiB free; this work needs "
                 f"{(need + SPACE_MARGIN) / GIB:.1f} GiB (margin included). Free some space or "
                 "use --scale.")


def main():
    args = parse()
    ztar = os.path.abspath(args.ztar)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = os.path.join(top, "build", "compress-speed")
    remove(work)
    os.makedirs(work)
    started, start_load, clock = datetime.datetime.now(), load(), time.perf_counter()
    report = Report()
    print(f"zembra-tar compressing, {args.rounds} round(s) run in turn, medians, at 1/{args.scale} "
          f"of the full size; load average {start_load}", flush=True)
    try:
        for name, need, run in args.work:
            check_space(work, need // args.scale)
            w = os.path.join(work, name)
            os.makedirs(w)
            run(ztar, w, args, report)
            remove(w)
    finally:
        remove(work)
    end_load = load()
    print(f"load average at the end: {end_load}")
    if args.smoke or args.no_doc or len(args.work) != len(WORK):
        return
    write_doc(top, report, args, (start_load, end_load), started, time.perf_counter() - clock)


if __name__ == "__main__":
    main()
