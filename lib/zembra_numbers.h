/* SPDX-License-Identifier: MIT */
// Strict readers for the numbers of tar headers and pax records, shared by
// the decoders and by zembra-tar. Never installed.
#ifndef ZEMBRA_NUMBERS_H
#define ZEMBRA_NUMBERS_H

#include <cstddef>
#include <cstdint>

namespace ze_numbers {

// The most digits a decimal number may have: INT64_MAX has 19.
constexpr std::size_t kMaxDecimalDigits = 19;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Adds one decimal digit to `value`; false when the result would pass INT64_MAX.
inline bool push_decimal_digit(int64_t *value, unsigned char c) {
  const int digit = c - '0';
  if (*value > (INT64_MAX - digit) / 10) {
    return false;
  }
  *value = *value * 10 + digit;
  return true;
}

// A pax number: one to 19 decimal digits and nothing else (no sign, space,
// underscore or hexadecimal), at most INT64_MAX.
inline bool parse_decimal(const char *text, std::size_t length, int64_t *value) {
  if (length == 0 || length > kMaxDecimalDigits) {
    return false;
  }
  int64_t result = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_digit(c) || !push_decimal_digit(&result, c)) {
      return false;
    }
  }
  *value = result;
  return true;
}

enum class field { number, empty, malformed };

// GNU's base-256 form: 0x80 then a big-endian positive value, or 0xFF then
// a negative one in two's complement. Values that need more than 64 bits
// are malformed.
inline field parse_base256(const unsigned char *bytes, std::size_t width, int64_t *value) {
  const unsigned char lead = bytes[0];
  if (lead != 0x80 && lead != 0xFF) {
    return field::malformed;
  }
  const unsigned char fill = lead == 0x80 ? 0x00 : 0xFF;
  uint64_t bits = 0;
  for (std::size_t i = 1; i < width; ++i) {
    if (width - i > 8 && bytes[i] != fill) {
      return field::malformed;
    }
    bits = (bits << 8) | bytes[i];
  }
  if (width - 1 < 8 && lead == 0xFF) {
    bits |= ~uint64_t{0} << (8 * (width - 1));
  }
  const bool negative = (bits >> 63) != 0;
  if (negative != (lead == 0xFF)) {
    return field::malformed;
  }
  *value = static_cast<int64_t>(bits); // two's complement, as the field says
  return field::number;
}

// A numeric header field: octal digits (after any leading spaces) ended by
// NUL or space with nothing but NULs and spaces after them, or base-256.
// A field of NULs only is empty.
inline field parse_octal_field(const unsigned char *bytes, std::size_t width, int64_t *value) {
  if (width == 0) {
    return field::empty;
  }
  if ((bytes[0] & 0x80) != 0) {
    return parse_base256(bytes, width, value);
  }
  std::size_t i = 0;
  while (i < width && bytes[i] == ' ') {
    ++i;
  }
  const std::size_t first_digit = i;
  int64_t result = 0;
  for (; i < width && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
    if (result > (INT64_MAX >> 3)) {
      return field::malformed;
    }
    result = (result << 3) | (bytes[i] - '0');
  }
  const bool has_digits = i > first_digit;
  for (; i < width; ++i) {
    if (bytes[i] != '\0' && bytes[i] != ' ') {
      return field::malformed;
    }
  }
  if (!has_digits) {
    return first_digit == 0 ? field::empty : field::malformed;
  }
  *value = result;
  return field::number;
}

} // namespace ze_numbers

#endif // ZEMBRA_NUMBERS_H
