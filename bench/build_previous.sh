#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds zembra-tar (and its shared library) as of a git revision, with the
# bench preset, in a detached worktree under a new temporary directory, and
# prints the binary's path (its only output on stdout), for
# `bench/tar_speed.py ZEMBRA_TAR --against PATH`:
#   bench/build_previous.sh REV
# The worktree stays for further runs; `git worktree remove --force DIR`
# (DIR: the path up to /build/) removes it.
set -eu
[ $# -eq 1 ] || { echo "usage: bench/build_previous.sh REV" >&2; exit 2; }
cd "$(dirname "$0")/.."
rev=$(git rev-parse --verify "$1^{commit}")
dir=$(mktemp -d "${TMPDIR:-/tmp}/zembra-$(git rev-parse --short "$rev").XXXXXX")
git worktree add --quiet --detach "$dir/src" "$rev"
(cd "$dir/src" && cmake --preset bench > "$dir/configure.log" &&
  cmake --build --preset bench --target zembra-tar > "$dir/build.log") || {
  echo "build_previous: the build of $1 failed; logs in $dir" >&2
  exit 1
}
echo "$dir/src/build/bench/tools/zembra-tar/zembra-tar"
