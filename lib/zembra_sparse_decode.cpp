// SPDX-License-Identifier: MIT
// Decoders for GNU tar's four sparse encodings. Every region goes through
// the checked add, so the map's own rules (ascending, no overlap, within the
// size) are the validation; nothing is allocated from a declared count.
#include "zembra_entry_private.h"
#include "zembra_numbers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace {

enum class map_state { count, offset, length, padding, done };

constexpr std::size_t kBlock = 512;
// Bytes of a 0.1 map value allowed per region of the limit: two numbers of
// 19 digits and their commas.
constexpr std::size_t kMapBytesPerRegion = 40;

// Where an old GNU block keeps its regions and its continuation flag.
struct gnu_layout {
  std::size_t first_pair;
  int pairs;
  std::size_t isextended;
};
constexpr gnu_layout kGnuHeader{386, 4, 482};
constexpr gnu_layout kGnuExtension{0, 21, 504};
constexpr std::size_t kGnuRealSize = 483;
constexpr std::size_t kGnuField = 12;

} // namespace

struct zembra_sparse_decoder {
  zembra_entry *entry;
  int64_t limit;
  int status; // the first error since the start; 0 while there is none
  int format;
  int64_t pairs;  // regions given so far, merged ones included
  int64_t stored; // the sum of their lengths: the data the member stores
  bool has_size;
  bool has_numblocks;
  int64_t numblocks;
  // pax 0.0: an offset waiting for its numbytes.
  bool offset_pending;
  int64_t pending_offset;
  // pax 1.0: the map text in the member's data.
  map_state map;
  int64_t declared;
  uint64_t number; // the map number being read, and its digits so far
  std::size_t digits;
  int64_t map_offset;
  uint64_t map_bytes;
  // old GNU: whether an extension block is owed.
  bool gnu_started;
  bool gnu_more;
};

namespace {

void reset(zembra_sparse_decoder *d, zembra_entry *entry) {
  const int64_t limit = d->limit;
  *d = zembra_sparse_decoder{};
  d->entry = entry;
  d->limit = limit;
}

// The first error sticks and leaves the map empty, never half-built.
int fail(zembra_sparse_decoder *d, int status) {
  if (d->status == 0) {
    d->status = status;
  }
  if (d->entry != nullptr) {
    ze_sparse_clear(d->entry);
  }
  return d->status;
}

// Claims a format; a second, different one in the same member is malformed.
bool claim_format(zembra_sparse_decoder *d, int format) {
  if (d->format != ZEMBRA_SPARSE_NONE && d->format != format) {
    return false;
  }
  d->format = format;
  return true;
}

// One more region, within the limit and the declared count, into the map.
int add_pair(zembra_sparse_decoder *d, int64_t offset, int64_t length) {
  if (d->pairs >= d->limit) {
    return fail(d, ZEMBRA_SPARSE_ETOOMANY);
  }
  if (d->has_numblocks && d->pairs >= d->numblocks) {
    return fail(d, ZEMBRA_SPARSE_ECOUNT);
  }
  ++d->pairs;
  const int status = ze_sparse_add(d->entry, offset, length);
  if (status != 0) {
    return fail(d, status);
  }
  d->stored += length; // within the size: the regions never overlap
  return 0;
}

// The real size: once, or again with the same value, before any region.
int set_real_size(zembra_sparse_decoder *d, int64_t size) {
  if (d->has_size) {
    return size == ze_entry_size(d->entry) ? 0 : fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  if (d->pairs != 0) {
    return fail(d, ZEMBRA_SPARSE_EMISSING);
  }
  d->has_size = true;
  d->entry->size = size;
  return 0;
}

int set_numblocks(zembra_sparse_decoder *d, int64_t numblocks) {
  if (numblocks > d->limit) {
    return fail(d, ZEMBRA_SPARSE_ETOOMANY);
  }
  if (d->has_numblocks && numblocks != d->numblocks) {
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  if (d->pairs > numblocks) {
    return fail(d, ZEMBRA_SPARSE_ECOUNT);
  }
  d->has_numblocks = true;
  d->numblocks = numblocks;
  return 0;
}

int set_version(zembra_sparse_decoder *d, int64_t value, int64_t supported) {
  if (value != supported) {
    return fail(d, ZEMBRA_SPARSE_EVERSION);
  }
  if (!claim_format(d, ZEMBRA_SPARSE_PAX_10)) {
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  return 0;
}

int take_offset(zembra_sparse_decoder *d, int64_t offset) {
  if (!d->has_size) {
    return fail(d, ZEMBRA_SPARSE_EMISSING);
  }
  if (d->offset_pending || !claim_format(d, ZEMBRA_SPARSE_PAX_00)) {
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  d->offset_pending = true;
  d->pending_offset = offset;
  return 0;
}

int take_numbytes(zembra_sparse_decoder *d, int64_t length) {
  if (!d->offset_pending) {
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  d->offset_pending = false;
  return add_pair(d, d->pending_offset, length);
}

// GNU.sparse.map: "offset,length,offset,length,...", possibly empty.
int take_map(zembra_sparse_decoder *d, const char *value, std::size_t length) {
  if (!d->has_size) {
    return fail(d, ZEMBRA_SPARSE_EMISSING);
  }
  if (d->pairs != 0 || !claim_format(d, ZEMBRA_SPARSE_PAX_01)) {
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  const std::size_t regions_room = (length + kMapBytesPerRegion - 1) / kMapBytesPerRegion;
  if (regions_room > static_cast<uint64_t>(d->limit)) {
    return fail(d, ZEMBRA_SPARSE_ETOOMANY);
  }
  std::size_t start = 0;
  std::array<int64_t, 2> numbers{};
  int half = 0;
  while (start < length) {
    const void *comma = std::memchr(value + start, ',', length - start);
    const std::size_t end =
        comma == nullptr ? length
                         : static_cast<std::size_t>(static_cast<const char *>(comma) - value);
    if (!ze_numbers::parse_decimal(value + start, end - start,
                                   &numbers[static_cast<std::size_t>(half)])) {
      return fail(d, ZEMBRA_SPARSE_EMALFORMED);
    }
    if (half == 1 && add_pair(d, numbers[0], numbers[1]) != 0) {
      return d->status;
    }
    half ^= 1;
    // A comma that ends the value leaves an empty last number.
    if (comma != nullptr && end + 1 == length) {
      return fail(d, ZEMBRA_SPARSE_EMALFORMED);
    }
    start = end + 1;
  }
  return half == 0 ? 0 : fail(d, ZEMBRA_SPARSE_EMALFORMED);
}

bool key_is(const char *key, std::size_t length, const char *name) {
  return std::strlen(name) == length && std::memcmp(key, name, length) == 0;
}

constexpr const char *kPrefix = "GNU.sparse.";
constexpr std::size_t kPrefixLength = 11;

int take_pax_number(zembra_sparse_decoder *d, const char *key, std::size_t key_length,
                    int64_t number) {
  if (key_is(key, key_length, "size") || key_is(key, key_length, "realsize")) {
    return set_real_size(d, number);
  }
  if (key_is(key, key_length, "numblocks")) {
    return set_numblocks(d, number);
  }
  if (key_is(key, key_length, "offset")) {
    return take_offset(d, number);
  }
  if (key_is(key, key_length, "numbytes")) {
    return take_numbytes(d, number);
  }
  if (key_is(key, key_length, "major")) {
    return set_version(d, number, 1);
  }
  return set_version(d, number, 0); // minor
}

constexpr std::array<const char *, 7> kNumberKeys = {"size",     "realsize", "numblocks", "offset",
                                                     "numbytes", "major",    "minor"};

bool is_number_key(const char *key, std::size_t length) {
  return std::any_of(kNumberKeys.begin(), kNumberKeys.end(),
                     [&](const char *name) { return key_is(key, length, name); });
}

// A number of the 1.0 map ends: the count first, then offset and length in turn.
int end_map_number(zembra_sparse_decoder *d) {
  const auto number = static_cast<int64_t>(d->number);
  switch (d->map) {
  case map_state::count:
    if (number > d->limit) {
      return fail(d, ZEMBRA_SPARSE_ETOOMANY);
    }
    d->declared = number;
    d->map = number == 0 ? map_state::padding : map_state::offset;
    return 0;
  case map_state::offset:
    d->map_offset = number;
    d->map = map_state::length;
    return 0;
  default:
    if (add_pair(d, d->map_offset, number) != 0) {
      return d->status;
    }
    d->map = d->pairs == d->declared ? map_state::padding : map_state::offset;
    return 0;
  }
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kEightAtATime = true;
#else
constexpr bool kEightAtATime = false;
#endif

constexpr std::array<uint64_t, 9> kPowersOfTen = {1,      10,      100,      1000,     10000,
                                                  100000, 1000000, 10000000, 100000000};

constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0U;
constexpr uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0FU;

// Eight bytes read as one little-endian word: a byte of the result is
// non-zero where the byte is not a digit (high nibble 3, low one at most 9).
uint64_t not_digits(uint64_t word) {
  return ((word & kHighNibbles) ^ 0x3030303030303030U) |
         (((word & kLowNibbles) + 0x0606060606060606U) & kHighNibbles);
}

// The value of the first `count` (1 to 8) digits of a word: moved to the
// top with zeros before them, then combined in pairs, fours and eights.
uint64_t value_of_digits(uint64_t word, unsigned count) {
  uint64_t v = (word & kLowNibbles) << (8U * (8U - count));
  v = (v * 10) + (v >> 8);
  return (((v & 0x000000FF000000FFU) * (100 + (uint64_t{1000000} << 32))) +
          (((v >> 16) & 0x000000FF000000FFU) * (1 + (uint64_t{10000} << 32)))) >>
         32;
}

// The digits that start a word: their count, and their value. A map is
// mostly digits, and a word at a time takes a number in one to three steps
// instead of one per digit.
unsigned leading_digits(uint64_t word, uint64_t *value) {
  const uint64_t bad = not_digits(word);
  const unsigned count = bad == 0 ? 8U : static_cast<unsigned>(__builtin_ctzll(bad)) / 8U;
  *value = count == 0 ? 0 : value_of_digits(word, count);
  return count;
}

// Reads the digits from `i` on into `number`, counting them; returns where
// they stop. Past 19 digits the number may wrap, and the caller refuses it.
std::size_t read_digits(const unsigned char *bytes, std::size_t i, std::size_t length,
                        uint64_t *number, std::size_t *digits) {
  if (kEightAtATime) {
    while (length - i >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      uint64_t value = 0;
      const unsigned count = leading_digits(word, &value);
      *number = *number * kPowersOfTen[count] + value;
      *digits += count;
      i += count;
      if (count < 8) {
        return i;
      }
    }
  }
  for (unsigned value = 0; i < length && (value = bytes[i] - unsigned{'0'}) <= 9U; ++i) {
    *number = *number * 10 + value;
    ++*digits;
  }
  return i;
}

// One whole number and its newline from `i`, which has at least 24 bytes
// after it; 0 when the line is anything else, which the careful path then
// reads (and refuses) byte by byte. Both words a number of up to 16 digits
// can span are read at once, so neither read waits for the other, and the
// newline is taken from the word rather than read again.
[[gnu::always_inline]] inline std::size_t whole_line(const unsigned char *bytes, std::size_t i,
                                                     uint64_t *number) {
  uint64_t first = 0;
  uint64_t second = 0;
  std::memcpy(&first, bytes + i, 8);
  std::memcpy(&second, bytes + i + 8, 8);
  const uint64_t first_bad = not_digits(first);
  uint64_t value = 0;
  std::size_t digits = 0;
  uint64_t after = 0; // the byte after the digits
  if (first_bad != 0) {
    digits = static_cast<std::size_t>(__builtin_ctzll(first_bad)) / 8U;
    if (digits == 0) {
      return 0;
    }
    value = value_of_digits(first, static_cast<unsigned>(digits));
    after = (first >> (8U * digits)) & 0xFFU;
  } else {
    const uint64_t second_bad = not_digits(second);
    if (second_bad == 0) {
      return 0; // more than 16 digits: rare, and the careful path reads them
    }
    const auto more = static_cast<unsigned>(__builtin_ctzll(second_bad)) / 8U;
    value = value_of_digits(first, 8) * kPowersOfTen[more] +
            (more == 0 ? 0 : value_of_digits(second, more));
    digits = 8 + more;
    after = (second >> (8U * more)) & 0xFFU;
  }
  if (after != '\n') {
    return 0;
  }
  *number = value;
  return i + digits + 1;
}

// Room for two lines of 19 digits read a word at a time, with a word to spare.
constexpr std::size_t kWholePairRoom = 56;

// Whole (offset, length) lines while the piece surely holds them: the common
// case of a long map, without the state machine's stops between digits.
std::size_t scan_whole_pairs(zembra_sparse_decoder *d, const unsigned char *bytes,
                             std::size_t length) {
  std::size_t i = 0;
  if (!kEightAtATime || d->map != map_state::offset || d->digits != 0 || d->has_numblocks) {
    return 0;
  }
  zembra_entry *entry = d->entry;
  int64_t pairs = d->pairs;
  int64_t stored = d->stored;
  const int64_t declared = d->declared; // at most the limit
  while (pairs < declared && length - i >= kWholePairRoom) {
    uint64_t offset = 0;
    uint64_t size = 0;
    const std::size_t after_offset = whole_line(bytes, i, &offset);
    const std::size_t after_length = after_offset == 0 ? 0 : whole_line(bytes, after_offset, &size);
    if (after_length == 0) {
      break;
    }
    ++pairs;
    const int status =
        ze_sparse_add(entry, static_cast<int64_t>(offset), static_cast<int64_t>(size));
    if (status != 0) {
      d->pairs = pairs;
      fail(d, status);
      return after_length;
    }
    stored += static_cast<int64_t>(size);
    i = after_length;
  }
  d->pairs = pairs;
  d->stored = stored;
  if (pairs == declared) {
    d->map = map_state::padding;
  }
  return i;
}

// Digits and newlines until the last number; then NULs to the block's end.
// The number being read lives in locals: the input bytes may alias the
// decoder, and the compiler would otherwise store it on every digit. Up to
// 19 digits cannot overflow 64 unsigned bits; more are refused.
std::size_t scan_map_text(zembra_sparse_decoder *d, const unsigned char *bytes,
                          std::size_t length) {
  uint64_t number = d->number;
  std::size_t digits = d->digits;
  std::size_t i = 0;
  int status = 0;
  while (i < length) {
    i = read_digits(bytes, i, length, &number, &digits);
    if (digits > ze_numbers::kMaxDecimalDigits) {
      status = ZEMBRA_SPARSE_EMALFORMED;
      break;
    }
    if (i == length) {
      break;
    }
    const unsigned char c = bytes[i++];
    if (c == '\n' && digits != 0 && number <= static_cast<uint64_t>(INT64_MAX)) {
      d->number = number;
      number = 0;
      digits = 0;
      if (end_map_number(d) != 0 || d->map == map_state::padding) {
        break;
      }
      if (d->map == map_state::offset && length - i >= kWholePairRoom) {
        break; // the rest of the piece can go the quick way
      }
    } else {
      // A NUL where a region should begin: the padding came before the count was reached.
      const bool short_of_count = c == '\0' && digits == 0 && d->map == map_state::offset;
      status = short_of_count ? ZEMBRA_SPARSE_ECOUNT : ZEMBRA_SPARSE_EMALFORMED;
      break;
    }
  }
  d->number = number;
  d->digits = digits;
  if (status != 0) {
    fail(d, status);
  }
  return i;
}

std::size_t scan_map_padding(zembra_sparse_decoder *d, const unsigned char *bytes,
                             std::size_t length, uint64_t before) {
  std::size_t i = 0;
  while ((before + i) % kBlock != 0) {
    if (i == length) {
      return i;
    }
    if (bytes[i++] != '\0') {
      fail(d, ZEMBRA_SPARSE_ECOUNT);
      return i;
    }
  }
  d->map = map_state::done;
  return i;
}

int take_gnu_pairs(zembra_sparse_decoder *d, const unsigned char *block, const gnu_layout &layout) {
  for (int i = 0; i < layout.pairs; ++i) {
    const unsigned char *field =
        block + layout.first_pair + static_cast<std::size_t>(i) * 2 * kGnuField;
    int64_t offset = 0;
    int64_t length = 0;
    const ze_numbers::field first = ze_numbers::parse_octal_field(field, kGnuField, &offset);
    if (first == ze_numbers::field::empty) {
      break;
    }
    if (first == ze_numbers::field::malformed ||
        ze_numbers::parse_octal_field(field + kGnuField, kGnuField, &length) !=
            ze_numbers::field::number) {
      return fail(d, ZEMBRA_SPARSE_EMALFORMED);
    }
    if (add_pair(d, offset, length) != 0) {
      return d->status;
    }
  }
  d->gnu_more = block[layout.isextended] != 0;
  return d->gnu_more ? 1 : 0;
}

int take_gnu_header(zembra_sparse_decoder *d, const unsigned char *block) {
  int64_t size = 0;
  switch (ze_numbers::parse_octal_field(block + kGnuRealSize, kGnuField, &size)) {
  case ze_numbers::field::empty:
    return fail(d, ZEMBRA_SPARSE_EMISSING);
  case ze_numbers::field::malformed:
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  case ze_numbers::field::number:
    break;
  }
  if (size < 0) {
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  if (!claim_format(d, ZEMBRA_SPARSE_GNU) || d->pairs != 0) {
    return fail(d, ZEMBRA_SPARSE_EMALFORMED);
  }
  d->gnu_started = true;
  d->has_size = true;
  d->entry->size = size;
  return take_gnu_pairs(d, block, kGnuHeader);
}

int finish_pax0(zembra_sparse_decoder *d) {
  if (!d->has_size || !d->has_numblocks) {
    return fail(d, ZEMBRA_SPARSE_EMISSING);
  }
  if (d->offset_pending) {
    return fail(d, ZEMBRA_SPARSE_ETRUNCATED);
  }
  return d->pairs == d->numblocks ? 0 : fail(d, ZEMBRA_SPARSE_ECOUNT);
}

} // namespace

zembra_sparse_decoder *zembra_sparse_decoder_new(void) noexcept {
  void *block = ze_heap_alloc(sizeof(zembra_sparse_decoder));
  if (block == nullptr) {
    return nullptr;
  }
  auto *decoder = new (block) zembra_sparse_decoder{};
  decoder->limit = ZEMBRA_SPARSE_DEFAULT_LIMIT;
  return decoder;
}

void zembra_sparse_decoder_free(zembra_sparse_decoder *decoder) noexcept { ze_heap_free(decoder); }

void zembra_sparse_decoder_set_limit(zembra_sparse_decoder *decoder, int64_t limit) noexcept {
  if (limit >= 1) {
    decoder->limit = limit;
  }
}

void zembra_sparse_decoder_start(zembra_sparse_decoder *decoder, zembra_entry *entry) noexcept {
  reset(decoder, entry);
  ze_sparse_clear(entry);
}

int zembra_sparse_decoder_pax_record(zembra_sparse_decoder *decoder, const char *key,
                                     std::size_t key_length, const char *value,
                                     std::size_t value_length) noexcept {
  if (decoder->status != 0) {
    return decoder->status;
  }
  if (key_length < kPrefixLength || std::memcmp(key, kPrefix, kPrefixLength) != 0) {
    return 0;
  }
  key += kPrefixLength;
  key_length -= kPrefixLength;
  if (key_is(key, key_length, "map")) {
    return take_map(decoder, value, value_length);
  }
  if (!is_number_key(key, key_length)) {
    return 0; // GNU.sparse.name names the member; later keys are not ours to judge
  }
  int64_t number = 0;
  if (!ze_numbers::parse_decimal(value, value_length, &number)) {
    return fail(decoder, ZEMBRA_SPARSE_EMALFORMED);
  }
  return take_pax_number(decoder, key, key_length, number);
}

int zembra_sparse_decoder_gnu_block(zembra_sparse_decoder *decoder,
                                    const unsigned char *block) noexcept {
  if (decoder->status != 0) {
    return decoder->status;
  }
  if (!decoder->gnu_started) {
    return take_gnu_header(decoder, block);
  }
  if (!decoder->gnu_more) {
    return fail(decoder, ZEMBRA_SPARSE_EMALFORMED);
  }
  return take_gnu_pairs(decoder, block, kGnuExtension);
}

int zembra_sparse_decoder_map(zembra_sparse_decoder *decoder, const void *data, std::size_t length,
                              std::size_t *used) noexcept {
  *used = 0;
  if (decoder->status != 0) {
    return decoder->status;
  }
  if (decoder->format != ZEMBRA_SPARSE_PAX_10) {
    return fail(decoder, ZEMBRA_SPARSE_EMALFORMED);
  }
  if (!decoder->has_size) {
    return fail(decoder, ZEMBRA_SPARSE_EMISSING);
  }
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::size_t taken = 0;
  while (decoder->status == 0 && taken < length && decoder->map != map_state::padding &&
         decoder->map != map_state::done) {
    taken += scan_whole_pairs(decoder, bytes + taken, length - taken);
    if (decoder->status == 0 && decoder->map != map_state::padding) {
      taken += scan_map_text(decoder, bytes + taken, length - taken);
    }
  }
  if (decoder->status == 0 && decoder->map == map_state::padding) {
    taken += scan_map_padding(decoder, bytes + taken, length - taken, decoder->map_bytes + taken);
  }
  decoder->map_bytes += taken;
  *used = taken;
  if (decoder->status != 0) {
    return decoder->status;
  }
  return decoder->map == map_state::done ? 0 : 1;
}

int zembra_sparse_decoder_format(const zembra_sparse_decoder *decoder) noexcept {
  return decoder->format;
}

int64_t zembra_sparse_decoder_stored_bytes(const zembra_sparse_decoder *decoder) noexcept {
  return decoder->status == 0 ? decoder->stored : 0;
}

int zembra_sparse_decoder_finish(zembra_sparse_decoder *decoder) noexcept {
  if (decoder->status != 0) {
    return decoder->status;
  }
  if (decoder->format == ZEMBRA_SPARSE_NONE && (decoder->has_size || decoder->has_numblocks)) {
    decoder->format = ZEMBRA_SPARSE_PAX_00; // 0.0 or 0.1 with no region at all
  }
  switch (decoder->format) {
  case ZEMBRA_SPARSE_PAX_00:
  case ZEMBRA_SPARSE_PAX_01:
    return finish_pax0(decoder);
  case ZEMBRA_SPARSE_PAX_10:
    if (!decoder->has_size) {
      return fail(decoder, ZEMBRA_SPARSE_EMISSING);
    }
    return decoder->map == map_state::done ? 0 : fail(decoder, ZEMBRA_SPARSE_ETRUNCATED);
  case ZEMBRA_SPARSE_GNU:
    return decoder->gnu_more ? fail(decoder, ZEMBRA_SPARSE_ETRUNCATED) : 0;
  default:
    return 0;
  }
}
