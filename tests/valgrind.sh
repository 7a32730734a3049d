#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the test programs of a build under valgrind memcheck; any error or
# leak fails. The count-saturation test walks 2^31 links and is left to the
# other builds.
set -eu
build=${1:-build/default}
memcheck() {
  echo "memcheck: $*"
  valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=definite,indirect,possible "$@" > /dev/null
}
memcheck "$build/tests/zembra_tests"
memcheck "$build/tests/zembra_thread_tests"
memcheck "$build/tests/zembra_scale_tests" --gtest_filter=-Scale.CountSaturatesAtIntMax
memcheck "$build/tests/zembra_scan_tests"
memcheck "$build/tests/zembra_scan_fault_tests"
memcheck "$build/tests/zembra_c_api_test"
memcheck "$build/tests/zembra_archive_tests"
memcheck "$build/tests/zembra_archive_writer_tests"
memcheck "$build/tests/zembra_extractor_tests"
memcheck "$build/tests/zembra_archive_copy_tests"
memcheck "$build/tests/zembra_compare_tests"
# That test replaces operator new itself; valgrind must leave it in place.
memcheck --soname-synonyms=somalloc=nouserintercepts "$build/tests/zembra_archive_alloc_tests"
memcheck "$build/tests/zembra_archive_c_api_test"
memcheck "$build/examples/sparse_map" "$build/examples/sparse_map"
# zembra-tar on a tree with a sparse file: create, list with the map, extract,
# compare the extracted tree with the archive, and create with -W.
# valgrind does not know openat2 (syscall 437, reported as unhandled): the
# extraction then takes its one-component-at-a-time path, checked here too.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/out"
truncate -s 1M "$work/tree/sparse"
printf 'data' | dd of="$work/tree/sparse" bs=4096 seek=100 conv=notrunc status=none
printf 'plain' > "$work/tree/plain"
ln -s plain "$work/tree/link"
memcheck "$build/tools/zembra-tar/zembra-tar" -cf "$work/a.tar" -C "$work" tree
memcheck "$build/tools/zembra-tar/zembra-tar" -tvf "$work/a.tar" --show-map
memcheck "$build/tools/zembra-tar/zembra-tar" -xf "$work/a.tar" -C "$work/out"
memcheck "$build/tools/zembra-tar/zembra-tar" -df "$work/a.tar" -C "$work/out"
memcheck "$build/tools/zembra-tar/zembra-tar" -cWf "$work/b.tar" -C "$work" tree
echo "memcheck: no errors, no leaks"
