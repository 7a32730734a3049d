#!/bin/sh
# SPDX-License-Identifier: MIT
# With CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR given as absolute
# paths, the installed zembra.pc must name those directories as they are.
set -eu
source_dir=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cmake -S "$source_dir" -B "$dir/build" -DZEMBRA_BUILD_TESTS=OFF -DZEMBRA_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR=/opt/zembra-lib \
  -DCMAKE_INSTALL_INCLUDEDIR=/opt/zembra-include > "$dir/log" 2>&1 || { cat "$dir/log"; exit 1; }
cmake --build "$dir/build" > "$dir/log" 2>&1 || { cat "$dir/log"; exit 1; }
DESTDIR="$dir/root" cmake --install "$dir/build" > "$dir/log" 2>&1 || { cat "$dir/log"; exit 1; }

pc="$dir/root/opt/zembra-lib/pkgconfig/zembra.pc"
libs=$(echo $(PKG_CONFIG_PATH="$dir/root/opt/zembra-lib/pkgconfig" pkg-config --libs zembra))
cflags=$(echo $(PKG_CONFIG_PATH="$dir/root/opt/zembra-lib/pkgconfig" pkg-config --cflags zembra))
[ "$libs" = "-L/opt/zembra-lib -lzembra" ] || { echo "FAIL: libs '$libs'"; cat "$pc"; exit 1; }
[ "$cflags" = "-I/opt/zembra-include" ] || { echo "FAIL: cflags '$cflags'"; cat "$pc"; exit 1; }
echo "absolute install directories: $libs $cflags"
