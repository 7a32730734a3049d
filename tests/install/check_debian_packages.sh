#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages from build/release with dpkg, builds and runs
# C consumers against them from /usr (pkg-config, shared and static, and
# find_package), checks zembra-tar and the pages, lists a GNU tar archive
# with the installed Python module, then removes the packages.
# Run as root, after `cmake --build --preset release --target package`.
set -eu
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
cleanup() {
  dpkg -r python3-zembra zembra-tar libzembra-dev libzembra0 > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
dpkg -i build/release/libzembra0_*.deb build/release/libzembra-dev_*.deb \
  build/release/zembra-tar_*.deb build/release/python3-zembra_*.deb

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
# What the packaged program and library load: the C and C++ runtimes and
# the compression libraries, nothing else.
libzembra=$(dpkg -L libzembra0 | grep -E '/libzembra\.so\.0\.[0-9.]+$' | head -n 1)
for binary in "$(command -v zembra-tar)" "$libzembra"; do
  unexpected=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -Ev '^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|libzembra\.so\.0|libz\.so\.1|libbz2\.so\.1\.0|liblzma\.so\.5|libzstd\.so\.1)$' || true)
  if [ -n "$unexpected" ]; then
    echo "FAIL: $binary needs $unexpected"
    exit 1
  fi
done
test -f /usr/share/man/man1/zembra-tar.1.gz
test -L /usr/share/man/man3/zembra_entry_free.3.gz
# The module as Debian's python3 finds it, with no hint of the source tree:
# it must load the packaged libzembra.so.0 by itself. 64 KiB of data keep the
# map the same whatever the filesystem's block size.
truncate -s 3M "$work/sparse.bin"
head -c 65536 /dev/zero | tr '\0' z |
  dd of="$work/sparse.bin" bs=1M seek=1 conv=notrunc status=none
tar --sparse --format=pax -cf "$work/sparse.tar" -C "$work" sparse.bin
listed=$(cd "$work" && env -u ZEMBRA_LIBRARY -u PYTHONPATH /usr/bin/python3 -c '
import sys, zembra
with zembra.open(sys.argv[1]) as archive:
    for member in archive:
        print(member.name, member.size, member.sparse)
        data = member.read()
        assert data == bytes(1 << 20) + b"z" * 65536 + bytes(member.size - (1 << 20) - 65536)
print(zembra.__file__)
print(*sorted({line.split()[-1] for line in open("/proc/self/maps") if "libzembra" in line}))
' sparse.tar)
printf '%s\n' "$listed"
expected="sparse.bin 3145728 [(1048576, 65536)]
/usr/lib/python3/dist-packages/zembra/__init__.py"
if [ "$(printf '%s\n' "$listed" | sed -n 1,2p)" != "$expected" ] ||
  ! printf '%s\n' "$listed" | sed -n 3p | grep -Eq '^/(usr/)?lib/[^ ]*/libzembra\.so\.0[.0-9]*$'; then
  echo "FAIL: the packaged module did not list the archive as expected"
  exit 1
fi
dpkg -r python3-zembra > /dev/null
if [ -e /usr/lib/python3/dist-packages/zembra ]; then
  echo "FAIL: python3-zembra left files behind"; exit 1
fi

echo "Debian packages: installed, used from C, CMake and Python, removed"
