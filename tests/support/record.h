/* SPDX-License-Identifier: MIT */
// What the tests share: records of a chosen size, printable regions, and a
// fixture that fails a test which leaves a block behind.
#ifndef ZEMBRA_TEST_RECORD_H
#define ZEMBRA_TEST_RECORD_H

#include "test_heap.h"
#include "zembra_entry.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace zembra {
inline std::ostream &operator<<(std::ostream &out, const region &r) {
  return out << "(" << r.offset << ", " << r.length << ")";
}
} // namespace zembra

using zembra::region;
using Regions = std::vector<region>;

inline zembra::entry_ptr record_of_size(int64_t size) {
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_entry_set_size(entry.get(), size);
  return entry;
}

// The region the cursor hands out next, or the end marker (0, 0).
struct Step {
  int status;
  region r;
};

inline Step next_region(zembra_entry *entry) {
  Step step{0, {-1, -1}};
  step.status = zembra_entry_sparse_next(entry, &step.r.offset, &step.r.length);
  return step;
}

inline void expect_walk_ended(zembra_entry *entry) {
  const Step step = next_region(entry);
  EXPECT_EQ(step.status, ZEMBRA_SPARSE_END);
  EXPECT_EQ(step.r, (region{0, 0}));
}

// Counts from construction, before a derived fixture's members make records;
// such a fixture releases them in TearDown before calling this one's.
class LeakCheckedTest : public ::testing::Test {
protected:
  LeakCheckedTest() : live_at_start_(test_heap::counts().live_blocks) {}
  void TearDown() override {
    EXPECT_EQ(test_heap::counts().live_blocks, live_at_start_) << "blocks leaked";
  }

private:
  int64_t live_at_start_;
};

#endif
