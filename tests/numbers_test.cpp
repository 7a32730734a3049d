// SPDX-License-Identifier: MIT
// The number readers the decoders share with zembra-tar: pax decimals and
// header fields in octal or base-256, each refusal at its exact edge.
#include "zembra_numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ze_numbers::field;

// One text and whether it must be accepted. Rows for refused texts leave out the value, since the
// test compares it only after a success.
struct DecimalCase {
  const char *name;
  std::string text;
  bool accepted;
  int64_t value = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const DecimalCase &c, std::ostream *out) { *out << c.name; }

class Decimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(Decimal, DigitsOnlyAndWithinInt64) {
  const DecimalCase &c = GetParam();
  // No row expects this number, so a reader that reports success without storing a result is
  // caught.
  int64_t value = -12345;
  EXPECT_EQ(ze_numbers::parse_decimal(c.text.data(), c.text.size(), &value), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(value, c.value);
  }
}

// Two limits meet here. 9223372036854775808 has 19 digits like INT64_MAX and must fail by its
// value, while twenty digits are refused even when they only spell 1.
const DecimalCase kDecimalCases[] = {
    {"Int64Max", "9223372036854775807", true, INT64_MAX},
    {"PastInt64Max", "9223372036854775808", false},
    {"EveryDigit", "0123456789", true, 123456789},
    {"NineteenDigitsWithLeadingZeros", "0000000000000000001", true, 1},
    {"TwentyDigits", "00000000000000000001", false},
    {"Empty", "", false},
    {"Letter", "12a", false},
    // The bytes on either side of the digits.
    {"Colon", "12:", false},
    {"Slash", "1/2", false},
    {"Plus", "+1", false},
    {"TrailingSpace", "1 ", false},
};

// The name becomes part of the test's name, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Decimal, ::testing::ValuesIn(kDecimalCases),
                         [](const auto &param) { return std::string(param.param.name); });

// The length of the bytes is the width of the field, so rows with NULs inside give it explicitly;
// a bare literal would stop at the first NUL.
struct FieldCase {
  const char *name;
  std::string bytes;
  field expected;
  int64_t value;
  std::string after{}; // what follows the field in memory, never part of it
};

void PrintTo(const FieldCase &c, std::ostream *out) { *out << c.name; }

class NumericField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(NumericField, ReadsOctalAndBase256Strictly) {
  const FieldCase &c = GetParam();
  // The following bytes lie directly behind the field, but only the field's width is passed on.
  // Reading one byte too many in FullWidthFollowedByADigit would give 0777777777 instead of
  // 077777777.
  const std::string memory = c.bytes + c.after;
  int64_t value = -12345;
  const auto *bytes = reinterpret_cast<const unsigned char *>(memory.data());
  EXPECT_EQ(ze_numbers::parse_octal_field(bytes, c.bytes.size(), &value), c.expected);
  if (c.expected == field::number) {
    EXPECT_EQ(value, c.value);
  }
}

// Built by count, because a literal of NULs would convert to an empty string.
std::string nuls(std::size_t n) { return std::string(n, '\0'); }
std::string ones(std::size_t n) { return std::string(n, '\xff'); }

// In the base-256 rows a lead byte of 0x80 starts a positive number and 0xff a negative one in
// two's complement. Thus 0xff 0xfe is -2, and 0xff 0x80 with six NULs is -(2^55), the lowest value
// of the 56 bits after the lead.
const FieldCase kFieldCases[] = {
    {"Octal", std::string("0000644\0", 8), field::number, 0644},
    {"FullWidthDigits", "77777777", field::number, 077777777},
    {"FullWidthFollowedByADigit", "77777777", field::number, 077777777, "7"},
    {"Empty", nuls(8), field::empty, 0},
    {"ZeroWidth", "", field::empty, 0},
    {"OnlySpaces", "        ", field::malformed, 0},
    {"GarbageAfter", std::string("12\0x\0\0\0\0", 8), field::malformed, 0},
    {"GarbageInTheLastByte", "0000644x", field::malformed, 0},
    {"GarbageInTheLastByteAfterNuls", std::string("12\0\0\0\0\0x", 8), field::malformed, 0},
    {"Eight", std::string("128\0", 4), field::malformed, 0},
    {"Slash", std::string("12/\0", 4), field::malformed, 0},
    {"OctalOverflow", std::string(30, '7'), field::malformed, 0},
    {"Base256", std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), field::number, 256},
    {"Base256Int64Max", std::string("\x80\0\0\0\x7f", 5) + ones(7), field::number, INT64_MAX},
    {"Base256Int64Min", ones(4) + "\x80" + nuls(7), field::number, INT64_MIN},
    {"Base256Negative", ones(11) + "\xfe", field::number, -2},
    {"Base256NarrowNegative", std::string("\xff\xfe", 2), field::number, -2},
    {"Base256EightBytesNegative", ones(7) + "\xfe", field::number, -2},
    {"Base256EightBytesMostNegative", "\xff\x80" + nuls(6), field::number, -(int64_t{1} << 55)},
    {"Base256EightBytes", std::string("\x80\0\0\0\0\0\x01\0", 8), field::number, 256},
    {"Base256OtherLead", std::string("\x81\0\0\0\0\0\0\0", 8), field::malformed, 0},
    {"Base256PastInt64", std::string("\x80\0\0\0\x80", 5) + nuls(7), field::malformed, 0},
    // The byte just above the 64 bits a value may use, which a reader that
    // shifts it out would lose.
    {"Base256TopByteBeyond64Bits", std::string("\x80\0\0\x01", 4) + nuls(8), field::malformed, 0},
    {"Base256NegativeTopByteBeyond64Bits", ones(3) + "\xfe" + ones(8), field::malformed, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, NumericField, ::testing::ValuesIn(kFieldCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
