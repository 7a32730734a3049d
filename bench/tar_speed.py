#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zembra-tar against GNU tar on the same work, run in turn (A B A B ...),
page cache warm, `sync` between runs, on the disk filesystem of the build
tree; the median of the wall-time ratios, and zembra-tar's peak memory.

    bench/tar_speed.py ZEMBRA_TAR [--smoke]

The full run uses a 16 GiB file holding 1 GiB of data in 256 regions of
4 MiB, and a 1 GiB plain archive (128 KiB of data, then 896 KiB of zeros, in
every MiB) for --sparsify against dd; it writes the zembra-tar section of
docs/benchmarks.md. --smoke uses small files, one round, and writes nothing.
"""
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sections import replace_section  # noqa: E402

MIB = 1 << 20


def make_sparse_file(path, size, regions, region_size):
    step = size // regions
    with open(path, "wb") as f:
        for i in range(regions):
            f.seek(i * step)
            f.write(os.urandom(region_size))
        f.truncate(size)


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


def timed(command, **kwargs):
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - start


def peak_kib(command, **kwargs):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *command], check=True,
                       stderr=subprocess.PIPE, **kwargs)
    return int(r.stderr.decode().strip().splitlines()[-1])


def alternate(rounds, ours, theirs, before=None):
    """Median of ours/theirs over rounds run in turn, after a warm-up of each."""
    ratios, ours_t, theirs_t = [], [], []
    for i in range(rounds + 1):
        for command, into in ((ours, ours_t), (theirs, theirs_t)):
            if before:
                before()
            t = timed(command)
            if i > 0:
                into.append(t)
        if i > 0:
            ratios.append(ours_t[-1] / theirs_t[-1])
    return statistics.median(ratios), statistics.median(ours_t), statistics.median(theirs_t)


def main():
    ztar = os.path.abspath(sys.argv[1])
    smoke = "--smoke" in sys.argv
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = os.path.join(top, "build", "tar-speed")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(f"{work}/src")
    size, regions, region_size, rounds, plain_size = (
        (64 * MIB, 16, 1 * MIB, 1, 16 * MIB) if smoke else (16 << 30, 256, 4 * MIB, 5, 1 << 30))
    make_sparse_file(f"{work}/src/big.bin", size, regions, region_size)
    gnu_archive = f"{work}/gnu.tar"
    subprocess.run(["tar", "--sparse", "--format=pax", "-cf", gnu_archive, "-C", f"{work}/src",
                    "big.bin"], check=True)
    plain = f"{work}/plain.tar"
    make_plain_archive(plain, work, plain_size)

    out = f"{work}/out"

    def fresh_out():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    create = alternate(rounds,
                       [ztar, "-cf", f"{work}/ours.tar", "-C", f"{work}/src", "big.bin"],
                       ["tar", "--sparse", "--format=pax", "-cf", f"{work}/theirs.tar", "-C",
                        f"{work}/src", "big.bin"])
    extract = alternate(rounds, [ztar, "-xf", gnu_archive, "-C", out],
                        ["tar", "-xf", gnu_archive, "-C", out], before=fresh_out)
    sparsify = alternate(rounds, ["sh", "-c", f"'{ztar}' --sparsify -f '{plain}' > '{work}/s.tar'"],
                         ["dd", f"if={plain}", f"of={work}/dd.tar", "bs=1M", "status=none"])
    out_size = os.path.getsize(f"{work}/s.tar")
    memory_create = peak_kib([ztar, "-cf", f"{work}/ours.tar", "-C", f"{work}/src", "big.bin"])
    fresh_out()
    memory_extract = peak_kib([ztar, "-xf", gnu_archive, "-C", out])
    memory_sparsify = peak_kib(["sh", "-c", f"'{ztar}' --sparsify -f '{plain}' > '{work}/s.tar'"])

    rows = [
        ("create (16 GiB, 1 GiB of data in 256 regions)", create, 0.5),
        ("extract GNU tar's pax archive of it", extract, 0.5),
        ("--sparsify a 1 GiB plain archive, against dd bs=1M", sparsify, 1.0),
    ]
    lines = ["zembra-tar, ratio of wall times (median of %d rounds, run in turn)" % rounds]
    for name, (ratio, ours, theirs), target in rows:
        lines.append(f"  {name}: {ratio:.2f} (zembra-tar {ours:.2f} s, peer {theirs:.2f} s), "
                     f"target {target}")
    share = out_size / os.path.getsize(plain)
    lines.append(f"  --sparsify output: {share:.3f} of the input")
    lines.append(f"  peak memory of zembra-tar: create {memory_create} KiB, extract "
                 f"{memory_extract} KiB, --sparsify {memory_sparsify} KiB")
    print("\n".join(lines))
    shutil.rmtree(work)
    if smoke:
        return
    machine = (f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores; "
               f"{platform.system()} {platform.release()}")
    tar_version = subprocess.run(["tar", "--version"], capture_output=True,
                                 text=True).stdout.splitlines()[0]
    table = [
        "## zembra-tar against GNU tar",
        "",
        f"Generated by `bench/tar_speed.py` on {datetime.date.today()}, {machine}, against "
        f"{tar_version}; the build tree's filesystem, page cache warm, `sync` between runs, "
        f"{rounds} rounds run in turn, medians.",
        "",
        "| work | zembra-tar (s) | peer (s) | ratio | target | |",
        "|---|---|---|---|---|---|",
    ]
    for name, (ratio, ours, theirs), target in rows:
        table.append(f"| {name} | {ours:.2f} | {theirs:.2f} | {ratio:.2f} | at most {target} | "
                     f"{'met' if ratio <= target else '**missed**'} |")
    table += [
        "",
        f"- `--sparsify` output: {share:.3f} of the input (target: at most 0.25, "
        f"{'met' if share <= 0.25 else '**missed**'}).",
        f"- Peak memory of zembra-tar (`/usr/bin/time -f %M`): create {memory_create} KiB, "
        f"extract {memory_extract} KiB, `--sparsify` {memory_sparsify} KiB; it does not grow "
        "with the file's size (the map aside).",
    ]
    replace_section(os.path.join(top, "docs", "benchmarks.md"), "zembra-tar", "\n".join(table))


if __name__ == "__main__":
    main()
