// SPDX-License-Identifier: MIT
// C++ conveniences over zembra_archive.h: owning handles for a reader, a
// writer, a member made for writing and an extractor.
// Header-only; everything goes through the C API.
#ifndef ZEMBRA_ARCHIVE_HPP
#define ZEMBRA_ARCHIVE_HPP

#include "zembra_archive.h"
#include "zembra_entry.hpp"

#include <memory>
#include <string_view>

namespace zembra {

struct reader_deleter {
  void operator()(zembra_reader *reader) const noexcept { zembra_reader_free(reader); }
};

// Frees its reader (never the descriptor) when it goes out of scope.
using reader_ptr = std::unique_ptr<zembra_reader, reader_deleter>;

// Empty when memory runs out, like the functions they call.
inline reader_ptr open_reader(int fd) noexcept { return reader_ptr(zembra_reader_open_fd(fd)); }
inline reader_ptr open_reader(zembra_read_function read, void *user_data) noexcept {
  return reader_ptr(zembra_reader_open(read, user_data));
}

struct writer_deleter {
  void operator()(zembra_writer *writer) const noexcept { zembra_writer_free(writer); }
};

// Frees its writer (never the descriptor) when it goes out of scope; a
// writer not closed first leaves the archive without its end.
using writer_ptr = std::unique_ptr<zembra_writer, writer_deleter>;

inline writer_ptr open_writer(int fd) noexcept { return writer_ptr(zembra_writer_open_fd(fd)); }
inline writer_ptr open_writer(zembra_write_function write, void *user_data) noexcept {
  return writer_ptr(zembra_writer_open(write, user_data));
}

struct member_deleter {
  void operator()(zembra_member *member) const noexcept { zembra_member_free(member); }
};

// A member of zembra_member_new(), freed when it goes out of scope.
using member_ptr = std::unique_ptr<zembra_member, member_deleter>;

inline member_ptr new_member() noexcept { return member_ptr(zembra_member_new()); }

struct extractor_deleter {
  void operator()(zembra_extractor *extractor) const noexcept { zembra_extractor_free(extractor); }
};

// Frees its extractor (never the directory's descriptor), without
// finishing, when it goes out of scope.
using extractor_ptr = std::unique_ptr<zembra_extractor, extractor_deleter>;

// Empty when memory runs out.
inline extractor_ptr new_extractor(int dirfd) noexcept {
  return extractor_ptr(zembra_extractor_new(dirfd));
}

// The member's strings with their lengths, NUL bytes and all.
inline std::string_view member_name(const zembra_member *member) noexcept {
  std::size_t length = 0;
  const char *name = zembra_member_name(member, &length);
  return {name, length};
}
inline std::string_view member_linkname(const zembra_member *member) noexcept {
  std::size_t length = 0;
  const char *name = zembra_member_linkname(member, &length);
  return {name, length};
}

} // namespace zembra

#endif // ZEMBRA_ARCHIVE_HPP
