#!/bin/sh
# SPDX-License-Identifier: MIT
# Archives a sparse file; GNU tar extracts it with its bytes and its holes.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$dir/out"; exit 1; }

mkdir "$dir/in" "$dir/x"
truncate -s 8M "$dir/in/sparse"
head -c 4096 /dev/urandom | dd of="$dir/in/sparse" bs=4096 seek=512 conv=notrunc status=none
printf 'tail' | dd of="$dir/in/sparse" bs=1 seek=8388604 conv=notrunc status=none
(cd "$dir/in" && "$tool" sparse "$dir/a.tar") > "$dir/out" 2>&1 || fail "archiving"
grep -qx "sparse" "$dir/out" || fail "the member is not named"
tar -xf "$dir/a.tar" -C "$dir/x" > "$dir/out" 2>&1 || fail "GNU tar extracting"
cmp "$dir/in/sparse" "$dir/x/sparse" > "$dir/out" 2>&1 || fail "the extracted bytes"
# The first data is where the file's is, past a hole of 2 MiB.
/usr/bin/python3 - "$dir/x/sparse" > "$dir/out" 2>&1 <<'PY' || fail "the holes"
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
first = os.lseek(fd, 0, os.SEEK_DATA)
hole = os.lseek(fd, first, os.SEEK_HOLE)
if first != 2097152 or hole >= 8388608 - 4096:
    sys.exit(f"data at {first}, a hole at {hole}")
PY

if "$tool" "$dir/missing" "$dir/b.tar" > "$dir/out" 2>&1; then fail "a missing file exits 0"; fi
grep -q "missing: Cannot stat" "$dir/out" || fail "the missing file is not reported"
echo "archive_file: all cases passed"
