#!/bin/sh
# SPDX-License-Identifier: MIT
# Instructions per call of the library's add and next against the bare
# list's, built the same way (the build directory says which: build/bench for
# the shared libraries, build/bench-static for the static ones), counted by
# callgrind, which repeats exactly where timings on a shared machine do not.
# Prints one line per workload: WORKLOAD LINKAGE ZEMBRA BARE_LIST.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/bench}
linkage=${2:-shared}
bench=$build/bench/sparse_map_bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT

per_call() { # workload impl function
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" \
    --benchmark_filter="^$1<$2>/1000\$" --benchmark_min_time=0.001 > /dev/null 2>&1
  callgrind_annotate --threshold=100 --inclusive=yes --tree=caller "$out" 2>/dev/null | awk -v f="$3" '
    { line[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        if (index(line[i], "*  ???:" f) == 0) continue
        split(line[i], a, " "); total = a[1]; gsub(",", "", total)
        calls = 0
        for (j = i - 1; j > 0 && index(line[j], "< ") > 0; j--) {
          if (match(line[j], /\(([0-9,]+)x\)/)) {
            c = substr(line[j], RSTART + 1, RLENGTH - 3); gsub(",", "", c); calls += c
          }
        }
        if (calls > 0) printf "%.1f", total / calls
        exit
      }
    }'
}

for workload in append merge walk; do
  if [ "$workload" = walk ]; then
    z=$(per_call walk Zembra zembra_entry_sparse_next)
    b=$(per_call walk BareListCalled "BareListCalled::next")
  else
    z=$(per_call "$workload" Zembra zembra_entry_sparse_add_entry)
    b=$(per_call "$workload" BareListCalled "BareListCalled::add")
  fi
  echo "$workload $linkage $z $b"
done
