// SPDX-License-Identifier: MIT
#include "zembra_writer.h"

#include "zembra_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace ze_tar {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kBufferSize = 1 << 20;
// Data shorter than this is read into the buffer with its headers: a copy
// in the kernel would first flush the buffer, one write per file.
constexpr int64_t kKernelCopyFrom = 32 << 10;
// A pipe takes a file's pages from splice for about half of what a read
// and a write into it cost; smaller data stays in the buffer with its
// header, in one write.
constexpr int64_t kSpliceFrom = 256 << 10;
constexpr std::size_t kRecord = 10240;
// Linux's pipe unless it was made larger.
constexpr std::size_t kPipeBufferSize = 64 << 10;

// Written to a pipe, the buffer goes out in pieces the size of the pipe, so
// that the data stays in the cache between the copy into the buffer and the
// reader's copy out: a 1 MiB buffer into a 64 KiB pipe waits for the reader
// sixteen times and its pages are long evicted by then (a 1 GiB file to a
// pipe took 1.7 times as long as with 64 KiB, 1.3 times with 128 KiB).
std::size_t pipe_buffer_size(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? std::min(static_cast<std::size_t>(size), kBufferSize) : kPipeBufferSize;
}
constexpr std::size_t kCompressedSize = std::size_t{256} << 10;

// Whether `value` fits `width` bytes of octal digits and a NUL.
bool fits_octal(int64_t value, std::size_t width) {
  return value >= 0 && (width - 1 >= 21 || value < (int64_t{1} << (3 * (width - 1))));
}

// `digits` octal digits of `value`, zero-padded, from `to` on.
void put_octal_digits(unsigned char *to, std::size_t digits, uint64_t value) {
  for (std::size_t i = digits; i-- > 0; value >>= 3) {
    to[i] = static_cast<unsigned char>('0' + (value & 7));
  }
}

void put_octal(unsigned char *block, std::size_t at, std::size_t width, int64_t value) {
  if (!fits_octal(value, width)) {
    value = 0; // the pax record holds it
  }
  put_octal_digits(block + at, width - 1, static_cast<uint64_t>(value));
  block[at + width - 1] = '\0';
}

void put_string(unsigned char *block, std::size_t at, std::size_t width, const std::string &s) {
  std::copy_n(s.begin(), std::min(s.size(), width), block + at);
}

void put_checksum(unsigned char *block) {
  std::fill_n(block + 148, 8, ' ');
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += block[i];
  }
  put_octal_digits(block + 148, 6, sum);
  block[154] = '\0';
  block[155] = ' ';
}

std::string time_value(int64_t seconds, uint32_t nanoseconds) {
  if (nanoseconds == 0) {
    return std::to_string(seconds);
  }
  // A time before the epoch is the second after it minus the fraction.
  const bool before = seconds < 0;
  std::string fraction = std::to_string(before ? 1000000000U - nanoseconds : nanoseconds);
  fraction.insert(0, 9 - fraction.size(), '0');
  return (before ? "-" + std::to_string(-(seconds + 1)) : std::to_string(seconds)) + "." + fraction;
}

// Where a long name splits into ustar's prefix (155) and name (100) fields;
// npos when it cannot.
std::size_t prefix_split(const std::string &name) {
  if (name.size() <= 100) {
    return std::string::npos;
  }
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (slash > 155) {
      break;
    }
    if (slash > 0 && name.size() - slash - 1 <= 100 && slash + 1 < name.size()) {
      return slash;
    }
  }
  return std::string::npos;
}

bool fits_ustar_name(const std::string &name) {
  return name.size() <= 100 || prefix_split(name) != std::string::npos;
}

// Where GNU tar splits a long ustar name: at the last slash that leaves a
// prefix of at most 155 bytes (a trailing slash aside); npos when the name
// needs no split or the rest does not fit.
std::size_t gnu_prefix_split(const std::string &name) {
  if (name.size() <= 100) {
    return std::string::npos;
  }
  const std::size_t slash = name.rfind('/', std::min<std::size_t>(155, name.size() - 2));
  if (slash == std::string::npos || slash == 0 || name.size() - slash - 1 > 100) {
    return std::string::npos;
  }
  return slash;
}

bool is_gnu(Format format) { return format == Format::gnu || format == Format::oldgnu; }

void put_number(unsigned char *block, std::size_t at, std::size_t width, int64_t value,
                Format format) {
  if (is_gnu(format)) {
    put_gnu_number(block + at, width, value);
  } else {
    put_octal(block, at, width, value);
  }
}

void put_magic(unsigned char *block, Format format) {
  static constexpr std::array<unsigned char, 8> kPosix = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
  static constexpr std::array<unsigned char, 8> kGnu = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
  if (format != Format::v7) {
    const auto &magic = is_gnu(format) ? kGnu : kPosix;
    std::copy(magic.begin(), magic.end(), block + 257);
  }
}

// The owner names as GNU tar stores them outside pax: cut to 31 bytes and
// a NUL; v7 has none.
void put_owner_names(unsigned char *block, const HeaderFields &f, Format format) {
  if (format == Format::pax) {
    put_string(block, 265, 32, f.uname);
    put_string(block, 297, 32, f.gname);
  } else if (format != Format::v7) {
    put_string(block, 265, 31, f.uname);
    put_string(block, 297, 31, f.gname);
  }
}

void put_name(unsigned char *block, const std::string &name, Format format) {
  const std::size_t split = format == Format::pax     ? prefix_split(name)
                            : format == Format::ustar ? gnu_prefix_split(name)
                                                      : std::string::npos;
  if (split == std::string::npos) {
    put_string(block, 0, 100, name);
  } else {
    put_string(block, 345, 155, name.substr(0, split));
    put_string(block, 0, 100, name.substr(split + 1));
  }
}

void block_for(unsigned char *block, const HeaderFields &f, const std::string &full_name, char type,
               int64_t size, Format format = Format::pax) {
  std::memset(block, 0, kBlock);
  put_name(block, full_name, format);
  put_number(block, 100, 8, f.mode, format);
  put_number(block, 108, 8, f.uid, format);
  put_number(block, 116, 8, f.gid, format);
  put_number(block, 124, 12, size, format);
  put_number(block, 136, 12, f.mtime, format);
  block[156] = static_cast<unsigned char>(format == Format::v7 && type == '0' ? '\0' : type);
  put_string(block, 157, 100, f.linkname);
  put_magic(block, format);
  put_owner_names(block, f, format);
  // GNU tar gives device numbers in its own format to devices alone.
  if (!is_gnu(format) || type == '3' || type == '4') {
    put_number(block, 329, 8, f.devmajor, format);
    put_number(block, 337, 8, f.devminor, format);
  }
  if (!f.gnu_map.empty()) {
    std::copy_n(f.gnu_map.begin() + 386, 495 - 386, block + 386);
  }
  put_checksum(block);
}

// GNU tar's name for the extended header of NAME: DIR/PaxHeaders/BASE.
std::string pax_header_name(const std::string &name) {
  std::string trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const std::size_t slash = trimmed.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : trimmed.substr(0, slash);
  const std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return (dir + "/PaxHeaders/" + base).substr(0, 100);
}

// The member's name, not its placeholder's: GNU tar names a sparse
// member's extended header after the file.
const std::string &real_name(const HeaderFields &f, const PaxRecords &extra) {
  if (f.placeholder_name) {
    for (const auto &[key, value] : extra) {
      if (key == "GNU.sparse.name") {
        return value;
      }
    }
  }
  return f.name;
}

bool deleted(const PaxPolicy &policy, const std::string &key) {
  return std::any_of(
      policy.deleted.begin(), policy.deleted.end(),
      [&key](const std::string &pattern) { return fnmatch(pattern.c_str(), key.c_str(), 0) == 0; });
}

// GNU tar's expansion of an exthdr.name template: %f is the name's last
// component as the member names it (a directory's with its slash), and
// the result loses its trailing slashes.
std::string templated_header_name(const std::string &pattern, const std::string &name) {
  std::string trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const std::size_t slash = trimmed.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : trimmed.substr(0, slash);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string result;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    const char next = at + 1 < pattern.size() ? pattern[at + 1] : '\0';
    if (pattern[at] != '%' || next == '\0') {
      result += pattern[at];
      continue;
    }
    ++at;
    if (next == 'd') {
      result += dir;
    } else if (next == 'f') {
      result += base;
    } else if (next == 'p') {
      result += std::to_string(getpid());
    } else if (next == 'n') {
      result += '0';
    } else if (next == '%') {
      result += '%';
    } else {
      result += '%';
      result += next;
    }
  }
  while (result.size() > 1 && result.back() == '/') {
    result.pop_back();
  }
  return result.substr(0, 100);
}

} // namespace

std::string pax_record(const std::string &key, const std::string &value) {
  const std::size_t body = key.size() + value.size() + 3; // space, '=', newline
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) {
    length = std::to_string(length).size() + body;
  }
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

int sparse_map_text(zembra_entry *map, std::string &text) {
  std::size_t length = 0;
  const int measured = zembra_entry_sparse_encode_pax1(map, nullptr, 0, &length);
  if (measured != ZEMBRA_SPARSE_ENOSPACE) {
    return measured; // ZEMBRA_SPARSE_ENOMEM among others: the map is as it was
  }
  text.assign(length, '\0');
  return zembra_entry_sparse_encode_pax1(map, text.data(), text.size(), &length);
}

int64_t map_data_bytes(zembra_entry *map) {
  int64_t bytes = 0;
  int64_t offset = 0;
  int64_t length = 0;
  zembra_entry_sparse_reset(map);
  while (zembra_entry_sparse_next(map, &offset, &length) == 0) {
    bytes += length;
  }
  return bytes;
}

PaxRecords as_sparse_1_0(HeaderFields &fields, int64_t real_size, PaxRecords others) {
  PaxRecords records = {{"GNU.sparse.major", "1"},
                        {"GNU.sparse.minor", "0"},
                        {"GNU.sparse.name", fields.name},
                        {"GNU.sparse.realsize", std::to_string(real_size)}};
  records.insert(records.end(), others.begin(), others.end());
  const std::size_t slash = fields.name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : fields.name.substr(0, slash);
  const std::string base = slash == std::string::npos ? fields.name : fields.name.substr(slash + 1);
  fields.name = dir + "/GNUSparseFile.0/" + base;
  fields.placeholder_name = true;
  return records;
}

// The records the header needs besides `extra`: the fields ustar cannot hold.
PaxRecords records_needed(const HeaderFields &f, const PaxRecords &extra) {
  PaxRecords records = extra;
  if (!fits_ustar_name(f.name) && !f.placeholder_name) {
    records.emplace_back("path", f.name);
  }
  if (f.linkname.size() > 100) {
    records.emplace_back("linkpath", f.linkname);
  }
  if (!fits_octal(f.size, 12)) {
    records.emplace_back("size", std::to_string(f.size));
  }
  if (!fits_octal(f.uid, 8)) {
    records.emplace_back("uid", std::to_string(f.uid));
  }
  if (!fits_octal(f.gid, 8)) {
    records.emplace_back("gid", std::to_string(f.gid));
  }
  if (f.uname.size() > 31) {
    records.emplace_back("uname", f.uname);
  }
  if (f.gname.size() > 31) {
    records.emplace_back("gname", f.gname);
  }
  if (f.mtime_nsec != 0 || !fits_octal(f.mtime, 12)) {
    records.emplace_back("mtime", time_value(f.mtime, f.mtime_nsec));
  }
  return records;
}

void put_gnu_number(unsigned char *field, std::size_t width, int64_t value) {
  if (fits_octal(value, width)) {
    put_octal_digits(field, width - 1, static_cast<uint64_t>(value));
    field[width - 1] = '\0';
    return;
  }
  std::memset(field, value < 0 ? 0xFF : 0, width);
  auto bits = static_cast<uint64_t>(value);
  for (std::size_t i = width; i-- > width - 8; bits >>= 8) {
    field[i] = static_cast<unsigned char>(bits & 0xFF);
  }
  field[0] |= 0x80;
}

namespace {

// GNU tar's refusal of a number its field cannot hold in octal.
std::string out_of_range(int64_t value, const char *type, int64_t max) {
  return "value " + std::to_string(value) + " out of " + type + " range 0.." + std::to_string(max);
}

std::string name_refusal(const HeaderFields &f, Format format) {
  if (format == Format::v7 && std::strchr("346", f.type) != nullptr) {
    return "Unknown file type; file ignored"; // v7 has no devices or FIFOs
  }
  if (format == Format::v7 && f.name.size() > 100) {
    return "file name is too long (max 99); not dumped";
  }
  if (format == Format::ustar && f.name.size() > 256) {
    return "file name is too long (max 256); not dumped";
  }
  if (format == Format::ustar && f.name.size() > 100 &&
      gnu_prefix_split(f.name) == std::string::npos) {
    return "file name is too long (cannot be split); not dumped";
  }
  if (f.linkname.size() > 100) {
    return "link name is too long; not dumped";
  }
  return "";
}

// The names of user and group 0, "" where there are none.
std::pair<std::string, std::string> superuser_names() {
  std::array<char, 4096> buffer{};
  struct passwd pw {};
  struct passwd *user = nullptr;
  struct group gr {};
  struct group *group = nullptr;
  std::pair<std::string, std::string> names;
  if (getpwuid_r(0, &pw, buffer.data(), buffer.size(), &user) == 0 && user != nullptr) {
    names.first = user->pw_name;
  }
  if (getgrgid_r(0, &gr, buffer.data(), buffer.size(), &group) == 0 && group != nullptr) {
    names.second = group->gr_name;
  }
  return names;
}

// An L or K member: GNU tar's carrier of a name too long for the header,
// owned by 0:0 with those ids' names, whoever runs it, or no names when
// the member has none (as with --numeric-owner).
bool write_long_name(Output &out, const HeaderFields &f, char type, const std::string &text) {
  HeaderFields carrier;
  carrier.mode = 0644;
  if (!f.uname.empty() || !f.gname.empty()) {
    static const std::pair<std::string, std::string> names = superuser_names();
    std::tie(carrier.uname, carrier.gname) = names;
  }
  std::array<unsigned char, kBlock> block{};
  block_for(block.data(), carrier, "././@LongLink", type, static_cast<int64_t>(text.size()) + 1,
            Format::gnu);
  static const char nul = '\0';
  return out.write(block.data(), kBlock) && out.write(text.data(), text.size()) &&
         out.write(&nul, 1) && out.pad_block();
}

// The gnu and oldgnu headers: oldgnu takes a name or link of 100 bytes as
// too long, gnu only a longer one; the header keeps a long name's first
// 100 bytes, or 99 and a NUL in oldgnu, and a long link's first 100 in both.
bool write_gnu_headers(Output &out, const HeaderFields &f, Format format) {
  const std::size_t room = format == Format::gnu ? 100 : 99;
  HeaderFields header = f;
  if (f.linkname.size() > room) {
    header.linkname.resize(std::min<std::size_t>(f.linkname.size(), 100));
    if (!write_long_name(out, f, 'K', f.linkname)) {
      return false;
    }
  }
  if (f.name.size() > room) {
    header.name.resize(room);
    if (!write_long_name(out, f, 'L', f.name)) {
      return false;
    }
  }
  std::array<unsigned char, kBlock> block{};
  const char type = f.gnu_map.empty() ? f.type : 'S';
  block_for(block.data(), header, header.name, type, f.size, format);
  return out.write(block.data(), kBlock) &&
         (f.gnu_map.size() <= kBlock ||
          out.write(f.gnu_map.data() + kBlock, f.gnu_map.size() - kBlock));
}

} // namespace

std::string format_refusal(const HeaderFields &f, Format format) {
  if (format != Format::ustar && format != Format::v7) {
    return "";
  }
  if (std::string why = name_refusal(f, format); !why.empty()) {
    return why;
  }
  constexpr int64_t kSmall = 07777777;
  constexpr int64_t kLarge = 077777777777;
  struct Number {
    int64_t value;
    const char *type;
    int64_t max;
  };
  const std::array<Number, 6> numbers = {{{f.uid, "uid_t", kSmall},
                                          {f.gid, "gid_t", kSmall},
                                          {f.size, "off_t", kLarge},
                                          {f.mtime, "time_t", kLarge},
                                          {f.devmajor, "major_t", kSmall},
                                          {f.devminor, "minor_t", kSmall}}};
  for (const auto &n : numbers) {
    if (n.value < 0 || n.value > n.max) {
      return out_of_range(n.value, n.type, n.max);
    }
  }
  return "";
}

namespace {

bool write_member_headers(Output &out, const HeaderFields &f, const PaxRecords &extra,
                          const PaxPolicy *policy) {
  const Format format = policy != nullptr ? policy->format : Format::pax;
  if (format != Format::pax) {
    if (!out.member_starts()) {
      return false;
    }
    if (is_gnu(format)) {
      return write_gnu_headers(out, f, format);
    }
    std::array<unsigned char, kBlock> block{};
    block_for(block.data(), f, f.name, f.type, f.size, format);
    return out.write(block.data(), kBlock);
  }
  std::string records;
  for (const auto &[key, value] : records_needed(f, extra)) {
    if (policy == nullptr || !deleted(*policy, key)) {
      records += pax_record(key, value);
    }
  }
  std::array<unsigned char, kBlock> block{};
  if (!out.member_starts()) {
    return false;
  }
  if (!records.empty()) {
    HeaderFields pax = f;
    pax.mode = 0644;
    pax.linkname.clear();
    pax.mtime_nsec = 0;
    const std::string &real = real_name(f, extra);
    const std::string name = policy != nullptr && policy->named
                                 ? templated_header_name(policy->name_template, real)
                                 : pax_header_name(real);
    block_for(block.data(), pax, name, 'x', static_cast<int64_t>(records.size()));
    if (!out.write(block.data(), kBlock) || !out.write(records.data(), records.size()) ||
        !out.pad_block()) {
      return false;
    }
  }
  block_for(block.data(), f, fits_ustar_name(f.name) ? f.name : f.name.substr(0, 100), f.type,
            f.size);
  return out.write(block.data(), kBlock);
}

} // namespace

bool write_headers(Output &out, const HeaderFields &f, const PaxRecords &extra,
                   const PaxPolicy *policy) {
  return write_member_headers(out, f, extra, policy) && out.headers_end();
}

bool write_global_header(Output &out, const std::string &name, const PaxRecords &records) {
  std::string text;
  for (const auto &[key, value] : records) {
    text += pax_record(key, value);
  }
  if (!out.member_starts()) {
    return false;
  }
  HeaderFields g;
  g.mode = 0644;
  std::array<unsigned char, kBlock> block{};
  block_for(block.data(), g, name.substr(0, 100), 'g', static_cast<int64_t>(text.size()));
  return out.write(block.data(), kBlock) && out.write(text.data(), text.size()) && out.pad_block();
}

Output::Output(int fd) : fd_(fd), capacity_(kBufferSize) {
  struct stat info {};
  const bool known = fstat(fd, &info) == 0;
  kernel_copy_ = known && S_ISREG(info.st_mode);
  if (known && S_ISFIFO(info.st_mode)) {
    capacity_ = pipe_buffer_size(fd);
    splice_ = true;
  }
  buffer_.reserve(capacity_);
}

Output::Output(WriteFunction function, void *user_data)
    : fd_(-1), function_(function), user_data_(user_data), capacity_(kBufferSize) {
  buffer_.reserve(capacity_);
}

namespace {

// A file's bytes from an offset on, read by an encoder into its own buffers.
class FileSource final : public ze_tar::InSource {
public:
  FileSource(int fd, int64_t offset) : fd_(fd), offset_(offset) {}
  std::ptrdiff_t read(uint8_t *data, std::size_t length) override {
    ssize_t n = 0;
    do {
      n = pread(fd_, data, length, static_cast<off_t>(offset_ + copied_));
    } while (n < 0 && errno == EINTR);
    error_ = n < 0 ? errno : 0;
    copied_ += std::max<ssize_t>(n, 0);
    return n;
  }
  [[nodiscard]] int64_t copied() const { return copied_; }
  [[nodiscard]] int error() const { return error_; }

private:
  int fd_;
  int64_t offset_;
  int64_t copied_ = 0;
  int error_ = 0;
};

} // namespace

// Straight into the encoder's buffers: the data regions of a large file
// are most of what a compressed archive's main thread copies.
bool Output::encode_from(int in, int64_t offset, int64_t length, int64_t *copied) {
  if (!flush()) {
    return false;
  }
  FileSource source(in, offset);
  // In pieces that a size_t holds anywhere; a short one is the file's end.
  constexpr int64_t kPiece = int64_t{1} << 30;
  bool ok = true;
  for (int64_t left = length; ok && left > 0;) {
    const auto piece = static_cast<std::size_t>(std::min(left, kPiece));
    InBuffer input{nullptr, piece, 0, &source};
    ok = encode(input, false);
    if (input.pos < piece) {
      break;
    }
    left -= static_cast<int64_t>(piece);
  }
  *copied = source.copied();
  written_ += static_cast<uint64_t>(source.copied());
  errno = source.error();
  return ok;
}

bool Output::copy_from(int in, int64_t offset, int64_t length, int64_t *copied) {
  *copied = 0;
  if (encoder_ != nullptr && encoder_->reads_in_place()) {
    return encode_from(in, offset, length, copied);
  }
  // What the kernel moved, after the buffer's bytes.
  const auto count = [&](const ze_tar::KernelCopy &moved) {
    const auto n = static_cast<int64_t>(moved.copied);
    *copied += n;
    written_ += moved.copied;
    offset += n;
    length -= n;
  };
  if (kernel_copy_ && length >= kKernelCopyFrom) {
    if (!flush()) {
      return false;
    }
    auto from = static_cast<off_t>(offset);
    const ze_tar::KernelCopy copy =
        ze_tar::copy_in_kernel(in, &from, fd_, nullptr, static_cast<uint64_t>(length));
    count(copy);
    if (!copy.refused && length > 0) {
      errno = copy.error;
      return true; // the file ended or failed: the caller sees it in *copied
    }
    kernel_copy_ = !copy.refused;
  }
  if (splice_ && length >= kSpliceFrom) {
    if (!flush()) {
      return false;
    }
    auto from = static_cast<off_t>(offset);
    const ze_tar::KernelCopy moved =
        ze_tar::splice_into_pipe(in, &from, fd_, static_cast<uint64_t>(length));
    count(moved);
    splice_ = !moved.refused;
    // The rest through memory: a file that ended ends there again, and a
    // failure shows on the side where it lies.
  }
  while (length > 0) {
    if (buffer_.size() == capacity_ && !flush()) {
      return false;
    }
    const std::size_t before = buffer_.size();
    const auto want = static_cast<std::size_t>(
        std::min<int64_t>(length, static_cast<int64_t>(capacity_ - before)));
    buffer_.resize(before + want);
    ssize_t n = 0;
    do {
      n = pread(in, buffer_.data() + before, want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    const int error = n == 0 ? 0 : errno;
    buffer_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
      errno = error;
      return true;
    }
    written_ += static_cast<uint64_t>(n);
    *copied += n;
    offset += n;
    length -= n;
  }
  return true;
}

bool Output::write_zeros(uint64_t length) {
  static const std::array<unsigned char, std::size_t{64} << 10> zeros{};
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(length, zeros.size()));
    if (!write(zeros.data(), n)) {
      return false;
    }
    length -= n;
  }
  return true;
}

bool Output::call_through(const unsigned char *data, std::size_t length) {
  while (length > 0) {
    const std::ptrdiff_t n = function_(user_data_, data, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || static_cast<std::size_t>(n) > length) {
      errno = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void Output::set_encoder(std::unique_ptr<Encoder> encoder) {
  encoder_ = std::move(encoder);
  if (encoder_ != nullptr) {
    kernel_copy_ = false;
    splice_ = false;
    compressed_.resize(kCompressedSize);
  }
}

bool Output::member_starts() {
  if (encoder_ == nullptr) {
    return true;
  }
  const bool ok = flush();
  encoder_->member_starts();
  return ok;
}

bool Output::headers_end() {
  if (encoder_ == nullptr) {
    return true;
  }
  const bool ok = flush();
  encoder_->headers_end();
  return ok;
}

bool Output::encode(const void *data, std::size_t length, bool finish) {
  InBuffer in{static_cast<const uint8_t *>(data), length, 0};
  return encode(in, finish);
}

bool Output::encode(InBuffer &in, bool finish) {
  for (;;) {
    OutBuffer out{compressed_.data(), compressed_.size(), 0};
    const CodecStatus status = encoder_->encode(in, out, finish);
    if (out.pos > 0 && !sink(compressed_.data(), out.pos)) {
      return false;
    }
    if (status == CodecStatus::no_memory) {
      throw std::bad_alloc();
    }
    if (status == CodecStatus::end) {
      return true;
    }
    if (status != CodecStatus::ok) {
      error_ = EIO;
      return false;
    }
    if (!finish && in.pos == in.size && out.pos < out.size) {
      return true;
    }
  }
}

bool Output::write_through(const void *data, std::size_t length) {
  if (error_ != 0) {
    return false;
  }
  return encoder_ != nullptr ? encode(data, length, false) : sink(data, length);
}

bool Output::sink(const void *data, std::size_t length) {
  if (error_ != 0) {
    return false;
  }
  errno = 0;
  const bool ok = function_ != nullptr
                      ? call_through(static_cast<const unsigned char *>(data), length)
                      : write_all(fd_, data, length);
  if (!ok) {
    error_ = errno != 0 ? errno : EIO;
  }
  return ok;
}

bool Output::flush() {
  const bool ok = write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

bool Output::write(const void *data, std::size_t length) {
  written_ += length;
  if (buffer_.size() + length > capacity_) {
    if (!flush()) {
      return false;
    }
    if (length >= capacity_) {
      return write_through(data, length);
    }
  }
  const auto *p = static_cast<const unsigned char *>(data);
  buffer_.insert(buffer_.end(), p, p + length);
  return true;
}

bool Output::pad_block() {
  static const std::array<unsigned char, kBlock> zeros{};
  const auto rest = static_cast<std::size_t>(written_ % kBlock);
  return rest == 0 || write(zeros.data(), kBlock - rest);
}

bool Output::finish() {
  static const std::array<unsigned char, kRecord> zeros{};
  // The end blocks may start a frame like a member: a listing then seeks
  // to them rather than decode the last member's data.
  if (!pad_block() || !member_starts() || !write(zeros.data(), 2 * kBlock)) {
    return false;
  }
  const auto rest = static_cast<std::size_t>((written_ + record_filled_) % kRecord);
  return (rest == 0 || write(zeros.data(), kRecord - rest)) && flush() &&
         (encoder_ == nullptr || encode(nullptr, 0, true));
}

} // namespace ze_tar
