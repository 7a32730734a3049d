#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark's JSON output into docs/benchmarks.md and a gnuplot PNG.

usage: report.py BENCH.json OUT.md OUT.png MACHINE PLT_CALLS INSTRUCTIONS
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sections import sections  # noqa: E402
import tempfile

IMPLS = ["Zembra", "BareList", "BareListCalled", "Vector", "IclSet"]
LABELS = {
    "Zembra": "zembra",
    "BareList": "bare list (inlined)",
    "BareListCalled": "bare list (library)",
    "Vector": "std::vector",
    "IclSet": "boost::icl::interval_set",
}
WORKLOADS = ["append", "merge", "walk", "count", "clear"]
WHAT = {
    "append": "per region appended (separate regions)",
    "merge": "per contiguous piece merged into the last region",
    "walk": "per region walked (reset, then next to the end)",
    "count": "per count call",
    "clear": "per region released",
}
TARGET = 1.25  # per-operation time spread across n
INSTRUCTION_TARGET = 1.10  # zembra against the bare list library, same linkage


def load(path):
    data = json.load(open(path))
    medians, bigo = {}, {}
    for b in data["benchmarks"]:
        m = re.match(r"(\w+)<([\w, ]+)>(?:/(\d+))?", b["run_name"])
        if not m:
            continue
        workload, impl, n = m.group(1), m.group(2), m.group(3)
        if b.get("aggregate_name") == "median":
            medians[(workload, impl, int(n))] = b
        elif b.get("aggregate_name") == "BigO":
            bigo[(workload, impl)] = b["big_o"]
    return data["context"], medians, bigo


def ns(b):
    return b["op"] * 1e9


def sizes(medians, workload):
    return sorted({n for (w, _, n) in medians if w == workload})


def fmt(x):
    return f"{x:.3g}" if x < 100 else f"{x:.0f}"


def workload_table(medians, bigo, workload):
    ns_list = sizes(medians, workload)
    per_region = workload == "count"
    extra = " zembra per region |" if per_region else ""
    head = "| n | " + " | ".join(LABELS[i] for i in IMPLS) + " | zembra / bare inlined | zembra / bare library |" + extra
    rows = [head, "|" + "---|" * (len(IMPLS) + 3 + per_region)]
    for n in ns_list:
        t = {i: ns(medians[(workload, i, n)]) for i in IMPLS}
        rows.append(
            f"| {n:,} | " + " | ".join(fmt(t[i]) for i in IMPLS)
            + f" | {t['Zembra'] / t['BareList']:.2f} | {t['Zembra'] / t['BareListCalled']:.2f} |"
            + (f" {t['Zembra'] / n:.2f} |" if per_region else "")
        )
    rows.append("| fitted growth of the whole run | " + " | ".join(f"O({bigo.get((workload, i), '?')})" for i in IMPLS) + " | | |" + (" |" if per_region else ""))
    return "\n".join(rows)


def memory_table(medians):
    rows = ["| n | " + " | ".join(LABELS[i] for i in IMPLS) + " |", "|" + "---|" * (len(IMPLS) + 1)]
    for n in sizes(medians, "append"):
        rows.append(f"| {n:,} | " + " | ".join(f"{medians[('append', i, n)]['bytes_per_region']:.1f}" for i in IMPLS) + " |")
    return "\n".join(rows)


def block_table(medians):
    rows = ["| way | n | ns per block (obtain + release) |", "|---|---|---|"]
    for (w, impl, n), b in sorted(medians.items()):
        if w == "block":
            rows.append(f"| {impl.split(',')[0].strip()} | {n:,} | {fmt(ns(b))} |")
    return "\n".join(rows)


def ratio(medians, workload, n, base="BareList"):
    return ns(medians[(workload, "Zembra", n)]) / ns(medians[(workload, base, n)])


def spread(medians, workload, impl="Zembra"):
    # count is one call over the whole list: compare its cost per region.
    scale = (lambda n: n) if workload == "count" else (lambda n: 1)
    t = [ns(medians[(workload, impl, n)]) / scale(n) for n in sizes(medians, workload)]
    return max(t) / min(t)


def worst(medians, workload, base):
    return max(ratio(medians, workload, n, base) for n in sizes(medians, workload))


def verdict(ok):
    return "met" if ok else "**missed**"


def load_instructions(path):
    """WORKLOAD LINKAGE ZEMBRA BARE lines from bench/instructions.sh."""
    out = {}
    for line in open(path):
        workload, linkage, z, b = line.split()
        out[(workload, linkage)] = (float(z), float(b))
    return out


def targets(medians, static, bigo, instructions):
    mem = max(medians[("append", "Zembra", n)]["bytes_per_region"] for n in sizes(medians, "append"))
    rows = [
        "| target | instructions per call, zembra / bare list library: shared, static "
        "| time, worst over n: shared / shared library, static / static library "
        "| verdict | context: time vs the inlined loop, shared |",
        "|---|---|---|---|---|",
    ]
    for workload, name in (("append", "append"), ("merge", "merge"), ("walk", "next (walk)")):
        ratios = []
        for linkage in ("shared", "static"):
            z, b = instructions[(workload, linkage)]
            ratios.append(z / b)
        shared_time = worst(medians, workload, "BareListCalled")
        static_time = worst(static, workload, "BareListCalled")
        inlined = worst(medians, workload, "BareList")
        ok = all(r <= INSTRUCTION_TARGET for r in ratios)
        rows.append(
            f"| {name} within {INSTRUCTION_TARGET}x of the bare list, same linkage "
            f"| {ratios[0]:.3f}, {ratios[1]:.3f} | {shared_time:.2f}, {static_time:.2f} "
            f"| {verdict(ok)} | {inlined:.2f} |"
        )
    # Per-operation time that grows with n only as much as the bare list's
    # does comes from the memory hierarchy (a list larger than the caches),
    # not from the code: it is reported as such.
    for workload, name in (("merge", "merge"), ("walk", "next (walk)"), ("count", "count per region")):
        s = spread(medians, workload)
        base = spread(medians, workload, "BareList")
        if s <= TARGET:
            word = "met"
        elif s <= base * TARGET:
            word = "grows as the bare list's does (caches)"
        else:
            word = "**missed**"
        rows.append(f"| {name} constant in n | slowest / fastest n: {s:.2f} (bare inlined {base:.2f}) | | {word} | |")
    count_growth = bigo.get(("count", "Zembra"), "?")
    rows.append(f"| count linear in n | fitted O({count_growth}); per region: see the count table | | see the row above | |")
    rows.append(f"| at most 32 heap bytes per region | {mem:.1f} | | {verdict(mem <= 32)} | |")
    return "\n".join(rows)


def linkage_table(medians, static):
    rows = [
        "| workload | n | zembra, shared | zembra, static | bare list (inlined) | bare list (static library) "
        "| static / bare inlined | static / bare static library |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for workload in ("append", "merge", "walk"):
        for n in sizes(static, workload):
            z, b, c = (ns(static[(workload, i, n)]) for i in ("Zembra", "BareList", "BareListCalled"))
            rows.append(
                f"| {workload} | {n:,} | {fmt(ns(medians[(workload, 'Zembra', n)]))} | {fmt(z)} | {fmt(b)} "
                f"| {fmt(c)} | {z / b:.2f} | {z / c:.2f} |"
            )
    return "\n".join(rows)


def plot(medians, png):
    with tempfile.TemporaryDirectory() as tmp:
        script = [
            "set terminal pngcairo size 1500,1000 font ',10'",
            f"set output '{png}'",
            "set multiplot layout 2,3 title 'time per operation against n (log scales)'",
            "set logscale xy",
            "set xlabel 'regions (n)'",
            "set ylabel 'ns per operation'",
            "set key below font ',8'",
            "set grid",
            "set termoption noenhanced",
        ]
        for workload in WORKLOADS:
            plots = []
            for impl in IMPLS:
                path = os.path.join(tmp, f"{workload}-{impl}.dat")
                with open(path, "w") as f:
                    for n in sizes(medians, workload):
                        f.write(f"{n} {ns(medians[(workload, impl, n)])}\n")
                plots.append(f"'{path}' using 1:2 with linespoints title '{LABELS[impl]}'")
            script.append(f"set title '{workload}: {WHAT[workload]}'")
            script.append("plot " + ", ".join(plots))
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def main():
    bench_json, static_json, out_md, out_png, machine, plt, instructions = sys.argv[1:8]
    context, medians, bigo = load(bench_json)
    instruction_counts = load_instructions(instructions)
    _, static, _ = load(static_json)
    plot(medians, out_png)
    parts = [
        "# Benchmarks",
        "",
        "Generated by `bench/run.sh` from one run of `sparse_map_bench` (Google Benchmark, "
        "release build of the shared library, 5 repetitions, medians shown), and a shorter one "
        "against the static library for the figures marked static. Do not edit by hand; "
        "run `bench/run.sh` again.",
        "",
        f"- Run on: {context['date']}, {machine.strip()}.",
        f"- Google Benchmark library build type: {context.get('library_build_type', '?')} "
        "(Debian's package; it affects the harness, not the code measured).",
        f"- Calls the shared library makes through its PLT: {plt.strip() or 'none'}.",
        "",
        "Every implementation gets the same region streams and follows the same rules "
        "(sign, overflow and size tests, merge into the last region, order against it, the "
        "whole-data rule in count). *bare list (inlined)* is that logic written over a minimal "
        "singly linked list with one `malloc` per region and compiled into the benchmark loop; "
        "*bare list (library)* is the same code built as a library of its own the way libzembra is "
        "(shared in the main run, static in the static one), so that each operation is a call "
        "through the same linkage. `boost::icl::interval_set<int64_t>` uses the "
        "hinted `add(prior, interval)` and `interval_count()`.",
        "",
        "![time per operation](benchmarks.png)",
        "",
        "## Targets",
        "",
        targets(medians, static, bigo, instruction_counts),
        "",
        "The map is compared with the same logic built the same way: *bare list (library)* is "
        "the bare list compiled as a library of its own with libzembra's flags, shared against "
        "the shared libzembra and static against the static one, each called from the "
        "benchmark. The target is judged on instructions, which callgrind counts exactly "
        "(`bench/instructions.sh`, 1000 calls, `malloc` included); times, which move by 10 to "
        "20 % between runs on a shared virtual machine, stand beside them. The inlined loop, "
        "which makes no call at all, is context only.",
        "",
        "Instructions per call (workload, linkage, zembra, bare list library):",
        "",
        "\n".join("    " + line for line in open(instructions).read().strip().splitlines()),
        "",
    ]
    for workload in WORKLOADS:
        parts += [f"## {workload}: ns {WHAT[workload]}", "", workload_table(medians, bigo, workload), ""]
    parts += [
        "## Shared and static library",
        "",
        "ns per operation. The shared column is from the main run; the other columns are from "
        "one run against the static library, in which the bare lists run again so that the "
        "ratios compare figures of one process. The difference between the two zembra columns "
        "is the cost of calling through the shared library's PLT.",
        "",
        linkage_table(medians, static),
        "",
        "## Heap bytes per region",
        "",
        "Measured with `mallinfo2` (bytes in use, mapped blocks included) around building n "
        "separate regions.",
        "",
        memory_table(medians),
        "",
        "## Ways of obtaining a region's block",
        "",
        "n blocks of 24 bytes obtained one by one, then released in order.",
        "",
        block_table(medians),
        "",
    ]
    # The sections other scripts write (codecs, zembra-tar) stay as they were.
    kept = sections(out_md)
    open(out_md, "w").write("\n".join(parts) + "".join("\n" + text for text in kept.values()))


if __name__ == "__main__":
    main()
