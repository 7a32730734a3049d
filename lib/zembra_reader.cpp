// SPDX-License-Identifier: MIT
#include "zembra_reader.h"

#include "zembra_escape.h"
#include "zembra_numbers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <sys/types.h>
#include <type_traits>
#include <vector>

namespace ze_tar {

namespace {

constexpr std::size_t kBlock = 512;

using ze_numbers::field;
using Records = std::map<std::string, std::string>;

uint64_t padding_of(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// A limit as people read it: in MiB when it is a whole number of them.
std::string amount(uint64_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                : std::to_string(bytes) + " bytes";
}

std::string_view field_view(const unsigned char *block, std::size_t at, std::size_t width) {
  const auto *start = reinterpret_cast<const char *>(block + at);
  std::size_t length = 0;
  while (length < width && start[length] != '\0') {
    ++length;
  }
  return {start, length};
}

bool is_zero_block(const unsigned char *block) {
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (block[i] != 0) {
      return false;
    }
  }
  return true;
}

// The sums of a block's bytes taken as unsigned values and with their top
// bit flipped (a signed value plus 128), eight bytes at a time: each 16-bit
// lane adds two bytes of each of the 64 words, 32,640 at most.
struct ByteSums {
  int plain;
  int flipped;
};

ByteSums byte_sums(const unsigned char *block) {
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFULL;
  constexpr uint64_t kTopBits = 0x8080808080808080ULL;
  uint64_t plain = 0;
  uint64_t flipped = 0;
  for (std::size_t i = 0; i < kBlock; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, block + i, sizeof word);
    plain += (word & kLowBytes) + ((word >> 8) & kLowBytes);
    word ^= kTopBits;
    flipped += (word & kLowBytes) + ((word >> 8) & kLowBytes);
  }
  const auto lanes = [](uint64_t v) {
    return static_cast<int>((v & 0xFFFF) + ((v >> 16) & 0xFFFF) + ((v >> 32) & 0xFFFF) + (v >> 48));
  };
  return {lanes(plain), lanes(flipped)};
}

// GNU tar accepts the sum of the bytes as unsigned or as signed values,
// the checksum field taken for eight spaces.
bool checksum_matches(const unsigned char *block) {
  int64_t stored = 0;
  if (ze_numbers::parse_octal_field(block + 148, 8, &stored) != field::number) {
    return false;
  }
  const ByteSums sums = byte_sums(block);
  int unsigned_sum = sums.plain;
  int signed_sum = sums.flipped - 128 * static_cast<int>(kBlock);
  for (std::size_t i = 148; i < 156; ++i) {
    unsigned_sum += ' ' - block[i];
    signed_sum += ' ' - static_cast<signed char>(block[i]);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

// The range of values a `T` holds, as far as an int64_t reaches.
template <typename T> constexpr int64_t lowest() {
  return std::is_signed<T>::value ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
}
template <typename T> constexpr int64_t highest() {
  return static_cast<uintmax_t>(std::numeric_limits<T>::max()) >= uintmax_t{INT64_MAX}
             ? INT64_MAX
             : static_cast<int64_t>(std::numeric_limits<T>::max());
}

std::string range_text(int64_t low, int64_t high) {
  return std::to_string(low) + ".." + std::to_string(high);
}

// The highest owner id a file can have: chown() takes (uid_t)-1 and
// (gid_t)-1 to mean "leave it", which would leave a setuid file root's.
constexpr int64_t kHighestUid = highest<uid_t>() - 1;
constexpr int64_t kHighestGid = highest<gid_t>() - 1;

// A header's number that this platform must hold in [low, high] (GNU tar's
// name for its type in `type_name`): empty, or GNU's words for why it
// cannot be used.
std::string header_number(const unsigned char *block, std::size_t at, std::size_t width,
                          const char *type_name, int64_t low, int64_t high, int64_t *value) {
  *value = 0;
  switch (ze_numbers::parse_octal_field(block + at, width, value)) {
  case field::empty:
    *value = 0;
    return {};
  case field::malformed:
    if ((block[at] & 0x80) != 0) {
      return std::string("Archive base-256 value is out of ") + type_name + " range";
    }
    return "malformed number in the header";
  case field::number:
    break;
  }
  if (*value < low || *value > high) {
    return "Archive value " + std::to_string(*value) + " is out of " + type_name + " range " +
           range_text(low, high);
  }
  return {};
}

// The programs whose output starts with these bytes.
const char *compression_of(const unsigned char *block) {
  if (block[0] == 0x1F && block[1] == 0x8B) {
    return "gzip";
  }
  if (std::memcmp(block, "BZh", 3) == 0) {
    return "bzip2";
  }
  if (std::memcmp(block,
                  "\xFD"
                  "7zXZ\0",
                  6) == 0) {
    return "xz";
  }
  if (std::memcmp(block, "\x28\xB5\x2F\xFD", 4) == 0) {
    return "zstd";
  }
  return nullptr;
}

bool is_posix_magic(const unsigned char *block) {
  return std::memcmp(block + 257, "ustar\0", 6) == 0;
}

// POSIX or old GNU: a V7 header has no owner names or device numbers.
bool is_ustar_magic(const unsigned char *block) {
  return std::memcmp(block + 257, "ustar", 5) == 0;
}

// Into `name`, which keeps its memory from member to member.
void header_name(const unsigned char *block, std::string &name) {
  const std::string_view prefix = is_posix_magic(block) ? field_view(block, 345, 155) : "";
  name.assign(prefix);
  if (!prefix.empty()) {
    name += '/';
  }
  name.append(field_view(block, 0, 100));
}

// What a member is extracted as, from its typeflag.
char member_type(char typeflag, const std::string &name) {
  switch (typeflag) {
  case '\0':
  case '0':
    // Before ustar, a directory was a file whose name ends in '/'.
    return !name.empty() && name.back() == '/' ? '5' : '0';
  case '7': // contiguous
  case 'S': // old GNU sparse
    return '0';
  case 'D': // GNU incremental dump: a directory, its data the list of its files
    return '5';
  default:
    return typeflag;
  }
}

enum class pax_number { ok, malformed, out_of_range };

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ze_numbers::is_digit(static_cast<unsigned char>(c)); });
}

// An optional '-' and decimal digits: in [low, high], or out of range.
pax_number pax_integer(std::string_view text, int64_t low, int64_t high, int64_t *value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || !all_digits(digits)) {
    return pax_number::malformed;
  }
  int64_t magnitude = 0;
  if (!ze_numbers::parse_decimal(digits.data(), digits.size(), &magnitude)) {
    return pax_number::out_of_range;
  }
  const int64_t number = negative ? -magnitude : magnitude;
  if (number < low || number > high) {
    return pax_number::out_of_range;
  }
  *value = number;
  return pax_number::ok;
}

// Seconds with an optional fraction ("1700000000." included, as GNU tar
// takes it), the fraction kept to nanoseconds.
pax_number pax_time(std::string_view text, int64_t *seconds, uint32_t *nanoseconds) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const bool negative = !whole.empty() && whole[0] == '-';
  int64_t s = 0;
  const pax_number integral =
      pax_integer(whole, negative ? INT64_MIN + 1 : 0, negative ? 0 : INT64_MAX, &s);
  if (integral != pax_number::ok) {
    return integral;
  }
  uint32_t ns = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!all_digits(fraction)) {
      return pax_number::malformed;
    }
    for (std::size_t i = 0; i < 9; ++i) {
      ns = ns * 10 + (i < fraction.size() ? static_cast<uint32_t>(fraction[i] - '0') : 0);
    }
    // Times are floored to the nanosecond, as GNU tar floors them: digits
    // past the ninth push a negative time one nanosecond further back.
    const bool beyond =
        fraction.size() > 9 && fraction.find_first_not_of('0', 9) != std::string_view::npos;
    if (negative && beyond && ++ns == 1000000000U) {
      ns = 0;
      s -= 1;
    }
  }
  // A negative time with a fraction counts back from the whole second.
  if (negative && ns != 0) {
    s -= 1;
    ns = 1000000000U - ns;
  }
  if (s < lowest<time_t>() || s > highest<time_t>()) {
    return pax_number::out_of_range;
  }
  *seconds = s;
  *nanoseconds = ns;
  return pax_number::ok;
}

// A pax record that could not be applied: GNU tar's words for it, and
// whether the member cannot be used without it.
struct PaxProblem {
  std::string key;
  std::string message;
  bool refuses;
};

PaxProblem pax_problem(const std::string &key, const std::string &value, pax_number kind,
                       int64_t low, int64_t high, bool refuses) {
  const std::string record = key + "=" + printable(value);
  if (kind == pax_number::malformed) {
    return {key, "Malformed extended header: invalid " + record, refuses};
  }
  return {key, "Extended header " + record + " is out of range " + range_text(low, high), refuses};
}

// The records over the header's fields; one that cannot be taken leaves
// its field as it was and goes to `problems`.
void apply_pax(const Records &records, Member &member, std::vector<PaxProblem> &problems) {
  for (const auto &[key, value] : records) {
    // Compared as views: a comparison with a C string counts its length
    // first, for every record of every member.
    const std::string_view k = key;
    if (k == "path") {
      member.name = value;
    } else if (k == "linkpath") {
      member.linkname = value;
    } else if (k == "uname") {
      member.uname = value;
    } else if (k == "gname") {
      member.gname = value;
    } else if (k == "size") {
      // The data's place in the archive hangs on it: without it, no member.
      const pax_number kind = pax_integer(value, 0, INT64_MAX, &member.size);
      if (kind != pax_number::ok) {
        problems.push_back(pax_problem(key, value, kind, 0, INT64_MAX, true));
      }
    } else if (k == "uid" || k == "gid") {
      // An id that does not parse is refused; one out of range keeps the
      // header's, as GNU tar does, so a wrapped id never owns the file.
      const bool uid = k == "uid";
      int64_t &id = uid ? member.uid : member.gid;
      const int64_t high = uid ? kHighestUid : kHighestGid;
      const pax_number kind = pax_integer(value, 0, high, &id);
      if (kind != pax_number::ok) {
        problems.push_back(pax_problem(key, value, kind, 0, high, kind == pax_number::malformed));
      }
    } else if (k == "mtime") {
      const pax_number kind = pax_time(value, &member.mtime, &member.mtime_nsec);
      if (kind != pax_number::ok) {
        problems.push_back(
            pax_problem(key, value, kind, lowest<time_t>(), highest<time_t>(), false));
      }
    }
  }
}

// The keys apply_pax() and describe() look at: a member's other records
// (atime and ctime in every member GNU tar writes) stay in the records in
// order alone.
bool is_applied(std::string_view key) {
  switch (key.size()) {
  case 3:
    return key == "uid" || key == "gid";
  case 4:
    return key == "path" || key == "size";
  case 5:
    return key == "uname" || key == "gname" || key == "mtime";
  case 8:
    return key == "linkpath";
  default:
    return key == "GNU.sparse.name";
  }
}

// Mode, owner, time and device numbers, each checked against the type this
// platform keeps it in; the first reason the member cannot be used, if any.
std::string header_fields(const unsigned char *block, Member &member) {
  int64_t mode = 0;
  const char typeflag = static_cast<char>(block[156]);
  // A device's numbers must fit makedev()'s; elsewhere they mean nothing.
  const bool device = typeflag == '3' || typeflag == '4';
  const int64_t device_high = device ? highest<unsigned>() : INT64_MAX;
  const int64_t device_low = device ? 0 : INT64_MIN;
  // A V7 header has neither owner names nor device numbers: those bytes
  // are its padding.
  const bool ustar = is_ustar_magic(block);
  const std::array<std::string, 6> errors = {
      header_number(block, 100, 8, "mode_t", INT64_MIN, INT64_MAX, &mode),
      header_number(block, 108, 8, "uid_t", 0, kHighestUid, &member.uid),
      header_number(block, 116, 8, "gid_t", 0, kHighestGid, &member.gid),
      header_number(block, 136, 12, "time_t", lowest<time_t>(), highest<time_t>(), &member.mtime),
      ustar ? header_number(block, 329, 8, "major_t", device_low, device_high, &member.devmajor)
            : std::string(),
      ustar ? header_number(block, 337, 8, "minor_t", device_low, device_high, &member.devminor)
            : std::string(),
  };
  if (typeflag == 'M') {
    header_number(block, 369, 12, "off_t", 0, INT64_MAX, &member.continued_at);
  }
  member.mode = static_cast<uint32_t>(mode & 07777);
  if (ustar) {
    member.uname.assign(field_view(block, 265, 32));
    member.gname.assign(field_view(block, 297, 32));
  }
  for (const std::string &error : errors) {
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

// A member as new, but for the memory its strings hold, which the next
// names and texts reuse.
void renew(Member &member) {
  const std::array<std::string Member::*, 5> kept = {
      &Member::name, &Member::linkname, &Member::uname, &Member::gname, &Member::error};
  std::array<std::string, kept.size()> strings;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    strings[i] = std::move(member.*kept[i]);
    strings[i].clear();
  }
  member = Member{};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    member.*kept[i] = std::move(strings[i]);
  }
}

} // namespace

bool parse_pax_time(const std::string &value, int64_t *seconds, uint32_t *nanoseconds) {
  return pax_time(value, seconds, nanoseconds) == pax_number::ok;
}

Reader::Reader(Input &in, Notify notify)
    : in_(in), notify_(std::move(notify)), decoder_(zembra_sparse_decoder_new()),
      entry_(zembra_entry_new()) {
  if (decoder_ == nullptr || entry_ == nullptr) {
    zembra_sparse_decoder_free(decoder_);
    zembra_entry_free(entry_);
    throw std::bad_alloc();
  }
}

Reader::~Reader() {
  zembra_sparse_decoder_free(decoder_);
  zembra_entry_free(entry_);
}

void Reader::set_limits(const Limits &limits) {
  limits_ = limits;
  zembra_sparse_decoder_set_limit(decoder_, limits.regions);
}

bool Reader::broken(const std::string &reason) {
  // Whatever the archive seemed to say, a source that failed to decompress
  // is the cause.
  const std::string &decode_error = in_.decode_error();
  notify_(Notice{Notice::Kind::broken, {}, decode_error.empty() ? reason : decode_error, {}});
  return false;
}

// A read of the member's headers: kept, for a copy of them unchanged, up to
// the cap; past it the member is refused and nothing more is kept.
bool Reader::take(void *data, std::size_t length) {
  if (!in_.read(data, length)) {
    return false;
  }
  const uint64_t needed = raw_.size() + length;
  if (over_cap_ || needed + raw_globals_.size() > limits_.header_bytes) {
    over_cap_ = true;
    return true;
  }
  if (needed > raw_.capacity()) {
    raw_.reserve(static_cast<std::size_t>(
        std::min<uint64_t>(limits_.header_bytes, std::max<uint64_t>(needed, 2 * raw_.size()))));
  }
  raw_.append(static_cast<const char *>(data), length);
  return true;
}

// The first block is no header; a compressed archive is named as such.
void Reader::not_an_archive(const unsigned char *block) {
  const char *compression = compression_of(block);
  if (compression != nullptr) {
    notify_(Notice{Notice::Kind::compressed,
                   {},
                   std::string("archive is compressed with ") + compression,
                   compression});
  } else {
    broken("This does not look like a tar archive");
  }
}

// 1 with a header, 0 at the end, -1 when broken.
int Reader::read_header(unsigned char *block) {
  if (at_start_) {
    // A short first read leaves its bytes here: a small compressed file
    // still shows its magic.
    std::memset(block, 0, kBlock);
  }
  if (!take(block, kBlock)) {
    if (in_.failed()) {
      broken(std::strerror(in_.error()));
      return -1;
    }
    if (at_start_) {
      not_an_archive(block);
      return -1;
    }
    return 0; // the end, without the zero blocks: accepted, as GNU tar does
  }
  if (is_zero_block(block)) {
    return 0;
  }
  if (!checksum_matches(block)) {
    if (at_start_) {
      not_an_archive(block);
    } else {
      broken("header checksum does not match: not a tar archive, or damaged");
    }
    return -1;
  }
  at_start_ = false;
  return 1;
}

// The data of an extended header and its padding, onto the raw headers in
// pieces as they arrive: a declared size reserves nothing.
bool Reader::take_extended(uint64_t size) {
  // Not zeroed: every byte used is read into it first, and zeroing 16 KiB
  // for each member's header of a few hundred bytes showed in profiles.
  std::array<unsigned char, 16384> piece;
  for (uint64_t left = size + padding_of(size); left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, piece.size()));
    if (!take(piece.data(), n)) {
      return false;
    }
    left -= n;
  }
  return true;
}

// Parses "LEN KEY=VALUE\n" records; an error text for the member when one is
// malformed. GNU.sparse records also go to the decoder, in order. A NUL
// where a record would begin ends them (writers pad with NULs).
std::string Reader::parse_pax(std::string_view data, Records &into, bool feed_decoder) {
  std::string sparse_error;
  std::size_t at = 0;
  while (at < data.size() && data[at] != '\0') {
    const std::size_t space = data.find(' ', at);
    int64_t length = 0;
    if (space == std::string_view::npos ||
        !ze_numbers::parse_decimal(data.data() + at, space - at, &length) ||
        length <= static_cast<int64_t>(space - at + 1) ||
        static_cast<uint64_t>(length) > data.size() - at) {
      return "malformed pax record";
    }
    const std::size_t end = at + static_cast<std::size_t>(length);
    const std::size_t equals = data.find('=', space + 1);
    if (data[end - 1] != '\n' || equals == std::string_view::npos || equals >= end - 1 ||
        equals == space + 1) {
      return "malformed pax record";
    }
    const std::string_view key = data.substr(space + 1, equals - space - 1);
    const std::string_view value = data.substr(equals + 1, end - 1 - equals - 1);
    // The decoder keeps its first error; the records go on being read, so
    // that the member is still named as the archive names it.
    if (feed_decoder && sparse_error.empty()) {
      const int status = zembra_sparse_decoder_pax_record(decoder_, key.data(), key.size(),
                                                          value.data(), value.size());
      if (status == ZEMBRA_SPARSE_ENOMEM) {
        throw std::bad_alloc();
      }
      if (status < 0) {
        sparse_error = zembra_sparse_strerror(status);
      }
    }
    if (feed_decoder) {
      local_in_order_.emplace_back(key, value);
    } else if (global_members_) {
      global_in_order_.emplace_back(key, value);
    }
    if (!feed_decoder || is_applied(key)) {
      into[std::string(key)].assign(value);
    }
    at = end;
  }
  return sparse_error;
}

// A global header's records, for every member after it. Those that cannot
// be applied are reported once, here, and dropped.
bool Reader::take_global(const Records &records, Headers &headers) {
  Member scratch;
  std::vector<PaxProblem> problems;
  apply_pax(records, scratch, problems);
  Records kept = records;
  for (const PaxProblem &problem : problems) {
    notify_(Notice{Notice::Kind::global_header, {}, "global header: " + problem.message, {}});
    kept.erase(problem.key);
  }
  uint64_t bytes = global_bytes_;
  for (const auto &[key, value] : kept) {
    const auto old = global_.find(key);
    bytes += key.size() + value.size() -
             (old == global_.end() ? 0 : old->first.size() + old->second.size());
  }
  if (bytes > extended_limit()) {
    headers.error = "global headers hold more than the limit of " + amount(extended_limit());
    return true;
  }
  for (auto &[key, value] : kept) {
    global_[key] = std::move(value);
  }
  global_bytes_ = bytes;
  return true;
}

bool Reader::read_extension(char type, uint64_t size, Headers &headers) {
  const bool long_name = type == 'L' || type == 'K';
  const uint64_t cap = long_name ? limits_.name_length : extended_limit();
  if (size > cap) {
    headers.error = std::string(long_name ? "long name" : "extended header") + " of " +
                    std::to_string(size) + " bytes: more than the limit of " + amount(cap);
    return in_.skip(size + padding_of(size)) || broken("archive ends inside an extended header");
  }
  const std::size_t start = raw_.size();
  if (!take_extended(size)) {
    return broken("archive ends inside an extended header");
  }
  if (over_cap_) {
    return true; // refused, and not all of it was kept
  }
  const std::string_view data(raw_.data() + start, static_cast<std::size_t>(size));
  if (type == 'x') {
    const std::string error = parse_pax(data, local_, true);
    headers.error = error.empty() ? headers.error : error;
  } else if (type == 'g') {
    Records records;
    const std::string error = parse_pax(data, records, false);
    if (!error.empty()) {
      notify_(Notice{Notice::Kind::global_header, {}, "global header: " + error, {}});
    }
    // Kept as read too, header block and all, for conversions to copy.
    const std::size_t header_at = start - kBlock;
    if (global_members_) {
      // A member of its own: its bytes are not the next member's.
      raw_globals_.assign(raw_, header_at);
      raw_.resize(header_at);
      carrying_ = true;
      return take_global(records, headers);
    }
    if (raw_.size() + raw_globals_.size() + (raw_.size() - header_at) > limits_.header_bytes) {
      over_cap_ = true;
      return true;
    }
    raw_globals_.append(std::string_view(raw_).substr(header_at));
    return take_global(records, headers);
  } else {
    const std::string name(data.substr(0, data.find('\0')));
    (type == 'L' ? headers.long_name : headers.long_link) = name;
    (type == 'L' ? headers.have_long_name : headers.have_long_link) = true;
  }
  return true;
}

// An old GNU header's map and the extension blocks that go on with it: the
// decoder's status (that of a refused member when `decode` is false).
int Reader::read_gnu_map(const unsigned char *header, bool decode) {
  int status =
      decode ? zembra_sparse_decoder_gnu_block(decoder_, header) : ZEMBRA_SPARSE_EMALFORMED;
  // The chain is followed by its own flags: a decoder that has refused
  // the map (too many regions) stops reading them.
  bool more = header[482] != 0;
  std::array<unsigned char, kBlock> block{};
  while (more) {
    if (!take(block.data(), kBlock)) {
      return ZEMBRA_SPARSE_ETRUNCATED;
    }
    if (status == 1 && !over_cap_) {
      status = zembra_sparse_decoder_gnu_block(decoder_, block.data());
    }
    more = block[504] != 0;
  }
  return status;
}

// A 1.0 map, from the start of the member's data.
int Reader::read_pax10_map() {
  std::array<unsigned char, kBlock> block{};
  int status = 1;
  while (status == 1 && remaining_ >= kBlock && !over_cap_) {
    if (!take(block.data(), kBlock)) {
      break;
    }
    remaining_ -= kBlock;
    std::size_t used = 0;
    status = zembra_sparse_decoder_map(decoder_, block.data(), kBlock, &used);
  }
  return status;
}

// The map of a sparse member, from an old GNU header and its extension
// blocks or from the pax records already given to the decoder (with, for
// 1.0, the map at the start of the data).
void Reader::take_sparse(const unsigned char *header, Member &member) {
  member.sparse_encoded = true;
  member.sparse_format =
      header[156] == 'S' ? ZEMBRA_SPARSE_GNU : zembra_sparse_decoder_format(decoder_);
  // A member already refused is not decoded, but its extension blocks are
  // still read: they come before its data.
  const bool decode = member.error.empty();
  int status = decode ? 0 : ZEMBRA_SPARSE_EMALFORMED;
  if (header[156] == 'S') {
    status = read_gnu_map(header, decode);
  } else if (decode && zembra_sparse_decoder_format(decoder_) == ZEMBRA_SPARSE_PAX_10) {
    status = read_pax10_map();
  }
  if (!decode || over_cap_) {
    return;
  }
  if (status >= 0) {
    status = zembra_sparse_decoder_finish(decoder_);
  }
  if (status == ZEMBRA_SPARSE_ENOMEM) {
    throw std::bad_alloc(); // not the member's fault: nothing can go on
  }
  if (status != 0) {
    member.error = zembra_sparse_strerror(status);
    return;
  }
  member.size = zembra_entry_size(entry_);
  if (static_cast<uint64_t>(zembra_sparse_decoder_stored_bytes(decoder_)) != remaining_) {
    member.error = "stored data does not match its sparse map";
    return;
  }
  // A map that counts 0 is empty (all hole) or one region over all the data:
  // either way its data, if any, is the member's from the start, as for a
  // plain member.
  member.sparse = zembra_entry_sparse_count(entry_) > 0;
  member.map = member.sparse ? entry_ : nullptr;
}

// Forgets the last member's headers, but those read before a global
// header that went out as a member of its own.
void Reader::start_member() {
  // A member with huge headers keeps no memory after it.
  if (raw_globals_.capacity() > kKeptCapacity) {
    std::string().swap(raw_globals_);
  }
  raw_globals_.clear();
  global_in_order_.clear();
  if (carrying_) {
    carrying_ = false;
    return;
  }
  zembra_sparse_decoder_start(decoder_, entry_);
  if (raw_.capacity() > kKeptCapacity) {
    std::string().swap(raw_);
  }
  raw_.clear();
  over_cap_ = false;
  local_.clear();
  local_in_order_.clear();
  headers_ = Headers{};
}

int Reader::next(Member &member) {
  if (!skip_rest()) {
    return -1;
  }
  if (std::string warning = in_.take_warning(); !warning.empty()) {
    notify_(Notice{Notice::Kind::global_header, {}, std::move(warning), {}});
  }
  renew(member);
  // The headers of a member after a global one that went out on its own
  // were read from where they began.
  const bool carried = carrying_;
  start_member();
  std::array<unsigned char, kBlock> header{};
  unsigned char *const block = header.data();
  for (bool first = !carried;; first = false) {
    int64_t at = -1;
    const int got = read_header_at(block, first, &at);
    if (got == 0 && !in_.drain()) {
      broken(std::strerror(in_.error()));
      return -1;
    }
    if (got <= 0) {
      return got;
    }
    int64_t size = 0;
    const std::string size_error =
        header_number(block, 124, 12, "off_t", INT64_MIN, INT64_MAX, &size);
    if (!size_error.empty() || size < 0) {
      broken(size < 0 ? "Archive value " + std::to_string(size) + " is out of off_t range " +
                            range_text(0, INT64_MAX)
                      : size_error);
      return -1;
    }
    const char type = static_cast<char>(block[156]);
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (!read_extension(type, static_cast<uint64_t>(size), headers_)) {
        return -1;
      }
      if (carrying_) {
        global_went_out(at);
        describe_global(block, member);
        return 1;
      }
      continue;
    }
    describe(block, size, headers_, member);
    data_offset_ = in_.seekable() ? in_.tell() : -1;
    stored_bytes_ = remaining_;
    return 1;
  }
}

// read_header(), and where the block is in the file: `*at`, and the
// member's start for its first block, the end's for the end.
int Reader::read_header_at(unsigned char *block, bool first, int64_t *at) {
  // Asked before the block is read, kept only when it was read as it is
  // stored: a compressed archive, told by its first block, has no offsets.
  const int64_t block_at = in_.seekable() ? in_.tell() : -1;
  const int got = read_header(block);
  *at = in_.seekable() ? block_at : -1;
  member_at_ = first ? *at : member_at_;
  end_at_ = got == 0 ? *at : end_at_;
  return got;
}

// The global header at `at` goes out as a member: the member after it starts
// after it, unless some of that member's headers came first.
void Reader::global_went_out(int64_t at) {
  global_at_ = at;
  member_at_ = member_at_ == at && at >= 0 ? in_.tell() : member_at_;
}

// A global header as a member: its data, the records, is read already.
void Reader::describe_global(const unsigned char *block, Member &member) {
  member.type = member.typeflag = 'g';
  header_name(block, member.name);
  header_fields(block, member); // a field it cannot take stays 0: nothing hangs on it
  data_offset_ = -1;
  stored_bytes_ = 0;
}

// The member's own header, over which the extension headers before it go.
void Reader::describe(const unsigned char *block, int64_t size, const Headers &headers,
                      Member &member) {
  member.typeflag = static_cast<char>(block[156]);
  if (headers.have_long_name) {
    member.name = headers.long_name;
  } else {
    header_name(block, member.name);
  }
  member.linkname.assign(headers.have_long_link ? std::string_view(headers.long_link)
                                                : field_view(block, 157, 100));
  std::string error = header_fields(block, member);
  member.size = size;
  std::vector<PaxProblem> problems;
  apply_pax(global_, member, problems); // checked as they were read: none
  apply_pax(local_, member, problems);
  std::vector<std::string> notes;
  for (const PaxProblem &problem : problems) {
    if (problem.refuses) {
      error = error.empty() ? problem.message : error;
    } else {
      notes.push_back(problem.message);
    }
  }
  member.error = headers.error.empty() ? error : headers.error;
  // The data that follows: a pax size stands for it, for every member.
  remaining_ = static_cast<uint64_t>(member.size);
  padding_ = padding_of(remaining_);
  const auto sparse_name = local_.find("GNU.sparse.name");
  if (sparse_name != local_.end() && member_type(member.typeflag, "") == '0') {
    // Also when its map is refused, to name it. The header's own name
    // (DIR/GNUSparseFile.N/NAME) may be cut short at a '/', and then looks
    // like a directory's.
    member.name = sparse_name->second;
  }
  member.type = member_type(member.typeflag, member.name);
  if (member.type == '0' &&
      (member.typeflag == 'S' || zembra_sparse_decoder_format(decoder_) != 0)) {
    take_sparse(block, member);
  }
  if (over_cap_) {
    member.error = "its headers hold more than the limit of " + amount(limits_.header_bytes) +
                   " for one member";
  }
  if (member.error.empty() && std::max(member.name.size(), member.linkname.size()) >
                                  static_cast<uint64_t>(limits_.name_length)) {
    member.error = "its name is longer than the limit of " + amount(limits_.name_length);
  }
  if (member.type != '0') {
    member.size = member.type == '1' ? 0 : member.size;
  }
  for (const std::string &note : notes) {
    notify_(Notice{Notice::Kind::member, member.name, note, {}});
  }
}

bool Reader::read_data(void *data, std::size_t length) {
  if (length > remaining_ || !in_.read(data, length)) {
    return broken(in_.error() != 0 ? std::strerror(in_.error()) : "unexpected end of archive");
  }
  remaining_ -= length;
  return true;
}

bool Reader::copy_data(int out, int64_t offset, uint64_t length) {
  if (length > remaining_ || !in_.copy_to(out, offset, length)) {
    if (length <= remaining_ && in_.write_error() != 0) {
      remaining_ -= length; // passed over: the archive keeps its place
      return false;
    }
    return in_.error() != 0 ? false : broken("unexpected end of archive");
  }
  remaining_ -= length;
  return true;
}

bool Reader::copy_rest(const std::function<bool(const void *, std::size_t)> &write) {
  std::vector<char> chunk(
      static_cast<std::size_t>(std::min<uint64_t>(remaining_ + padding_, 1 << 20)));
  uint64_t left = remaining_ + padding_;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!in_.read(chunk.data(), n)) {
      return broken(in_.error() != 0 ? std::strerror(in_.error()) : "unexpected end of archive");
    }
    if (!write(chunk.data(), n)) {
      return false;
    }
    left -= n;
  }
  remaining_ = 0;
  padding_ = 0;
  return true;
}

bool Reader::skip_rest() {
  if (!in_.skip(remaining_ + padding_)) {
    return broken(in_.error() != 0 ? std::strerror(in_.error()) : "unexpected end of archive");
  }
  remaining_ = 0;
  padding_ = 0;
  return true;
}

} // namespace ze_tar
