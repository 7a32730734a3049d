#!/bin/sh
# SPDX-License-Identifier: MIT
# A build tree that other users cannot enter (a clone in root's home, or
# under mktemp -d) must still pass the cases that run zembra-tar as another
# user. Builds the library and zembra-tar under a 0700 directory with the
# calling tree's compilers and flags, then runs those cases there; a skip
# is a failure here, since this is the place they must not skip.
#   sh closed_tree_test.sh SOURCE_DIR PYTHON CMAKE_ARGS...
set -eu
source_dir=$1
python=$2
shift 2
if [ "$(id -u)" != 0 ] || ! command -v setpriv > /dev/null; then
  echo "needs root and setpriv"
  exit 77
fi
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
[ "$(stat -c %a "$top")" = 700 ] || { echo "FAIL: $top is not 0700"; exit 1; }

cmake -S "$source_dir" -B "$top/build" "$@" -DZEMBRA_BUILD_TESTS=OFF -DZEMBRA_BUILD_EXAMPLES=OFF \
  -DZEMBRA_INSTALL=OFF > "$top/configure.log" 2>&1 || { cat "$top/configure.log"; exit 1; }
cmake --build "$top/build" --target zembra-tar -j 4 > "$top/build.log" 2>&1 ||
  { cat "$top/build.log"; exit 1; }

# The cases' own work directories go to /tmp, which any user can enter: what
# is tried here is the build tree, not a private TMPDIR.
cd "$source_dir/tests/tar"
for case in peers:Peers.test_unprivileged_extraction_applies_the_umask_and_keeps_its_owner \
  extract:Extraction.test_a_fifo_that_cannot_be_made_as_non_root \
  hostile:Hostile.test_device_nodes_are_made_as_root_and_refused_otherwise; do
  log=$top/${case#*:}.log
  TMPDIR=/tmp "$python" "${case%%:*}_test.py" "$top/build/tools/zembra-tar/zembra-tar" \
    "${case#*:}" > "$log" 2>&1 || { cat "$log"; exit 1; }
  cat "$log"
  if grep -q skipped "$log"; then
    echo "FAIL: ${case#*:} skipped in a 0700 build tree"
    exit 1
  fi
  grep -q '^Ran 1 test' "$log" || { echo "FAIL: ${case#*:} did not run"; exit 1; }
done
