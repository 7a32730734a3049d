/* SPDX-License-Identifier: MIT */
// Reads the members of a tar archive in order: ustar, pax (extended and
// global headers), old GNU (long names, 'S' sparse members) and the GNU
// sparse encodings, every number and map checked. Internal to the library;
// never installed.
#ifndef ZEMBRA_READER_H
#define ZEMBRA_READER_H

#include "zembra_entry.h"
#include "zembra_stream.h"
#include "zembra_tar_metadata.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze_tar {

struct Member : Metadata { // the name as the archive gives it
  // The header's own typeflag; `type` is what it is extracted as ('D' a
  // directory, '7' a file, a V7 file named "dir/" a directory).
  char typeflag = '0';
  int64_t size = 0;         // the full size, holes included
  int64_t continued_at = 0; // of a GNU multi-volume continuation ('M')
  int64_t devmajor = 0;     // of a device node
  int64_t devminor = 0;
  bool sparse = false; // `map` holds the regions whose data is stored
  // Written in a GNU sparse encoding, even when its map counts 0.
  bool sparse_encoded = false;
  int sparse_format = ZEMBRA_SPARSE_NONE; // the encoding, when sparse_encoded
  zembra_entry *map = nullptr;
  std::string error; // why the member cannot be used; the archive goes on
};

// What the reader has to say beyond a member: the archive is broken (or
// compressed), a global header has a record it could not apply, or a
// member's record was passed over.
struct Notice {
  enum class Kind { broken, compressed, global_header, member };
  Kind kind;
  std::string name; // the member's, for Kind::member
  std::string text;
  std::string program; // the compressor, for Kind::compressed
};
using Notify = std::function<void(const Notice &)>;

// The most bytes one member's headers may hold, together: global and
// extended headers, long names, old GNU extension blocks and a 1.0 map, as
// read (each block counted whole, the member's own header included), and
// the copy of its global headers kept for conversion.
constexpr uint64_t kMaxMemberHeaders = uint64_t{128} << 20;
// The most one extended (or global) header may hold, and the global
// records kept for all the members after them.
constexpr uint64_t kMaxExtended = uint64_t{64} << 20;
// The most a GNU long name (or link name) header may hold, and the
// longest name or link target a member may have.
constexpr uint64_t kMaxLongName = uint64_t{1} << 20;

struct Limits {
  int64_t regions = ZEMBRA_SPARSE_DEFAULT_LIMIT;
  uint64_t header_bytes = kMaxMemberHeaders;
  uint64_t name_length = kMaxLongName;
};

// Allocation failures throw std::bad_alloc; everything else is a status.
class Reader {
public:
  Reader(Input &in, Notify notify);
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  Reader(Reader &&) = delete;
  Reader &operator=(Reader &&) = delete;

  void set_limits(const Limits &limits);
  [[nodiscard]] const Limits &limits() const { return limits_; }
  // Each global header a member of its own ('g'), named as its header
  // names it, its records those of pax_records_in_order(); the headers of
  // the next member read before it wait for that member.
  void set_global_members(bool on) { global_members_ = on; }

  // 1 with the next member, 0 at the end of the archive, -1 when its
  // structure is broken (already reported).
  int next(Member &member);
  // The member's stored data, in order; false when the archive ends first.
  bool read_data(void *data, std::size_t length);
  // The member's data, `length` bytes of it, into the file `out` at
  // `offset` (in the kernel where it can). false when the archive ends
  // first, or when `out` cannot be written: then `input().write_error()`
  // says why, and those bytes are passed over.
  bool copy_data(int out, int64_t offset, uint64_t length);
  // Past the rest of the member's data and its padding.
  bool skip_rest();
  // The rest of the member's data and its padding, as they stand.
  // `write` takes each piece; false from it stops the copy (and returns false).
  bool copy_rest(const std::function<bool(const void *, std::size_t)> &write);
  // Every byte of the member's headers as read (global and extended headers,
  // long names, extension blocks, a 1.0 map), for copying it unchanged.
  [[nodiscard]] const std::string &raw_headers() const { return raw_; }
  // The global headers among them, as read; also those after the last member.
  [[nodiscard]] const std::string &raw_global_headers() const { return raw_globals_; }
  // The global records in force.
  [[nodiscard]] const std::map<std::string, std::string> &global_records() const { return global_; }
  // The same, in the order the archive gives them, repeated keys included;
  // a global header's own, when it is the member.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>> &
  pax_records_in_order() const {
    return carrying_ ? global_in_order_ : local_in_order_;
  }
  Input &input() { return in_; }
  [[nodiscard]] uint64_t remaining() const { return remaining_; }
  // The member's data as stored after its headers, padding left out.
  [[nodiscard]] uint64_t stored_bytes() const { return stored_bytes_; }
  // Where the member's data starts in the archive file; -1 on a pipe.
  [[nodiscard]] int64_t data_offset() const { return data_offset_; }
  // Where the member's first header block is in the archive file (a global
  // header's own, when it is the member); -1 on a pipe.
  [[nodiscard]] int64_t header_offset() const { return carrying_ ? global_at_ : member_at_; }
  // Once next() found the end: where it is, at the first zero block or the
  // block that could not be read whole; -1 on a pipe.
  [[nodiscard]] int64_t end_offset() const { return end_at_; }

private:
  // What the extension headers before a member say of it.
  struct Headers {
    std::string long_name;
    std::string long_link;
    bool have_long_name = false;
    bool have_long_link = false;
    std::string error; // why the member they describe is refused
  };
  void start_member();
  void describe_global(const unsigned char *block, Member &member);
  int read_header(unsigned char *block);
  int read_header_at(unsigned char *block, bool first, int64_t *at);
  void global_went_out(int64_t at);
  void not_an_archive(const unsigned char *block);
  bool read_extension(char type, uint64_t size, Headers &headers);
  bool take_extended(uint64_t size);
  std::string parse_pax(std::string_view data, std::map<std::string, std::string> &into,
                        bool feed_decoder);
  bool take_global(const std::map<std::string, std::string> &records, Headers &headers);
  void describe(const unsigned char *block, int64_t size, const Headers &headers, Member &member);
  void take_sparse(const unsigned char *header, Member &member);
  int read_gnu_map(const unsigned char *header, bool decode);
  int read_pax10_map();
  bool broken(const std::string &reason);
  bool take(void *data, std::size_t length);

  // One header's records may not pass the member's whole allowance.
  [[nodiscard]] uint64_t extended_limit() const {
    return std::min(kMaxExtended, limits_.header_bytes);
  }
  // A buffer larger than this is released between members.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

  Input &in_;
  Notify notify_;
  Limits limits_;
  zembra_sparse_decoder *decoder_;
  zembra_entry *entry_;
  std::map<std::string, std::string> global_;
  uint64_t global_bytes_ = 0; // of keys and values in `global_`
  uint64_t remaining_ = 0;
  uint64_t padding_ = 0;
  bool at_start_ = true;
  std::string raw_;
  std::string raw_globals_;
  bool over_cap_ = false; // the member's headers passed kMaxMemberHeaders
  // The records of its own extended header that apply_pax() takes, by key.
  std::map<std::string, std::string> local_;
  std::vector<std::pair<std::string, std::string>> local_in_order_;
  std::vector<std::pair<std::string, std::string>> global_in_order_;
  int64_t data_offset_ = -1;
  int64_t member_at_ = -1;
  int64_t global_at_ = -1;
  int64_t end_at_ = -1;
  uint64_t stored_bytes_ = 0;
  bool global_members_ = false;
  // A global header went out as a member: the next member's headers read
  // before it are still to be used.
  bool carrying_ = false;
  Headers headers_;
};

// A pax "mtime" value: seconds, an optional fraction (kept to nanoseconds).
bool parse_pax_time(const std::string &value, int64_t *seconds, uint32_t *nanoseconds);

} // namespace ze_tar

#endif
