#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages from build/release with dpkg, builds and runs
# C consumers against them from /usr (pkg-config, shared and static, and
# find_package), checks zembra-tar and the pages, then removes the packages.
# Run as root, after `cmake --build --preset release --target package`.
set -eu
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
cleanup() {
  dpkg -r zembra-tar libzembra-dev libzembra0 > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
dpkg -i build/release/libzembra0_*.deb build/release/libzembra-dev_*.deb \
  build/release/zembra-tar_*.deb

consumer=tests/install/consumer/c_consumer.c
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$consumer" $(pkg-config --cflags --libs zembra) -o "$work/shared"
"$work/shared"
ldd "$work/shared" | grep -Eq 'libzembra\.so\.0 => /(usr/)?lib/' || { echo "FAIL: not the packaged .so"; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$consumer" $(pkg-config --cflags zembra) -Wl,-Bstatic \
  $(pkg-config --static --libs zembra) -Wl,-Bdynamic -o "$work/static"
"$work/static"
if ldd "$work/static" | grep -q libzembra; then
  echo "FAIL: the static consumer needs the shared library"
  exit 1
fi

cmake -S tests/install/consumer -B "$work/cmake" -DZEMBRA_VIA=find_package > /dev/null
cmake --build "$work/cmake" > /dev/null
(cd "$work/cmake" && ctest --output-on-failure)

zembra-tar --version
test -f /usr/share/man/man1/zembra-tar.1.gz
test -L /usr/share/man/man3/zembra_entry_free.3.gz
echo "Debian packages: installed, used from C and CMake, removed"
