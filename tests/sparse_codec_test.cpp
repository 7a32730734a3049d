// SPDX-License-Identifier: MIT
// The checked add, the pax 1.0 encoder and the decoders of the four GNU
// sparse encodings: each refusal with its status and an empty map, the forms
// GNU tar writes, and encode/decode round trips.
#include "support/sparse_codec.h"
#include "support/sparse_model.h"

#include <random>

namespace {

using sparse_codec::decode_gnu;
using sparse_codec::decode_pax;
using sparse_codec::GnuBlocks;
using sparse_codec::Outcome;
using sparse_codec::pax1_text;
using sparse_codec::Record;
using sparse_codec::walk;
using sparse_codec::widened;

// Top of the int64_t range. The cases use it as an entry size to tell an end that just fits from
// one that does not: kMax - 1 plus 1 is accepted, kMax plus 1 is not.
constexpr int64_t kMax = INT64_MAX;
// Passed as the region limit wherever a case is not about the limit itself, so a refusal there has
// some other cause, except in the cases with a huge count.
constexpr int64_t kLimit = ZEMBRA_SPARSE_DEFAULT_LIMIT;

// --- the checked add -------------------------------------------------------

struct AddCase {
  // One call of the checked add. The size is the entry's, the regions in before must all be
  // accepted first, and add is the region under test with the status it must give. The map
  // expected afterwards is not listed, because the test computes it with the model.
  const char *name;
  int64_t size;
  Regions before;
  region add;
  int status;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// AddCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const AddCase &c, std::ostream *out) { *out << c.name; }

class CheckedAdd : public LeakCheckedTest, public ::testing::WithParamInterface<AddCase> {};

// Runs the same adds on a real entry and on the model, then compares the two maps. Accepted and
// refused cases share the one comparison: a refused region has to leave the entry exactly as the
// model has it.
TEST_P(CheckedAdd, ReturnsWhyAndChangesNothingWhenItRefuses) {
  const AddCase &c = GetParam();
  zembra::entry_ptr entry = record_of_size(c.size);
  for (const region &r : c.before) {
    // An assertion and not an expectation, since a setup region that was refused would leave the
    // case testing another map than its table row describes.
    ASSERT_EQ(zembra_entry_sparse_add_checked(entry.get(), r.offset, r.length), 0);
  }
  sparse_model::Map model;
  model.set_size(c.size);
  for (const region &r : c.before) {
    model.add(r.offset, r.length, false);
  }
  // The model gets the region under test even when a refusal is expected, so what a refused add
  // leaves behind is decided by the model and not by this test.
  model.add(c.add.offset, c.add.length, false);

  EXPECT_EQ(zembra_entry_sparse_add_checked(entry.get(), c.add.offset, c.add.length), c.status);
  EXPECT_EQ(walk(entry.get()), model.regions) << "the silent add's result";
}

// The rows fix both the limits and the order of the checks. With size 1000, {990, 10} ends at 1000
// and is accepted, while {991, 10} ends at 1001 and is past the size. {100, 1000} after {200, 10}
// is wrong twice, ending at 1100 and starting before 210, and must report the size. An end beyond
// INT64_MAX has a status of its own, even though it is past the size too.
const AddCase kAddCases[] = {
    {"Appended", 1000, {}, {10, 5}, 0},
    {"Merged", 1000, {{0, 10}}, {10, 5}, 0},
    {"ZeroLengthKept", 1000, {{0, 10}}, {500, 0}, 0},
    {"EndAtSize", 1000, {}, {990, 10}, 0},
    {"NegativeOffset", 1000, {}, {-1, 10}, ZEMBRA_SPARSE_ENEGATIVE},
    {"NegativeLength", 1000, {}, {10, -1}, ZEMBRA_SPARSE_ENEGATIVE},
    {"BothNegativeAndOverflowingReportsTheSign", kMax, {}, {-1, kMax}, ZEMBRA_SPARSE_ENEGATIVE},
    {"EndPastInt64Max", kMax, {}, {kMax, 1}, ZEMBRA_SPARSE_EOVERFLOW},
    {"EndAtInt64Max", kMax, {}, {kMax - 1, 1}, 0},
    {"PastTheSize", 1000, {}, {991, 10}, ZEMBRA_SPARSE_EPASTSIZE},
    {"Overlap", 1000, {{0, 100}}, {50, 10}, ZEMBRA_SPARSE_EORDER},
    {"Repeat", 1000, {{0, 100}}, {0, 100}, ZEMBRA_SPARSE_EORDER},
    {"Descending", 1000, {{200, 10}}, {100, 10}, ZEMBRA_SPARSE_EORDER},
    {"PastTheSizeBeforeOrder", 1000, {{200, 10}}, {100, 1000}, ZEMBRA_SPARSE_EPASTSIZE},
};

// The lambda turns the case's name into the test's name. GoogleTest needs such names to be unique
// within the instantiation and made of letters, digits and underscores, so a new row needs a name
// of that form.
INSTANTIATE_TEST_SUITE_P(Statuses, CheckedAdd, ::testing::ValuesIn(kAddCases),
                         [](const auto &param) { return std::string(param.param.name); });

// The second region starts at 100, away from the end of the first at 10, so it cannot be merged
// and needs room of its own. The inner block closes before walk is called, because walk builds a
// container and must not meet the refused allocation.
TEST(CheckedAddMemory, ReportsNoMemoryAndKeepsTheMap) {
  zembra::entry_ptr entry = record_of_size(1000);
  ASSERT_EQ(zembra_entry_sparse_add_checked(entry.get(), 0, 10), 0);
  {
    test_heap::FailNextAllocation refuse;
    EXPECT_EQ(zembra_entry_sparse_add_checked(entry.get(), 100, 10), ZEMBRA_SPARSE_ENOMEM);
  }
  EXPECT_EQ(walk(entry.get()), (Regions{{0, 10}}));
}

TEST(Strerror, NamesEveryStatusAndNeverReturnsNull) {
  // The range starts three below ZEMBRA_SPARSE_EIO and ends at 1, the value with which the map
  // decoder asks for more text, so numbers that are no error status are asked for as well.
  for (int status = ZEMBRA_SPARSE_EIO - 3; status <= 1; ++status) {
    ASSERT_NE(zembra_sparse_strerror(status), nullptr);
  }
  EXPECT_STREQ(zembra_sparse_strerror(ZEMBRA_SPARSE_EORDER), "region out of order or overlapping");
  EXPECT_STREQ(zembra_sparse_strerror(12345), "unknown status");
  EXPECT_STRNE(zembra_sparse_strerror(ZEMBRA_SPARSE_EIO), "unknown status");
}

// --- the encoder -----------------------------------------------------------

struct EncodeCase {
  // One map for the encoder. The test adds the regions of map with the checked add, sets the final
  // size, encodes, and compares the entry with stored. The text is derived from stored, so a row
  // needs no text of its own.
  const char *name;
  int64_t size;
  Regions map;
  Regions stored;          // the map afterwards, and (with (size, 0) last) the text
  // The test takes any value from 0 up as a lowered size, so -1 is what keeps the size unchanged.
  int64_t lowered_to = -1; // the size set after the adds, when there is one
};

void PrintTo(const EncodeCase &c, std::ostream *out) { *out << c.name; }

class Encoder : public LeakCheckedTest, public ::testing::WithParamInterface<EncodeCase> {};

// Gives the regions as the text lists them, ending with (size, 0). A marker already in last place
// is not repeated. For size 4096, {1024, 3072} becomes {1024, 3072}, {4096, 0}, while a list that
// already ends in {4096, 0} comes back unchanged. An empty list becomes the marker alone.
Regions with_final_marker(Regions regions, int64_t size) {
  if (regions.empty() || !(regions.back().offset == size && regions.back().length == 0)) {
    regions.push_back({size, 0});
  }
  return regions;
}

// Encodes in two calls: the first, with no buffer, is expected to fail with ZEMBRA_SPARSE_ENOSPACE
// and report the length, and the second fills a buffer of exactly that length. On any other first
// status the result is empty and the caller finds the reason in status, so callers check status
// before the text.
std::string encode(zembra_entry *entry, int *status) {
  std::size_t length = 0;
  *status = zembra_entry_sparse_encode_pax1(entry, nullptr, 0, &length);
  if (*status != ZEMBRA_SPARSE_ENOSPACE) {
    return {};
  }
  // Filled with 'x' rather than zero bytes, so that padding the encoder failed to write would
  // differ from the expected text instead of looking right by chance.
  std::string text(length, 'x');
  *status = zembra_entry_sparse_encode_pax1(entry, text.data(), text.size(), &length);
  return text;
}

// Checks the rewritten map twice, against the table's hand-written regions and against the model's
// widening of the original map, so a mistake in either one shows up as a disagreement. The text is
// then compared with the one built from the table's regions plus the final marker.
TEST_P(Encoder, WidensToBlocksAndEndsWithTheSize) {
  const EncodeCase &c = GetParam();
  zembra::entry_ptr entry = record_of_size(c.size);
  for (const region &r : c.map) {
    ASSERT_EQ(zembra_entry_sparse_add_checked(entry.get(), r.offset, r.length), 0) << r;
  }
  const int64_t size = c.lowered_to >= 0 ? c.lowered_to : c.size;
  // The size is lowered only after the adds, because the checked add would refuse a region that
  // ends past it. This is how a map can come to hold regions beyond its entry's size.
  zembra_entry_set_size(entry.get(), size);
  int status = 0;
  const std::string text = encode(entry.get(), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(walk(entry.get()), c.stored);
  EXPECT_EQ(walk(entry.get()), widened(c.map, size)) << "against the model of the widening";
  EXPECT_EQ(text, pax1_text(with_final_marker(c.stored, size)));
  expect_walk_ended(entry.get());

  // The map was rewritten in place; a region added afterwards still goes last.
  if (size <= kMax - 1024) {
    // The guard above keeps size + 1024 from overflowing, which leaves out the case near
    // INT64_MAX. For size 1000 the entry grows to 2024 and the new region covers 1512 to 2024. It
    // starts 512 bytes past the old end, so it can merge with nothing and has to appear as a
    // separate last region, after a (size, 0) marker if one is stored.
    zembra_entry_set_size(entry.get(), size + 1024);
    ASSERT_EQ(zembra_entry_sparse_add_checked(entry.get(), size + 512, 512), 0);
    Regions with_one_more = c.stored;
    with_one_more.push_back({size + 512, 512});
    EXPECT_EQ(walk(entry.get()), with_one_more) << "added after the encoding";
  }
}

// A map whose text is exactly `length` bytes before its padding: 512-byte
// regions every KiB, then a size with as many digits as make up the rest.
EncodeCase text_of_length(const char *name, std::size_t length) {
  // Tries one region, then two and so on, and returns the first map that fits. There is no other
  // way out of the loop, so length must be one that some map reaches. It runs while kEncodeCases
  // is being initialised, before any test. Offsets, lengths and sizes are multiples of 512, so the
  // encoder's widening leaves the map as it is and the same list serves as map and as stored.
  for (int64_t regions = 1;; ++regions) {
    Regions map;
    for (int64_t i = 0; i < regions; ++i) {
      map.push_back({i * 1024, 512});
    }
    for (int64_t size = regions * 1024; size <= kMax / 10; size *= 10) {
      const Regions stored = with_final_marker(map, size);
      const std::string text = pax1_text(stored);
      // The text proper ends in a newline, so the last byte that is not zero marks its end and
      // what follows is padding.
      const std::size_t unpadded = text.find_last_not_of('\0') + 1;
      if (unpadded == length) {
        return {name, size, map, stored};
      }
    }
  }
}

// Starts are rounded down and ends up to 512, then cut at the size. With size 2000, {0, 100}
// becomes 0 to 512 and {1000, 100} becomes 512 to 1536; they touch, so one region {0, 1536} is
// stored, then the marker. With size 1000, {600, 100} ends at 1000 instead of 1024 and is {512,
// 488}, which needs no marker. Near INT64_MAX the rounded end would not fit, and the cut at the
// size gives {kMax - 511, 511}.
const EncodeCase kEncodeCases[] = {
    {"AlignedStaysWithMarker", 4096, {{512, 1024}, {4096, 0}}, {{512, 1024}, {4096, 0}}},
    {"MarkerAddedForATrailingHole", 4096, {{0, 512}}, {{0, 512}, {4096, 0}}},
    {"DataToTheEndNeedsNoStoredMarker", 4096, {{1024, 3072}}, {{1024, 3072}}},
    {"WidenedOutward", 4096, {{600, 100}}, {{512, 512}, {4096, 0}}},
    {"WidenedOnlyToTheSize", 1000, {{600, 100}}, {{512, 488}}},
    {"WideningJoinsRegions", 2000, {{0, 100}, {1000, 100}}, {{0, 1536}, {2000, 0}}},
    {"WideningMakesThemTouch", 4096, {{0, 100}, {600, 10}}, {{0, 1024}, {4096, 0}}},
    {"InteriorZeroLengthDropped", 4096, {{512, 0}, {1024, 512}}, {{1024, 512}, {4096, 0}}},
    {"AllHole", 1 << 20, {{1 << 20, 0}}, {{1 << 20, 0}}},
    {"OnlyAnInteriorZeroLength", 4096, {{100, 0}}, {{4096, 0}}},
    {"UnalignedSize", 1500, {{0, 10}, {1400, 100}}, {{0, 512}, {1024, 476}}},
    {"EmptyMember", 0, {{0, 0}}, {{0, 0}}},
    {"PastEightGiB",
     int64_t{12} << 30,
     {{int64_t{9} << 30, 4096}},
     {{int64_t{9} << 30, 4096}, {int64_t{12} << 30, 0}}},
    {"NearInt64Max", kMax, {{kMax - 10, 5}}, {{kMax - 511, 511}}},
    // Regions are clipped to a size lowered after they were added, or dropped.
    {"SizeLoweredAfterTheAdds",
     8192,
     {{0, 512}, {1024, 1024}, {6144, 100}},
     {{0, 512}, {1024, 476}},
     1500},
    {"SizeLoweredBelowTheMarker", 8192, {{0, 512}, {8192, 0}}, {{0, 512}, {4096, 0}}, 4096},
    {"SizeLoweredToARegionsStart", 8192, {{0, 100}, {4000, 512}}, {{0, 512}, {4000, 0}}, 4000},
    text_of_length("TextOfExactlyOneBlock", 512),
    text_of_length("TextOneBytePastABlock", 513),
};

INSTANTIATE_TEST_SUITE_P(Maps, Encoder, ::testing::ValuesIn(kEncodeCases),
                         [](const auto &param) { return std::string(param.param.name); });

// The second encoding starts from a map that is already widened and must give the same bytes, so
// encoding an entry again before writing it changes nothing.
TEST_F(LeakCheckedTest, EncoderIsIdempotentAndAsksForItsLength) {
  zembra::entry_ptr entry = record_of_size(10000);
  zembra_entry_sparse_add_entry(entry.get(), 100, 10);
  int status = 0;
  const std::string first = encode(entry.get(), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(encode(entry.get(), &status), first);
  std::size_t length = 0;
  // One byte too few, the closest a buffer can come to being large enough. The call has to refuse
  // it and still report the full length, which is what lets a caller allocate and try again.
  std::string small(first.size() - 1, '\0');
  EXPECT_EQ(zembra_entry_sparse_encode_pax1(entry.get(), small.data(), small.size(), &length),
            ZEMBRA_SPARSE_ENOSPACE);
  EXPECT_EQ(length, first.size());
  // The region 100 to 110 widens to 0 to 512, and the hole after it calls for a marker at 10000.
  // That makes a count of 2, the pair 0 and 512, and the pair 10000 and 0, whose last newline is
  // left out of the 15 bytes compared.
  EXPECT_EQ(first.substr(0, 15), std::string("2\n0\n512\n10000\n0", 15));
}

TEST_F(LeakCheckedTest, EncoderRefusesAnEmptyMapAndKeepsTheMapWhenMemoryRunsOut) {
  zembra::entry_ptr entry = record_of_size(10000);
  // Starts at a value the encoder would not produce, so the later check for 0 proves that the
  // refusal wrote the length.
  std::size_t length = 99;
  EXPECT_EQ(zembra_entry_sparse_encode_pax1(entry.get(), nullptr, 0, &length),
            ZEMBRA_SPARSE_EMISSING);
  EXPECT_EQ(length, 0U);
  // Encoding would change both regions: the first would widen to {0, 512} and the second, being
  // empty and inside the file, would be dropped. Finding them untouched after the refused
  // allocation therefore shows that the map was not rewritten in part.
  zembra_entry_sparse_add_entry(entry.get(), 100, 10);
  zembra_entry_sparse_add_entry(entry.get(), 200, 0);
  {
    test_heap::FailNextAllocation refuse;
    EXPECT_EQ(zembra_entry_sparse_encode_pax1(entry.get(), nullptr, 0, &length),
              ZEMBRA_SPARSE_ENOMEM);
  }
  EXPECT_EQ(walk(entry.get()), (Regions{{100, 10}, {200, 0}}));
}

// --- the 1.0 map decoder ---------------------------------------------------

std::vector<Record> pax1_records(const std::string &real_size) {
  // The records that announce a 1.0 map. The size is taken as text, so that cases can hand the
  // decoder one that is not a valid number, such as -1. A case about a missing or different
  // version lists its own records instead.
  return {{"GNU.sparse.major", "1"},
          {"GNU.sparse.minor", "0"},
          {"GNU.sparse.name", "dir/file"},
          {"GNU.sparse.realsize", real_size}};
}

struct DecodeCase {
  // The records go to the decoder in the order listed, since several cases depend on that order,
  // and data follows them as the map text. The map field counts only when status is 0; for a
  // refusal the test expects an empty map whatever the row says.
  const char *name;
  std::vector<Record> records;
  std::string data; // the 1.0 map text, when the encoding has one
  int status;
  Regions map = {}; // what an accepted map holds
};

void PrintTo(const DecodeCase &c, std::ostream *out) { *out << c.name; }

class PaxDecoder : public LeakCheckedTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(PaxDecoder, AcceptsOrRefusesWithItsStatus) {
  const DecodeCase &c = GetParam();
  // The same text is fed a byte at a time, seven bytes at a time and in pieces longer than any
  // text in the tables. Status and map have to be the same for each, so the result cannot depend
  // on where a number or a line is cut.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const Outcome out = decode_pax(kLimit, c.records, c.data, piece);
    EXPECT_EQ(out.status, c.status)
        << "pieces of " << piece << ": " << zembra_sparse_strerror(out.status);
    // A refusal has to leave no regions at all, even when earlier ones in the same map were
    // accepted before the bad one was met.
    EXPECT_EQ(out.map, c.status == 0 ? c.map : Regions{}) << "pieces of " << piece;
  }
}

// Fills the text with zero bytes up to the next multiple of 512. Two bytes become 512, a text of
// exactly 512 bytes stays as it is, and an empty one stays empty.
std::string padded(std::string text) {
  text.resize((text.size() + 511) / 512 * 512, '\0');
  return text;
}

// A number may have up to 19 digits, leading zeros included: nineteen zeros are accepted as 0 and
// twenty are refused. Nineteen nines are malformed, being above INT64_MAX, while an offset that
// fits but whose end does not gives ZEMBRA_SPARSE_EOVERFLOW. Padding met where a region is still
// due is a wrong count; text that simply stops is truncated. A marker touching the region before
// it merges, so {0, 1024} and {1024, 0} come out as {0, 1024}.
const DecodeCase kPax1Cases[] = {
    {"GnuTarForm",
     pax1_records("3145728"),
     padded("2\n1048576\n4096\n3145728\n0\n"),
     0,
     {{1048576, 4096}, {3145728, 0}}},
    {"AllHole", pax1_records("1000"), padded("1\n1000\n0\n"), 0, {{1000, 0}}},
    {"DataToTheEndWithMarker",
     pax1_records("1024"),
     padded("2\n0\n1024\n1024\n0\n"),
     0,
     {{0, 1024}}},
    {"NoRegions", pax1_records("1000"), padded("0\n"), 0, {}},
    {"InteriorZeroLengthKept",
     pax1_records("2000"),
     padded("2\n512\n0\n1024\n512\n"),
     0,
     {{512, 0}, {1024, 512}}},
    {"LeadingZeros", pax1_records("1000"), padded("01\n0010\n0\n"), 0, {{10, 0}}},
    // Numbers that fill one, two and more than two 8-byte words of text.
    {"EightSixteenAndNineteenDigits",
     pax1_records("9223372036854775807"),
     padded("3\n12345678\n1\n1234567812345678\n87654321\n9223372036854775000\n807\n"),
     0,
     {{12345678, 1}, {1234567812345678, 87654321}, {9223372036854775000, 807}}},
    {"Overlapping", pax1_records("4096"), padded("2\n0\n1024\n512\n512\n"), ZEMBRA_SPARSE_EORDER},
    {"Descending", pax1_records("4096"), padded("2\n2048\n512\n0\n512\n"), ZEMBRA_SPARSE_EORDER},
    {"PastTheSize", pax1_records("4096"), padded("1\n4000\n512\n"), ZEMBRA_SPARSE_EPASTSIZE},
    {"PastInt64Max", pax1_records("9223372036854775807"), padded("1\n9223372036854775807\n1\n"),
     ZEMBRA_SPARSE_EOVERFLOW},
    {"Sign", pax1_records("4096"), padded("1\n+0\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"Minus", pax1_records("4096"), padded("1\n-0\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"Space", pax1_records("4096"), padded("1\n 0\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"Underscore", pax1_records("4096"), padded("1\n0\n5_12\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"Hex", pax1_records("4096"), padded("1\n0x0\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"EmptyNumber", pax1_records("4096"), padded("1\n\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"EmptyLines", pax1_records("4096"), padded("1\n\n\n"), ZEMBRA_SPARSE_EMALFORMED},
    // Each would give a valid map if the byte after a number were taken for its newline.
    {"VerticalTabAfterANumber", pax1_records("4096"), padded("1\n0\v512\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    {"TabAfterANumber", pax1_records("4096"), padded("1\n0\t512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"TabAfterALength", pax1_records("4096"), padded("2\n0\n512\t1024\n0\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    {"CommaAfterANumber", pax1_records("4096"), padded("1\n0,512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"CarriageReturnAfterANumber", pax1_records("4096"), padded("1\n0\r512\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    {"CarriageReturns", pax1_records("4096"), padded("1\r\n0\r\n512\r\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    // The bytes on either side of the digits.
    {"ColonAfterADigit", pax1_records("4096"), padded("1\n5:\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"SlashAfterADigit", pax1_records("4096"), padded("1\n5/\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"ColonInTheCount", pax1_records("4096"), padded("1:\n0\n512\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"NineteenDigitsWithLeadingZeros",
     pax1_records("4096"),
     padded("1\n0000000000000000000\n512\n"),
     0,
     {{0, 512}}},
    {"TwentyDigits", pax1_records("4096"), padded("1\n00000000000000000000\n512\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    {"ThirtyDigits", pax1_records("4096"), padded("1\n000000000000000000000000000000\n0\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    {"Overflowing", pax1_records("4096"), padded("1\n9999999999999999999\n0\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    {"HugeCount", pax1_records("4096"), padded("99999999999\n0\n512\n"), ZEMBRA_SPARSE_ETOOMANY},
    {"CountTooSmall", pax1_records("4096"), padded("1\n0\n512\n1024\n512\n"), ZEMBRA_SPARSE_ECOUNT},
    {"CountTooLarge", pax1_records("4096"), padded("3\n0\n512\n1024\n512\n"), ZEMBRA_SPARSE_ECOUNT},
    // The region past the count would be refused too; the count is the first error.
    {"CountTooSmallBeforeAnOverlap", pax1_records("4096"), padded("1\n0\n512\n0\n1\n"),
     ZEMBRA_SPARSE_ECOUNT},
    {"CutShort", pax1_records("4096"), "2\n0\n512\n10", ZEMBRA_SPARSE_ETRUNCATED},
    {"CutInThePadding", pax1_records("4096"), "1\n0\n512\n", ZEMBRA_SPARSE_ETRUNCATED},
    {"NoData", pax1_records("4096"), "", ZEMBRA_SPARSE_ETRUNCATED},
    {"NoRealSize",
     {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}},
     padded("1\n0\n0\n"),
     ZEMBRA_SPARSE_EMISSING},
    {"BadRealSize", pax1_records("-1"), padded("1\n0\n0\n"), ZEMBRA_SPARSE_EMALFORMED},
    {"NoRealSizeAndNoMap",
     {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}},
     "",
     ZEMBRA_SPARSE_EMISSING},
    {"MapWithoutAVersion",
     {{"GNU.sparse.realsize", "100"}},
     padded("1\n0\n0\n"),
     ZEMBRA_SPARSE_EMALFORMED},
    {"MajorTwo",
     {{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}},
     "",
     ZEMBRA_SPARSE_EVERSION},
    {"MinorOne",
     {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "1"}},
     "",
     ZEMBRA_SPARSE_EVERSION},
    {"RealSizeTwiceDiffering",
     {{"GNU.sparse.major", "1"}, {"GNU.sparse.realsize", "10"}, {"GNU.sparse.realsize", "11"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
};

INSTANTIATE_TEST_SUITE_P(Pax1, PaxDecoder, ::testing::ValuesIn(kPax1Cases),
                         [](const auto &param) { return std::string(param.param.name); });

// Records are judged as they arrive. The size must come before the first offset or map value, and
// GNU.sparse.size and GNU.sparse.realsize name the same value: giving both is accepted when they
// agree and malformed when they differ. GNU.sparse.numblocks may follow the regions, but it is
// compared with the regions read so far on arrival. An offset still waiting for its length at the
// end is truncated. For size 100, the pair 90 and 10 fits, while 90 and 11 ends at 101 and is
// refused.
const DecodeCase kPax0Cases[] = {
    {"Pax00GnuTarForm",
     {{"GNU.sparse.size", "3145728"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.offset", "1048576"},
      {"GNU.sparse.numbytes", "4096"},
      {"GNU.sparse.offset", "3145728"},
      {"GNU.sparse.numbytes", "0"},
      {"mtime", "1798041653.585821206"}},
     "",
     0,
     {{1048576, 4096}, {3145728, 0}}},
    {"Pax01GnuTarForm",
     {{"GNU.sparse.size", "3145728"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.name", "f"},
      {"GNU.sparse.map", "1048576,4096,3145728,0"}},
     "",
     0,
     {{1048576, 4096}, {3145728, 0}}},
    {"Pax00NoRegionAtAll", {{"GNU.sparse.size", "10"}, {"GNU.sparse.numblocks", "0"}}, "", 0, {}},
    {"Pax00SizeAlone", {{"GNU.sparse.size", "10"}}, "", ZEMBRA_SPARSE_EMISSING},
    {"Pax01Empty",
     {{"GNU.sparse.size", "10"}, {"GNU.sparse.numblocks", "0"}, {"GNU.sparse.map", ""}},
     "",
     0,
     {}},
    {"Pax00CountMismatch",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_ECOUNT},
    {"Pax00MoreThanDeclared",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.offset", "20"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_ECOUNT},
    {"Pax00NoNumblocks",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.offset", "0"}, {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_EMISSING},
    {"Pax00OffsetBeforeSize",
     {{"GNU.sparse.numblocks", "1"}, {"GNU.sparse.offset", "0"}, {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_EMISSING},
    {"Pax00OffsetWithoutNumbytes",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.offset", "0"}},
     "",
     ZEMBRA_SPARSE_ETRUNCATED},
    {"Pax00NumbytesFirst",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax00Descending",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.offset", "50"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_EORDER},
    {"Pax00HugeNumblocks",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "99999999999"}},
     "",
     ZEMBRA_SPARSE_ETOOMANY},
    {"Pax00SpaceInNumber",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", " 1"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax01CountMismatch",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "3"}, {"GNU.sparse.map", "0,10,20,10"}},
     "",
     ZEMBRA_SPARSE_ECOUNT},
    {"Pax01OddNumbers",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "0,10,20"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax01TrailingComma",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "0,10,"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax01EmptyNumber",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", ",10"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax01Overlap",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "2"}, {"GNU.sparse.map", "0,50,40,10"}},
     "",
     ZEMBRA_SPARSE_EORDER},
    {"Pax01PastTheSize",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "90,11"}},
     "",
     ZEMBRA_SPARSE_EPASTSIZE},
    {"Pax01MapBeforeSize",
     {{"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "0,10"}},
     "",
     ZEMBRA_SPARSE_EMISSING},
    {"Pax01MapTwice",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.map", "0,10"},
      {"GNU.sparse.map", "20,10"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"MixedEncodings",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.map", "20,10"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"NoSparseRecordAtAll", {{"path", "x"}, {"size", "10"}}, "", 0, {}},
    {"Pax00SizeAfterARegion",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.realsize", "200"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax00NumblocksTwiceDiffering",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "2"}, {"GNU.sparse.numblocks", "3"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax00NumblocksBelowTheRegionsGiven",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.offset", "20"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.numblocks", "1"}},
     "",
     ZEMBRA_SPARSE_ECOUNT},
    {"Pax00ThenAVersion",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.offset", "0"}, {"GNU.sparse.major", "1"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax00TwoOffsetsInARow",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.offset", "0"}, {"GNU.sparse.offset", "5"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    // The count is checked at each region, before the region itself: the
    // second region overlaps, but is one too many first.
    {"Pax00NumblocksCheckedAtEachRegion",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.offset", "5"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_ECOUNT},
    {"Pax01NumblocksCheckedAtEachRegion",
     {{"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "0,10,5,10"}},
     "",
     ZEMBRA_SPARSE_ECOUNT},
    // ... and at its own record, before the malformed one after it.
    {"Pax00NumblocksBelowTheRegionsGivenRefusedAtOnce",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.offset", "20"},
      {"GNU.sparse.numbytes", "10"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.offset", "x"}},
     "",
     ZEMBRA_SPARSE_ECOUNT},
    {"Pax00SizeTwiceEqual",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.realsize", "100"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.offset", "90"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     0,
     {{90, 10}}},
    {"Pax00SizeTwiceOneLess",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.realsize", "99"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax00NumblocksTwiceEqual",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     0,
     {{0, 10}}},
    {"Pax00NumblocksTwiceOneLess",
     {{"GNU.sparse.size", "100"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.numblocks", "1"},
      {"GNU.sparse.offset", "0"},
      {"GNU.sparse.numbytes", "10"}},
     "",
     ZEMBRA_SPARSE_EMALFORMED},
    {"Pax01EmptyMapBeforeSize",
     {{"GNU.sparse.map", ""}, {"GNU.sparse.size", "10"}, {"GNU.sparse.numblocks", "0"}},
     "",
     ZEMBRA_SPARSE_EMISSING},
};

// Both tables run through the one fixture, and the prefixes Pax1 and Pax0 keep their tests apart.
INSTANTIATE_TEST_SUITE_P(Pax0, PaxDecoder, ::testing::ValuesIn(kPax0Cases),
                         [](const auto &param) { return std::string(param.param.name); });

// The major version alone settles the format, before the minor version or the size has arrived. A
// new start takes it back to ZEMBRA_SPARSE_NONE, so one decoder can serve entry after entry.
TEST(PaxDecoderFormat, NamesTheEncodingItSaw) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  EXPECT_EQ(zembra_sparse_decoder_format(d.get()), ZEMBRA_SPARSE_NONE);
  const std::string key = "GNU.sparse.major";
  ASSERT_EQ(zembra_sparse_decoder_pax_record(d.get(), key.data(), key.size(), "1", 1), 0);
  EXPECT_EQ(zembra_sparse_decoder_format(d.get()), ZEMBRA_SPARSE_PAX_10);
  zembra_sparse_decoder_start(d.get(), entry.get());
  EXPECT_EQ(zembra_sparse_decoder_format(d.get()), ZEMBRA_SPARSE_NONE) << "start forgets";
}

TEST(PaxDecoderLimit, CountsPairsAgainstTheLimitAndCapsTheMapValue) {
  std::string text = "3\n0\n1\n2\n1\n4\n1\n";
  // The text declares three regions that do not touch. A limit of 2 refuses it and a limit of 3
  // takes it, so the limit is the largest count allowed and it counts pairs, not numbers.
  EXPECT_EQ(decode_pax(2, pax1_records("10"), padded(text)).status, ZEMBRA_SPARSE_ETOOMANY);
  EXPECT_EQ(decode_pax(3, pax1_records("10"), padded(text)).status, 0);
  const std::vector<Record> pax0 = {
      {"GNU.sparse.size", "10"}, {"GNU.sparse.numblocks", "2"}, {"GNU.sparse.map", "0,1,2,1"}};
  EXPECT_EQ(decode_pax(1, pax0).status, ZEMBRA_SPARSE_ETOOMANY);
  EXPECT_EQ(decode_pax(2, pax0).status, 0);
  // A map value is also capped by its length, at 40 bytes for each region allowed: two numbers of
  // 19 digits with a comma after each. A limit of 2 gives 80, so 81 bytes are refused as too many
  // without regard to what they spell.
  const std::vector<Record> long_value = {{"GNU.sparse.size", "10"},
                                          {"GNU.sparse.map", std::string(81, '0')}};
  EXPECT_EQ(decode_pax(2, long_value).status, ZEMBRA_SPARSE_ETOOMANY);
  // 80 bytes is within the cap for two regions, and then no number at all.
  const std::vector<Record> at_the_cap = {{"GNU.sparse.size", "10"},
                                          {"GNU.sparse.map", std::string(80, '0')}};
  EXPECT_EQ(decode_pax(2, at_the_cap).status, ZEMBRA_SPARSE_EMALFORMED);
  // Eighteen zeros; the digit appended at each use makes the nineteenth. The value below reads as
  // 0,1,2,1 and takes four times 19 digits plus three commas, 79 bytes, so the longest way to
  // write two regions still fits under the cap of 80.
  const std::string nineteen(18, '0');
  const std::vector<Record> widest_two = {
      {"GNU.sparse.size", "10"},
      {"GNU.sparse.numblocks", "2"},
      {"GNU.sparse.map", nineteen + "0," + nineteen + "1," + nineteen + "2," + nineteen + "1"}};
  EXPECT_EQ(decode_pax(2, widest_two).status, 0);
}

TEST(PaxDecoderLimit, ALimitBelowOneChangesNothing) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  // The limit of 2 has to survive the two calls after it. The same decoder then takes a map of two
  // regions and refuses one of three, which shows that neither 0 nor -5 replaced the limit or
  // removed it.
  zembra_sparse_decoder_set_limit(d.get(), 2);
  zembra_sparse_decoder_set_limit(d.get(), 0);
  zembra_sparse_decoder_set_limit(d.get(), -5);
  EXPECT_EQ(decode_pax(d.get(), entry.get(), pax1_records("10"), padded("2\n0\n1\n2\n1\n")).status,
            0);
  EXPECT_EQ(
      decode_pax(d.get(), entry.get(), pax1_records("10"), padded("3\n0\n1\n2\n1\n4\n1\n")).status,
      ZEMBRA_SPARSE_ETOOMANY);
  // A new decoder keeps its default.
  EXPECT_EQ(decode_pax(0, pax1_records("10"), padded("3\n0\n1\n2\n1\n4\n1\n")).status, 0);
  EXPECT_EQ(decode_pax(-5, pax1_records("10"), padded("3\n0\n1\n2\n1\n4\n1\n")).status, 0);
}

// Follows one error through the calls after it, then shows that a start clears it.
TEST(PaxDecoderErrors, StickUntilTheNextStartAndEmptyTheMap) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  for (const Record &r : pax1_records("4096")) {
    ASSERT_EQ(zembra_sparse_decoder_pax_record(d.get(), r.first.data(), r.first.size(),
                                               r.second.data(), r.second.size()),
              0);
  }
  // The first two regions are valid and end at 1536; the third starts at 100 and is refused. The
  // empty map checked below therefore means that regions already accepted were taken out again.
  const std::string text = "3\n0\n512\n1024\n512\n100\n1\n";
  std::size_t used = 0;
  EXPECT_EQ(zembra_sparse_decoder_map(d.get(), text.data(), text.size(), &used),
            ZEMBRA_SPARSE_EORDER);
  EXPECT_EQ(walk(entry.get()), Regions{});
  // Even a single newline is answered with the old error, and used is 0, so a caller that advances
  // by used does not move on after a failure.
  EXPECT_EQ(zembra_sparse_decoder_map(d.get(), "\n", 1, &used), ZEMBRA_SPARSE_EORDER);
  EXPECT_EQ(used, 0U);
  EXPECT_EQ(zembra_sparse_decoder_finish(d.get()), ZEMBRA_SPARSE_EORDER);
  zembra_sparse_decoder_start(d.get(), entry.get());
  // With no records since the start, the entry is an ordinary one and finishing it succeeds. The
  // old error would show here if the start had kept it.
  EXPECT_EQ(zembra_sparse_decoder_finish(d.get()), 0);
}

// Ways to make a decoder fail, most with some data already counted as stored.
struct StickyCase {
  // The function drives a fresh decoder into its error and returns the status it got. It is a
  // plain function pointer, so the lambdas in the table must not capture anything.
  const char *name;
  int (*fail)(zembra_sparse_decoder *, zembra_entry *);
  int status;
};

void PrintTo(const StickyCase &c, std::ostream *out) { *out << c.name; }

// The rows reach an error through each way into the decoder. In AtAPaxRecord the region {0, 10} is
// accepted before the one at 5 overlaps it, so there are stored bytes to take back. In AtTheFinish
// each record is valid, and only the finish can tell that one region came where two were declared.
const StickyCase kStickyCases[] = {
    // Before any encoding is claimed, so that an old GNU header would otherwise be taken.
    {"AtTheRealSize",
     [](zembra_sparse_decoder *d, zembra_entry *entry) {
       return decode_pax(d, entry, {{"GNU.sparse.size", "x"}}).status;
     },
     ZEMBRA_SPARSE_EMALFORMED},
    {"AtAPaxRecord",
     [](zembra_sparse_decoder *d, zembra_entry *entry) {
       return decode_pax(d, entry,
                         {{"GNU.sparse.size", "100"},
                          {"GNU.sparse.numblocks", "2"},
                          {"GNU.sparse.offset", "0"},
                          {"GNU.sparse.numbytes", "10"},
                          {"GNU.sparse.offset", "5"},
                          {"GNU.sparse.numbytes", "10"}})
           .status;
     },
     ZEMBRA_SPARSE_EORDER},
    {"InTheMap",
     [](zembra_sparse_decoder *d, zembra_entry *entry) {
       return decode_pax(d, entry, pax1_records("4096"), padded("2\n0\n512\n100\n1\n"), 1).status;
     },
     ZEMBRA_SPARSE_EORDER},
    {"InAnOldGnuHeader",
     [](zembra_sparse_decoder *d, zembra_entry *entry) {
       return decode_gnu(d, entry, GnuBlocks::of_map(100000, {{0, 1000}, {500, 10}})).status;
     },
     ZEMBRA_SPARSE_EORDER},
    {"AtTheFinish",
     [](zembra_sparse_decoder *d, zembra_entry *entry) {
       return decode_pax(d, entry,
                         {{"GNU.sparse.size", "100"},
                          {"GNU.sparse.numblocks", "2"},
                          {"GNU.sparse.offset", "0"},
                          {"GNU.sparse.numbytes", "10"}})
           .status;
     },
     ZEMBRA_SPARSE_ECOUNT},
};

class StickyError : public LeakCheckedTest, public ::testing::WithParamInterface<StickyCase> {};

// After the failure it calls every kind of input with data that would be good for a fresh decoder:
// pax records, a header, a map and the finish. All must repeat the first status, and the byte
// count and the map must stay empty, so a caller may check for errors late and still see the
// original one.
TEST_P(StickyError, EveryLaterCallReturnsItAndNothingIsStored) {
  const StickyCase &c = GetParam();
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  ASSERT_EQ(c.fail(d.get(), entry.get()), c.status);
  // The list includes a path record, which has nothing to do with sparse files. It has to return
  // the error too, so the check for an earlier failure must come before the key is looked at.
  for (const Record &r : std::vector<Record>{{"GNU.sparse.name", "f"},
                                             {"path", "f"},
                                             {"GNU.sparse.size", "4096"},
                                             {"GNU.sparse.major", "1"}}) {
    EXPECT_EQ(zembra_sparse_decoder_pax_record(d.get(), r.first.data(), r.first.size(),
                                               r.second.data(), r.second.size()),
              c.status)
        << r.first;
  }
  const GnuBlocks header = GnuBlocks::of_map(4096, {{0, 512}});
  // The blocks are kept as plain characters while the decoder takes unsigned ones, hence the cast.
  // The first block is the header.
  EXPECT_EQ(zembra_sparse_decoder_gnu_block(
                d.get(), reinterpret_cast<const unsigned char *>(header.blocks[0].data())),
            c.status);
  const std::string text = padded("1\n0\n512\n");
  // Set to a value the call must overwrite: a refused map consumes nothing, and leaving used alone
  // would make a caller skip bytes that were never read.
  std::size_t used = 99;
  EXPECT_EQ(zembra_sparse_decoder_map(d.get(), text.data(), text.size(), &used), c.status);
  EXPECT_EQ(used, 0U);
  EXPECT_EQ(zembra_sparse_decoder_finish(d.get()), c.status);
  // The second finish shows that reporting the error does not clear it.
  EXPECT_EQ(zembra_sparse_decoder_finish(d.get()), c.status);
  EXPECT_EQ(zembra_sparse_decoder_stored_bytes(d.get()), 0);
  EXPECT_EQ(walk(entry.get()), Regions{});
}

INSTANTIATE_TEST_SUITE_P(Failures, StickyError, ::testing::ValuesIn(kStickyCases),
                         [](const auto &param) { return std::string(param.param.name); });

// Map and file data arrive in one buffer here, as they lie in an archive. The decoder has to stop
// after the padding of the map and report 512, the position of the first data byte, instead of
// taking the 'D' bytes for more map. The stored byte count is the sum of the region lengths, not
// the size of 4096.
TEST(PaxDecoderMap, ReportsWhereTheDataBegins) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  for (const Record &r : pax1_records("4096")) {
    zembra_sparse_decoder_pax_record(d.get(), r.first.data(), r.first.size(), r.second.data(),
                                     r.second.size());
  }
  std::string member = padded("1\n0\n512\n") + std::string(512, 'D');
  std::size_t used = 0;
  EXPECT_EQ(zembra_sparse_decoder_map(d.get(), member.data(), member.size(), &used), 0);
  EXPECT_EQ(used, 512U);
  EXPECT_EQ(zembra_sparse_decoder_finish(d.get()), 0);
  EXPECT_EQ(zembra_entry_size(entry.get()), 4096);
  EXPECT_EQ(zembra_sparse_decoder_stored_bytes(d.get()), 512);
}

// One region covers the whole size of 1024, and for such a map the entry's count reports 0, as if
// the entry were not sparse. The decoder's own byte count still has to be 1024, so code that needs
// the amount of stored data should ask the decoder and not rely on the entry's count.
TEST(PaxDecoderMap, StoredBytesCountAMapThatACountWouldDrop) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  for (const Record &r : pax1_records("1024")) {
    zembra_sparse_decoder_pax_record(d.get(), r.first.data(), r.first.size(), r.second.data(),
                                     r.second.size());
  }
  const std::string text = padded("2\n0\n1024\n1024\n0\n");
  std::size_t used = 0;
  ASSERT_EQ(zembra_sparse_decoder_map(d.get(), text.data(), text.size(), &used), 0);
  ASSERT_EQ(zembra_sparse_decoder_finish(d.get()), 0);
  EXPECT_EQ(zembra_sparse_decoder_stored_bytes(d.get()), 1024);
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), 0) << "the whole-data rule";
  zembra_sparse_decoder_start(d.get(), entry.get());
  EXPECT_EQ(zembra_sparse_decoder_stored_bytes(d.get()), 0);
}

// Numbers of every width from 1 to 19 digits, so that each piece size cuts
// some number, line and word of the text in every place.
Regions regions_of_every_width() {
  // Region number bit starts at 2 to that power and is one byte shorter than half its offset. It
  // ends before the next power of two, so the regions ascend and never touch: 4 with length 1 is
  // followed by 8 with length 3. The loop stops at 62 because the next shift would not fit in
  // int64_t.
  Regions map;
  for (int bit = 1; bit <= 62; ++bit) {
    const int64_t offset = int64_t{1} << bit;
    map.push_back({offset, offset / 2 - 1});
  }
  return map;
}

// Decodes one long map in pieces of each size from 1 to 600, so pieces shorter than, equal to and
// longer than a 512-byte block all occur. The same decoder serves every round, which also checks
// that a start leaves nothing behind from the round before.
TEST(PaxDecoderMap, ReadsNothingPastThePieceItIsGiven) {
  const Regions map = regions_of_every_width();
  const std::string text = pax1_text(map);
  const std::string member = text + std::string(100, 'D');
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  for (std::size_t piece = 1; piece <= 600; ++piece) {
    zembra_sparse_decoder_start(d.get(), entry.get());
    // The last region ends near 1.5 times 2 to the 62nd, so the size has to be close to the top of
    // the range for the map to be accepted.
    for (const Record &r : pax1_records(std::to_string(kMax))) {
      ASSERT_EQ(zembra_sparse_decoder_pax_record(d.get(), r.first.data(), r.first.size(),
                                                 r.second.data(), r.second.size()),
                0);
    }
    std::size_t at = 0;
    int status = 1;
    // A status of 1 means that the map is not finished and more text is wanted; 0 means that it is
    // complete. The second condition ends the loop if the decoder keeps asking after all input is
    // used up.
    while (status == 1 && at < member.size()) {
      // A block of exactly the piece's size, so that a sanitizer or valgrind
      // sees any read past it.
      const std::size_t n = std::min(piece, member.size() - at);
      const std::vector<char> block(member.begin() + static_cast<std::ptrdiff_t>(at),
                                    member.begin() + static_cast<std::ptrdiff_t>(at + n));
      // Starts one above the largest valid answer, so a call that forgets to set it fails the next
      // check.
      std::size_t used = n + 1;
      status = zembra_sparse_decoder_map(d.get(), block.data(), block.size(), &used);
      ASSERT_LE(used, n) << "pieces of " << piece << " at " << at;
      // Asking for more is only valid once the whole piece has been used. Otherwise the bytes left
      // over would be lost or the caller would have to keep them and send them again.
      ASSERT_TRUE(status == 0 || (status == 1 && used == n))
          << "pieces of " << piece << " at " << at << ": " << zembra_sparse_strerror(status);
      at += used;
    }
    ASSERT_EQ(status, 0) << "pieces of " << piece;
    // The member has 100 data bytes after the padded text. Stopping exactly at the end of the text
    // shows that none of them were consumed, whatever the piece size.
    EXPECT_EQ(at, text.size()) << "pieces of " << piece;
    ASSERT_EQ(zembra_sparse_decoder_finish(d.get()), 0) << "pieces of " << piece;
    ASSERT_EQ(walk(entry.get()), map) << "pieces of " << piece;
  }
}

TEST(PaxDecoderMemory, NoMemoryEmptiesTheMap) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  const std::string size = "GNU.sparse.size";
  const std::string map = "GNU.sparse.map";
  const std::string value = "0,1,5,1";
  ASSERT_EQ(zembra_sparse_decoder_pax_record(d.get(), size.data(), size.size(), "10", 2), 0);
  // Armed only now, after the strings have been built and the size record taken, so that the
  // allocations counted are those of the map record. Its two regions, {0, 1} and {5, 1}, do not
  // touch and so cannot share one place in the map.
  test_heap::fail_allocation(2);
  EXPECT_EQ(
      zembra_sparse_decoder_pax_record(d.get(), map.data(), map.size(), value.data(), value.size()),
      ZEMBRA_SPARSE_ENOMEM);
  // Has to come before walk, which allocates for its own result.
  test_heap::fail_allocation(0);
  EXPECT_EQ(walk(entry.get()), Regions{});
}

// --- the old GNU decoder ---------------------------------------------------

struct GnuCase {
  // The header block and any extension blocks, with the status they must give. As with the pax
  // cases, map matters only when status is 0.
  const char *name;
  GnuBlocks blocks;
  int status;
  Regions map = {};
};

void PrintTo(const GnuCase &c, std::ostream *out) { *out << c.name; }

class GnuDecoder : public LeakCheckedTest, public ::testing::WithParamInterface<GnuCase> {};

TEST_P(GnuDecoder, AcceptsOrRefusesWithItsStatus) {
  const GnuCase &c = GetParam();
  const Outcome out = decode_gnu(kLimit, c.blocks);
  EXPECT_EQ(out.status, c.status) << zembra_sparse_strerror(out.status);
  EXPECT_EQ(out.map, c.status == 0 ? c.map : Regions{});
}

// Regions of half a step at every step, so a hole of the same length keeps neighbours from merging
// and n regions stay n. For 60 and 1000 they run from {0, 500} to {59000, 500}, which fits the
// size of 100000 used with them.
Regions many_regions(int n, int64_t step) {
  Regions r;
  for (int i = 0; i < n; ++i) {
    r.push_back({i * step, step / 2});
  }
  return r;
}

// A 12-byte number field as the header stores it, filled with zero bytes after the text. It lets a
// case write spaces or bad digits that GnuBlocks::octal is not used for.
std::string field(const char *text) {
  std::string f(text);
  f.resize(12, '\0');
  return f;
}

GnuBlocks with_truncated_extension() {
  // A GNU header has room for four regions, so ten need an extension block as well. Taking the
  // last block away leaves a header that announces an extension which never comes.
  GnuBlocks g = GnuBlocks::of_map(100000, many_regions(10, 1000));
  g.blocks.pop_back();
  return g;
}

// Plain fields are octal and may have spaces on either side: 1000 is a size of 512, and 10 and 20
// give {8, 16}. A first byte with its high bit set marks a base-256 number. A negative one is
// malformed as the size but ZEMBRA_SPARSE_ENEGATIVE as an offset. In Base256TooWide a 1 stands
// above ten zero bytes, 2 to the 80th, which does not fit. A size field of zero bytes only is
// missing, while a written 0 is a valid size.
const GnuCase kGnuCases[] = {
    {"GnuTarForm",
     GnuBlocks::of_map(3145728, {{1048576, 4096}, {3145728, 0}}),
     0,
     {{1048576, 4096}, {3145728, 0}}},
    {"AllHole", GnuBlocks::of_map(4096, {{4096, 0}}), 0, {{4096, 0}}},
    {"Extensions", GnuBlocks::of_map(100000, many_regions(60, 1000)), 0, many_regions(60, 1000)},
    {"ThousandsOfRegions", GnuBlocks::of_map(int64_t{1} << 40, many_regions(5000, 4096)), 0,
     many_regions(5000, 4096)},
    {"Base256PastEightGiB",
     GnuBlocks::of_map(int64_t{12} << 30, {{int64_t{9} << 30, 4096}, {int64_t{12} << 30, 0}}),
     0,
     {{int64_t{9} << 30, 4096}, {int64_t{12} << 30, 0}}},
    {"LeadingSpacesAndSpaceEnd",
     GnuBlocks::of(field(" 1000 "), {field("  10"), field("20 ")}),
     0,
     {{8, 16}}},
    {"RealSizeZero", GnuBlocks::of(GnuBlocks::octal(0), {}), 0, {}},
    {"RealSizeZeroWithAMarker", GnuBlocks::of_map(0, {{0, 0}}), 0, {{0, 0}}},
    {"NoRealSize", GnuBlocks::of(std::string(12, '\0'), {}), ZEMBRA_SPARSE_EMISSING},
    {"BadRealSize", GnuBlocks::of(field("12x"), {}), ZEMBRA_SPARSE_EMALFORMED},
    {"NegativeBase256", GnuBlocks::of(std::string(12, '\xff'), {}), ZEMBRA_SPARSE_EMALFORMED},
    {"Base256TooWide", GnuBlocks::of(std::string("\x80\x01") + std::string(10, '\0'), {}),
     ZEMBRA_SPARSE_EMALFORMED},
    {"NegativeOffset",
     GnuBlocks::of(GnuBlocks::octal(1000), {std::string(12, '\xff'), GnuBlocks::octal(10)}),
     ZEMBRA_SPARSE_ENEGATIVE},
    {"DigitEight", GnuBlocks::of(GnuBlocks::octal(1000), {field("8"), field("1")}),
     ZEMBRA_SPARSE_EMALFORMED},
    {"OffsetWithoutLength", GnuBlocks::of(GnuBlocks::octal(1000), {field("1")}),
     ZEMBRA_SPARSE_EMALFORMED},
    {"Descending", GnuBlocks::of_map(100000, {{5000, 10}, {1000, 10}}), ZEMBRA_SPARSE_EORDER},
    {"Overlapping", GnuBlocks::of_map(100000, {{0, 1000}, {500, 10}}), ZEMBRA_SPARSE_EORDER},
    {"PastTheSize", GnuBlocks::of_map(1000, {{0, 1001}}), ZEMBRA_SPARSE_EPASTSIZE},
    {"Overflow", GnuBlocks::of_map(kMax, {{kMax, 1}}), ZEMBRA_SPARSE_EOVERFLOW},
    {"ExtensionMissing", with_truncated_extension(), ZEMBRA_SPARSE_ETRUNCATED},
};

INSTANTIATE_TEST_SUITE_P(OldGnu, GnuDecoder, ::testing::ValuesIn(kGnuCases),
                         [](const auto &param) { return std::string(param.param.name); });

// Sixty regions fill the header's 4 places and two extension blocks of 21, which makes 46, and
// leave 14 for a third. With a limit of 59 the region too many is the last of those 14, so a check
// made only between blocks would miss it.
TEST(GnuDecoderLimit, StopsAtTheLimitEvenInsideABlock) {
  EXPECT_EQ(decode_gnu(59, GnuBlocks::of_map(100000, many_regions(60, 1000))).status,
            ZEMBRA_SPARSE_ETOOMANY);
  EXPECT_EQ(decode_gnu(60, GnuBlocks::of_map(100000, many_regions(60, 1000))).status, 0);
}

// One member has one encoding. Once a pax record has claimed version 1, a header that would be
// valid by itself is refused, and none of its regions reach the map.
TEST(GnuDecoderBlocks, AHeaderAfterPaxRecordsIsMalformed) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  const std::string key = "GNU.sparse.major";
  ASSERT_EQ(zembra_sparse_decoder_pax_record(d.get(), key.data(), key.size(), "1", 1), 0);
  const GnuBlocks g = GnuBlocks::of_map(1000, {{0, 10}});
  EXPECT_EQ(zembra_sparse_decoder_gnu_block(
                d.get(), reinterpret_cast<const unsigned char *>(g.blocks[0].data())),
            ZEMBRA_SPARSE_EMALFORMED);
  EXPECT_EQ(walk(entry.get()), Regions{});
}

TEST(GnuDecoderBlocks, ABlockNotAskedForIsMalformed) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  const GnuBlocks g = GnuBlocks::of_map(1000, {{0, 10}});
  const auto *block = reinterpret_cast<const unsigned char *>(g.blocks[0].data());
  // The one region fits in the header, so 0 means that no further block is wanted. Sending the
  // block again is then malformed, and that late error also removes the region already accepted.
  EXPECT_EQ(zembra_sparse_decoder_gnu_block(d.get(), block), 0);
  EXPECT_EQ(zembra_sparse_decoder_format(d.get()), ZEMBRA_SPARSE_GNU);
  EXPECT_EQ(zembra_sparse_decoder_gnu_block(d.get(), block), ZEMBRA_SPARSE_EMALFORMED);
  EXPECT_EQ(walk(entry.get()), Regions{});
}

// --- round trips -----------------------------------------------------------

// Random maps as a writer's adds make them: ascending, some touching (and so
// merged), some of zero length, within a size that may be unaligned.
Regions random_map(std::mt19937_64 &rng, int64_t *size) {
  std::uniform_int_distribution<int64_t> gap(0, 3000);
  std::uniform_int_distribution<int64_t> len(0, 5000);
  Regions map;
  // The end of the last region so far. The size becomes this plus, about half the time, one more
  // gap. Some files thus end in a hole and others with their last region, and no region ever lies
  // past the size.
  int64_t at = 0;
  // Between 0 and 39 regions. The empty map is among them, and the round trip has to skip it.
  const int n = static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) {
    at += gap(rng);
    // About one region in four is forced to length zero; the uniform lengths alone would almost
    // never give one. Such regions matter because the encoder drops them inside the file.
    const int64_t l = len(rng) * (rng() % 4 == 0 ? 0 : 1);
    map.push_back({at, l});
    at += l;
  }
  *size = at + gap(rng) * static_cast<int64_t>(rng() % 2);
  return map;
}

// Takes each map through the adds, the encoder and both kinds of decoder, and compares every
// result with the model's widened map. The seed is fixed so that a round that fails can be run
// again.
TEST(RoundTrip, EncodedMapsDecodeToTheWidenedMap) {
  std::mt19937_64 rng(20261223);
  for (int round = 0; round < 2000; ++round) {
    int64_t size = 0;
    const Regions map = random_map(rng, &size);
    zembra::entry_ptr entry = record_of_size(size);
    for (const region &r : map) {
      zembra_entry_sparse_add_entry(entry.get(), r.offset, r.length);
    }
    // The encoder refuses an entry without regions with ZEMBRA_SPARSE_EMISSING, so there is
    // nothing to take round.
    if (walk(entry.get()).empty()) {
      continue;
    }
    // Read before encoding, because the encoder rewrites the entry's map in place. It can differ
    // from the random map, since the adds have already merged regions that touch.
    const Regions as_added = walk(entry.get());
    int status = 0;
    const std::string text = encode(entry.get(), &status);
    ASSERT_EQ(status, 0);
    const Regions stored = widened(as_added, size);
    ASSERT_EQ(walk(entry.get()), stored) << "round " << round;
    // Pieces of 100 bytes do not divide 512 evenly, so the map text is cut inside its blocks.
    const Outcome pax1 = decode_pax(kLimit, pax1_records(std::to_string(size)), text, 100);
    ASSERT_EQ(pax1.status, 0) << "round " << round;
    EXPECT_EQ(pax1.map, stored) << "round " << round;
    // The old GNU form gets the same regions and the same final marker as the text. When the last
    // region already reaches the size, the marker merges into it while decoding, so the result
    // equals stored whether or not a marker had to be added.
    const Outcome gnu =
        decode_gnu(kLimit, GnuBlocks::of_map(size, with_final_marker(stored, size)));
    ASSERT_EQ(gnu.status, 0);
    EXPECT_EQ(gnu.map, stored);
  }
}

} // namespace
