#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zembra-tar against GNU tar on the same work, run in turn (A B A B ...),
page cache warm, `sync` between runs, on the disk filesystem of the build
tree; medians of the wall times and of their ratios, and zembra-tar's peak
memory on the sparse work.

    bench/tar_speed.py ZEMBRA_TAR [--smoke] [--rounds N] [--two-cores]
                       [--rows NAME,...] [--no-doc] [--against PATH]

The work (--rows picks among the names, all by default):
  small100k, small30k, small10k  trees of 100 files per directory, sizes
                                 uniform in 0-8 KiB, random bytes, fixed seed
  usr        a copy of /usr/include and /usr/share/doc
  dense      a 4 GiB file of random bytes, to a file and through a pipe
  sparse     a 16 GiB file holding 1 GiB in 256 regions (create, extract),
             and --sparsify of a 1 GiB plain archive against dd
  image      listing a 64 GiB image holding 65,536 regions of 4 KiB
  sparse1000 listing 1,000 sparse files of 64 MiB, 100 regions of 4 KiB each
Each work is made, measured (create, list, extract as it applies) and removed
before the next, so the disk holds one work at a time; the script stops
before it starts if the filesystem has not room for the largest.

--two-cores measures every row once more under `taskset -c 0,1`. A ratio is
left out where GNU tar takes under 0.1 s: at that size it is noise. A full
run of all the rows writes the zembra-tar section of docs/benchmarks.md
(--no-doc keeps it as it is). --smoke makes every work tiny, runs one round
and writes nothing.

--against PATH times ZEMBRA_TAR against another zembra-tar binary instead
of GNU tar (and dd): the same rows, rounds in turn and medians, PATH running
ZEMBRA_TAR's own commands; every judged ratio's target is then at most
AGAINST_TARGET, and nothing is written. To hold a change to the speed of
the binary before it, build that one with bench/build_previous.sh REV,
which prints its path:

    python3 bench/tar_speed.py build/bench/tools/zembra-tar/zembra-tar \
        --against "$(bench/build_previous.sh main)" --rows sparse --rounds 9
"""
import argparse
import datetime
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sections import replace_section  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
TREE_SEED = 20261225
SHORTEST_JUDGED = 0.1  # seconds of GNU tar below which no ratio is given
SPACE_MARGIN = 2 * GIB
TWO_CORES = ["taskset", "-c", "0,1"]
# The sparse ratios of the binary measured before the everyday work was
# sped up (2026-12-25, 3 rounds): the speed work must not lose them.
SPARSE_BASELINE = {"create": 0.21, "extract": 0.16, "sparsify": 0.73}
AGAINST_TARGET = 1.05  # this zembra-tar's time over the --against binary's
AGAINST_NOTE = (
    "Against an earlier zembra-tar instead of GNU tar: `bench/build_previous.sh REV` builds "
    "zembra-tar as of REV (bench preset, in a git worktree under a temporary directory) and "
    "prints the binary's path; `bench/tar_speed.py ZEMBRA_TAR --against PATH` runs the same "
    "rows with that binary in the peer's place, in turn, judges each ratio against 1.05 and "
    "only prints. One binary against itself moved by up to 15 % in 3 rounds here: such a "
    "comparison wants more rounds (`--rounds 9`) and a quiet machine.")


class Op:
    """One timed comparison: zembra-tar's command against the peer's."""

    def __init__(self, row, name, ours, theirs, target=None, before=None, peer="GNU tar"):
        self.row, self.name, self.ours, self.theirs = row, name, ours, theirs
        self.target, self.before, self.peer = target, before, peer


class Work:
    def __init__(self, key, need, make):
        self.key, self.need, self.make = key, need, make


# ---------------------------------------------------------------- generators

def make_tree(root, files, seed=TREE_SEED):
    """100 files per directory, each of a size uniform in 0-8 KiB, of random
    bytes; the same seed makes the same tree."""
    rng = random.Random(seed)
    for d in range((files + 99) // 100):
        directory = os.path.join(root, f"d{d:04d}")
        os.makedirs(directory)
        for f in range(min(100, files - d * 100)):
            with open(os.path.join(directory, f"f{f:02d}"), "wb") as out:
                out.write(rng.randbytes(rng.randint(0, 8 * KIB)))


def make_sparse_file(path, size, regions, region_size, rng=None):
    step = size // regions
    with open(path, "wb") as f:
        for i in range(regions):
            f.seek(i * step)
            f.write(rng.randbytes(region_size) if rng else os.urandom(region_size))
        f.truncate(size)


def make_dense_file(path, size):
    with open(path, "wb") as f:
        for _ in range(size // (64 * MIB)):
            f.write(os.urandom(64 * MIB))
        f.write(os.urandom(size % (64 * MIB)))


def make_plain_archive(path, work, size):
    """A plain (non-sparse) tar of one file: 128 KiB of data, then 896 KiB of
    zeros, in every MiB; GNU tar without --sparse stores the zeros."""
    source = f"{work}/mostly_zeros.bin"
    with open(source, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(128 * 1024))
            f.write(bytes(896 * 1024))
    subprocess.run(["tar", "--format=pax", "-cf", path, "-C", work, "mostly_zeros.bin"], check=True)
    os.remove(source)


def copy_usr(dest, smoke):
    sources = ["/usr/include/linux"] if smoke else ["/usr/include", "/usr/share/doc"]
    os.makedirs(dest)
    for source in sources:
        subprocess.run(["cp", "-a", source, os.path.join(dest, os.path.basename(source))],
                       check=True)


# ---------------------------------------------------------------- helpers

def remove(path):
    subprocess.run(["rm", "-rf", path], check=True)


def fresh_dir(path):
    def make():
        remove(path)
        os.makedirs(path)
    return make


def removed(path):
    return lambda: remove(path)


def gnu_archive(path, parent, names, sparse=False):
    subprocess.run(["tar", *(["--sparse"] if sparse else []), "--format=pax", "-cf", path,
                    "-C", parent, *names], check=True)


def tree_ops(ztar, w, row, parent, names, targets, sparse=False):
    """create, list and extract of the PATHs `names` under `parent`; both list
    and extract GNU tar's pax archive of them."""
    archive, made, out = f"{w}/gnu.tar", f"{w}/made.tar", f"{w}/out"
    gnu_archive(archive, parent, names, sparse)
    gnu = ["tar", *(["--sparse"] if sparse else []), "--format=pax"]
    return [
        Op(row, "create", [ztar, "-cf", made, "-C", parent, *names],
           [*gnu, "-cf", made, "-C", parent, *names], targets.get("create"), removed(made)),
        Op(row, "list", [ztar, "-tf", archive], ["tar", "-tf", archive], targets.get("list")),
        Op(row, "extract", [ztar, "-xf", archive, "-C", out], ["tar", "-xf", archive, "-C", out],
           targets.get("extract"), fresh_dir(out)),
    ]


def sh(command):
    return ["sh", "-c", command]


# ---------------------------------------------------------------- the work

LIST = {"list": 0.8}


def small_tree(files, targets):
    def make(ztar, w, smoke):
        n = files // 100 if smoke else files
        make_tree(f"{w}/tree", n)
        return tree_ops(ztar, w, f"{files:,} files of 0-8 KiB in {files // 100:,} directories",
                        w, ["tree"], targets)
    return make


def usr_copy(ztar, w, smoke):
    copy_usr(f"{w}/usr", smoke)
    return tree_ops(ztar, w, "a copy of /usr/include and /usr/share/doc", f"{w}/usr",
                    sorted(os.listdir(f"{w}/usr")), {"create": 0.7, "list": 0.8, "extract": 0.7})


def dense(ztar, w, smoke):
    size = 8 * MIB if smoke else 4 * GIB
    os.makedirs(f"{w}/src")
    make_dense_file(f"{w}/src/dense.bin", size)
    label = "a 4 GiB dense file"
    ops = tree_ops(ztar, w, f"{label}, to a file", f"{w}/src", ["dense.bin"], LIST)
    archive, out = f"{w}/gnu.tar", f"{w}/out"
    src = f"-C '{w}/src' dense.bin"
    ops += [
        Op(f"{label}, to a pipe", "create", sh(f"'{ztar}' -cf - {src} | cat > /dev/null"),
           sh(f"tar --format=pax -cf - {src} | cat > /dev/null"), 0.8),
        Op(f"{label}, to a pipe", "extract", sh(f"cat '{archive}' | '{ztar}' -xf - -C '{out}'"),
           sh(f"cat '{archive}' | tar -xf - -C '{out}'"), 0.8, fresh_dir(out)),
    ]
    return ops


def sparse(ztar, w, smoke):
    size, regions, region_size, plain_size = (
        (64 * MIB, 16, 1 * MIB, 16 * MIB) if smoke else (16 * GIB, 256, 4 * MIB, 1 * GIB))
    os.makedirs(f"{w}/src")
    make_sparse_file(f"{w}/src/big.bin", size, regions, region_size)
    ops = tree_ops(ztar, w, "a 16 GiB file, 1 GiB of data in 256 regions", f"{w}/src",
                   ["big.bin"], {"create": SPARSE_BASELINE["create"],
                                 "extract": SPARSE_BASELINE["extract"]}, sparse=True)
    plain = f"{w}/plain.tar"
    make_plain_archive(plain, w, plain_size)
    ops = [op for op in ops if op.name != "list"]
    ops.append(Op("--sparsify a 1 GiB plain archive", "against dd bs=1M",
                  sh(f"'{ztar}' --sparsify -f '{plain}' > '{w}/s.tar'"),
                  ["dd", f"if={plain}", f"of={w}/dd.tar", "bs=1M", "status=none"],
                  SPARSE_BASELINE["sparsify"], peer="dd"))
    return ops


def image(ztar, w, smoke):
    size, regions = (64 * MIB, 64) if smoke else (64 * GIB, 65536)
    os.makedirs(f"{w}/src")
    make_sparse_file(f"{w}/src/image.bin", size, regions, 4 * KIB, random.Random(TREE_SEED))
    ops = tree_ops(ztar, w, "a 64 GiB image, 65,536 regions of 4 KiB", f"{w}/src",
                   ["image.bin"], LIST, sparse=True)
    return [op for op in ops if op.name == "list"]


def sparse_files(ztar, w, smoke):
    files, size = (10, 1 * MIB) if smoke else (1000, 64 * MIB)
    rng = random.Random(TREE_SEED)
    os.makedirs(f"{w}/src")
    for i in range(files):
        make_sparse_file(f"{w}/src/s{i:04d}", size, 100, 4 * KIB, rng)
    ops = tree_ops(ztar, w, "1,000 sparse files of 64 MiB, 100 regions of 4 KiB each", w,
                   ["src"], LIST, sparse=True)
    return [op for op in ops if op.name == "list"]


WORK = [
    # need: the disk space the work takes at its peak (trees, archives, output)
    Work("small100k", 3 * GIB, small_tree(100_000, {"create": 0.7, "list": 0.8, "extract": 0.5})),
    Work("small30k", 1 * GIB, small_tree(30_000, LIST)),
    Work("small10k", 1 * GIB // 2, small_tree(10_000, LIST)),
    Work("usr", 3 * GIB, usr_copy),
    Work("dense", 17 * GIB, dense),
    Work("sparse", 6 * GIB, sparse),
    Work("image", 1 * GIB, image),
    Work("sparse1000", 1 * GIB, sparse_files),
]


# ---------------------------------------------------------------- measuring

def timed(command, before=None):
    if before:
        before()
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_kib(command, before=None):
    if before:
        before()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *command], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(r.stderr.decode().strip().splitlines()[-1])


def alternate(rounds, ours, theirs, before=None):
    """Medians of (ours/theirs, ours, theirs) over rounds run in turn, after a
    warm-up of each."""
    ratios, ours_t, theirs_t = [], [], []
    for i in range(rounds + 1):
        a = timed(ours, before)
        b = timed(theirs, before)
        if i > 0:
            ours_t.append(a)
            theirs_t.append(b)
            ratios.append(a / b)
    return statistics.median(ratios), statistics.median(ours_t), statistics.median(theirs_t)


def measure(op, rounds, two_cores):
    runs = {"all": alternate(rounds, op.ours, op.theirs, op.before)}
    if two_cores:
        runs["2"] = alternate(rounds, TWO_CORES + op.ours, TWO_CORES + op.theirs, op.before)
    return runs


def judged(result):
    ratio, _, theirs = result
    return ratio if theirs >= SHORTEST_JUDGED else None


def verdict(ratio, target):
    if target is None:
        return ""
    if ratio is None:
        return "too short to judge"
    return "met" if ratio <= target else "**not met**"


# ---------------------------------------------------------------- reporting

def ratio_text(result):
    ratio = judged(result)
    return "peer < 0.1 s" if ratio is None else f"{ratio:.2f}"


def print_result(op, runs):
    for cores, result in runs.items():
        _, ours, theirs = result
        where = "" if cores == "all" else " [taskset -c 0,1]"
        ratio = ratio_text(result)
        print(f"  {op.row}, {op.name}{where}: {ratio} (zembra-tar {ours:.3f} s, "
              f"{op.peer} {theirs:.3f} s)", flush=True)
        if op.peer == "--against":
            print(f"    ratio {result[0]:.3f}, at most {op.target}: "
                  f"{verdict(judged(result), op.target)}", flush=True)


def machine():
    model = platform.machine()
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GIB
    return (f"{platform.node()}: {model}, {os.cpu_count()} cores, {memory:.0f} GiB; "
            f"{platform.system()} {platform.release()}")


def filesystem(path):
    r = subprocess.run(["df", "--output=source,fstype", path], capture_output=True,
                       text=True, check=True)
    return " ".join(r.stdout.splitlines()[-1].split())


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def table(results, two_cores):
    head = "| work | | zembra-tar (s) | GNU tar (s) | ratio | target | |"
    rule = "|---|---|---|---|---|---|---|"
    if two_cores:
        head += " 2 cores: zembra-tar (s) | GNU tar (s) | ratio | at most 1.0 |"
        rule += "---|---|---|---|"
    lines = [head, rule]
    for op, runs in results:
        _, ours, theirs = runs["all"]
        target = "" if op.target is None else f"at most {op.target}"
        line = (f"| {op.row} | {op.name} | {ours:.2f} | {theirs:.2f} | {ratio_text(runs['all'])} "
                f"| {target} | {verdict(judged(runs['all']), op.target)} |")
        if two_cores:
            _, ours2, theirs2 = runs["2"]
            line += (f" {ours2:.2f} | {theirs2:.2f} | {ratio_text(runs['2'])} | "
                     f"{verdict(judged(runs['2']), 1.0)} |")
        lines.append(line)
    return lines


def write_doc(top, results, memory, share, args, loads, started, elapsed):
    tar_version = subprocess.run(["tar", "--version"], capture_output=True,
                                 text=True).stdout.splitlines()[0]
    command = "bench/tar_speed.py build/bench/tools/zembra-tar/zembra-tar" + (
        f" --rounds {args.rounds}" if args.rounds != 5 else "") + (
        " --two-cores" if args.two_cores else "")
    lines = [
        "## zembra-tar against GNU tar",
        "",
        f"Generated by `{command}` on {started:%Y-%m-%d} (took {elapsed / 60:.0f} min), "
        f"on {machine()}, against {tar_version}; on the build tree's filesystem "
        f"({filesystem(top)}), page cache warm, `sync` between runs, {args.rounds} rounds run in "
        "turn after a warm-up of each, medians of the times and of their ratios "
        "(zembra-tar's time over the peer's). No ratio is given where the peer takes under "
        "0.1 s. Create writes a pax archive with either program (GNU tar with `--format=pax`, "
        "and `--sparse` for sparse files); list and extract read GNU tar's archive.",
        "",
        f"The machine was shared with other work while this ran (load average {loads[0]} "
        f"at the start, {loads[1]} at the end, over 1, 5 and 15 min): the figures move by "
        "10 to 20 % between runs, more on the short ones.",
        "",
        *table(results, args.two_cores),
        "",
        "The sparse rows' targets are the ratios of the binary measured before the everyday "
        "work was sped up (2026-12-25): they must not regress.",
        "The trees of small files come from `make_tree` in the script: 100 files per directory, "
        f"sizes uniform in 0-8 KiB, random bytes, seed {TREE_SEED}.",
    ]
    if share is not None:
        lines.append(f"- `--sparsify` output: {share:.3f} of the input (target: at most 0.25, "
                     f"{'met' if share <= 0.25 else '**not met**'}).")
    if memory:
        lines.append("- Peak memory of zembra-tar (`/usr/bin/time -f %M`): " + ", ".join(
            f"{name} {kib} KiB" for name, kib in memory) + "; it does not grow with the file's "
            "size (the map aside).")
    lines += ["", AGAINST_NOTE]
    replace_section(os.path.join(top, "docs", "benchmarks.md"), "zembra-tar", "\n".join(lines))


# ---------------------------------------------------------------- main

def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("ztar")
    p.add_argument("--smoke", action="store_true", help="tiny work, one round, no doc")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--two-cores", action="store_true", help="each row also on `taskset -c 0,1`")
    p.add_argument("--rows", default=",".join(w.key for w in WORK),
                   help="comma-separated among: " + ", ".join(w.key for w in WORK))
    p.add_argument("--no-doc", action="store_true", help="leave docs/benchmarks.md alone")
    p.add_argument("--against", metavar="PATH",
                   help="time against this zembra-tar binary instead of GNU tar; no doc")
    args = p.parse_args()
    if args.smoke:
        args.rounds = 1
    keys = args.rows.split(",")
    unknown = set(keys) - {w.key for w in WORK}
    if unknown:
        p.error("unknown rows: " + ", ".join(sorted(unknown)))
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    args.work = [w for w in WORK if w.key in keys]
    return args


def check_space(path, need):
    free = shutil.disk_usage(path).free
    if free < need + SPACE_MARGIN:
        sys.exit(f"tar_speed: {path} has {free / GIB:.1f} GiB free; this work needs "
                 f"{(need + SPACE_MARGIN) / GIB:.1f} GiB (margin included). Free some space or "
                 "pick smaller rows with --rows.")


def sparse_memory(ztar, w, ops):
    by_name = {("--sparsify" if op.row.startswith("--sparsify") else op.name): op for op in ops}
    return [("create", peak_kib(by_name["create"].ours, by_name["create"].before)),
            ("extract", peak_kib(by_name["extract"].ours, by_name["extract"].before)),
            ("--sparsify", peak_kib(by_name["--sparsify"].ours))]


def against(ops, ztar, other):
    """The ops with `other` running ZEMBRA_TAR's own commands as the peer."""
    for op in ops:
        op.theirs = [arg.replace(ztar, other) for arg in op.ours]
        if op.peer == "dd":
            op.name = "run by both"
        op.target, op.peer = AGAINST_TARGET, "--against"
    return ops


def main():
    args = parse()
    ztar = os.path.abspath(args.ztar)
    other = os.path.abspath(args.against) if args.against else None
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = os.path.join(top, "build", "tar-speed")
    remove(work)
    os.makedirs(work)
    if not args.smoke:
        check_space(work, max(w.need for w in args.work))
    started, start_load, clock = datetime.datetime.now(), load(), time.perf_counter()
    results, memory, share = [], [], None
    print(f"zembra-tar against {other or 'GNU tar'}, {args.rounds} round(s) run in turn, medians; "
          f"load average {start_load}" + ("; smoke: every work cut down, the labels are the "
                                          "full run's" if args.smoke else ""), flush=True)
    try:
        for w in args.work:
            if not args.smoke:
                check_space(work, w.need)
            w_dir = os.path.join(work, w.key)
            os.makedirs(w_dir)
            ops = w.make(ztar, w_dir, args.smoke)
            if other:
                ops = against(ops, ztar, other)
            for op in ops:
                runs = measure(op, args.rounds, args.two_cores)
                print_result(op, runs)
                results.append((op, runs))
            if w.key == "sparse":
                memory = sparse_memory(ztar, w_dir, ops)
                share = os.path.getsize(f"{w_dir}/s.tar") / os.path.getsize(f"{w_dir}/plain.tar")
                print(f"  --sparsify output: {share:.3f} of the input; peak memory of "
                      "zembra-tar: " + ", ".join(f"{n} {k} KiB" for n, k in memory), flush=True)
            remove(w_dir)
    finally:
        remove(work)
    end_load = load()
    print(f"load average at the end: {end_load}")
    if args.smoke or args.no_doc or other or len(args.work) != len(WORK):
        return
    write_doc(top, results, memory, share, args, (start_load, end_load), started,
              time.perf_counter() - clock)


if __name__ == "__main__":
    main()
