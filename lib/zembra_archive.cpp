// SPDX-License-Identifier: MIT
// The C interface of the archive reader. Every entry point catches what the
// C++ code below may throw (only memory running out, in practice): no
// exception reaches a C caller.
#include "zembra_archive.h"

#include "zembra_entry_private.h"
#include "zembra_member.h"
#include "zembra_reader.h"
#include "zembra_reader_access.h"
#include "zembra_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace {

// A constant string, so it can be told without copying it, at a moment when no copy could be made.
constexpr const char *kOutOfMemory = "out of memory";

// The message of a problem with a member: "NAME: reason".
std::string about(const std::string &name, const std::string &text) { return name + ": " + text; }

} // namespace

// The state behind one open archive. Each next() either hands out a queued notice or settles on an
// outcome, and the data calls work on the member last delivered. Once `failed` is set, the calls
// that move through the archive return that same status and touch the input no more.
struct zembra_reader {
  explicit zembra_reader(int fd) : input(fd), reader(input, notifier()) {}
  zembra_reader(zembra_read_function function, void *user_data)
      : input(function, user_data), reader(input, notifier()) {}

  int next(zembra_member **out);
  int read_piece(int64_t *offset, void *buffer, std::size_t capacity, std::size_t *length);
  int read(void *buffer, std::size_t capacity, std::size_t *length);
  int skip();
  int member_as_read(ze_tar::MemberAsRead *as_read);
  int copy_rest(const std::function<bool(const void *, std::size_t)> &write);
  // Refused members give -1 here, though header_offset() still answers for them, since it doesn't
  // look at the error.
  [[nodiscard]] int64_t data_offset() const {
    return has_data_member() && member.m.error.empty() ? reader.data_offset() : -1;
  }
  [[nodiscard]] int64_t header_offset() const {
    return has_data_member() ? reader.header_offset() : -1;
  }
  // The outcome is set before the notices queued with it go out, so this can already answer while
  // next() is still returning those notices.
  [[nodiscard]] int64_t end_offset() const {
    return failed == 0 && outcome_ == Outcome::end ? reader.end_offset() : -1;
  }

  // Records a status that ends the reading, and returns it; its message,
  // or the out-of-memory text when there is no memory to copy it.
  int fail(int status, const char *text) noexcept {
    // Set before the text is copied, so the reader stays ended even if that copy throws.
    failed = status;
    try {
      message_set(text);
    } catch (...) {
      // Clearing needs no memory. The flag then makes message_text() return the constant instead
      // of the string.
      message.clear();
      out_of_memory_text = true;
    }
    return status;
  }
  void message_set(const char *text) {
    message = text;
    out_of_memory_text = false;
  }
  [[nodiscard]] const char *message_text() const noexcept {
    return out_of_memory_text ? kOutOfMemory : message.c_str();
  }

  // For the extraction, which reads the member's data itself.
  [[nodiscard]] bool holds_unread(const zembra_member *m) const {
    // The position is tested as well as the flag because read() can give out a leading hole
    // without touching stored data. With a first region at 4096, reading 512 bytes leaves
    // data_touched_ false but position_ at 512, and the member no longer counts as unread.
    return failed == 0 && m == &member && has_data_member() && !data_touched_ && position_ == 0;
  }
  // Leaves the state as it would be after the last byte: no region, no stored bytes left and the
  // plain stream at its end. Both read_piece() and read() then return ZEMBRA_END for this member.
  void data_taken() {
    data_touched_ = true;
    region_ = nullptr;
    stored_done_ = stored_;
    position_ = member.m.size;
  }
  // Ends the reading with the best reason known: the text of a broken notice first, then the
  // input's errno, then the decoder's message, and a plain early end when none of these is there.
  // `*told` says whether the text came from such a notice.
  int data_failed(bool *told) noexcept {
    *told = !broken_text_.empty();
    if (*told) {
      return fail(broken_status_, broken_text_.c_str());
    }
    const int error = input.error();
    const std::string &decode_error = input.decode_error();
    return fail(error != 0 ? ZEMBRA_EIO : ZEMBRA_EBROKEN, error != 0 ? std::strerror(error)
                                                          : !decode_error.empty()
                                                              ? decode_error.c_str()
                                                              : "unexpected end of archive");
  }

  // Must stay declared before `reader`, which is built from it: members are constructed in the
  // order of declaration.
  ze_tar::Input input;
  ze_tar::Reader reader;
  // One object serves every member. The pointer given to the caller stays the same, and what it
  // leads to changes when next() advances.
  zembra_member member;
  std::string message;
  bool out_of_memory_text = false;
  int failed = 0; // the status that ended the reading, once one did

private:
  // `none` holds until the first call of next() has asked the reader for a member.
  enum class Outcome { none, member, end, broken };
  // `about_member` decides what next() hands out beside the text: the member, or null for a notice
  // about a global header.
  struct Queued {
    std::string text;
    bool about_member;
  };

  ze_tar::Notify notifier() {
    return [this](const ze_tar::Notice &notice) { take(notice); };
  }
  void take(const ze_tar::Notice &notice);
  void start_data();
  // A member whose notices are still being handed out doesn't count yet: until next() returns the
  // member itself, data calls find nothing to read.
  [[nodiscard]] bool has_data_member() const { return outcome_ == Outcome::member && delivered_; }
  // Where the next stored byte goes in the member's data; the size once none is left.
  int64_t next_stored_offset();
  int read_stored(void *buffer, std::size_t length);

  // Filled by take() and emptied one notice per call by next(), oldest first.
  std::deque<Queued> notices_;
  Outcome outcome_ = Outcome::none;
  bool delivered_ = false; // the member went out to the caller
  int broken_status_ = ZEMBRA_EBROKEN;
  std::string broken_text_;
  // The data: a sparse member's regions, or `stored_` bytes from offset 0.
  const ze_sparse *region_ = nullptr;
  // Bytes already given out of the region at region_.
  int64_t region_done_ = 0;
  int64_t stored_ = 0;
  int64_t stored_done_ = 0;
  int64_t position_ = 0; // of the plain stream
  // Set once stored bytes were read or passed over. Zeros made up for a hole don't set it.
  bool data_touched_ = false;
};

// Called back by the reader while it works. Notices that end the reading are kept aside in
// broken_text_ for fail(), and the others are queued for next().
void zembra_reader::take(const ze_tar::Notice &notice) {
  using Kind = ze_tar::Notice::Kind;
  switch (notice.kind) {
  case Kind::broken:
  case Kind::compressed:
    // The first reason wins, and its status stays with it, so a later notice can't replace the
    // text and status already kept.
    if (broken_text_.empty()) {
      broken_status_ = notice.kind == Kind::compressed ? ZEMBRA_ECOMPRESSED
                       : input.error() != 0            ? ZEMBRA_EIO
                                                       : ZEMBRA_EBROKEN;
      broken_text_ = notice.text;
    }
    break;
  case Kind::global_header:
    // Queued without a member, so next() gives a null member along with this text.
    notices_.push_back({notice.text, false});
    break;
  case Kind::member:
    notices_.push_back({about(notice.name, notice.text), true});
    break;
  }
}

// One step of the reader may take several calls to tell. A member that raised two notices comes
// out as ZEMBRA_NOTICE, ZEMBRA_NOTICE and then 0, the last call being the one that makes its data
// readable.
int zembra_reader::next(zembra_member **out) {
  *out = nullptr;
  if (failed != 0) {
    return failed;
  }
  // The reader moves on only when nothing is left to tell and the last member went out. After the
  // end delivered_ stays false, so further calls return ZEMBRA_END again without asking the
  // reader.
  if (notices_.empty() && (outcome_ == Outcome::none || delivered_)) {
    delivered_ = false;
    data_touched_ = false;
    // Points into the sparse map of the member about to be replaced, so it must be dropped before
    // the reader fills member.m again.
    region_ = nullptr;
    stored_ = stored_done_ = position_ = 0;
    const int got = reader.next(member.m);
    outcome_ = got == 1 ? Outcome::member : got == 0 ? Outcome::end : Outcome::broken;
    // The reader's own list, not a copy, so it is only good for the member just read.
    member.records = &reader.pax_records_in_order();
  }
  if (!notices_.empty()) {
    // Taken out of the queue before its text is copied into the message, so the local string has
    // to outlive the pop.
    const Queued notice = std::move(notices_.front());
    notices_.pop_front();
    *out = notice.about_member ? &member : nullptr;
    message_set(notice.text.c_str());
    return ZEMBRA_NOTICE;
  }
  switch (outcome_) {
  case Outcome::end:
    message_set("");
    return ZEMBRA_END;
  case Outcome::broken:
    return fail(broken_status_, broken_text_.c_str());
  case Outcome::member:
  // Not reached with `none`: either a queued notice has returned above, or the reader was asked
  // and set another outcome.
  case Outcome::none:
    break;
  }
  // Set for a refused member too, so the next call goes past it instead of refusing it again.
  delivered_ = true;
  *out = &member;
  // Returns before start_data(), so a refused member keeps no region and no stored bytes.
  if (!member.m.error.empty()) {
    message_set(about(member.m.name, member.m.error).c_str());
    return ZEMBRA_EREFUSED;
  }
  start_data();
  return 0;
}

// Sets up the counters for a member just delivered. A plain member gets the smaller of its size
// and what the reader still holds: a size of 100 with nothing remaining gives stored_ 0, so
// read_piece() ends at once. The remaining count is capped at INT64_MAX before the cast, which
// keeps it from turning negative.
void zembra_reader::start_data() {
  region_ = member.m.sparse ? member.m.map->sparse_head : nullptr;
  region_done_ = 0;
  stored_ = member.m.sparse
                ? 0
                : std::min(member.m.size,
                           static_cast<int64_t>(std::min<uint64_t>(reader.remaining(), INT64_MAX)));
}

// Not const, since it moves region_ past finished regions, empty ones included. With 100 bytes
// taken of a region at 4096, the answer is 4196.
int64_t zembra_reader::next_stored_offset() {
  if (member.m.sparse) {
    while (region_ != nullptr && region_done_ == region_->length) {
      region_ = region_->next;
      region_done_ = 0;
    }
    return region_ != nullptr ? region_->offset + region_done_ : member.m.size;
  }
  return stored_done_ < stored_ ? stored_done_ : member.m.size;
}

// The caller must ask for no more than the current region or the stored bytes have left. The
// counters move only after a successful read, so they never run ahead of the reader.
int zembra_reader::read_stored(void *buffer, std::size_t length) {
  if (!reader.read_data(buffer, length)) {
    return fail(broken_status_, broken_text_.c_str());
  }
  data_touched_ = true;
  if (member.m.sparse) {
    region_done_ += static_cast<int64_t>(length);
  } else {
    stored_done_ += static_cast<int64_t>(length);
  }
  return 0;
}

// Gives stored bytes with their offset and leaves holes to the caller. For one region of 512 bytes
// at 4096 and a capacity of 1024, the first call gives 512 bytes at offset 4096, and the second
// gives ZEMBRA_END with the offset at the member's size.
int zembra_reader::read_piece(int64_t *offset, void *buffer, std::size_t capacity,
                              std::size_t *length) {
  *length = 0;
  if (failed != 0) {
    return failed;
  }
  if (!has_data_member()) {
    message_set("no member to read");
    return ZEMBRA_EINVAL;
  }
  if (!member.m.error.empty()) {
    message_set(about(member.m.name, member.m.error).c_str());
    return ZEMBRA_EREFUSED;
  }
  const int64_t at = next_stored_offset();
  *offset = at;
  // Relies on the call above having moved region_ past finished regions; otherwise an exhausted
  // region would look like the end of the data.
  const int64_t left = member.m.sparse ? (region_ != nullptr ? region_->length - region_done_ : 0)
                                       : stored_ - stored_done_;
  if (left == 0) {
    return ZEMBRA_END;
  }
  const auto n =
      static_cast<std::size_t>(std::min<uint64_t>(capacity, static_cast<uint64_t>(left)));
  // Checked after the end, so a zero capacity still gets ZEMBRA_END when no data is left.
  if (n == 0) {
    message_set("no room for the data");
    return ZEMBRA_EINVAL;
  }
  const int status = read_stored(buffer, n);
  if (status == 0) {
    *length = n;
    // Keeps the plain stream in step, counting the hole before this piece as passed, so read() can
    // carry on from here.
    position_ = at + static_cast<int64_t>(n);
  }
  return status;
}

// Gives the member as one plain stream, with zeros for its holes. For a size of 10000, one region
// of 512 bytes at 4096 and a capacity of 8192, the calls give 4096 zeros, 512 data bytes, 5392
// zeros and then ZEMBRA_END. A call never mixes zeros with data, so a short count doesn't mean the
// end.
int zembra_reader::read(void *buffer, std::size_t capacity, std::size_t *length) {
  *length = 0;
  if (failed != 0 || !has_data_member() || !member.m.error.empty()) {
    int64_t ignored = 0;
    return read_piece(&ignored, buffer, 0, length); // the same status
  }
  if (position_ >= member.m.size) {
    return ZEMBRA_END;
  }
  const int64_t data_at = next_stored_offset();
  // Past the last region the offset is the member's size, so the closing hole is filled by this
  // same branch.
  if (position_ < data_at) {
    const auto zeros = static_cast<std::size_t>(
        std::min<uint64_t>(capacity, static_cast<uint64_t>(data_at - position_)));
    std::memset(buffer, 0, zeros);
    position_ += static_cast<int64_t>(zeros);
    *length = zeros;
    return zeros == 0 ? ZEMBRA_EINVAL : 0;
  }
  int64_t offset = 0;
  return read_piece(&offset, buffer, capacity, length);
}

// Passes over the rest of the data. Without a delivered member there is nothing to pass, which
// counts as success.
int zembra_reader::skip() {
  if (failed != 0) {
    return failed;
  }
  if (!has_data_member()) {
    return 0;
  }
  if (!reader.skip_rest()) {
    return fail(broken_status_, broken_text_.c_str());
  }
  data_taken();
  return 0;
}

// Lends pointers into the reader, not copies, so they have to be used before the reader moves on.
int zembra_reader::member_as_read(ze_tar::MemberAsRead *as_read) {
  if (failed != 0) {
    return failed;
  }
  if (!has_data_member()) {
    message_set("no member to copy");
    return ZEMBRA_EINVAL;
  }
  if (!member.m.error.empty()) {
    message_set(about(member.m.name, member.m.error).c_str());
    return ZEMBRA_EREFUSED;
  }
  // A global header delivered as a member has its raw bytes kept apart from those of ordinary
  // members.
  const bool global = member.m.typeflag == 'g';
  as_read->member = &member;
  as_read->headers = global ? &reader.raw_global_headers() : &reader.raw_headers();
  as_read->stored = reader.stored_bytes();
  as_read->untouched = holds_unread(&member);
  as_read->globals = reader.raw_global_headers().empty() ? nullptr : &reader.global_records();
  return 0;
}

// Passes the rest of the data to `write`, which stops the copy by returning false.
int zembra_reader::copy_rest(const std::function<bool(const void *, std::size_t)> &write) {
  bool written = true;
  // Remembering the answer of `write` tells the two failures apart below: a refused write gives
  // ZEMBRA_EIO and leaves `failed` unset, while a failed read ends the reader through
  // data_failed().
  const bool copied = reader.copy_rest(
      [&](const void *data, std::size_t length) { return written = write(data, length); });
  // Done even when the copy failed, as part of the data may be gone by then and the member can't
  // be read from its start any more.
  data_taken();
  bool told = false;
  return copied ? 0 : written ? data_failed(&told) : ZEMBRA_EIO;
}

namespace {

// Runs `call` on the reader, turning what it throws into a status.
template <typename Call> int guarded(zembra_reader *reader, Call call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc &) {
    return reader->fail(ZEMBRA_ENOMEM, kOutOfMemory);
  } catch (...) {
    return reader->fail(ZEMBRA_EBROKEN, "unexpected failure inside the reader");
  }
}

// The length lets a caller see a text that holds a zero byte. The pointer leads into the string
// itself and lasts only until that string changes.
const char *text_of(const std::string &text, std::size_t *length) noexcept {
  if (length != nullptr) {
    *length = text.size();
  }
  return text.c_str();
}

} // namespace

const char *zembra_strerror(int status) noexcept {
  switch (status) {
  case ZEMBRA_NOTICE:
    return "notice";
  case ZEMBRA_CHANGED:
    return "file changed as read";
  case ZEMBRA_ADDED:
    return "member added";
  case ZEMBRA_END:
    return "nothing left";
  case ZEMBRA_EREFUSED:
    return "member refused";
  case ZEMBRA_EBROKEN:
    return "archive broken";
  case ZEMBRA_ECOMPRESSED:
    return "archive compressed";
  case ZEMBRA_EIO:
    return "input error";
  case ZEMBRA_ENOMEM:
    return "out of memory";
  case ZEMBRA_EINVAL:
    return "invalid argument";
  case ZEMBRA_EFILE:
    return "file could not be read";
  case ZEMBRA_EUNSAFE:
    return "unsafe member name";
  case ZEMBRA_ECREATE:
    return "file not extracted";
  case ZEMBRA_EEXISTS:
    return "file exists";
  case ZEMBRA_EATTR:
    return "metadata not restored";
  case ZEMBRA_EUNSUPPORTED:
    return "member kind not extracted";
  case ZEMBRA_EMISSING:
    return "file missing";
  default:
    // Statuses not listed above are left to the sparse part of the library, which has its own
    // texts.
    return zembra_sparse_strerror(status);
  }
}

// Null stands for whatever was thrown while building the reader, as there is no object yet to hold
// a message.
zembra_reader *zembra_reader_open_fd(int fd) noexcept {
  try {
    return new zembra_reader(fd);
  } catch (...) {
    return nullptr;
  }
}

zembra_reader *zembra_reader_open(zembra_read_function read, void *user_data) noexcept {
  if (read == nullptr) {
    return nullptr;
  }
  try {
    return new zembra_reader(read, user_data);
  } catch (...) {
    return nullptr;
  }
}

void zembra_reader_free(zembra_reader *reader) noexcept { delete reader; }

int zembra_reader_set_limit(zembra_reader *reader, int which, int64_t value) noexcept {
  // Refusing values below 1 also keeps the casts to unsigned below from wrapping.
  if (value < 1) {
    return ZEMBRA_EINVAL;
  }
  // Starts from the limits in force, so setting one leaves the others as they were.
  ze_tar::Limits limits = reader->reader.limits();
  switch (which) {
  case ZEMBRA_LIMIT_REGIONS:
    limits.regions = value;
    break;
  case ZEMBRA_LIMIT_HEADER_BYTES:
    limits.header_bytes = static_cast<uint64_t>(value);
    break;
  case ZEMBRA_LIMIT_NAME_LENGTH:
    limits.name_length = static_cast<uint64_t>(value);
    break;
  default:
    return ZEMBRA_EINVAL;
  }
  reader->reader.set_limits(limits);
  return 0;
}

int zembra_reader_set_option(zembra_reader *reader, int which, int64_t value) noexcept {
  if (which == ZEMBRA_READ_COMPRESSION) {
    // Indexed by the option's value, so the order here has to follow the ZEMBRA_COMPRESSION_
    // constants. The value -1 isn't looked up and becomes an empty optional.
    static constexpr std::array<ze_tar::Compression, 5> kCompressions = {
        ze_tar::Compression::none, ze_tar::Compression::gzip, ze_tar::Compression::bzip2,
        ze_tar::Compression::xz, ze_tar::Compression::zstd};
    if (value < -1 || value > ZEMBRA_COMPRESSION_ZSTD) {
      return ZEMBRA_EINVAL;
    }
    reader->input.expect_compression(
        value < 0
            ? std::nullopt
            : std::optional<ze_tar::Compression>(kCompressions[static_cast<std::size_t>(value)]));
    return 0;
  }
  if (which == ZEMBRA_READ_THREADS) {
    if (value < 0 || value > 1024) {
      return ZEMBRA_EINVAL;
    }
    reader->input.set_threads(static_cast<unsigned>(value));
    return 0;
  }
  // Also catches an option unknown to this function, which is refused just like a value other than
  // 0 and 1.
  if (which != ZEMBRA_READ_GLOBAL_HEADERS || (value != 0 && value != 1)) {
    return ZEMBRA_EINVAL;
  }
  reader->reader.set_global_members(value == 1);
  return 0;
}

void zembra_reader_set_report(zembra_reader *reader, zembra_report_function report,
                              void *user_data) noexcept {
  if (report == nullptr) {
    reader->input.set_warn(nullptr);
    return;
  }
  // The function and its user_data are kept in the closure, so user_data must stay valid until the
  // report is replaced or the reader is freed.
  reader->input.set_warn([report, user_data](const std::string &text) {
    report(user_data, ZEMBRA_NOTICE, "", text.c_str());
  });
}

int64_t zembra_reader_data_offset(const zembra_reader *reader) noexcept {
  return reader->data_offset();
}

int64_t zembra_reader_header_offset(const zembra_reader *reader) noexcept {
  return reader->header_offset();
}

int64_t zembra_reader_end_offset(const zembra_reader *reader) noexcept {
  return reader->end_offset();
}

int64_t zembra_reader_archive_bytes(const zembra_reader *reader) noexcept {
  return reader->input.decoded_passed();
}

int zembra_reader_next(zembra_reader *reader, zembra_member **member) noexcept {
  *member = nullptr;
  return guarded(reader, [&] { return reader->next(member); });
}

// The offset is cleared here because read_piece() leaves it alone when it returns early, for
// instance after an earlier failure.
int zembra_reader_read_piece(zembra_reader *reader, int64_t *offset, void *buffer, size_t capacity,
                             size_t *length) noexcept {
  *offset = 0;
  *length = 0;
  return guarded(reader, [&] { return reader->read_piece(offset, buffer, capacity, length); });
}

int zembra_reader_read(zembra_reader *reader, void *buffer, size_t capacity,
                       size_t *length) noexcept {
  *length = 0;
  return guarded(reader, [&] { return reader->read(buffer, capacity, length); });
}

int zembra_reader_skip(zembra_reader *reader) noexcept {
  return guarded(reader, [&] { return reader->skip(); });
}

// The text may be replaced by the next call on the reader, so a caller that wants to keep it must
// copy it.
const char *zembra_reader_message(const zembra_reader *reader) noexcept {
  return reader->message_text();
}

const char *zembra_member_name(const zembra_member *member, size_t *length) noexcept {
  return text_of(member->m.name, length);
}

const char *zembra_member_linkname(const zembra_member *member, size_t *length) noexcept {
  return text_of(member->m.linkname, length);
}

int zembra_member_type(const zembra_member *member) noexcept {
  return static_cast<unsigned char>(member->m.type);
}

int zembra_member_typeflag(const zembra_member *member) noexcept {
  // Through unsigned char, so that a byte of 200 comes out as 200 and not as -56 where char is
  // signed.
  return static_cast<unsigned char>(member->m.typeflag);
}

uint32_t zembra_member_mode(const zembra_member *member) noexcept { return member->m.mode; }

int64_t zembra_member_uid(const zembra_member *member) noexcept { return member->m.uid; }

int64_t zembra_member_gid(const zembra_member *member) noexcept { return member->m.gid; }

const char *zembra_member_uname(const zembra_member *member, size_t *length) noexcept {
  return text_of(member->m.uname, length);
}

const char *zembra_member_gname(const zembra_member *member, size_t *length) noexcept {
  return text_of(member->m.gname, length);
}

int64_t zembra_member_mtime(const zembra_member *member, uint32_t *nanoseconds) noexcept {
  if (nanoseconds != nullptr) {
    *nanoseconds = member->m.mtime_nsec;
  }
  return member->m.mtime;
}

int64_t zembra_member_size(const zembra_member *member) noexcept { return member->m.size; }

void zembra_member_device(const zembra_member *member, int64_t *major, int64_t *minor) noexcept {
  if (major != nullptr) {
    *major = member->m.devmajor;
  }
  if (minor != nullptr) {
    *minor = member->m.devminor;
  }
}

int64_t zembra_member_continued_at(const zembra_member *member) noexcept {
  return member->m.continued_at;
}

size_t zembra_member_pax_count(const zembra_member *member) noexcept {
  return member->records != nullptr ? member->records->size() : 0;
}

// The index check goes through the count, so it covers a member without records too. Both lengths
// may be null, but `key` and `value` may not.
int zembra_member_pax_record(const zembra_member *member, size_t index, const char **key,
                             size_t *key_length, const char **value,
                             size_t *value_length) noexcept {
  if (index >= zembra_member_pax_count(member)) {
    return ZEMBRA_EINVAL;
  }
  const auto &record = (*member->records)[index];
  *key = text_of(record.first, key_length);
  *value = text_of(record.second, value_length);
  return 0;
}

// The member's own map, not a copy. The data calls walk the same list of regions, so changing it
// while reading would change where the data goes.
zembra_entry *zembra_member_sparse_map(const zembra_member *member) noexcept {
  return member->m.sparse ? member->m.map : nullptr;
}

int zembra_member_sparse_format(const zembra_member *member) noexcept {
  return member->m.sparse_encoded ? member->m.sparse_format : ZEMBRA_SPARSE_NONE;
}

namespace ze_tar {

Reader &reader_of(zembra_reader *reader) { return reader->reader; }

// Null unless this is the member last delivered and none of its data has been given out, so a
// caller that reads the data itself starts from the first byte.
const Member *unread_member(const zembra_reader *reader, const zembra_member *member) {
  return reader->holds_unread(member) ? &member->m : nullptr;
}

void data_taken(zembra_reader *reader) { reader->data_taken(); }

int data_failed(zembra_reader *reader, bool *told) noexcept { return reader->data_failed(told); }

void out_of_memory(zembra_reader *reader) noexcept { reader->fail(ZEMBRA_ENOMEM, kOutOfMemory); }

int member_as_read(zembra_reader *reader, MemberAsRead *as_read) noexcept {
  return guarded(reader, [&] { return reader->member_as_read(as_read); });
}

// Unlike the calls for C, this one lets exceptions through, those of `write` included. When memory
// runs out, the reader is marked as ended before the exception goes on, because the copy may have
// stopped in the middle of the data.
int copy_rest_as_read(zembra_reader *reader,
                      const std::function<bool(const void *, std::size_t)> &write) {
  try {
    return reader->copy_rest(write);
  } catch (const std::bad_alloc &) {
    reader->fail(ZEMBRA_ENOMEM, kOutOfMemory);
    throw;
  }
}

} // namespace ze_tar
