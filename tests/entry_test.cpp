// SPDX-License-Identifier: MIT
// The entry record around the map: its size, reuse and disposal.
#include "support/record.h"

#include <cstdint>
#include <string>

namespace {

// Checks a single record at a time: what its size getter, region count and region walk report
// after it is made, resized, cleared and freed. Entry takes its set-up and its leak check from
// LeakCheckedTest, so a test need not count blocks unless the moment of release matters. The
// Version test stands outside that fixture because it touches no record.
class Entry : public LeakCheckedTest {};

TEST_F(Entry, NewRecordHasSizeZeroAndNoMap) {
  zembra::entry_ptr entry = zembra::make_entry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(zembra_entry_size(entry.get()), 0);
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), 0);
  expect_walk_ended(entry.get());
}

TEST_F(Entry, SizeKeepsAnyNonNegativeValueAndIgnoresNegativeOnes) {
  zembra::entry_ptr entry = zembra::make_entry();
  // 0 after a non-zero size: a set that ignored 0 would keep the 1.
  for (int64_t size : {INT64_C(1), INT64_C(0), INT64_MAX}) {
    zembra_entry_set_size(entry.get(), size);
    EXPECT_EQ(zembra_entry_size(entry.get()), size);
  }
  // The record still holds INT64_MAX from the last pass of the loop above, so an ignored negative
  // value shows as that number.
  for (int64_t size : {INT64_C(-1), INT64_MIN}) {
    zembra_entry_set_size(entry.get(), size);
    EXPECT_EQ(zembra_entry_size(entry.get()), INT64_MAX);
  }
}

TEST(Version, TheLibraryReportsTheVersionOfItsHeader) {
  EXPECT_EQ(zembra_version_number(), ZEMBRA_VERSION_NUMBER);
  EXPECT_STREQ(zembra_version_string(), ZEMBRA_VERSION_STRING);
  EXPECT_EQ(std::to_string(ZEMBRA_VERSION_MAJOR) + "." + std::to_string(ZEMBRA_VERSION_MINOR) +
                "." + std::to_string(ZEMBRA_VERSION_PATCH),
            zembra_version_string());
}

TEST_F(Entry, ClearEmptiesTheRecordForReuse) {
  zembra::entry_ptr entry = record_of_size(1000);
  zembra_entry_sparse_add_entry(entry.get(), 0, 10);
  zembra_entry_sparse_add_entry(entry.get(), 20, 10);
  zembra_entry_sparse_reset(entry.get());
  // Counted with both regions in place, so the drop of 2 after the clear is one block for each
  // region while the record itself stays allocated.
  const int64_t live_with_map = test_heap::counts().live_blocks;

  zembra_entry_clear(entry.get());
  EXPECT_EQ(test_heap::counts().live_blocks, live_with_map - 2);
  EXPECT_EQ(zembra_entry_size(entry.get()), 0);
  expect_walk_ended(entry.get());
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), 0);

  // Clearing set the size back to 0, so it is set again before the region from 5 to 10 is added. A
  // region left from before, at 0 or 20, would show in the comparison.
  zembra_entry_set_size(entry.get(), 50);
  zembra_entry_sparse_add_entry(entry.get(), 5, 5);
  EXPECT_EQ(zembra::sparse_regions(entry.get()), (Regions{{5, 5}}));
}

TEST_F(Entry, FreeReleasesTheMapAndAcceptsNull) {
  // A raw pointer, so that the test makes the one call to free itself.
  zembra_entry *entry = zembra_entry_new();
  zembra_entry_set_size(entry, 1000);
  zembra_entry_sparse_add_entry(entry, 0, 10);
  zembra_entry_sparse_add_entry(entry, 20, 10);
  zembra_entry_free(entry);
  zembra_entry_free(nullptr);
  // LeakCheckedTest fails the test if a region outlived its record.
}

} // namespace
