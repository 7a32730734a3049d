// SPDX-License-Identifier: MIT
// --sparsify and --desparsify: archive to archive, in one stream. Members
// that are not converted are copied byte for byte, headers included.
#include "io.h"
#include "options.h"

#include "zembra_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ztar {

using ze_tar::as_sparse_1_0;
using ze_tar::HeaderFields;
using ze_tar::map_data_bytes;
using ze_tar::Output;
using ze_tar::PaxRecords;
using ze_tar::sparse_map_text;
using ze_tar::write_headers;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 1 << 20;

bool all_zero(const unsigned char *p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// The fields of a member's new header; its own pax records are kept but
// those the new header states itself (and every GNU.sparse record).
HeaderFields fields_of(const Member &m) {
  HeaderFields f;
  static_cast<Metadata &>(f) = m;
  f.type = '0';
  return f;
}

bool restated_by_header(const std::string &key) {
  static const char *const restated[] = {"path", "linkpath", "size",  "uid",
                                         "gid",  "uname",    "gname", "mtime"};
  for (const char *name : restated) {
    if (key == name) {
      return true;
    }
  }
  return false;
}

// The member's own records for its new header `f`. Those that the header
// states itself are dropped, and the GNU.sparse ones; but a global header
// stays in front of the member, so whatever it says that the new header
// states must be said again here, or readers would take the global value.
PaxRecords kept_records(const Reader &reader, const HeaderFields &f) {
  const auto &global = reader.global_records();
  PaxRecords kept;
  for (const auto &[key, value] : reader.pax_records()) {
    const bool overrides_global = global.count(key) != 0 && key != "path" && key != "size";
    if (key.compare(0, 11, "GNU.sparse.") != 0 && (!restated_by_header(key) || overrides_global)) {
      kept.emplace_back(key, value);
    }
  }
  if (global.count("path") != 0) {
    kept.emplace_back("path", f.name);
  }
  if (global.count("size") != 0) {
    kept.emplace_back("size", std::to_string(f.size));
  }
  return kept;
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
  const int error = ze_tar::pwrite_all(spool, data, length, offset);
  if (error != 0) {
    report(spool_directory(),
           std::string("cannot write a temporary file: ") + std::strerror(error));
  }
  return error == 0;
}

class Converter {
public:
  Converter(Reader &reader, Output &out) : reader_(reader), out_(out), map_(zembra_entry_new()) {}
  ~Converter() { zembra_entry_free(map_); }
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;

  bool copy_unchanged() {
    return out_.write(reader_.raw_headers().data(), reader_.raw_headers().size()) &&
           reader_.copy_rest(
               [this](const void *data, std::size_t length) { return out_.write(data, length); });
  }
  // The global headers read with the member: they hold for the members after
  // it too, so they stay where they were even when the member goes.
  bool copy_global_headers() {
    const std::string &raw = reader_.raw_global_headers();
    return out_.write(raw.data(), raw.size());
  }
  bool desparsify(const Member &m);
  bool sparsify(const Member &m);

private:
  bool scan(const Member &m, int spool, bool *has_hole);
  bool copy_source(int fd, int64_t base, int64_t offset, int64_t length, const Member &m);

  Reader &reader_;
  Output &out_;
  zembra_entry *map_;
};

// The member as plain data: its regions, zeros between them and to the size.
bool Converter::desparsify(const Member &m) {
  HeaderFields f = fields_of(m);
  f.size = m.size;
  if (!copy_global_headers() || !write_headers(out_, f, kept_records(reader_, f))) {
    return false;
  }
  std::vector<char> chunk(kChunk);
  int64_t at = 0;
  const auto copy_stored = [&](int64_t length) {
    while (length > 0) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(length, kChunk));
      if (!reader_.read_data(chunk.data(), n) || !out_.write(chunk.data(), n)) {
        return false;
      }
      length -= static_cast<int64_t>(n);
      at += static_cast<int64_t>(n);
    }
    return true;
  };
  if (m.sparse) {
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(m.map);
    while (zembra_entry_sparse_next(m.map, &offset, &length) == 0) {
      if (!out_.write_zeros(static_cast<uint64_t>(offset - at))) {
        return false;
      }
      at = offset;
      if (!copy_stored(length)) {
        return false;
      }
    }
  } else if (!copy_stored(static_cast<int64_t>(reader_.remaining()))) {
    return false; // a map over all the data, or an empty one
  }
  return out_.write_zeros(static_cast<uint64_t>(m.size - at)) && out_.pad_block() &&
         reader_.skip_rest();
}

// The first pass: the map of the member's non-zero 512-byte blocks (the last
// one may be short). Runs of zero blocks become holes until the map holds as
// many regions as a decoder takes by default; after that, everything is data.
bool Converter::scan(const Member &m, int spool, bool *has_hole) {
  zembra_entry_clear(map_);
  zembra_entry_set_size(map_, m.size);
  std::vector<unsigned char> chunk(kChunk);
  int64_t at = 0;
  int64_t regions = 0;
  bool in_data = false;
  *has_hole = false;
  while (at < m.size) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(m.size - at, kChunk));
    if (!reader_.read_data(chunk.data(), n)) {
      return false;
    }
    if (spool >= 0 && !spool_write(spool, chunk.data(), n, at)) {
      return false;
    }
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t length = std::min(kBlock, n - b);
      const bool data =
          !all_zero(chunk.data() + b, length) || regions >= ZEMBRA_SPARSE_DEFAULT_LIMIT - 1;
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
  zembra_entry_sparse_add_entry(map_, m.size, 0);
  return true;
}

bool Converter::copy_source(int fd, int64_t base, int64_t offset, int64_t length, const Member &m) {
  int64_t copied = 0;
  if (!out_.copy_from(fd, base + offset, length, &copied)) {
    return false;
  }
  if (copied != length) {
    report(m.name, "cannot read the member's data again");
    return out_.write_zeros(static_cast<uint64_t>(length - copied));
  }
  return true;
}

bool Converter::sparsify(const Member &m) {
  // The data is read twice: from the archive itself where it is a file, from
  // a spooled copy where it is a pipe.
  const int64_t base = reader_.data_offset();
  const int spool = base < 0 ? open_spool() : -1;
  if (base < 0 && spool < 0) {
    report(spool_directory(), std::string("cannot make a temporary file: ") + std::strerror(errno));
    return false;
  }
  const int source = base < 0 ? spool : reader_.input().fd();
  const int64_t source_base = base < 0 ? 0 : base;
  bool has_hole = false;
  bool ok = scan(m, spool, &has_hole) && reader_.skip_rest();
  if (ok && !has_hole) {
    // Unchanged: the headers as they were, then the data again.
    ok = out_.write(reader_.raw_headers().data(), reader_.raw_headers().size()) &&
         copy_source(source, source_base, 0, m.size, m) && out_.pad_block();
  } else if (ok) {
    std::string text;
    const int status = sparse_map_text(map_, text);
    if (status != 0) {
      report(m.name, zembra_sparse_strerror(status));
    }
    HeaderFields f = fields_of(m);
    PaxRecords records = as_sparse_1_0(f, m.size, {});
    f.size = static_cast<int64_t>(text.size()) + map_data_bytes(map_);
    const PaxRecords kept = kept_records(reader_, f);
    records.insert(records.end(), kept.begin(), kept.end());
    ok = status == 0 && copy_global_headers() && write_headers(out_, f, records) &&
         out_.write(text.data(), text.size());
    int64_t offset = 0;
    int64_t region = 0;
    zembra_entry_sparse_reset(map_);
    while (ok && zembra_entry_sparse_next(map_, &offset, &region) == 0) {
      ok = copy_source(source, source_base, offset, region, m);
    }
    ok = ok && out_.pad_block();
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
  Input in(fd);
  Reader reader(in, reporting_to(options.archive));
  Output out(STDOUT_FILENO);
  Converter converter(reader, out);
  Member member;
  int got = 0;
  bool ok = true;
  while (ok && (got = reader.next(member)) == 1) {
    if (!member.error.empty()) {
      report(member.name, member.error + "; left out");
      ok = converter.copy_global_headers();
      continue;
    }
    if (options.mode == Mode::desparsify && member.sparse_encoded) {
      ok = converter.desparsify(member);
    } else if (options.mode == Mode::sparsify && member.type == '0' && !member.sparse_encoded) {
      ok = converter.sparsify(member);
    } else {
      ok = converter.copy_unchanged();
    }
  }
  // Global headers after the last member change nothing, but are kept all
  // the same: the archive is copied as it was, but for the members converted.
  ok = ok && (got != 0 || converter.copy_global_headers());
  // Every other failure has been reported where it happened.
  if ((!ok || !out.finish()) && out.error() != 0) {
    report("-", std::string("cannot write: ") + std::strerror(out.error()));
  }
  if (fd != STDIN_FILENO) {
    close(fd);
  }
  return anything_failed() || got < 0 ? 2 : 0;
}

} // namespace ztar
