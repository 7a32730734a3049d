#!/bin/sh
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
memcheck "$build/tests/zembra_c_api_test"
memcheck "$build/examples/sparse_map" "$build/examples/sparse_map"
echo "memcheck: no errors, no leaks"
