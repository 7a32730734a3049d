#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles and runs the C and C++ blocks of README.md against the built
# library, with the build's own compilers and flags, wrapped in a main()
# where they are fragments: what a reader copies must work as given.
set -eu
readme=$1
include=$2
library=$3
cc=${4:-cc}
cflags=${5:-}
cxx=${6:-c++}
cxxflags=${7:-}
ldflags=${8:-}
rpath=-Wl,-rpath,$(dirname "$library")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Splits the blocks into files: block-N.c / block-N.cpp.
awk -v dir="$dir" '
  /^```c$/   { lang = "c"; n++; file = dir "/block-" n "." lang; next }
  /^```cpp$/ { lang = "cpp"; n++; file = dir "/block-" n "." lang; next }
  /^```/     { lang = ""; next }
  lang != "" { print > file }
' "$readme"

count=0
for block in "$dir"/block-*; do
  count=$((count + 1))
  source=$block.wrapped.${block##*.}
  # Includes stay at the top; the rest becomes the body of main().
  if grep -q 'main(' "$block"; then
    cp "$block" "$source"
  else
    { grep '^#include' "$block"; echo 'int main(void) {'; grep -v '^#include' "$block";
      echo 'return 0; }'; } > "$source"
  fi
  case $block in
  # The build's own flags (sanitizers, coverage) stand unquoted: they are several.
  # shellcheck disable=SC2086
  *.c) "$cc" -std=c99 -Wall -Wextra -Werror $cflags -I"$include" "$source" "$library" "$rpath" \
    $ldflags -o "$block.out" ;;
  # shellcheck disable=SC2086
  *) "$cxx" -std=c++17 -Wall -Wextra -Werror $cxxflags -I"$include" "$source" "$library" \
    "$rpath" $ldflags -o "$block.out" ;;
  esac
  "$block.out" > /dev/null
  echo "compiled and ran README block $(basename "$block")"
done
[ "$count" -gt 0 ] || { echo "FAIL: no C or C++ block found in $readme"; exit 1; }
