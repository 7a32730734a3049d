#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the example on real files: sparse, dense, all hole, empty, and bad paths.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$dir/out"; exit 1; }

truncate -s 1M "$dir/sparse"
printf 'x' | dd of="$dir/sparse" bs=1 seek=524288 conv=notrunc status=none
printf 'dense' > "$dir/dense"
truncate -s 64K "$dir/hole"
: > "$dir/empty"

"$tool" "$dir/sparse" "$dir/dense" "$dir/hole" "$dir/empty" > "$dir/out" 2>&1 || fail "good files failed"
grep -q "sparse: 1048576 bytes" "$dir/out" || fail "sparse size"
grep -q "dense: 5 bytes, no holes" "$dir/out" || fail "dense file"
grep -q "empty: 0 bytes, no holes" "$dir/out" || fail "empty file"
grep -q "hole: 65536 bytes, 0 data regions" "$dir/out" || fail "all-hole file"
grep -q "0 bytes of data, 65536 bytes of holes" "$dir/out" || fail "all-hole totals"
# Where the filesystem keeps holes, the one written byte is a region of its own.
if grep -q "sparse: 1048576 bytes, no holes" "$dir/out"; then
  echo "note: this filesystem reports no holes"
else
  grep -q "1048576 bytes of holes" "$dir/out" && fail "sparse data lost"
fi

# One stretch of data before a trailing hole is one data region.
truncate -s 1M "$dir/tail"
printf 'x' | dd of="$dir/tail" conv=notrunc status=none
"$tool" "$dir/tail" > "$dir/out" 2>&1 || fail "trailing hole failed"
grep -q "tail: 1048576 bytes, 1 data region$" "$dir/out" || grep -q "tail: 1048576 bytes, no holes" "$dir/out" ||
  fail "trailing hole counted its marker"

"$tool" --help > "$dir/out" 2>&1 || fail "--help failed"
grep -q "^usage: sparse_map" "$dir/out" || fail "--help taken for a file"

# A FIFO is refused at once, and the files before it keep their output.
mkfifo "$dir/fifo"
status=0
timeout 10 "$tool" "$dir/dense" "$dir/fifo" > "$dir/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "FIFO: exit status $status (124 means it hung)"
grep -q "dense: 5 bytes, no holes" "$dir/out" || fail "output before the FIFO lost"
grep -q "sparse_map: $dir/fifo: not a regular file" "$dir/out" || fail "FIFO not refused"

status=0
"$tool" "$dir/missing" "$dir" "$dir/dense" > "$dir/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "bad input exited 0"
grep -q "sparse_map: $dir/missing: No such file or directory" "$dir/out" || fail "missing file"
grep -q "sparse_map: $dir: Is a directory" "$dir/out" || fail "directory"
grep -q "dense: 5 bytes, no holes" "$dir/out" || fail "later files not processed"

if [ "$(id -u)" -ne 0 ]; then
  cp "$dir/dense" "$dir/locked" && chmod 000 "$dir/locked"
  "$tool" "$dir/locked" > "$dir/out" 2>&1 && fail "unreadable file exited 0"
  grep -q "Permission denied" "$dir/out" || fail "no permission"
fi
echo "sparse_map example: all checks passed"
