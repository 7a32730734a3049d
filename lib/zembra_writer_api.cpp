// SPDX-License-Identifier: MIT
// The C interface of the archive writer and of the member records callers
// fill for it. Every entry point catches what the C++ code below may throw
// (only memory running out, in practice): no exception reaches a C caller.
#include "zembra_archive.h"

#include "zembra_add_path.h"
#include "zembra_codec.h"
#include "zembra_escape.h"
#include "zembra_member.h"
#include "zembra_reader_access.h"
#include "zembra_seekable.h"
#include "zembra_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Turns C calls into members of a tar archive and keeps the state that decides which call may come
// next. A header call settles the fields, the stored size and a list of pieces; data calls then
// use up that list while the writer fills in the zeros between, and the last piece brings the
// block padding. Adding a path hands the work to the adder, which shares the same output and pax
// policy. Bad arguments return a status and leave the writer usable, while a failed output ends it
// for good. Compression and format must be set before the first byte, and close comes last.
constexpr const char *kOutOfMemory = "out of memory";
// Seven octal digits, 2097151, the most an 8-byte ustar device field holds beside its terminator.
constexpr int64_t kMaxDevice = 07777777;
constexpr int64_t kMostReadThreads = 256; // more only wait on the directories' locks

// A stretch of a member's stored data: the caller's bytes, or zeros the
// writer adds where a widened sparse region covers a hole.
struct Piece {
  // True for zeros the writer makes itself; such a piece is not counted in what the caller owes.
  bool zeros;
  int64_t length;
};

using Region = std::pair<int64_t, int64_t>; // offset, length

// Walks the map from its start, so the map's own iteration position is moved. Regions of length 0,
// such as an end marker (size, 0), are dropped, and a map that is all hole gives an empty list.
std::vector<Region> regions_of(zembra_entry *map) {
  std::vector<Region> regions;
  int64_t offset = 0;
  int64_t length = 0;
  zembra_entry_sparse_reset(map);
  while (zembra_entry_sparse_next(map, &offset, &length) == 0) {
    if (length > 0) {
      regions.emplace_back(offset, length);
    }
  }
  return regions;
}

// The stored data of `stored` regions, of which the caller gives the bytes
// of `given` (each inside one stored region) and the writer zeros elsewhere.
std::vector<Piece> pieces_of(const std::vector<Region> &stored, const std::vector<Region> &given) {
  // For stored {0, 1024} and given {100, 200} this yields 100 zeros, 200 caller bytes and 724
  // zeros. Both lists must be in ascending order, because the two are walked side by side once.
  std::vector<Piece> pieces;
  const auto add = [&pieces](bool zeros, int64_t length) {
    if (length > 0) {
      pieces.push_back({zeros, length});
    }
  };
  // Kept across the stored regions: a given region already placed in one is not looked at again
  // for the next.
  std::size_t next = 0;
  for (const auto &[start, length] : stored) {
    const int64_t end = start + length;
    int64_t at = start;
    for (; next < given.size() && given[next].first < end; ++next) {
      const int64_t from = std::max(given[next].first, at);
      const int64_t to = std::min(given[next].first + given[next].second, end);
      // The gap before the caller's bytes; add() drops it when it is 0, as when a region begins
      // exactly where the stored one does.
      add(true, from - at);
      add(false, to - from);
      at = std::max(at, to);
    }
    add(true, end - at);
  }
  return pieces;
}

// Keys whose values the header takes from the member's fields, so that a copied record could
// contradict them. Others, such as atime, have no field here and must stay records.
bool states_itself(const std::string &key) {
  static constexpr std::array<const char *, 8> restated = {"path", "linkpath", "size",  "uid",
                                                           "gid",  "uname",    "gname", "mtime"};
  return std::any_of(std::begin(restated), std::end(restated),
                     [&key](const char *name) { return key == name; });
}

// The records a header keeps of a member's own: not those it states
// itself, nor the sparse ones it writes anew; but a global header in force
// would be taken over what the header states, so the member's own records
// of the keys it sets stay (path and size, which the writer may change, are
// stated again afterwards).
ze_tar::PaxRecords kept_records(const zembra_member &member, const std::set<std::string> &globals) {
  ze_tar::PaxRecords kept;
  if (member.records == nullptr) {
    return kept;
  }
  for (const auto &[key, value] : *member.records) {
    // With a global mtime in force, the member's own mtime record is kept; without one it is
    // dropped, since the header's field already says it.
    const bool overrides_global = globals.count(key) != 0 && key != "path" && key != "size";
    if ((!states_itself(key) || overrides_global) && key.compare(0, 11, "GNU.sparse.") != 0) {
      kept.emplace_back(key, value);
    }
  }
  return kept;
}

// Links, devices, directories and FIFOs have no data whatever size the member claims;
// write_header() leaves the size field at 0 for them. A type outside this list, '7' for one, is
// stored with its data.
bool carries_data(char type) { return std::strchr("123456", type) == nullptr; }

} // namespace

struct zembra_writer {
  // The adder is built on `out`, so `out` must stay declared before it. Only a regular file has
  // its device and inode passed to avoid(): the archive may lie inside a directory that is being
  // added.
  explicit zembra_writer(int fd) : out(fd), adder(out, reporter()) {
    adder.set_pax_policy(&pax);
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      adder.avoid(info.st_dev, info.st_ino);
    }
  }
  zembra_writer(zembra_write_function function, void *user_data)
      : out(function, user_data), adder(out, reporter()) {
    adder.set_pax_policy(&pax);
  }
  ~zembra_writer() { zembra_entry_free(map); }
  // Neither copied nor moved: the adder was given this object's `out`, the address of `pax` and a
  // callback holding `this`, and `map` is freed through a plain pointer.
  zembra_writer(const zembra_writer &) = delete;
  zembra_writer &operator=(const zembra_writer &) = delete;
  zembra_writer(zembra_writer &&) = delete;
  zembra_writer &operator=(zembra_writer &&) = delete;

  int add_path(int dirfd, const char *path, const char *name);
  int set_compression(int which, int64_t value);
  int set_format(int64_t value);
  int write_header(const zembra_member &member);
  int write_data(const void *data, std::size_t length);
  int copy_as_read(zembra_reader *reader, bool with_data);
  int close();

  // Ends the writing: the status stays in `failed`, and refusal() and write_data() return it from
  // then on. Use say() instead where nothing was written and the caller may go on.
  int fail(int status, const char *text) noexcept {
    failed = status;
    return say(status, text);
  }
  // Records the message without ending the writing. Copying the text can itself run out of memory,
  // and this is called from catch blocks, so that case is only flagged and message_text() then
  // gives a constant string.
  int say(int status, const char *text) noexcept {
    try {
      message = text;
      out_of_memory_text = false;
    } catch (...) {
      message.clear();
      out_of_memory_text = true;
    }
    return status;
  }
  int output_failed() noexcept { return fail(ZEMBRA_EIO, std::strerror(out.error())); }
  // The status that stops a call before it starts, or 0.
  int refusal() noexcept;
  [[nodiscard]] const char *message_text() const noexcept {
    return out_of_memory_text ? kOutOfMemory : message.c_str();
  }

  ze_tar::Output out;
  ze_tar::PaxPolicy pax;
  ze_tar::PathAdder adder;
  zembra_report_function report = nullptr;
  void *report_data = nullptr;
  std::string message;
  bool out_of_memory_text = false;
  int failed = 0; // the status that ended the writing, once one did
  bool closed = false;

private:
  // The callback looks up `report` each time it runs, so it can be made in the constructor, before
  // a caller has set one. An added file is reported as its bare path, a problem as "path: reason",
  // or as the reason alone when no path belongs to it.
  ze_tar::Reporter reporter() {
    return [this](int status, const std::string &path, const std::string &reason) {
      if (report == nullptr) {
        return;
      }
      const std::string text = status == ZEMBRA_ADDED ? ze_tar::printable(path)
                               : path.empty()         ? reason
                                                      : ze_tar::escaped(path, true) + ": " + reason;
      report(report_data, status, path.c_str(), text.c_str());
    };
  }
  int start_sparse(const zembra_member &member, ze_tar::HeaderFields &fields,
                   ze_tar::PaxRecords &records, std::string &map_text);
  // The member's data in full, zeros where its map has holes.
  void store_whole(const zembra_member &member, ze_tar::HeaderFields &fields,
                   const std::vector<Region> &given);
  int write_global(const zembra_member &member, const ze_tar::PaxRecords &records);
  // Writes the zeros due before the caller's next bytes; ends the member
  // (its padding) when nothing is left.
  bool advance();
  // The caller's `pieces` of the member `name` are due; false when the
  // archive cannot be written.
  bool start_data(const std::string &name);

  // What the archive is compressed with; a level of 0 is the library's own.
  int compression = ZEMBRA_COMPRESSION_NONE;
  int level = 0;
  unsigned threads = 0; // 0: one per core
  // The keys of the global headers written or copied so far.
  std::set<std::string> globals;
  // Allocated for the first sparse member, then cleared and reused for later ones; the destructor
  // frees it.
  zembra_entry *map = nullptr; // the stored map of the member being written
  std::string due_name;        // of the member whose data is due
  std::vector<Piece> pieces;
  // Index of the piece being filled; `piece_done` counts the bytes of it already written. After
  // advance() succeeds it names a piece of the caller's or is past the end.
  std::size_t piece = 0;
  int64_t piece_done = 0;
  int64_t due = 0; // of the caller's bytes
  // Set by start_data() and cleared by advance() once the last piece is out.
  bool in_data = false;
};

// A failure is tested first and returned with its message left as it was. The other refusals are
// not kept: once the missing bytes are written, the same call goes through.
int zembra_writer::refusal() noexcept {
  if (failed != 0) {
    return failed;
  }
  if (closed) {
    return say(ZEMBRA_EINVAL, "the archive is closed");
  }
  // Both tests are needed: a member of size 0 has one empty piece of the caller's, at which
  // advance() stops with `in_data` still set, yet nothing is due and the next member may follow.
  if (in_data && due > 0) {
    try {
      message = ze_tar::escaped(due_name, true) + ": " + std::to_string(due) +
                " bytes of data are still due";
      out_of_memory_text = false;
    } catch (...) {
      say(ZEMBRA_EINVAL, "");
    }
    return ZEMBRA_EINVAL;
  }
  return 0;
}

int zembra_writer::add_path(int dirfd, const char *path, const char *name) {
  if (const int refused = refusal()) {
    return refused;
  }
  if (path == nullptr || *path == '\0' || (name != nullptr && *name == '\0')) {
    return say(ZEMBRA_EINVAL, "no path, or an empty name");
  }
  // Drops what an earlier call may have left, so that the status returned below speaks of this
  // call's files only.
  adder.take_worst();
  const std::string given = name != nullptr ? name : "";
  // Out when the call returns, as when every file's data was copied in the
  // kernel: a caller that gives up after a failure keeps what was stored.
  if (!adder.add(dirfd, path, name != nullptr ? &given : nullptr) || !out.flush()) {
    return output_failed();
  }
  // A file that could not be stored or read is told through say(), not fail(): the archive itself
  // is still whole and more paths can be added.
  const int worst = adder.take_worst();
  const char *why = worst == ZEMBRA_EREFUSED ? "a file cannot be stored in the archive's format"
                    : worst < 0              ? "a file could not be read"
                                             : "a file changed as it was read";
  return worst == 0 ? 0 : say(worst, why);
}

// Builds the stored map and the pieces of a member with holes. The caller's regions go into `map`,
// the encoder may widen them to suit the format, and the difference between the two becomes zeros
// that the writer supplies. Nothing is written yet, so a refusal here leaves the archive as it
// was. pax returns the map in `map_text`, the GNU formats in `fields.gnu_map`.
int zembra_writer::start_sparse(const zembra_member &member, ze_tar::HeaderFields &fields,
                                ze_tar::PaxRecords &records, std::string &map_text) {
  if (map == nullptr && (map = zembra_entry_new()) == nullptr) {
    throw std::bad_alloc();
  }
  zembra_entry_clear(map);
  zembra_entry_set_size(map, member.m.size);
  const std::vector<Region> given = regions_of(member.m.map);
  for (const auto &[offset, length] : given) {
    const int added = zembra_entry_sparse_add_checked(map, offset, length);
    if (added == ZEMBRA_SPARSE_ENOMEM) {
      throw std::bad_alloc();
    }
    if (added != 0) {
      return say(ZEMBRA_EINVAL, (fields.name + ": the sparse map does not fit the size").c_str());
    }
  }
  // A file that is one single hole gets the empty region (size, 0). Without it the map would go to
  // the encoder with no regions at all, and a map with none is taken below for a file without
  // holes.
  if (given.empty() && zembra_entry_sparse_add_checked(map, member.m.size, 0) != 0) {
    throw std::bad_alloc(); // a region at the size always fits: only memory can fail
  }
  const bool in_pax = pax.format == ze_tar::Format::pax;
  const int encoded =
      in_pax ? ze_tar::sparse_map_text(map, map_text) : ze_tar::gnu_sparse_map(map, fields.gnu_map);
  if (encoded == ZEMBRA_SPARSE_ENOMEM) {
    throw std::bad_alloc();
  }
  if (encoded != 0) {
    return say(encoded, (fields.name + ": " + zembra_sparse_strerror(encoded)).c_str());
  }
  // The member becomes an ordinary one, so both forms of the map are emptied. The caller still
  // owes only the bytes of its own regions, and store_whole() makes the former holes into zeros.
  if (zembra_entry_sparse_count(map) == 0) { // widening closed every hole
    map_text.clear();
    fields.gnu_map.clear();
    store_whole(member, fields, given);
    return 0;
  }
  // Compares the widened regions with the caller's own, so this must come after the encoder has
  // rewritten `map`.
  pieces = pieces_of(regions_of(map), given);
  if (in_pax) {
    // Replaces fields.name by the placeholder, which is why the messages above that quote the name
    // come first.
    records = ze_tar::as_sparse_1_0(fields, member.m.size, std::move(records));
  }
  // A 1.0 map is stored as the start of the member's data and so counts in its size: 512 bytes of
  // map text and two regions of 4096 make 8704. For the GNU formats `map_text` is empty and only
  // the regions count.
  fields.size = static_cast<int64_t>(map_text.size()) + ze_tar::map_data_bytes(map);
  return 0;
}

// One stored region covers the whole file. With size 1000 and the single given region {0, 100},
// the caller owes 100 bytes and the writer adds 900 zeros.
void zembra_writer::store_whole(const zembra_member &member, ze_tar::HeaderFields &fields,
                                const std::vector<Region> &given) {
  fields.size = member.m.size;
  pieces = pieces_of({{0, member.m.size}}, given);
}

// All checks and the layout of the data come before the first byte goes out, so a refused member
// leaves the archive untouched and another can be tried.
int zembra_writer::write_header(const zembra_member &member) {
  if (const int refused = refusal()) {
    return refused;
  }
  const ze_tar::Member &m = member.m;
  if (m.name.empty()) {
    return say(ZEMBRA_EINVAL, "a member needs a name");
  }
  // Checked here as well as in the setter, because a member that came from a reader never passed
  // through the setter.
  if (m.devmajor < 0 || m.devmajor > kMaxDevice || m.devminor < 0 || m.devminor > kMaxDevice) {
    return say(ZEMBRA_EINVAL, (m.name + ": device numbers too large").c_str());
  }
  ze_tar::PaxRecords records = kept_records(member, globals);
  if (m.type == 'g') {
    return write_global(member, records);
  }
  ze_tar::HeaderFields fields;
  // Copies only the base part; size, device numbers and the GNU map keep their defaults until the
  // cases below set them.
  static_cast<ze_tar::Metadata &>(fields) = m;
  if (m.type == '3' || m.type == '4') { // elsewhere they mean nothing
    fields.devmajor = static_cast<uint32_t>(m.devmajor);
    fields.devminor = static_cast<uint32_t>(m.devminor);
  }
  std::string map_text;
  pieces.clear();
  // Three ways to store data: with a sparse map where the format has one, whole with zeros in the
  // holes for ustar and v7, or as plain bytes. Types without data match none of them and keep an
  // empty piece list.
  if (carries_data(m.type) && m.sparse && m.map != nullptr && ze_tar::stores_holes(pax.format)) {
    if (const int status = start_sparse(member, fields, records, map_text)) {
      return status;
    }
  } else if (carries_data(m.type) && m.sparse && m.map != nullptr) {
    const std::vector<Region> given = regions_of(m.map);
    // start_sparse() has each region checked against the size as it is added to a map; no such map
    // is built on this path, so the end of the last region is compared here.
    if (!given.empty() && given.back().first + given.back().second > m.size) {
      return say(ZEMBRA_EINVAL, (m.name + ": the sparse map does not fit the size").c_str());
    }
    store_whole(member, fields, given);
  } else if (carries_data(m.type)) {
    fields.size = m.size;
    pieces = {{false, m.size}};
  }
  // Asked only now because a sparse map may have changed the name and the size that have to fit.
  if (const std::string why = ze_tar::format_refusal(fields, pax.format); !why.empty()) {
    pieces.clear();
    return say(ZEMBRA_EREFUSED, (ze_tar::escaped(m.name, true) + ": " + why).c_str());
  }
  // A global path would otherwise override the name in this member's header. Appended last, since
  // a later pax record of the same key wins; for a sparse 1.0 member this is the placeholder name.
  if (globals.count("path") != 0) {
    records.emplace_back("path", fields.name);
  }
  if (globals.count("size") != 0) {
    // The stored size, map text included, not the size of the file with its holes.
    records.emplace_back("size", std::to_string(fields.size));
  }
  // The order is that of the archive: headers, then the sparse map text as the first of the data,
  // then any zeros before the caller's first bytes. The member's real name is passed on for the
  // message about missing data.
  if (!ze_tar::write_headers(out, fields, records, &pax) ||
      !out.write(map_text.data(), map_text.size()) || !start_data(m.name)) {
    return output_failed();
  }
  return 0;
}

int zembra_writer::write_global(const zembra_member &member, const ze_tar::PaxRecords &records) {
  if (pax.format != ze_tar::Format::pax) {
    return say(ZEMBRA_EINVAL, "only pax archives hold global headers");
  }
  if (!ze_tar::write_global_header(out, member.m.name, records)) {
    return output_failed();
  }
  // Remembered only once the header is written; kept_records() and write_header() consult these
  // keys for the members that follow.
  for (const auto &record : records) {
    globals.insert(record.first);
  }
  return 0;
}

// Sums what the caller owes and writes any leading zeros at once. For 100 zeros, 200 caller bytes
// and 724 zeros, `due` is 200 and the first 100 zeros go out here. With no pieces, as for a
// directory, the member ends immediately.
bool zembra_writer::start_data(const std::string &name) {
  due_name = name;
  due = 0;
  for (const Piece &p : pieces) {
    due += p.zeros ? 0 : p.length;
  }
  piece = 0;
  piece_done = 0;
  in_data = true;
  return advance();
}

// Writes a member's headers exactly as the reader met them. With data, the rest is copied in the
// same call; without, the stored bytes become one piece that the caller supplies through
// write_data(). The format set for new members is not consulted.
int zembra_writer::copy_as_read(zembra_reader *reader, bool with_data) {
  if (const int refused = refusal()) {
    return refused;
  }
  ze_tar::MemberAsRead as_read;
  if (const int status = ze_tar::member_as_read(reader, &as_read)) {
    return say(status, zembra_reader_message(reader));
  }
  const std::string &name = as_read.member->m.name;
  // Tested before the headers go out: once they are in the archive, the full data must follow.
  if (with_data && !as_read.untouched) {
    return say(ZEMBRA_EINVAL,
               (ze_tar::escaped(name, true) + ": its data was read already").c_str());
  }
  if (!out.member_starts() || !out.write(as_read.headers->data(), as_read.headers->size())) {
    return output_failed();
  }
  // Copied global headers bind later members as much as written ones do, so their keys are noted
  // too.
  if (as_read.globals != nullptr) {
    for (const auto &record : *as_read.globals) {
      globals.insert(record.first);
    }
  }
  if (!with_data) {
    pieces = {{false, static_cast<int64_t>(as_read.stored)}};
    return start_data(name) ? 0 : output_failed();
  }
  const int copied = ze_tar::copy_rest_as_read(
      reader, [this](const void *data, std::size_t length) { return out.write(data, length); });
  // ZEMBRA_EIO can come from either side of the copy; the output's own errno tells whether the
  // archive was what failed.
  if (copied == ZEMBRA_EIO && out.error() != 0) {
    return output_failed();
  }
  // The member is left short: nothing can follow it.
  return copied == 0 ? 0 : fail(ZEMBRA_EBROKEN, zembra_reader_message(reader));
}

// Called at the start of a member and after each finished piece, so zeros are written as soon as
// they are due and write_data() only ever stands on a piece of the caller's.
bool zembra_writer::advance() {
  for (; piece < pieces.size() && pieces[piece].zeros; ++piece) {
    if (!out.write_zeros(static_cast<uint64_t>(pieces[piece].length))) {
      return false;
    }
  }
  if (piece == pieces.size()) {
    in_data = false;
    return out.pad_block();
  }
  return true;
}

// Does not use refusal(), which would turn the call away for the very bytes it brings. A length of
// 0 does nothing, even after close.
int zembra_writer::write_data(const void *data, std::size_t length) {
  if (failed != 0) {
    return failed;
  }
  if (length == 0) {
    return 0;
  }
  // Data beyond what is due is refused whole, before any of it is written, so the caller can
  // repeat the call with the right length.
  if (closed || !in_data || static_cast<uint64_t>(due) < length) {
    return say(ZEMBRA_EINVAL, "more data than the member holds");
  }
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (length > 0) {
    // One call may span pieces. With 200 caller bytes, 50 zeros and 100 caller bytes, a write of
    // 250 gives 200, then the 50 zeros, then 50 more, leaving `piece_done` and `due` at 50.
    const int64_t room = pieces[piece].length - piece_done;
    const auto n =
        static_cast<std::size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(room)));
    if (!out.write(bytes, n)) {
      return output_failed();
    }
    bytes += n;
    length -= n;
    due -= static_cast<int64_t>(n);
    piece_done += static_cast<int64_t>(n);
    if (piece_done == pieces[piece].length) {
      ++piece;
      piece_done = 0;
      // Writes the zeros that follow, and after the last piece the padding, so no further call is
      // needed to end the member.
      if (!advance()) {
        return output_failed();
      }
    }
  }
  return 0;
}

namespace {

// `compression` indexes the table, so the table's order must match the numbers of the
// ZEMBRA_COMPRESSION constants; set_compression() has checked the range. zstd takes the seekable
// encoder and returns before the lookup.
std::unique_ptr<ze_tar::Encoder> make_archive_encoder(int compression, int level, unsigned threads,
                                                      std::string *message) {
  static constexpr std::array<ze_tar::Compression, 5> kCompressions = {
      ze_tar::Compression::none, ze_tar::Compression::gzip, ze_tar::Compression::bzip2,
      ze_tar::Compression::xz, ze_tar::Compression::zstd};
  // hardware_concurrency() may return 0 when the count is unknown; one thread is used then.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::optional<int> chosen = level == 0 ? std::nullopt : std::optional<int>(level);
  if (compression == ZEMBRA_COMPRESSION_ZSTD) {
    ze_tar::SeekableOptions options;
    options.level = chosen;
    options.threads = threads == 0 ? cores : threads;
    return ze_tar::make_seekable_encoder(options, message);
  }
  ze_tar::EncoderOptions options;
  options.level = chosen;
  options.threads = threads == 0 ? cores : threads;
  return ze_tar::make_encoder(kCompressions[static_cast<std::size_t>(compression)], options,
                              message);
}

} // namespace

// The encoder is made at once, so that options it refuses are refused here.
int zembra_writer::set_compression(int which, int64_t value) {
  if (out.written() > 0) {
    return say(ZEMBRA_EINVAL, "compression is chosen before the first member");
  }
  // The change is tried on copies, and the fields take it only after the encoder was made: a
  // refused level leaves the earlier choice in force.
  int new_compression = compression;
  int new_level = level;
  unsigned new_threads = threads;
  if (which == ZEMBRA_WRITE_COMPRESSION) {
    if (value < ZEMBRA_COMPRESSION_NONE || value > ZEMBRA_COMPRESSION_ZSTD) {
      return say(ZEMBRA_EINVAL, "no such compression");
    }
    new_compression = static_cast<int>(value);
  } else if (which == ZEMBRA_WRITE_LEVEL) {
    if (value < -(int64_t{1} << 17) || value > 22) {
      return say(ZEMBRA_EINVAL, "compression level out of range");
    }
    new_level = static_cast<int>(value);
  } else {
    if (value < 0 || value > 1024) {
      return say(ZEMBRA_EINVAL, "thread count out of range (0 to 1024)");
    }
    new_threads = static_cast<unsigned>(value);
  }
  std::unique_ptr<ze_tar::Encoder> encoder;
  // While compression is off, a level or thread count is only range-checked and remembered; an
  // encoder first judges it when a compression is chosen.
  if (new_compression != ZEMBRA_COMPRESSION_NONE) {
    std::string why;
    encoder = make_archive_encoder(new_compression, new_level, new_threads, &why);
    if (encoder == nullptr) {
      return say(ZEMBRA_EINVAL, why.c_str());
    }
  }
  out.set_encoder(std::move(encoder));
  compression = new_compression;
  level = new_level;
  threads = new_threads;
  return 0;
}

// Members in two formats would make an archive no reader takes whole.
int zembra_writer::set_format(int64_t value) {
  static constexpr std::array<ze_tar::Format, 5> kFormats = {
      ze_tar::Format::pax, ze_tar::Format::gnu, ze_tar::Format::oldgnu, ze_tar::Format::ustar,
      ze_tar::Format::v7};
  // Also keeps the index inside kFormats, whose order must match the ZEMBRA_FORMAT constants.
  if (value < ZEMBRA_FORMAT_PAX || value > ZEMBRA_FORMAT_V7) {
    return say(ZEMBRA_EINVAL, "no such format");
  }
  if (out.written() > 0) {
    return say(ZEMBRA_EINVAL, "the format is chosen before the first member");
  }
  pax.format = kFormats[static_cast<std::size_t>(value)];
  return 0;
}

// Refused while data is still due, which would leave the last member short. `closed` is set only
// after finish() succeeds, and a second close is then refused.
int zembra_writer::close() {
  if (const int refused = refusal()) {
    return refused;
  }
  if (!out.finish()) {
    return output_failed();
  }
  closed = true;
  return 0;
}

namespace {

// Runs `call` on the writer, turning what it throws into a status.
template <typename Call> int guarded(zembra_writer *writer, Call call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc &) {
    return writer->fail(ZEMBRA_ENOMEM, kOutOfMemory);
  } catch (...) {
    return writer->fail(ZEMBRA_EIO, "unexpected failure inside the writer");
  }
}

// Runs `call` on a member made for writing: ZEMBRA_EINVAL for a reader's,
// ZEMBRA_ENOMEM when memory runs out.
template <typename Call> int on_made(zembra_member *member, Call call) noexcept {
  if (!member->made) {
    return ZEMBRA_EINVAL;
  }
  try {
    return call(member->m);
  } catch (...) {
    return ZEMBRA_ENOMEM;
  }
}

// A string setter's text: ZEMBRA_EINVAL for NULL or a NUL byte inside.
int set_text(std::string &to, const char *text, std::size_t length) {
  if (text == nullptr || std::memchr(text, '\0', length) != nullptr) {
    return ZEMBRA_EINVAL;
  }
  to.assign(text, length);
  return 0;
}

} // namespace

zembra_writer *zembra_writer_open_fd(int fd) noexcept {
  try {
    return new zembra_writer(fd);
  } catch (...) {
    return nullptr;
  }
}

zembra_writer *zembra_writer_open(zembra_write_function write, void *user_data) noexcept {
  if (write == nullptr) {
    return nullptr;
  }
  try {
    return new zembra_writer(write, user_data);
  } catch (...) {
    return nullptr;
  }
}

// Does not finish the archive: the closing zero blocks come from zembra_writer_close(), which has
// to be called first. NULL is accepted.
void zembra_writer_free(zembra_writer *writer) noexcept { delete writer; }

// Takes effect from the next report on; NULL turns the reports off.
void zembra_writer_set_report(zembra_writer *writer, zembra_report_function report,
                              void *user_data) noexcept {
  writer->report = report;
  writer->report_data = user_data;
}

namespace {

// The options that take a value other than on and off; 1 when `which` is
// none of them.
int set_valued_option(zembra_writer *writer, int which, int64_t value) {
  ze_tar::PathAdder::Overrides &o = writer->adder.overrides();
  switch (which) {
  case ZEMBRA_WRITE_SORT:
    if (value != ZEMBRA_SORT_NAME && value != ZEMBRA_SORT_NONE && value != ZEMBRA_SORT_INODE) {
      return ZEMBRA_EINVAL;
    }
    o.sort = static_cast<int>(value);
    return 0;
  case ZEMBRA_WRITE_MTIME:
    o.mtime = value;
    return 0;
  case ZEMBRA_WRITE_MTIME_NSEC:
    if (value < 0 || value > 999999999) {
      return ZEMBRA_EINVAL;
    }
    o.mtime_nsec = static_cast<uint32_t>(value);
    return 0;
  case ZEMBRA_WRITE_FORMAT:
    return writer->set_format(value);
  case ZEMBRA_WRITE_RECORD_FILLED:
    // Whole 512-byte blocks of a 10240-byte record, so 0 to 9728. A value of 1024 says that two of
    // its twenty blocks are already filled. It must be known before anything is written here.
    if (writer->out.written() > 0 || value < 0 || value >= 10240 || value % 512 != 0) {
      return ZEMBRA_EINVAL;
    }
    writer->out.set_record_filled(static_cast<uint64_t>(value));
    return 0;
  case ZEMBRA_WRITE_READ_THREADS:
    if (value < 0 || value > kMostReadThreads) {
      return ZEMBRA_EINVAL;
    }
    writer->adder.set_read_threads(static_cast<unsigned>(value));
    return 0;
  default:
    return 1;
  }
}

} // namespace

// Tries the compression options, then those with a range of values, then the on/off ones. Only the
// compression and format options leave a message when they refuse; the rest return just the
// status.
int zembra_writer_set_option(zembra_writer *writer, int which, int64_t value) noexcept {
  if (which == ZEMBRA_WRITE_COMPRESSION || which == ZEMBRA_WRITE_LEVEL ||
      which == ZEMBRA_WRITE_THREADS) {
    try {
      return writer->set_compression(which, value);
    } catch (...) {
      // say() rather than fail(): nothing was written and the earlier settings still hold, so the
      // writer stays usable.
      return writer->say(ZEMBRA_ENOMEM, kOutOfMemory);
    }
  }
  if (const int valued = set_valued_option(writer, which, value); valued != 1) {
    return valued;
  }
  if (value != 0 && value != 1) {
    return ZEMBRA_EINVAL;
  }
  switch (which) {
  case ZEMBRA_WRITE_CLAMP_MTIME:
    writer->adder.overrides().clamp_mtime = value == 1;
    return 0;
  case ZEMBRA_WRITE_NUMERIC_OWNER:
    writer->adder.set_numeric_owner(value == 1);
    return 0;
  case ZEMBRA_WRITE_RECURSIVE:
    writer->adder.set_recursive(value == 1);
    return 0;
  case ZEMBRA_WRITE_ONE_FILE_SYSTEM:
    writer->adder.set_one_file_system(value == 1);
    return 0;
  case ZEMBRA_WRITE_DEREFERENCE:
    writer->adder.set_dereference(value == 1);
    return 0;
  case ZEMBRA_WRITE_XATTRS:
    writer->adder.metadata().xattrs = value == 1;
    return 0;
  case ZEMBRA_WRITE_ACLS:
    writer->adder.metadata().acls = value == 1;
    return 0;
  case ZEMBRA_WRITE_SELINUX:
    writer->adder.metadata().selinux = value == 1;
    return 0;
  default:
    return ZEMBRA_EINVAL;
  }
}

// The caller's function is C: nothing is thrown through it, and the
// strings it is given live through the call.
int zembra_writer_set_filter(zembra_writer *writer, zembra_path_filter filter,
                             void *user_data) noexcept {
  return guarded(writer, [&] {
    if (filter == nullptr) {
      writer->adder.set_filter(nullptr);
    } else {
      // Keeps the two pointers, not what `user_data` points to, which must therefore live as long
      // as the filter is set. Any result other than 0 counts as true.
      writer->adder.set_filter(
          [filter, user_data](const std::string &path, const std::string &name) {
            return filter(user_data, path.c_str(), name.c_str()) != 0;
          });
    }
    return 0;
  });
}

int zembra_writer_set_xattr_filter(zembra_writer *writer, const char *const *include,
                                   const char *const *exclude) noexcept {
  return guarded(writer, [&] {
    ze_tar::set_patterns(writer->adder.metadata(), include, exclude);
    return 0;
  });
}

int zembra_writer_set_owner(zembra_writer *writer, const char *name, int64_t id) noexcept {
  if (id < -1) {
    return ZEMBRA_EINVAL;
  }
  return guarded(writer, [&] {
    ze_tar::PathAdder::Overrides &o = writer->adder.overrides();
    // Tells an empty name apart from no name, since both leave owner_name empty.
    o.owner_named = name != nullptr;
    o.owner_name = name != nullptr ? name : "";
    o.owner_id = id;
    return 0;
  });
}

int zembra_writer_set_group(zembra_writer *writer, const char *name, int64_t id) noexcept {
  if (id < -1) {
    return ZEMBRA_EINVAL;
  }
  return guarded(writer, [&] {
    ze_tar::PathAdder::Overrides &o = writer->adder.overrides();
    o.group_named = name != nullptr;
    o.group_name = name != nullptr ? name : "";
    o.group_id = id;
    return 0;
  });
}

int zembra_writer_set_mode_function(zembra_writer *writer, zembra_mode_function change,
                                    void *user_data) noexcept {
  return guarded(writer, [&] {
    ze_tar::PathAdder::Overrides &o = writer->adder.overrides();
    if (change == nullptr) {
      o.mode = nullptr;
    } else {
      o.mode = [change, user_data](uint32_t mode, bool is_directory) {
        return change(user_data, mode, is_directory ? 1 : 0);
      };
    }
    return 0;
  });
}

// Each "delete" adds one more pattern, while a repeated "exthdr.name" replaces the template before
// it. The policy is shared with the adder, so both kinds of member follow it.
int zembra_writer_set_pax_option(zembra_writer *writer, const char *keyword,
                                 const char *value) noexcept {
  if (keyword == nullptr || value == nullptr) {
    return ZEMBRA_EINVAL;
  }
  return guarded(writer, [&] {
    if (std::strcmp(keyword, "delete") == 0) {
      writer->pax.deleted.emplace_back(value);
    } else if (std::strcmp(keyword, "exthdr.name") == 0) {
      writer->pax.named = true;
      writer->pax.name_template = value;
    } else {
      return ZEMBRA_EINVAL;
    }
    return 0;
  });
}

int zembra_writer_add_path(zembra_writer *writer, int dirfd, const char *path,
                           const char *name) noexcept {
  return guarded(writer, [&] { return writer->add_path(dirfd, path, name); });
}

int zembra_writer_write_header(zembra_writer *writer, const zembra_member *member) noexcept {
  return guarded(writer, [&] { return writer->write_header(*member); });
}

int zembra_writer_write_data(zembra_writer *writer, const void *data, size_t length) noexcept {
  return guarded(writer, [&] { return writer->write_data(data, length); });
}

int zembra_writer_copy_member(zembra_writer *writer, zembra_reader *reader) noexcept {
  return guarded(writer, [&] { return writer->copy_as_read(reader, true); });
}

// Afterwards the member's stored bytes are due, and zembra_writer_write_data() must supply them
// before another member or the close.
int zembra_writer_copy_headers(zembra_writer *writer, zembra_reader *reader) noexcept {
  return guarded(writer, [&] { return writer->copy_as_read(reader, false); });
}

int zembra_writer_close(zembra_writer *writer) noexcept {
  return guarded(writer, [&] { return writer->close(); });
}

// The text belongs to the writer and holds only until a later call sets another message or the
// writer is freed.
const char *zembra_writer_message(const zembra_writer *writer) noexcept {
  return writer->message_text();
}

int64_t zembra_writer_archive_bytes(const zembra_writer *writer) noexcept {
  return static_cast<int64_t>(writer->out.written());
}

zembra_member *zembra_member_new(void) noexcept {
  try {
    auto *member = new zembra_member;
    member->made = true;
    member->m.mode = 0644;
    // Points into the member itself, so that kept_records() reads made members and a reader's
    // alike; a plain copy of the struct would still point at the first one's records.
    member->records = &member->own_records;
    return member;
  } catch (...) {
    return nullptr;
  }
}

// A reader's member is left alone, as `made` is false for it.
void zembra_member_free(zembra_member *member) noexcept {
  if (member != nullptr && member->made) {
    delete member;
  }
}

int zembra_member_set_name(zembra_member *member, const char *name, size_t length) noexcept {
  return on_made(member, [&](ze_tar::Member &m) { return set_text(m.name, name, length); });
}

int zembra_member_set_linkname(zembra_member *member, const char *linkname,
                               size_t length) noexcept {
  return on_made(member, [&](ze_tar::Member &m) { return set_text(m.linkname, linkname, length); });
}

int zembra_member_set_type(zembra_member *member, int type) noexcept {
  // The refused letters are headers the writer produces itself: 'x', 'L' and 'K' for what does not
  // fit, 'S' from a sparse map. 0 has to be ruled out first, because strchr() would find the
  // string's own ending NUL.
  if (type < 1 || type > 255 || std::strchr("xLKS", type) != nullptr) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &m) {
    m.type = m.typeflag = static_cast<char>(type);
    return 0;
  });
}

int zembra_member_set_mode(zembra_member *member, uint32_t mode) noexcept {
  // Permission bits with setuid, setgid and sticky only; the file type bits of a stat mode are
  // refused and must be masked off by the caller.
  if (mode > 07777) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &m) {
    m.mode = mode;
    return 0;
  });
}

int zembra_member_set_uid(zembra_member *member, int64_t uid) noexcept {
  if (uid < 0) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &m) {
    m.uid = uid;
    return 0;
  });
}

int zembra_member_set_gid(zembra_member *member, int64_t gid) noexcept {
  if (gid < 0) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &m) {
    m.gid = gid;
    return 0;
  });
}

int zembra_member_set_uname(zembra_member *member, const char *uname, size_t length) noexcept {
  return on_made(member, [&](ze_tar::Member &m) { return set_text(m.uname, uname, length); });
}

int zembra_member_set_gname(zembra_member *member, const char *gname, size_t length) noexcept {
  return on_made(member, [&](ze_tar::Member &m) { return set_text(m.gname, gname, length); });
}

int zembra_member_set_mtime(zembra_member *member, int64_t seconds, uint32_t nanoseconds) noexcept {
  if (nanoseconds > 999999999) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &m) {
    m.mtime = seconds;
    m.mtime_nsec = nanoseconds;
    return 0;
  });
}

int zembra_member_set_size(zembra_member *member, int64_t size) noexcept {
  if (size < 0) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &m) {
    // Does not touch a sparse map set earlier; write_header() refuses the member if the map then
    // reaches past the size.
    m.size = size;
    return 0;
  });
}

int zembra_member_set_device(zembra_member *member, int64_t major, int64_t minor) noexcept {
  if (major < 0 || major > kMaxDevice || minor < 0 || minor > kMaxDevice) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &m) {
    m.devmajor = major;
    m.devminor = minor;
    return 0;
  });
}

int zembra_member_add_pax_record(zembra_member *member, const char *key, size_t key_length,
                                 const char *value, size_t value_length) noexcept {
  // A record is stored as KEY=VALUE and split at the first '=', so a key cannot contain one. The
  // value may hold any bytes, NUL included.
  if (key == nullptr || key_length == 0 || std::memchr(key, '\0', key_length) != nullptr ||
      std::memchr(key, '=', key_length) != nullptr || (value == nullptr && value_length > 0)) {
    return ZEMBRA_EINVAL;
  }
  return on_made(member, [&](ze_tar::Member &) {
    member->own_records.emplace_back(std::string(key, key_length),
                                     value_length == 0 ? std::string()
                                                       : std::string(value, value_length));
    return 0;
  });
}

// Copies the regions, so the caller keeps its map, though its iteration position is moved. The
// member's size becomes the map's, replacing one set before. NULL makes the member an ordinary
// file again and leaves the size alone.
int zembra_member_set_sparse_map(zembra_member *member, zembra_entry *map) noexcept {
  return on_made(member, [&](ze_tar::Member &m) {
    if (map == nullptr) {
      m.sparse = false;
      return 0;
    }
    if (m.map == nullptr && (m.map = zembra_entry_new()) == nullptr) {
      return ZEMBRA_ENOMEM;
    }
    zembra_entry_clear(m.map);
    const int64_t size = zembra_entry_size(map);
    zembra_entry_set_size(m.map, size);
    for (const auto &[offset, length] : regions_of(map)) {
      if (zembra_entry_sparse_add_checked(m.map, offset, length) != 0) {
        // A partly copied map would pass off data as holes, so it is emptied and the member is no
        // longer sparse.
        zembra_entry_clear(m.map);
        m.sparse = false;
        return ZEMBRA_ENOMEM; // the source's regions fit its own size
      }
    }
    m.size = size;
    m.sparse = true;
    return 0;
  });
}
