// SPDX-License-Identifier: MIT
// The C++ header: ownership through entry_ptr, and regions collected through
// the C walk, the whole-data rule included.
#include "support/record.h"

namespace {

class CxxHeader : public LeakCheckedTest {};

TEST_F(CxxHeader, MakeEntryIsEmptyWhenMemoryRunsOut) {
  test_heap::FailNextAllocation fail;
  EXPECT_EQ(zembra::make_entry(), nullptr);
}

TEST_F(CxxHeader, SparseRegionsRestartsTheWalkAndAppliesTheWholeDataRule) {
  zembra::entry_ptr entry = record_of_size(100);
  zembra_entry_sparse_add_entry(entry.get(), 0, 100);
  EXPECT_TRUE(zembra::sparse_regions(entry.get()).empty());

  zembra_entry_sparse_add_entry(entry.get(), 10, 10);
  zembra_entry_sparse_add_entry(entry.get(), 30, 10);
  zembra::sparse_regions(entry.get());
  EXPECT_EQ(zembra::sparse_regions(entry.get()), (Regions{{10, 10}, {30, 10}}));
}

TEST_F(CxxHeader, RegionsAreEqualOnlyWhenOffsetAndLengthBothAre) {
  EXPECT_EQ((region{1, 2}), (region{1, 2}));
  EXPECT_NE((region{1, 2}), (region{1, 3}));
  EXPECT_NE((region{1, 2}), (region{0, 2}));
}

} // namespace
