// SPDX-License-Identifier: MIT
// The map's rules: which adds are kept, merged or ignored, the whole-data
// rule, and how the cursor behaves around adds, merges, counts and resets.
#include "support/record.h"

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Drives the sparse map of an entry through its public calls and compares the outcome with regions
// worked out by hand. A table of add and resize scripts feeds one parameterized test, which looks
// at the map once the script is done. The Cursor tests instead mix adds, resets, counts and a
// clear with single steps of a walk, since there the position matters. The last group makes an
// allocation fail and checks the state afterwards. A new record stands at the end of its walk, so
// the tests reset before they step.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

struct Op {
  enum Kind { add, resize } kind;
  int64_t a;
  int64_t b;
};

Op add(int64_t offset, int64_t length) { return {Op::add, offset, length}; }
Op resize(int64_t size) { return {Op::resize, size, 0}; }

// Plays the steps in order, and the order decides the result: an add is tested against the size in
// force at that moment, while the whole-data rule is applied later, at the count or reset. So
// {add(0, 1000), resize(2000)} on a size of 1000 accepts the region and then keeps it, because
// 1000 bytes no longer cover 2000.
void apply(zembra_entry *entry, const std::vector<Op> &ops) {
  for (const Op &op : ops) {
    if (op.kind == Op::add) {
      zembra_entry_sparse_add_entry(entry, op.a, op.b);
    } else {
      zembra_entry_set_size(entry, op.a);
    }
  }
}

struct MapCase {
  std::string name;
  int64_t size;
  std::vector<Op> ops;
  Regions expected; // what count and a full walk report afterwards
};

void PrintTo(const MapCase &c, std::ostream *out) { *out << c.name; }

class MapContents : public LeakCheckedTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapContents, CountAndWalkReportExactlyTheKeptRegions) {
  const MapCase &c = GetParam();
  zembra::entry_ptr entry = record_of_size(c.size);
  apply(entry.get(), c.ops);

  // The count comes first and already applies the whole-data rule, so the walk after it must agree
  // with it: for {add(0, 1000)} on size 1000 both report nothing.
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), static_cast<int>(c.expected.size()));
  EXPECT_EQ(zembra::sparse_regions(entry.get()), c.expected);
  expect_walk_ended(entry.get());
}

// Sums to check by hand: 991 + 10 is 1001, one past a size of 1000, while 990 + 10 just fits. In
// MergeUpToMax the second piece starts at 1 + 9 = 10 and the lengths add up to 9 + (kMax - 10) =
// kMax - 1. For add(kMax, 1) the end does not fit in int64_t at all.
const MapCase kMapCases[] = {
    {"Empty", 1000, {}, {}},
    // The whole-data rule: a lone region from 0 that covers the size is dropped.
    {"WholeDataDropped", 1000, {add(0, 1000)}, {}},
    {"OneByteShortKept", 1000, {add(0, 999)}, {{0, 999}}},
    {"NotFromZeroKeptThoughItReachesTheEnd", 1000, {add(1, 999)}, {{1, 999}}},
    {"SizeLoweredBelowTheRegionDropsIt", 1000, {add(0, 500), resize(400)}, {}},
    {"SizeRaisedBeforeCountKeepsIt", 1000, {add(0, 1000), resize(2000)}, {{0, 1000}}},
    {"TwoRegionsNeverDropped", 1000, {add(0, 10), add(20, 980), resize(5)}, {{0, 10}, {20, 980}}},
    // The size test.
    {"EndPastSizeIgnored", 1000, {add(0, 1001)}, {}},
    {"EndAtSizeAccepted", 1000, {add(990, 10)}, {{990, 10}}},
    {"EndOnePastSizeIgnored", 1000, {add(991, 10)}, {}},
    {"OffsetAtSizeWithZeroLength", 1000, {add(1000, 0)}, {{1000, 0}}},
    // The sign tests.
    {"NegativeOffsetIgnored", 1000, {add(-1, 10)}, {}},
    {"NegativeLengthIgnored", 1000, {add(10, -1)}, {}},
    // Merging and ordering against the last region.
    {"ContiguousPiecesMerge", 1000, {add(0, 100), add(100, 50)}, {{0, 150}}},
    {"OverlapIgnored", 1000, {add(0, 100), add(50, 10)}, {{0, 100}}},
    {"RepeatIgnored", 1000, {add(0, 100), add(0, 100)}, {{0, 100}}},
    {"BeforeTheLastRegionIgnored",
     1000,
     {add(0, 100), add(200, 50), add(150, 10)},
     {{0, 100}, {200, 50}}},
    {"OnlyTheLastRegionIsCompared",
     1000,
     {add(0, 100), add(200, 50), add(120, 10)},
     {{0, 100}, {200, 50}}},
    {"OneByteOfHoleKeepsRegionsApart", 1000, {add(0, 100), add(101, 9)}, {{0, 100}, {101, 9}}},
    {"ZeroLengthRegionKept", 1000, {add(10, 0)}, {{10, 0}}},
    {"ZeroLengthRegionGrowsByMerge", 1000, {add(10, 0), add(10, 5)}, {{10, 5}}},
    {"ZeroLengthMergeLeavesRegion", 1000, {add(10, 5), add(15, 0)}, {{10, 5}}},
    {"RepeatedZeroLengthAtSameOffset", 1000, {add(10, 0), add(10, 0), add(10, 0)}, {{10, 0}}},
    {"MergeIntoWholeDataIsDropped", 1000, {add(0, 600), add(600, 400)}, {}},
    // A size of 0 admits only (0, 0), which the count then drops; raising the
    // size afterwards shows that it had been accepted.
    {"ZeroSizeZeroRegionDropped", 0, {add(0, 0)}, {}},
    {"ZeroSizeZeroRegionWasAccepted", 0, {add(0, 0), resize(10)}, {{0, 0}}},
    {"ZeroSizeRejectsAllElse", 0, {add(0, 1), add(1, 0), resize(10)}, {}},
    // A negative size is not a size: the record keeps the one it had.
    {"NegativeSizeIgnored", 1000, {resize(-1), add(0, 999)}, {{0, 999}}},
    {"NegativeSizeDoesNotDropRegion", 1000, {add(0, 500), resize(kMin)}, {{0, 500}}},
    // The int64 extremes.
    {"OverflowTestAtMax", kMax, {add(kMax, 1)}, {}},
    {"LastByteBeforeMax", kMax, {add(kMax - 1, 1)}, {{kMax - 1, 1}}},
    {"EmptyRegionAtMax", kMax, {add(kMax, 0)}, {{kMax, 0}}},
    {"WholeOfMaxSizeDropped", kMax, {add(0, kMax)}, {}},
    {"MaxLengthFromOneIgnored", kMax, {add(1, kMax)}, {}},
    {"MaxOffsetAndLengthIgnored", kMax, {add(kMax, kMax)}, {}},
    {"MinOffsetIgnored", kMax, {add(kMin, 10)}, {}},
    {"MinLengthIgnored", kMax, {add(10, kMin)}, {}},
    {"MinBothIgnored", kMax, {add(kMin, kMin)}, {}},
    {"MinOffsetMaxLengthIgnored", kMax, {add(kMin, kMax)}, {}},
    {"MergeUpToMax", kMax, {add(1, 9), add(10, kMax - 10)}, {{1, kMax - 1}}},
    {"MergePastMaxIgnored", kMax, {add(1, kMax - 1), add(kMax, 1)}, {{1, kMax - 1}}},
    {"MergeOfZeroAtMax", kMax, {add(1, kMax - 1), add(kMax, 0)}, {{1, kMax - 1}}},
    {"MaxLengthAtZeroWithSmallSize", 1000, {add(0, kMax)}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, MapContents, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase> &param) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and made of letters, digits and underscores.
                           return param.param.name;
                         });

class Cursor : public LeakCheckedTest {
protected:
  zembra::entry_ptr entry = record_of_size(1000);
  zembra_entry *e() { return entry.get(); }
  void TearDown() override {
    // Members are destroyed only after TearDown returns, so the record is freed by hand before the
    // base class's TearDown runs.
    entry.reset();
    LeakCheckedTest::TearDown();
  }
  // The hole from 100 to 200 keeps the regions from merging, and two regions are outside the
  // whole-data rule. The cursor is not moved: a test that wants to walk them resets first.
  void add_two() {
    zembra_entry_sparse_add_entry(e(), 0, 100);
    zembra_entry_sparse_add_entry(e(), 200, 50);
  }
};

TEST_F(Cursor, NewRecordIsAtTheEndAndStaysThere) {
  expect_walk_ended(e());
  expect_walk_ended(e());
  EXPECT_EQ(zembra_entry_sparse_reset(e()), 0);
  expect_walk_ended(e());
}

TEST_F(Cursor, WalkHandsOutRegionsInOrderThenEndsWithZeros) {
  add_two();
  EXPECT_EQ(zembra_entry_sparse_reset(e()), 2);
  EXPECT_EQ(next_region(e()).r, (region{0, 100}));
  EXPECT_EQ(next_region(e()).r, (region{200, 50}));
  expect_walk_ended(e());
  expect_walk_ended(e());
}

TEST_F(Cursor, AddsDoNotMoveItBeforeAReset) {
  zembra_entry_sparse_add_entry(e(), 0, 100);
  expect_walk_ended(e());
}

TEST_F(Cursor, ResetOnWholeDataMapLeavesItAtTheEnd) {
  zembra_entry_sparse_add_entry(e(), 0, 1000);
  // The reset applies the whole-data rule itself: the region runs from 0 to 1000, the full size,
  // and is gone before any count is asked for.
  EXPECT_EQ(zembra_entry_sparse_reset(e()), 0);
  expect_walk_ended(e());
  EXPECT_EQ(zembra_entry_sparse_count(e()), 0);
}

TEST_F(Cursor, StandingOnTheLastRegionSeesItsMerge) {
  add_two();
  zembra_entry_sparse_reset(e());
  EXPECT_EQ(next_region(e()).r, (region{0, 100}));
  // 250 is where {200, 50} ends, so the add lengthens that region to 60. The cursor stands on it
  // but has not handed it out, so the next step gives the new length.
  zembra_entry_sparse_add_entry(e(), 250, 10);
  EXPECT_EQ(next_region(e()).r, (region{200, 60}));
  expect_walk_ended(e());
}

TEST_F(Cursor, PastTheEndMissesAMergeUntilReset) {
  zembra_entry_sparse_add_entry(e(), 0, 100);
  zembra_entry_sparse_reset(e());
  // Steps over the only region, which leaves the cursor past the end. The merge that follows
  // lengthens a region already handed out, and the walk does not go back for it.
  next_region(e());
  zembra_entry_sparse_add_entry(e(), 100, 50);
  expect_walk_ended(e());
  EXPECT_EQ(zembra::sparse_regions(e()), (Regions{{0, 150}}));
}

TEST_F(Cursor, PastTheEndMissesAppendsUntilReset) {
  add_two();
  zembra::sparse_regions(e());
  zembra_entry_sparse_add_entry(e(), 300, 10);
  expect_walk_ended(e());
  EXPECT_EQ(zembra_entry_sparse_reset(e()), 3);
  EXPECT_EQ(next_region(e()).r, (region{0, 100}));
  EXPECT_EQ(next_region(e()).r, (region{200, 50}));
  EXPECT_EQ(next_region(e()).r, (region{300, 10}));
  expect_walk_ended(e());
}

TEST_F(Cursor, MidWalkReachesRegionsAppendedMeanwhile) {
  add_two();
  zembra_entry_sparse_reset(e());
  next_region(e());
  // The cursor stands on {200, 50}, not past it, so the region appended behind that one is still
  // ahead of the walk.
  zembra_entry_sparse_add_entry(e(), 300, 10);
  EXPECT_EQ(next_region(e()).r, (region{200, 50}));
  EXPECT_EQ(next_region(e()).r, (region{300, 10}));
  expect_walk_ended(e());
}

TEST_F(Cursor, ResetRestartsAWalk) {
  add_two();
  zembra_entry_sparse_reset(e());
  next_region(e());
  zembra_entry_sparse_reset(e());
  EXPECT_EQ(next_region(e()).r, (region{0, 100}));
}

TEST_F(Cursor, CountDoesNotMoveIt) {
  add_two();
  zembra_entry_sparse_reset(e());
  next_region(e());
  EXPECT_EQ(zembra_entry_sparse_count(e()), 2);
  EXPECT_EQ(next_region(e()).r, (region{200, 50}));
}

TEST_F(Cursor, ClearPutsItAtTheEndAndTheMapRefills) {
  add_two();
  zembra_entry_sparse_reset(e());
  // The cursor stands on {0, 100} when that region is removed, so clear has to move it away as
  // well.
  zembra_entry_sparse_clear(e());
  EXPECT_EQ(zembra_entry_sparse_count(e()), 0);
  zembra_entry_sparse_add_entry(e(), 0, 10);
  expect_walk_ended(e());
  EXPECT_EQ(zembra_entry_sparse_reset(e()), 1);
  EXPECT_EQ(next_region(e()).r, (region{0, 10}));
  expect_walk_ended(e());
}

TEST_F(Cursor, IgnoredAddsChangeNothing) {
  add_two();
  zembra_entry_sparse_reset(e());
  next_region(e());
  const test_heap::Counts before = test_heap::counts();
  // The size and sign tests refuse the first six: 300 + 701, for one, ends at 1001. The last three
  // start before 250, where the last region ends; 249 overlaps it by one byte.
  const Op ignored[] = {add(-1, 10),   add(10, -1),  add(kMin, kMin), add(kMax, 1), add(1, kMax),
                        add(300, 701), add(249, 10), add(0, 100),     add(150, 10)};
  for (const Op &op : ignored) {
    apply(e(), {op});
  }
  EXPECT_EQ(test_heap::counts().allocations, before.allocations);
  EXPECT_EQ(next_region(e()).r, (region{200, 50}));
  EXPECT_EQ(zembra::sparse_regions(e()), (Regions{{0, 100}, {200, 50}}));
}

TEST_F(Cursor, EveryNewRegionIsOneBlockAndAMergeIsNone) {
  const int64_t before = test_heap::counts().allocations;
  zembra_entry_sparse_add_entry(e(), 0, 10);
  zembra_entry_sparse_add_entry(e(), 10, 10);
  zembra_entry_sparse_add_entry(e(), 30, 10);
  // The adds at 0 and at 30 take a block each; the one at 10 continues {0, 10} and takes none.
  EXPECT_EQ(test_heap::counts().allocations - before, 2);
}

class FailedAllocation : public LeakCheckedTest {};

TEST_F(FailedAllocation, LeavesMapCursorAndCountAsTheyWere) {
  zembra::entry_ptr entry = record_of_size(1000);
  zembra_entry_sparse_add_entry(entry.get(), 0, 100);
  zembra_entry_sparse_add_entry(entry.get(), 200, 50);
  zembra_entry_sparse_reset(entry.get());
  next_region(entry.get());
  const test_heap::Counts before = test_heap::counts();
  {
    test_heap::FailNextAllocation fail;
    zembra_entry_sparse_add_entry(entry.get(), 300, 10);
    EXPECT_EQ(test_heap::counts().failures - before.failures, 1);
  }
  EXPECT_EQ(test_heap::counts().live_blocks, before.live_blocks);
  EXPECT_EQ(next_region(entry.get()).r, (region{200, 50}));
  expect_walk_ended(entry.get());
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), 2);
  // The map still grows once memory is back.
  zembra_entry_sparse_add_entry(entry.get(), 300, 10);
  EXPECT_EQ(zembra::sparse_regions(entry.get()), (Regions{{0, 100}, {200, 50}, {300, 10}}));
}

TEST_F(FailedAllocation, AMergeNeedsNoMemory) {
  zembra::entry_ptr entry = record_of_size(1000);
  zembra_entry_sparse_add_entry(entry.get(), 0, 100);
  const int64_t failures = test_heap::counts().failures;
  // The guard stays armed across the merge: if the merge asked for memory, the failure count would
  // go up.
  test_heap::FailNextAllocation fail;
  zembra_entry_sparse_add_entry(entry.get(), 100, 50);
  EXPECT_EQ(test_heap::counts().failures, failures);
  EXPECT_EQ(zembra::sparse_regions(entry.get()), (Regions{{0, 150}}));
}

TEST_F(FailedAllocation, NewRecordIsNull) {
  test_heap::FailNextAllocation fail;
  EXPECT_EQ(zembra_entry_new(), nullptr);
}

} // namespace
