#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Appends the codec section to docs/benchmarks.md from sparse_codec_bench's
JSON output (medians of its repetitions)."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sections import replace_section  # noqa: E402


def medians(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b
    return out


def main():
    json_path, md_path = sys.argv[1], sys.argv[2]
    m = medians(json_path)
    adds = m["adds_of_the_map"]["real_time"]
    decode = m["decode_pax1_map"]["real_time"]
    encode = m["encode_pax1_map"]["real_time"]
    per_region = m["decode_pax1_map"]["bytes_per_region"]
    ratio = decode / adds
    lines = [
        "## Codecs: a pax 1.0 map of 1,000,000 regions",
        "",
        "From `sparse_codec_bench` (5 repetitions, medians): decoding the map text (14.6 MB, "
        "fed in 64 KiB pieces), the 1,000,000 checked adds that decoding makes (the floor it is "
        "held to), and encoding the map.",
        "",
        "| measure | time (ms) | per region (ns) | target | |",
        "|---|---|---|---|---|",
        f"| adds of the map | {adds:.1f} | {adds:.1f} | | |",
        f"| decode | {decode:.1f} | {decode:.1f} | at most 2x the adds: {ratio:.2f}x | "
        f"{'met' if ratio <= 2.0 else '**missed**'} |",
        f"| encode (length, then text) | {encode:.1f} | {encode:.1f} | | |",
        f"| heap held by the decoded map | | {per_region:.1f} bytes | at most 40 bytes | "
        f"{'met' if per_region <= 40 else '**missed**'} |",
        "",
    ]
    replace_section(md_path, "codecs", "\n".join(lines))


if __name__ == "__main__":
    main()
