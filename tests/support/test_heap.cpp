// SPDX-License-Identifier: MIT
#include "test_heap.h"

#include "zembra_entry_private.h"

#include <cerrno>
#include <cstdlib>

namespace {

thread_local test_heap::Counts thread_counts{};
thread_local int64_t allocations_until_failure = 0;

bool refuse_this_allocation() {
  if (allocations_until_failure == 0) {
    return false;
  }
  return --allocations_until_failure == 0;
}

} // namespace

namespace test_heap {

Counts counts() { return thread_counts; }

void fail_allocation(int64_t n) { allocations_until_failure = n; }

} // namespace test_heap

void *ze_heap_alloc(std::size_t size) noexcept {
  if (refuse_this_allocation()) {
    ++thread_counts.failures;
    return nullptr;
  }
  void *block = std::malloc(size);
  if (block != nullptr) {
    ++thread_counts.allocations;
    ++thread_counts.live_blocks;
  }
  return block;
}

// A free may change errno; this one always does, so that a caller that must
// keep errno across a release is seen to keep it.
void ze_heap_free(void *block) noexcept {
  if (block != nullptr) {
    --thread_counts.live_blocks;
  }
  std::free(block);
  errno = ENOTRECOVERABLE;
}
