// SPDX-License-Identifier: MIT
#include "reader.h"

#include "zembra_numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ztar {

namespace {

// Walks a tar archive header by header and hands out one member at a time. Reader::next() passes
// over what is left of the last member, gathers the extended headers and long names before the
// next one, lays them over the plain header's fields, and decodes a sparse map if there is one.
// From then on remaining_ and padding_ say how much of the input still belongs to the member;
// read_data, copy_data and copy_rest draw on them, and the following next() skips the rest. A
// return of -1 means the place in the archive is lost, while member.error spoils that member
// alone.
constexpr std::size_t kBlock = 512;
// Extended headers and long names are read into memory: bounded here, far
// above what real archives hold (a 0.1 map of a million regions is 14 MB).
constexpr uint64_t kMaxExtended = 64 << 20;
// The names in 'L' and 'K' headers are held to this tighter limit, checked before read_extended
// applies its own.
constexpr uint64_t kMaxLongName = 1 << 20;

using ze_numbers::field;

// The outer modulo turns a full block of padding into none: 1000 bytes need 24 more, 1024 need 0
// and not 512.
uint64_t padding_of(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// A field filled to its whole width has no NUL after it, so the width bounds the scan as well.
std::string field_string(const unsigned char *block, std::size_t at, std::size_t width) {
  const auto *start = reinterpret_cast<const char *>(block + at);
  std::size_t length = 0;
  while (length < width && start[length] != '\0') {
    ++length;
  }
  return {start, length};
}

// Has to be asked before the checksum: a block of zeros sums to 256, the eight spaces counted for
// the checksum field, and would be taken for damage.
bool is_zero_block(const unsigned char *block) {
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (block[i] != 0) {
      return false;
    }
  }
  return true;
}

// GNU tar accepts the sum of the bytes as unsigned or as signed values.
bool checksum_matches(const unsigned char *block) {
  int64_t stored = 0;
  if (ze_numbers::parse_octal_field(block + 148, 8, &stored) != field::number) {
    return false;
  }
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum's own eight bytes count as spaces, since the sum was taken before it was filled
    // in.
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += c;
    // The two sums part only at bytes above 0x7F: 0xE9 adds 233 to one and takes 23 from the
    // other.
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

// Less strict than the checksum's test: only a malformed field fails, and one that holds no number
// passes as 0.
bool number_field(const unsigned char *block, std::size_t at, std::size_t width, int64_t *value) {
  *value = 0;
  const field f = ze_numbers::parse_octal_field(block + at, width, value);
  return f != field::malformed;
}

// The programs whose output starts with these bytes.
const char *compression_of(const unsigned char *block) {
  if (block[0] == 0x1F && block[1] == 0x8B) {
    return "gzip";
  }
  if (std::memcmp(block, "BZh", 3) == 0) {
    return "bzip2";
  }
  // The literal is split because 7 is a hexadecimal digit and would be read as part of the \xFD
  // escape. The sixth byte compared is the NUL.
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

// The NUL is part of the comparison. Old GNU headers have a space there and use the bytes at 345
// for other things, so header_name must not take a prefix from them.
bool is_posix_magic(const unsigned char *block) {
  return std::memcmp(block + 257, "ustar\0", 6) == 0;
}

std::string header_name(const unsigned char *block) {
  std::string name = field_string(block, 0, 100);
  if (is_posix_magic(block)) {
    const std::string prefix = field_string(block, 345, 155);
    if (!prefix.empty()) {
      name = prefix + "/" + name;
    }
  }
  return name;
}

bool strict_decimal(const std::string &value, int64_t *number) {
  return ze_numbers::parse_decimal(value.data(), value.size(), number);
}

} // namespace

// Gives the time as whole seconds plus nanoseconds that always count forward. Both results are
// written only on success, so a caller's earlier values outlast a bad record.
bool parse_pax_time(const std::string &value, int64_t *seconds, uint32_t *nanoseconds) {
  const std::size_t dot = value.find('.');
  const std::string whole = value.substr(0, dot);
  // The sign is kept apart from the number, since "-0.5" has a whole part of 0, which cannot carry
  // it.
  const bool negative = !whole.empty() && whole[0] == '-';
  int64_t s = 0;
  if (!strict_decimal(negative ? whole.substr(1) : whole, &s)) {
    return false;
  }
  uint32_t ns = 0;
  if (dot != std::string::npos) {
    const std::string fraction = value.substr(dot + 1);
    if (fraction.empty()) {
      return false;
    }
    for (std::size_t i = 0; i < fraction.size(); ++i) {
      if (!ze_numbers::is_digit(static_cast<unsigned char>(fraction[i]))) {
        return false;
      }
      // Digits after the ninth must still be digits, but are dropped without rounding.
      if (i < 9) {
        ns = ns * 10 + static_cast<uint32_t>(fraction[i] - '0');
      }
    }
    // Scales a short fraction up to nanoseconds: ".5" gives 5, then 500000000.
    for (std::size_t i = fraction.size(); i < 9; ++i) {
      ns *= 10;
    }
  }
  // A negative time with a fraction counts back from the whole second.
  if (negative && ns != 0) {
    // "-1.25" comes here as 1 and 250000000 and leaves as 2 and 750000000, which is -2 s + 0.75 s.
    s += 1;
    ns = 1000000000U - ns;
  }
  *seconds = negative ? -s : s;
  *nanoseconds = ns;
  return true;
}

Reader::Reader(Input &in, const std::string &archive_name)
    : in_(in), archive_name_(archive_name), decoder_(zembra_sparse_decoder_new()),
      entry_(zembra_entry_new()) {}

// A sparse member's map points at entry_, so it must not be used once the Reader is gone.
Reader::~Reader() {
  zembra_sparse_decoder_free(decoder_);
  zembra_entry_free(entry_);
}

// Always false, so that a caller can report and fail in one return statement.
bool Reader::broken(const std::string &reason) {
  report(archive_name_, reason);
  return false;
}

// 1 with a header, 0 at the end, -1 when broken.
// A read of the member's headers: kept, for a copy of them unchanged.
bool Reader::take(void *data, std::size_t length) {
  if (!in_.read(data, length)) {
    return false;
  }
  raw_.append(static_cast<const char *>(data), length);
  return true;
}

int Reader::read_header(unsigned char *block) {
  if (!take(block, kBlock)) {
    // A failed read is either an error or plain end of input; only in_.error() tells them apart.
    if (in_.error() != 0) {
      broken(std::strerror(in_.error()));
      return -1;
    }
    return 0; // the end, without the zero blocks: accepted, as GNU tar does
  }
  // One zero block is enough to end the archive; a second is not looked for.
  if (is_zero_block(block)) {
    return 0;
  }
  if (!checksum_matches(block)) {
    // Compression is guessed at only until a first header has passed. After that, a bad checksum
    // can only mean damage.
    const char *compression = at_start_ ? compression_of(block) : nullptr;
    if (compression != nullptr) {
      broken(std::string("archive is compressed with ") + compression +
             "; decompress it first, e.g. " + compression + " -dc ARCHIVE | " +
             command_for_stdin());
    } else {
      broken("header checksum does not match: not a tar archive, or damaged");
    }
    return -1;
  }
  at_start_ = false;
  return 1;
}

bool Reader::read_extended(uint64_t size, std::string &data) {
  // Checked before the resize, so that a size made up by a damaged header does not become a huge
  // allocation.
  if (size > kMaxExtended) {
    return broken("extended header too large");
  }
  data.resize(static_cast<std::size_t>(size));
  // The padding goes through take() too, which keeps raw_ in whole blocks, fit to be written out
  // again.
  char padding[kBlock];
  if (!take(data.data(), data.size()) ||
      !take(padding, static_cast<std::size_t>(padding_of(size)))) {
    return broken("archive ends inside an extended header");
  }
  return true;
}

// Parses "LEN KEY=VALUE\n" records; an error text for the member when one is
// malformed. GNU.sparse records also go to the decoder, in order.
std::string Reader::parse_pax(const std::string &data, std::map<std::string, std::string> &into,
                              bool feed_decoder) {
  std::string sparse_error;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t space = data.find(' ', at);
    int64_t length = 0;
    // The length counts its own digits, the space and the newline: "12 path=a/b\n" is 12 bytes. It
    // must therefore exceed the 3 bytes of "12 " and stay within what is left of the data.
    if (space == std::string::npos ||
        !ze_numbers::parse_decimal(data.data() + at, space - at, &length) ||
        length <= static_cast<int64_t>(space - at + 1) ||
        static_cast<uint64_t>(length) > data.size() - at) {
      return "malformed pax record";
    }
    const std::size_t end = at + static_cast<std::size_t>(length);
    const std::size_t equals = data.find('=', space + 1);
    // The search for '=' may have run on into a later record, hence the bound. An empty value is
    // accepted, an empty key is not; the value may itself hold '=' or newlines, as only the length
    // ends it.
    if (data[end - 1] != '\n' || equals == std::string::npos || equals >= end - 1 ||
        equals == space + 1) {
      return "malformed pax record";
    }
    std::string key = data.substr(space + 1, equals - space - 1);
    std::string value = data.substr(equals + 1, end - 1 - equals - 1);
    // The decoder keeps its first error; the records go on being read, so
    // that the member is still named as the archive names it.
    if (feed_decoder && sparse_error.empty()) {
      const int status = zembra_sparse_decoder_pax_record(decoder_, key.data(), key.size(),
                                                          value.data(), value.size());
      if (status < 0) {
        sparse_error = zembra_sparse_strerror(status);
      }
    }
    // A key given twice keeps its last value.
    into[key] = std::move(value);
    at = end;
  }
  return sparse_error;
}

// Overwrites only what the records name, so calling it for the globals first and the member's own
// records second lets the latter win. A bad number marks the member but leaves the header's value,
// and the other records are still applied.
void Reader::apply_pax(const std::map<std::string, std::string> &records, Member &member) {
  for (const auto &[key, value] : records) {
    int64_t number = 0;
    if (key == "path") {
      member.name = value;
    } else if (key == "linkpath") {
      member.linkname = value;
    } else if (key == "uname") {
      member.uname = value;
    } else if (key == "gname") {
      member.gname = value;
    } else if (key == "size" || key == "uid" || key == "gid") {
      if (!strict_decimal(value, &number)) {
        member.error = "malformed pax " + key + " record";
        continue;
      }
      (key == "size" ? member.size : key == "uid" ? member.uid : member.gid) = number;
    } else if (key == "mtime") {
      if (!parse_pax_time(value, &member.mtime, &member.mtime_nsec)) {
        member.error = "malformed pax mtime record";
      }
    }
  }
}

// The map of a sparse member, from an old GNU header and its extension
// blocks or from the pax records already given to the decoder (with, for
// 1.0, the map at the start of the data).
void Reader::take_sparse(const unsigned char *header, Member &member) {
  int status = 0;
  // The extension blocks of this form lie between the header and the data and are not part of the
  // size, so remaining_ is left alone. A status of 1 asks for another block.
  if (header[156] == 'S') {
    status = zembra_sparse_decoder_gnu_block(decoder_, header);
    unsigned char block[kBlock];
    while (status == 1) {
      if (!take(block, kBlock)) {
        status = ZEMBRA_SPARSE_ETRUNCATED;
        break;
      }
      status = zembra_sparse_decoder_gnu_block(decoder_, block);
    }
  } else if (zembra_sparse_decoder_format(decoder_) == ZEMBRA_SPARSE_PAX_10) {
    unsigned char block[kBlock];
    status = 1;
    while (status == 1 && remaining_ >= kBlock) {
      if (!take(block, kBlock)) {
        break;
      }
      // Here the map is part of the stored size: of 1536 bytes with a one-block map, 1024 are left
      // as data. Whole blocks are taken, so padding_ stays right.
      remaining_ -= kBlock;
      std::size_t used = 0;
      status = zembra_sparse_decoder_map(decoder_, block, kBlock, &used);
    }
  }
  if (status >= 0) {
    status = zembra_sparse_decoder_finish(decoder_);
  }
  member.sparse_encoded = true;
  if (status != 0) {
    member.error = zembra_sparse_strerror(status);
    return;
  }
  // From here size is that of the expanded file, while remaining_ goes on counting the bytes
  // stored in the archive.
  member.size = zembra_entry_size(entry_);
  if (static_cast<uint64_t>(zembra_sparse_decoder_stored_bytes(decoder_)) != remaining_) {
    member.error = "stored data does not match its sparse map";
    return;
  }
  // A map that counts 0 is empty (all hole) or one region over all the data:
  // either way its data, if any, is the member's from the start, as for a
  // plain member.
  member.sparse = zembra_entry_sparse_count(entry_) > 0;
  // Borrowed, not copied: the next call of next() gives the same entry to the decoder again, so
  // the map has to be used before that.
  member.map = member.sparse ? entry_ : nullptr;
}

int Reader::next(Member &member) {
  if (!skip_rest()) {
    return -1;
  }
  member = Member{};
  // Has to come before the loop, since parse_pax feeds the decoder from the 'x' headers, ahead of
  // the member's own.
  zembra_sparse_decoder_start(decoder_, entry_);
  raw_.clear();
  raw_globals_.clear();
  local_.clear();
  std::map<std::string, std::string> &local = local_;
  std::string long_name;
  std::string long_link;
  bool have_long_name = false;
  bool have_long_link = false;
  std::string pending_error;
  unsigned char block[kBlock];
  for (;;) {
    // Marks where this header starts in raw_, so that a global header can be copied whole, data
    // and padding included, to raw_globals_.
    const std::size_t header_at = raw_.size();
    const int got = read_header(block);
    if (got <= 0) {
      return got;
    }
    int64_t size = 0;
    // Without a good size the next header cannot be found, so this ends the reading, unlike the
    // other numbers below.
    if (!number_field(block, 124, 12, &size) || size < 0) {
      broken("malformed size in a header");
      return -1;
    }
    const char type = static_cast<char>(block[156]);
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      std::string data;
      if ((type == 'L' || type == 'K') && static_cast<uint64_t>(size) > kMaxLongName) {
        broken("long name too long");
        return -1;
      }
      if (!read_extended(static_cast<uint64_t>(size), data)) {
        return -1;
      }
      if (type == 'x') {
        const std::string error = parse_pax(data, local, true);
        // Held back until the member's own header has been read. A later 'x' header without faults
        // does not clear it.
        pending_error = error.empty() ? pending_error : error;
      } else if (type == 'g') {
        std::map<std::string, std::string> records;
        const std::string error = parse_pax(data, records, false);
        if (!error.empty()) {
          report(archive_name_, "global header: " + error);
        }
        // These stay in force for all later members. When a record is malformed, the ones before
        // it still count.
        for (auto &[key, value] : records) {
          global_[key] = value;
        }
        raw_globals_.append(raw_, header_at, std::string::npos);
      } else {
        (type == 'L' ? long_name : long_link) = data.substr(0, data.find('\0'));
        (type == 'L' ? have_long_name : have_long_link) = true;
      }
      continue;
    }
    // Names are settled from weakest to strongest: the header's field, a GNU long name, a global
    // pax record, the member's own record, and last GNU.sparse.name for a regular file.
    member.name = have_long_name ? long_name : header_name(block);
    member.linkname = have_long_link ? long_link : field_string(block, 157, 100);
    // Old, contiguous and GNU sparse files all become '0', so the code below asks `type` where it
    // must know an 'S'.
    member.type = type == '\0' || type == '7' || type == 'S' ? '0' : type;
    int64_t mode = 0;
    if (!number_field(block, 100, 8, &mode) || !number_field(block, 108, 8, &member.uid) ||
        !number_field(block, 116, 8, &member.gid) || !number_field(block, 136, 12, &member.mtime) ||
        !number_field(block, 329, 8, &member.devmajor) ||
        !number_field(block, 337, 8, &member.devminor)) {
      member.error = "malformed number in the header";
    }
    // Keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    member.mode = static_cast<uint32_t>(mode & 07777);
    member.uname = field_string(block, 265, 32);
    member.gname = field_string(block, 297, 32);
    member.size = size;
    apply_pax(global_, member);
    apply_pax(local, member);
    if (!pending_error.empty()) {
      member.error = pending_error;
    }
    remaining_ = static_cast<uint64_t>(size);
    padding_ = padding_of(remaining_);
    const auto sparse_name = local.find("GNU.sparse.name");
    if (member.type == '0' && sparse_name != local.end()) {
      member.name = sparse_name->second; // also when its map is refused, to name it
    }
    if (member.type == '0' && (type == 'S' || zembra_sparse_decoder_format(decoder_) != 0)) {
      if (member.error.empty()) {
        take_sparse(block, member);
      }
    } else if (member.type == '0' && local.count("size") != 0) {
      // A pax size stands for the data that follows too.
      remaining_ = static_cast<uint64_t>(member.size);
      // The padding has to follow the new size: with 0 in the header and a pax size of 1000, 1000
      // bytes of data and 24 of padding follow.
      padding_ = padding_of(remaining_);
    }
    if (member.type != '0') {
      // A hard link shows no size of its own, but remaining_ is untouched, so data counted in its
      // header is still passed over.
      member.size = member.type == '1' ? 0 : member.size;
    }
    // Taken after take_sparse, so that it points past any map to the first stored byte; -1 when
    // the input cannot seek.
    data_offset_ = in_.seekable() ? in_.tell() : -1;
    return 1;
  }
}

bool Reader::read_data(void *data, std::size_t length) {
  // Asking for more than the member has left fails before anything is read, so a caller cannot run
  // into the next header.
  if (length > remaining_ || !in_.read(data, length)) {
    return broken(in_.error() != 0 ? std::strerror(in_.error()) : "unexpected end of archive");
  }
  remaining_ -= length;
  return true;
}

bool Reader::copy_data(int out, int64_t offset, uint64_t length) {
  if (length > remaining_ || !in_.copy_to(out, offset, length)) {
    // A failed write is kept apart from a failed read: the archive is still in step, and next()
    // can go on to the following member.
    if (length <= remaining_ && in_.write_error() != 0) {
      remaining_ -= length; // passed over: the archive keeps its place
      return false;
    }
    return in_.error() != 0 ? false : broken("unexpected end of archive");
  }
  remaining_ -= length;
  return true;
}

// Passes on the data and its padding as stored, with no sparse map applied; after the headers kept
// in raw_ this makes an unchanged copy of the member. It works through at most 1 MiB at a time.
bool Reader::copy_rest(Output &out) {
  std::vector<char> chunk(
      static_cast<std::size_t>(std::min<uint64_t>(remaining_ + padding_, 1 << 20)));
  uint64_t left = remaining_ + padding_;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!in_.read(chunk.data(), n)) {
      return broken(in_.error() != 0 ? std::strerror(in_.error()) : "unexpected end of archive");
    }
    if (!out.write(chunk.data(), n)) {
      return false;
    }
    left -= n;
  }
  // Nothing is left for the skip at the start of next().
  remaining_ = 0;
  padding_ = 0;
  return true;
}

// Lets a caller leave a member's data unread or half read.
bool Reader::skip_rest() {
  if (!in_.skip(remaining_ + padding_)) {
    return broken(in_.error() != 0 ? std::strerror(in_.error()) : "unexpected end of archive");
  }
  remaining_ = 0;
  padding_ = 0;
  return true;
}

} // namespace ztar
