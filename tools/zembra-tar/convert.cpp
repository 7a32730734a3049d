// SPDX-License-Identifier: MIT
// --sparsify and --desparsify: archive to archive, in one stream, through
// the library's reader and writer. Members that are not converted are
// copied byte for byte, headers included; here only the choice of members,
// the hole scan, the second reading of the data and the reports.
#include "compression.h"
#include "io.h"
#include "options.h"
#include "reading.h"

#include "zembra_archive.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace ztar {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 1 << 20;

bool all_zero(const unsigned char *p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

std::string spool_directory() {
  const char *dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A file of the member's data for a second pass when the archive is a pipe:
// unnamed, under TMPDIR, gone when closed.
int open_spool() {
  const std::string where = spool_directory();
  int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = where + "/zembra-tar-spool-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      unlink(name.c_str());
    }
  }
  return fd;
}

bool spool_write(int spool, const unsigned char *data, std::size_t length, int64_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(spool, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      report(spool_directory(), std::string("cannot write a temporary file: ") +
                                    std::strerror(n < 0 ? errno : ENOSPC));
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// A file member of `m`'s name, owners, mode, time and size, with its own
// records once per key as they apply, in key order (the same archive gives
// the same result); the writer leaves out those its header states itself.
// ZEMBRA_EINVAL for what a header cannot hold (a NUL in a name).
int rewritten(const zembra_member *m, zembra::member_ptr &out) {
  out = zembra::new_member();
  zembra_member *to = out.get();
  if (to == nullptr) {
    return ZEMBRA_ENOMEM;
  }
  std::size_t length = 0;
  uint32_t nanoseconds = 0;
  const char *name = zembra_member_name(m, &length);
  int status = zembra_member_set_name(to, name, length);
  const char *linkname = zembra_member_linkname(m, &length);
  status = status != 0 ? status : zembra_member_set_linkname(to, linkname, length);
  const char *uname = zembra_member_uname(m, &length);
  status = status != 0 ? status : zembra_member_set_uname(to, uname, length);
  const char *gname = zembra_member_gname(m, &length);
  status = status != 0 ? status : zembra_member_set_gname(to, gname, length);
  const int64_t mtime = zembra_member_mtime(m, &nanoseconds);
  const std::array<int, 6> set = {
      status,
      zembra_member_set_mode(to, zembra_member_mode(m)),
      zembra_member_set_uid(to, zembra_member_uid(m)),
      zembra_member_set_gid(to, zembra_member_gid(m)),
      zembra_member_set_mtime(to, mtime, nanoseconds),
      zembra_member_set_size(to, zembra_member_size(m)),
  };
  for (const int one : set) {
    if (one != 0) {
      return one;
    }
  }
  std::map<std::string, std::string> records;
  for (std::size_t i = 0; i < zembra_member_pax_count(m); ++i) {
    const char *key = nullptr;
    const char *value = nullptr;
    std::size_t key_length = 0;
    std::size_t value_length = 0;
    zembra_member_pax_record(m, i, &key, &key_length, &value, &value_length);
    records[std::string(key, key_length)] = std::string(value, value_length);
  }
  for (const auto &[key, value] : records) {
    if ((status = zembra_member_add_pax_record(to, key.data(), key.size(), value.data(),
                                               value.size())) != 0) {
      return status;
    }
  }
  return 0;
}

class Converter {
public:
  Converter(zembra_reader *reader, zembra_writer *writer, int archive, std::string archive_name)
      : reader_(reader), writer_(writer), archive_(archive), archive_name_(std::move(archive_name)),
        map_(zembra_entry_new()) {}
  ~Converter() { zembra_entry_free(map_); }
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;

  // Reports a status of the reader that is no member; false when it ends
  // the reading.
  bool reader_status(int status, const zembra_member *member);
  bool copy_unchanged() { return written(zembra_writer_copy_member(writer_, reader_)); }
  bool desparsify(const zembra_member *m);
  bool sparsify(const zembra_member *m);
  // The writer's status, reported; false when the conversion cannot go on.
  bool written(int status);
  [[nodiscard]] bool ok() const { return map_ != nullptr; }

private:
  bool read(void *buffer, std::size_t length);
  bool scan(int64_t size, int spool, bool *has_hole);
  bool copy_source(int fd, int64_t base, int64_t offset, int64_t length, const std::string &name);
  bool write_zeros(int64_t length);

  zembra_reader *reader_;
  zembra_writer *writer_;
  int archive_;
  std::string archive_name_;
  zembra_entry *map_;
  std::vector<unsigned char> chunk_ = std::vector<unsigned char>(kChunk);
};

bool Converter::reader_status(int status, const zembra_member *member) {
  if (status == ZEMBRA_EREFUSED) {
    const std::string name(zembra::member_name(member));
    report(name, reason_after(zembra_reader_message(reader_), name) + "; left out");
    return true;
  }
  return report_status(status, reader_, member, archive_name_);
}

bool Converter::written(int status) {
  switch (status) {
  case 0:
    return true;
  case ZEMBRA_ENOMEM:
    report_memory_exhausted();
    return false;
  case ZEMBRA_EIO:
    report("-", std::string("cannot write: ") + zembra_writer_message(writer_));
    return false;
  case ZEMBRA_EBROKEN: // the archive ended in the member's data
    report(archive_name_, zembra_reader_message(reader_));
    return false;
  default:
    report(zembra_writer_message(writer_), "");
    return false;
  }
}

bool Converter::read(void *buffer, std::size_t length) {
  auto *at = static_cast<unsigned char *>(buffer);
  while (length > 0) {
    std::size_t got = 0;
    const int status = zembra_reader_read(reader_, at, length, &got);
    if (status != 0) {
      reader_status(status == ZEMBRA_END ? ZEMBRA_EBROKEN : status, nullptr);
      return false;
    }
    at += got;
    length -= got;
  }
  return true;
}

bool Converter::write_zeros(int64_t length) {
  std::fill(chunk_.begin(), chunk_.end(), 0);
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(length, kChunk));
    if (!written(zembra_writer_write_data(writer_, chunk_.data(), n))) {
      return false;
    }
    length -= static_cast<int64_t>(n);
  }
  return true;
}

// The member as plain data: its regions, zeros between them and to the size.
bool Converter::desparsify(const zembra_member *m) {
  zembra::member_ptr plain;
  const int made = rewritten(m, plain);
  if (made == ZEMBRA_EINVAL) {
    return copy_unchanged(); // a name no header could hold again
  }
  if (!written(made) || !written(zembra_writer_write_header(writer_, plain.get()))) {
    return false;
  }
  for (int64_t left = zembra_member_size(m); left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(left, kChunk));
    if (!read(chunk_.data(), n) || !written(zembra_writer_write_data(writer_, chunk_.data(), n))) {
      return false;
    }
    left -= static_cast<int64_t>(n);
  }
  return true;
}

// The first pass: the map of the member's non-zero 512-byte blocks (the last
// one may be short). Runs of zero blocks become holes until the map holds as
// many regions as a decoder takes by default; after that, everything is data.
bool Converter::scan(int64_t size, int spool, bool *has_hole) {
  zembra_entry_clear(map_);
  zembra_entry_set_size(map_, size);
  int64_t at = 0;
  int64_t regions = 0;
  bool in_data = false;
  *has_hole = false;
  while (at < size) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(size - at, kChunk));
    if (!read(chunk_.data(), n)) {
      return false;
    }
    if (spool >= 0 && !spool_write(spool, chunk_.data(), n, at)) {
      return false;
    }
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t length = std::min(kBlock, n - b);
      const bool data =
          !all_zero(chunk_.data() + b, length) || regions >= ZEMBRA_SPARSE_DEFAULT_LIMIT - 1;
      if (data) {
        regions += in_data ? 0 : 1;
        zembra_entry_sparse_add_entry(map_, at + static_cast<int64_t>(b),
                                      static_cast<int64_t>(length));
      } else {
        *has_hole = true;
      }
      in_data = data;
    }
    at += static_cast<int64_t>(n);
  }
  zembra_entry_sparse_add_entry(map_, size, 0);
  return true;
}

// `length` bytes of the data again, from `offset`; zeros where the source
// fell short.
bool Converter::copy_source(int fd, int64_t base, int64_t offset, int64_t length,
                            const std::string &name) {
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(length, kChunk));
    const ssize_t got = pread(fd, chunk_.data(), n, static_cast<off_t>(base + offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      report(name, "cannot read the member's data again");
      return write_zeros(length);
    }
    if (!written(zembra_writer_write_data(writer_, chunk_.data(), static_cast<std::size_t>(got)))) {
      return false;
    }
    offset += got;
    length -= got;
  }
  return true;
}

bool Converter::sparsify(const zembra_member *m) {
  // The data is read twice: from the archive itself where it is a file, from
  // a spooled copy where it is a pipe.
  const int64_t base = zembra_reader_data_offset(reader_);
  const int spool = base < 0 ? open_spool() : -1;
  if (base < 0 && spool < 0) {
    report(spool_directory(), std::string("cannot make a temporary file: ") + std::strerror(errno));
    return false;
  }
  const int source = base < 0 ? spool : archive_;
  const int64_t source_base = base < 0 ? 0 : base;
  const std::string name(zembra::member_name(m));
  const int64_t size = zembra_member_size(m);
  bool has_hole = false;
  bool ok = scan(size, spool, &has_hole);
  zembra::member_ptr holey;
  const int made = ok && has_hole ? rewritten(m, holey) : 0;
  if (ok && (!has_hole || made == ZEMBRA_EINVAL)) {
    // Unchanged: the headers as they were, then the data again.
    ok = written(zembra_writer_copy_headers(writer_, reader_)) &&
         copy_source(source, source_base, 0, size, name);
  } else if (ok) {
    ok = written(made) && written(zembra_member_set_sparse_map(holey.get(), map_)) &&
         written(zembra_writer_write_header(writer_, holey.get()));
    int64_t offset = 0;
    int64_t region = 0;
    zembra_entry_sparse_reset(map_);
    while (ok && zembra_entry_sparse_next(map_, &offset, &region) == 0) {
      ok = copy_source(source, source_base, offset, region, name);
    }
  }
  if (spool >= 0) {
    close(spool);
  }
  return ok;
}

} // namespace

int convert_archive(const Options &options) {
  const int fd = open_archive_for_reading(options.archive);
  if (fd < 0) {
    return 2;
  }
  const zembra::reader_ptr reader = open_archive_reader(fd);
  const zembra::writer_ptr writer = zembra::open_writer(STDOUT_FILENO);
  Converter converter(reader.get(), writer.get(), fd, options.archive);
  bool ok = reader && writer && converter.ok();
  if (!ok) {
    report_memory_exhausted();
  } else {
    // Global headers hold for the members after them, so they stay where
    // they were, even when the member after them is left out.
    zembra_reader_set_option(reader.get(), ZEMBRA_READ_GLOBAL_HEADERS, 1);
  }
  while (ok) {
    zembra_member *member = nullptr;
    const int status = zembra_reader_next(reader.get(), &member);
    if (status == ZEMBRA_END) {
      break;
    }
    if (status != 0 && !converter.reader_status(status, member)) {
      break; // the archive cannot be read on: what was read of it is kept, and ended
    }
    if (status != 0) {
      continue;
    }
    const bool sparse = zembra_member_sparse_format(member) != ZEMBRA_SPARSE_NONE;
    if (options.mode == Mode::desparsify && sparse) {
      ok = converter.desparsify(member);
    } else if (options.mode == Mode::sparsify && zembra_member_type(member) == '0' && !sparse) {
      ok = converter.sparsify(member);
    } else {
      ok = converter.copy_unchanged(); // global headers among them
    }
  }
  // Every other failure has been reported where it happened.
  if (ok) {
    converter.written(zembra_writer_close(writer.get()));
  }
  close_archive(fd);
  return anything_failed() ? 2 : 0;
}

} // namespace ztar
