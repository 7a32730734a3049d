// SPDX-License-Identifier: MIT
// Maps far larger than any archive member needs: results and allocation
// counts, never time.
#include "support/record.h"

#include "zembra_entry_private.h"

#include <climits>
#include <cstdint>

namespace {

constexpr int64_t kRegions = 10'000'000;

class Scale : public LeakCheckedTest {};

TEST_F(Scale, TenMillionSeparateRegionsCountWalkAndClear) {
  zembra::entry_ptr entry = record_of_size(INT64_MAX);
  const test_heap::Counts before = test_heap::counts();
  for (int64_t i = 0; i < kRegions; ++i) {
    zembra_entry_sparse_add_entry(entry.get(), i * 3, 2);
  }
  EXPECT_EQ(test_heap::counts().allocations - before.allocations, kRegions);
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), kRegions);

  ASSERT_EQ(zembra_entry_sparse_reset(entry.get()), kRegions);
  int64_t walked = 0;
  bool in_order = true;
  region r{};
  while (zembra_entry_sparse_next(entry.get(), &r.offset, &r.length) == 0) {
    in_order = in_order && r == region{walked * 3, 2};
    ++walked;
  }
  EXPECT_EQ(walked, kRegions);
  EXPECT_TRUE(in_order);

  zembra_entry_sparse_clear(entry.get());
  EXPECT_EQ(test_heap::counts().live_blocks, before.live_blocks);
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), 0);
}

TEST_F(Scale, TenMillionContiguousPiecesMergeIntoOneBlock) {
  zembra::entry_ptr entry = record_of_size(INT64_MAX);
  const int64_t before = test_heap::counts().allocations;
  for (int64_t i = 0; i < kRegions; ++i) {
    zembra_entry_sparse_add_entry(entry.get(), 1 + i * 7, 7);
  }
  EXPECT_EQ(test_heap::counts().allocations - before, 1);
  EXPECT_EQ(zembra::sparse_regions(entry.get()), (Regions{{1, kRegions * 7}}));
}

// A list longer than INT_MAX must make the count saturate, not overflow. Such
// a list does not fit in memory, so the test closes two regions into a cycle,
// which the count only leaves because it stops at INT_MAX.
TEST_F(Scale, CountSaturatesAtIntMax) {
  zembra::entry_ptr entry = record_of_size(1000);
  zembra_entry_sparse_add_entry(entry.get(), 10, 1);
  zembra_entry_sparse_add_entry(entry.get(), 20, 1);
  entry->sparse_tail->next = entry->sparse_head;
  const int count = zembra_entry_sparse_count(entry.get());
  entry->sparse_tail->next = nullptr;
  EXPECT_EQ(count, INT_MAX);
}

} // namespace
