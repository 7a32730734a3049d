#!/bin/sh
# SPDX-License-Identifier: MIT
# Lists archives GNU tar made: a sparse file in two encodings, a plain file,
# and a member the reader refuses.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$dir/out"; exit 1; }

truncate -s 1M "$dir/sparse"
head -c 4096 /dev/urandom | dd of="$dir/sparse" bs=4096 seek=64 conv=notrunc status=none
printf 'dense' > "$dir/dense"
for format in gnu pax; do
  tar --sparse --format=$format -cf "$dir/$format.tar" -C "$dir" sparse dense
  "$tool" "$dir/$format.tar" > "$dir/out" 2>&1 || fail "$format archive"
  grep -q "^sparse, 1048576 bytes" "$dir/out" || fail "$format: sparse member"
  grep -q "^  data at 262144, 4096 bytes" "$dir/out" || fail "$format: its map"
  grep -q "^dense, 5 bytes" "$dir/out" || fail "$format: plain member"
done

# A pax size that is no number: refused by name, the next member listed, exit 1.
python3 - "$dir/bad.tar" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    for name, pax in (("bad", {"size": "x1"}), ("good", {})):
        info = tarfile.TarInfo(name)
        info.size, info.pax_headers = 2, pax
        t.addfile(info, io.BytesIO(b"ok"))
PY
if "$tool" "$dir/bad.tar" > "$dir/out" 2>&1; then fail "a refused member exits 0"; fi
grep -q "^bad: " "$dir/out" || fail "the refused member is not named"
grep -q "^good, 2 bytes" "$dir/out" || fail "the member after it"

if "$tool" "$dir/missing.tar" > "$dir/out" 2>&1; then fail "a missing archive exits 0"; fi
echo "list_archive: all cases passed"
