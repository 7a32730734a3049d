#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports the functions its public headers declare and
# nothing else (none of the C++ inside), each with the symbol version of the
# committed list.
#     check_exports.sh LIBRARY VERSIONS HEADER...
set -eu
library=$1
versions=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat "$@" | grep -oE '\bzembra_[a-z0-9_]+\(' | tr -d '(' | sort -u > "$dir/declared"
nm -D --defined-only "$library" | awk '{print $NF}' | sed 's/@.*//' | grep -v '^ZEMBRA_' |
  sort -u > "$dir/exported"
if ! diff -u "$dir/declared" "$dir/exported"; then
  echo "FAIL: exported symbols differ from the header's functions (- declared, + exported)"
  exit 1
fi
# A function added in a release goes into a new version node of lib/zembra.map
# and into this list; one already released never changes its version.
nm -D --with-symbol-versions --defined-only "$library" | awk '{print $NF}' | sort > "$dir/versions"
if ! diff -u "$versions" "$dir/versions"; then
  echo "FAIL: symbol versions differ from $versions (- committed, + built)"
  exit 1
fi
# The library's calls to its own functions are direct; only the C library's
# functions are reached through the PLT.
plt=$(objdump -d --no-show-raw-insn "$library" | grep -oE '(call|jmp) +[0-9a-f]+ <[^>]+@plt>' |
  sed 's/.*<//; s/@plt>//' | sort -u)
if printf '%s\n' "$plt" | grep -E '^zembra_'; then
  echo "FAIL: the library calls its own functions through the PLT (above)"
  exit 1
fi
echo "exported symbols:"
sed 's/^/  /' "$dir/exported"
