// SPDX-License-Identifier: MIT
// -r, -u and --delete: an uncompressed archive changed where it lies. The
// library's reader tells where each member's headers and the end blocks
// start; new members are written from the end blocks on, and --delete
// moves the members after the first one deleted down over it, each copied
// byte for byte by the library's writer.
//
// --delete rewrites the archive in place, as GNU tar does, rather than
// writing a new one beside it and renaming it over: the archive keeps its
// inode, its hard links, owner, mode and attributes, needs no room for a
// second copy and no write access to its directory. Everything that can be
// found wrong with the archive (it cannot be read to its end, is
// compressed, or a member to be moved cannot be copied) is found in a first
// pass that changes nothing; only a failure of the disk, or the program
// being killed, while the members move leaves the archive half-moved.
#include "compression.h"
#include "create.h"
#include "io.h"
#include "options.h"
#include "reading.h"
#include "select.h"

#include "zembra_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ztar {

namespace {

constexpr int64_t kRecord = 10240;
constexpr int kFailure = 2;

// A member's modification time, and whether it can be told to less than a
// second: an old GNU or ustar header holds whole seconds, and GNU tar
// compares whole seconds then.
struct Stamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool fine = false;
};

struct Scanned {
  std::string name;
  int64_t header_at = -1;
  bool refused = false;
  std::string refusal; // the reader's message about it
  Stamp stamp;
};

// What a reading of the whole archive found.
struct Scan {
  std::vector<Scanned> members;
  int64_t end = 0; // where the end blocks start
};

bool refuse_compressed() {
  report_fatal("Cannot update compressed archives", "");
  return false;
}

Scanned scanned(const zembra_reader *reader, const zembra_member *member, int status) {
  Scanned s;
  s.name = std::string(zembra::member_name(member));
  s.header_at = zembra_reader_header_offset(reader);
  s.refused = status == ZEMBRA_EREFUSED;
  if (s.refused) {
    s.refusal = reason_after(zembra_reader_message(reader), s.name);
  }
  s.stamp.seconds = zembra_member_mtime(member, &s.stamp.nanoseconds);
  s.stamp.fine = s.stamp.nanoseconds != 0 || zembra_member_pax_count(member) > 0;
  return s;
}

// Reads the archive on `fd` (a regular file, `size` bytes) from its start
// to its end blocks; false after a report when it cannot be read to its
// end. An empty file is an empty archive, as GNU tar takes it.
bool scan_archive(int fd, int64_t size, const std::string &archive, Scan &scan) {
  if (size == 0) {
    return true;
  }
  const zembra::reader_ptr reader = zembra::open_reader(fd);
  if (!reader) {
    report_memory_exhausted();
    return false;
  }
  for (;;) {
    zembra_member *member = nullptr;
    const int status = zembra_reader_next(reader.get(), &member);
    if (status == ZEMBRA_END) {
      scan.end = zembra_reader_end_offset(reader.get());
      return scan.end >= 0 || refuse_compressed();
    }
    if (status == ZEMBRA_ECOMPRESSED) {
      return refuse_compressed();
    }
    if (status != 0 && status != ZEMBRA_EREFUSED) {
      if (!report_status(status, reader.get(), member, archive)) {
        return false;
      }
      continue;
    }
    scan.members.push_back(scanned(reader.get(), member, status));
    if (scan.members.back().header_at < 0) {
      return refuse_compressed();
    }
  }
}

// The archive open for reading and writing, made when it is not there (as
// GNU tar makes it); -1 after a report.
int open_for_update(const std::string &archive, struct stat &info) {
  const int fd = open(archive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    report_fatal(archive, std::string("Cannot open: ") + std::strerror(errno));
    return -1;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    report_fatal(archive, "Cannot update: not a regular file");
    close(fd);
    return -1;
  }
  return fd;
}

void close_updated(int fd, const std::string &archive) {
  if (close(fd) != 0) {
    report(archive, std::strerror(errno));
  }
}

// The member name the writer gives `path`: without its leading slashes,
// its components up to the last "..", and "." components.
std::string member_name_of(const std::string &path) {
  std::string name = normalized(path);
  std::size_t start = 0;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    if (name.compare(at, slash - at, "..") == 0 && slash - at == 2) {
      start = std::min(slash + 1, name.size());
    }
    at = slash + 1;
  }
  return name.substr(start);
}

bool newer(const struct stat &info, const Stamp &stamp) {
  if (info.st_mtim.tv_sec != stamp.seconds) {
    return info.st_mtim.tv_sec > stamp.seconds;
  }
  return stamp.fine && static_cast<uint32_t>(info.st_mtim.tv_nsec) > stamp.nanoseconds;
}

// -u: what of an operand is stored, as GNU tar does. A file is stored when
// the archive has none of its name or only an older one; a directory whole
// when the archive has nothing of it (neither its name nor a name beneath
// it), else never its own entry, and what it holds is looked at one by
// one; the operands that are such directories after all the others.
class Updater {
public:
  Updater(const Options &options, const std::vector<Scanned> &members) : options_(options) {
    for (const Scanned &m : members) {
      stamps_[normalized(m.name)] = m.stamp; // the last one of a name counts
    }
  }

  int add(zembra_writer *writer, int dirfd, const Operand &operand) {
    struct stat info {};
    const int flags = options_.dereference ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fstatat(dirfd, operand.path.c_str(), &info, flags) != 0) {
      return store(writer, dirfd, operand.path, true); // the writer tells why not
    }
    const std::string name = member_name_of(operand.path);
    if (S_ISDIR(info.st_mode) && archive_has(name) && !excluded(options_, name)) {
      deferred_.push_back({operand, info.st_dev});
      return 0;
    }
    return walk(writer, dirfd, operand.path, info.st_dev);
  }

  // The directories of the operands that the archive has.
  int add_deferred(zembra_writer *writer) {
    for (const Deferred &d : deferred_) {
      const int dirfd = d.operand.directory.empty()
                            ? AT_FDCWD
                            : open(d.operand.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd == -1) {
        report(d.operand.directory, std::string("Cannot open: ") + std::strerror(errno));
        continue;
      }
      const int status = walk(writer, dirfd, d.operand.path, d.device);
      if (dirfd != AT_FDCWD) {
        close(dirfd);
      }
      if (status == ZEMBRA_EIO || status == ZEMBRA_ENOMEM) {
        return status;
      }
    }
    return 0;
  }

private:
  struct Deferred {
    Operand operand;
    dev_t device;
  };

  // As deep as the tree: each level holds a directory's names alone.
  // NOLINTNEXTLINE(misc-no-recursion)
  int walk(zembra_writer *writer, int dirfd, const std::string &path, dev_t device) {
    struct stat info {};
    const int flags = options_.dereference ? 0 : AT_SYMLINK_NOFOLLOW;
    const std::string name = member_name_of(path);
    if (fstatat(dirfd, path.c_str(), &info, flags) != 0 || excluded(options_, name)) {
      return store(writer, dirfd, path, false);
    }
    if (!S_ISDIR(info.st_mode)) {
      const auto known = stamps_.find(name);
      return known != stamps_.end() && !newer(info, known->second)
                 ? 0
                 : store(writer, dirfd, path, false);
    }
    if (!archive_has(name)) {
      return store(writer, dirfd, path, true); // all of it, as -r stores it
    }
    if (options_.one_file_system && info.st_dev != device) {
      return 0;
    }
    std::vector<std::string> children;
    if (!list_directory(dirfd, path, children)) {
      return store(writer, dirfd, path, true);
    }
    for (const std::string &child : children) {
      std::string below = path;
      if (below.back() != '/') {
        below += '/';
      }
      below += child;
      const int status = walk(writer, dirfd, below, device);
      if (status == ZEMBRA_EIO || status == ZEMBRA_ENOMEM) {
        return status;
      }
    }
    return 0;
  }

  // A member of the archive is `name` or lies beneath it.
  [[nodiscard]] bool archive_has(const std::string &name) const {
    if (name.empty() || stamps_.count(name) != 0) {
      return !stamps_.empty();
    }
    const std::string beneath = name + "/";
    const auto after = stamps_.lower_bound(beneath);
    return after != stamps_.end() && after->first.compare(0, beneath.size(), beneath) == 0;
  }

  // In the order -c stores them (--sort).
  bool list_directory(int dirfd, const std::string &path, std::vector<std::string> &names) const {
    const int fd =
        openat(dirfd, path.c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options_.dereference ? 0 : O_NOFOLLOW));
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      if (fd >= 0) {
        close(fd);
      }
      return false;
    }
    std::vector<std::pair<ino_t, std::string>> entries;
    while (const dirent *entry = readdir(dir)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") {
        entries.emplace_back(entry->d_ino, child);
      }
    }
    closedir(dir);
    if (options_.reproducible.sort == ZEMBRA_SORT_NAME) {
      std::sort(entries.begin(), entries.end(),
                [](const auto &a, const auto &b) { return a.second < b.second; });
    } else if (options_.reproducible.sort == ZEMBRA_SORT_INODE) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    for (auto &entry : entries) {
      names.push_back(std::move(entry.second));
    }
    return true;
  }

  static int store(zembra_writer *writer, int dirfd, const std::string &path, bool whole) {
    zembra_writer_set_option(writer, ZEMBRA_WRITE_RECURSIVE, whole ? 1 : 0);
    const int status = zembra_writer_add_path(writer, dirfd, path.c_str(), nullptr);
    zembra_writer_set_option(writer, ZEMBRA_WRITE_RECURSIVE, 1);
    return status;
  }

  const Options &options_;
  std::map<std::string, Stamp> stamps_;
  std::vector<Deferred> deferred_;
};

// GNU tar appends in the format of the archive: an old GNU one (GNU tar's
// default) gets gnu members, any other pax ones (where GNU tar would write
// ustar for an archive without extended headers, and refuse long names).
std::string format_of(int fd, const Scan &scan) {
  static const char kGnuMagic[] = "ustar  ";
  char magic[sizeof kGnuMagic] = {};
  return !scan.members.empty() &&
                 pread(fd, magic, sizeof magic, scan.members[0].header_at + 257) ==
                     static_cast<ssize_t>(sizeof magic) &&
                 std::memcmp(magic, kGnuMagic, sizeof magic) == 0
             ? "gnu"
             : "pax";
}

// Where the new members go: from the end blocks on, which GNU tar writes
// over from the start of their record, padding the last record from there.
// An archive that stops without end blocks is written after, in records
// of its own.
Appending appending_at(int64_t end, int64_t size) {
  Appending appending;
  appending.record_filled = end == size ? 0 : end % kRecord;
  return appending;
}

// Without member operands nothing is deleted, as with GNU tar: a Selection
// of none takes every member.
bool deletes(const Options &options, Selection &selection, const std::string &name) {
  return !options.operands.empty() && selection.wants(name);
}

// What --delete chooses by: the member operands alone, as GNU tar, which
// pays no heed to --exclude there.
Options operands_alone(const Options &options) {
  Options selecting = options;
  selecting.excludes.clear();
  selecting.exclude_vcs = false;
  return selecting;
}

// --delete on standard input: the members kept copied to standard output.
int delete_from_stream(const Options &options) {
  const zembra::reader_ptr reader = zembra::open_reader(STDIN_FILENO);
  const zembra::writer_ptr writer = zembra::open_writer(STDOUT_FILENO);
  if (!reader || !writer) {
    report_memory_exhausted();
    return kFailure;
  }
  zembra_reader_set_option(reader.get(), ZEMBRA_READ_COMPRESSION, ZEMBRA_COMPRESSION_NONE);
  const Options selecting = operands_alone(options);
  Selection selection(selecting);
  for (;;) {
    zembra_member *member = nullptr;
    const int status = zembra_reader_next(reader.get(), &member);
    if (status == ZEMBRA_END) {
      break;
    }
    if (status == ZEMBRA_EREFUSED || (status != 0 && status != ZEMBRA_NOTICE)) {
      // A refused member cannot be copied, and is not deleted unseen.
      report_status(status, reader.get(), member, options.archive);
      return kFailure;
    }
    if (status == ZEMBRA_NOTICE) {
      report_status(status, reader.get(), member, options.archive);
      continue;
    }
    if (deletes(options, selection, std::string(zembra::member_name(member)))) {
      continue;
    }
    const int copied = zembra_writer_copy_member(writer.get(), reader.get());
    if (copied != 0) {
      report(options.archive, copied == ZEMBRA_EBROKEN ? zembra_reader_message(reader.get())
                                                       : zembra_writer_message(writer.get()));
      return kFailure;
    }
  }
  if (zembra_writer_close(writer.get()) != 0) {
    report(options.archive, zembra_writer_message(writer.get()));
  }
  selection.report_missing();
  return exit_status();
}

// The members after `first` that are kept must be copyable: false after a
// report, nothing changed, when one is refused.
bool movable(const Scan &scan, const std::vector<bool> &deleted, std::size_t first) {
  for (std::size_t i = first; i < scan.members.size(); ++i) {
    if (!deleted[i] && scan.members[i].refused) {
      report(scan.members[i].name, scan.members[i].refusal);
      report_fatal("Cannot move the members after those deleted; the archive is unchanged", "");
      return false;
    }
  }
  return true;
}

// A second descriptor of the archive open on `fd`, for reading while `fd`
// writes; both at `start`. -1 after a report.
int reopen_at(int fd, const std::string &archive, int64_t start) {
  const int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat mine {};
  struct stat theirs {};
  if (in < 0 || fstat(fd, &mine) != 0 || fstat(in, &theirs) != 0 || mine.st_ino != theirs.st_ino ||
      mine.st_dev != theirs.st_dev || lseek(in, start, SEEK_SET) != start ||
      lseek(fd, start, SEEK_SET) != start) {
    report_fatal(archive, std::string("Cannot reopen: ") + std::strerror(errno));
    if (in >= 0) {
      close(in);
    }
    return -1;
  }
  return in;
}

// The members from `first` on, those kept copied; false after a report.
bool copy_kept(zembra_reader *reader, zembra_writer *writer, const Scan &scan,
               const std::vector<bool> &deleted, std::size_t first, const std::string &archive) {
  for (std::size_t at = first;;) {
    zembra_member *member = nullptr;
    const int status = zembra_reader_next(reader, &member);
    if (status == ZEMBRA_NOTICE) {
      continue; // told in the first pass
    }
    const bool member_read = status == 0 || status == ZEMBRA_EREFUSED;
    if (!member_read || at == scan.members.size()) {
      if (status == ZEMBRA_END && at == scan.members.size()) {
        return true;
      }
      report(archive, status == ZEMBRA_END || member_read ? "archive changed while it was read"
                                                          : zembra_reader_message(reader));
      return false;
    }
    if (!deleted[at++] && zembra_writer_copy_member(writer, reader) != 0) {
      report(archive, zembra_writer_message(writer));
      return false;
    }
  }
}

// Moves the members kept from `first` on down to where member `first`
// starts, then the end blocks, and cuts the file there.
void move_members_down(int fd, const Scan &scan, const std::vector<bool> &deleted,
                       std::size_t first, const std::string &archive) {
  const int64_t start = scan.members[first].header_at;
  const int in = reopen_at(fd, archive, start);
  if (in < 0) {
    return;
  }
  // The reader reads ahead of the writer, which writes only what was read
  // at or after where it writes: what is still to be moved is never written
  // over.
  const zembra::reader_ptr reader = zembra::open_reader(in);
  const zembra::writer_ptr writer = zembra::open_writer(fd);
  if (!reader || !writer) {
    report_memory_exhausted();
  } else if (zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_RECORD_FILLED, start % kRecord) ==
                 0 &&
             copy_kept(reader.get(), writer.get(), scan, deleted, first, archive)) {
    const int closed = zembra_writer_close(writer.get());
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (closed != 0) {
      report(archive, zembra_writer_message(writer.get()));
    } else if (end < 0 || ftruncate(fd, end) != 0) {
      report(archive, std::string("Cannot truncate: ") + std::strerror(errno));
    }
  }
  close(in);
}

} // namespace

std::string modify_conflict(const Options &options) {
  const Mode mode = options.mode;
  if (mode != Mode::append && mode != Mode::update && mode != Mode::delete_members) {
    return "";
  }
  if (options.compression >= 0 || !options.compress_program.empty()) {
    return "Cannot update compressed archives";
  }
  if (mode != Mode::delete_members && options.archive == "-") {
    return "Options '-Aru' are incompatible with '-f -'";
  }
  return "";
}

int append_members(const Options &options) {
  // -a names no compression here: what is appended to is not compressed.
  Options plain = options;
  plain.auto_compress = false;
  set_compression(plain);
  struct stat info {};
  const int fd = open_for_update(options.archive, info);
  if (fd < 0) {
    return kFailure;
  }
  Scan scan;
  if (scan_archive(fd, info.st_size, options.archive, scan)) {
    if (lseek(fd, scan.end, SEEK_SET) != scan.end) {
      report_fatal(options.archive, std::string("Cannot seek: ") + std::strerror(errno));
    } else {
      if (!options.format_given) {
        plain.format = format_of(fd, scan);
      }
      Appending appending = appending_at(scan.end, info.st_size);
      Updater updater(options, scan.members);
      if (options.mode == Mode::update) {
        appending.add = [&updater](zembra_writer *writer, int dirfd, const Operand &operand) {
          return updater.add(writer, dirfd, operand);
        };
        appending.after = [&updater](zembra_writer *writer) {
          return updater.add_deferred(writer);
        };
      }
      write_members(plain, fd, appending);
    }
  }
  close_updated(fd, options.archive);
  return exit_status();
}

int delete_members(const Options &options) {
  if (options.archive == "-") {
    return delete_from_stream(options);
  }
  struct stat info {};
  const int fd = open_for_update(options.archive, info);
  if (fd < 0) {
    return kFailure;
  }
  Scan scan;
  if (scan_archive(fd, info.st_size, options.archive, scan)) {
    const Options selecting = operands_alone(options);
    Selection selection(selecting);
    std::vector<bool> deleted;
    for (const Scanned &member : scan.members) {
      deleted.push_back(deletes(options, selection, member.name));
    }
    selection.report_missing();
    const auto first =
        static_cast<std::size_t>(std::find(deleted.begin(), deleted.end(), true) - deleted.begin());
    if (first < deleted.size() && movable(scan, deleted, first)) {
      move_members_down(fd, scan, deleted, first, options.archive);
    }
  }
  close_updated(fd, options.archive);
  return exit_status();
}

} // namespace ztar
