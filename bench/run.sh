#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the release presets (shared, then static for the per-call workloads),
# runs the benchmarks (5 repetitions, medians) and writes docs/benchmarks.md
# and docs/benchmarks.png from their JSON output.
#   bench/run.sh            the full run (a few minutes)
#   bench/run.sh --smoke    every benchmark at n = 1000, very briefly; writes nothing
#   bench/run.sh --codecs   only the codec benchmark and its section
set -eu
cd "$(dirname "$0")/.."
cmake --preset bench > /dev/null
cmake --build --preset bench
bench=build/bench/bench/sparse_map_bench

codecs() {
  codec_json=build/bench/codec_benchmarks.json
  build/bench/bench/sparse_codec_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$codec_json" --benchmark_out_format=json
  python3 bench/codec_report.py "$codec_json" docs/benchmarks.md
}
if [ "${1:-}" = "--codecs" ]; then # only the codecs section of docs/benchmarks.md
  codecs
  exit 0
fi
if [ "${1:-}" = "--smoke" ]; then
  "$bench" --benchmark_min_time=0.001 --benchmark_filter='/1000(/|$)'
  exec build/bench/bench/sparse_codec_bench --benchmark_min_time=0.001
fi

json=build/bench/benchmarks.json
"$bench" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json

# The same per-call workloads against the static library, in a process of
# their own: what a call into the shared library costs beyond a direct one.
cmake --preset bench-static > /dev/null
cmake --build --preset bench-static
static_json=build/bench-static/benchmarks.json
build/bench-static/bench/sparse_map_bench --benchmark_min_time=0.1 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_filter='^(append|merge|walk)<(Zembra|BareList|BareListCalled)>/' \
  --benchmark_out="$static_json" --benchmark_out_format=json

# Calls the shared library makes through its PLT: only the C library's.
plt=$(objdump -d --no-show-raw-insn build/bench/lib/libzembra.so |
  grep -oE '(call|jmp) +[0-9a-f]+ <[^>]+@plt>' | sed 's/.*<//; s/>//' | sort -u | tr '\n' ' ')
machine="$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; $(uname -sr); $(c++ --version | head -n 1); $(ldd --version | head -n 1)"
{ sh bench/instructions.sh build/bench shared; sh bench/instructions.sh build/bench-static static; } \
  > build/bench/instructions.txt
python3 bench/report.py "$json" "$static_json" docs/benchmarks.md docs/benchmarks.png "$machine" "$plt" \
  build/bench/instructions.txt
codecs
echo "wrote docs/benchmarks.md and docs/benchmarks.png"
