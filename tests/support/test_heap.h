/* SPDX-License-Identifier: MIT */
// The tests' own heap for the library: it counts every block and can fail a
// chosen allocation. State is per thread, so tests on several threads do not
// disturb each other.
#ifndef ZEMBRA_TEST_HEAP_H
#define ZEMBRA_TEST_HEAP_H

#include <cstdint>

namespace test_heap {

struct Counts {
  int64_t allocations; // successful ones since the thread started
  int64_t failures;    // allocations refused on purpose
  int64_t live_blocks; // allocated and not yet released
};

Counts counts();

// Refuses the n-th allocation from now (1: the next one); 0 disarms.
void fail_allocation(int64_t n);

// Refuses the next allocation for as long as the guard lives.
class FailNextAllocation {
public:
  FailNextAllocation() { fail_allocation(1); }
  ~FailNextAllocation() { fail_allocation(0); }
  FailNextAllocation(const FailNextAllocation &) = delete;
  FailNextAllocation &operator=(const FailNextAllocation &) = delete;
};

} // namespace test_heap

#endif
