// SPDX-License-Identifier: MIT
// Members compared with the files at their names, in GNU tar's words. A
// name is followed from the directory one component at a time with
// O_NOFOLLOW, as the extraction follows it, so that a symlink planted on the
// way cannot turn the comparison to a file elsewhere. File data is read in
// bounded buffers, and the holes a file has are passed over with
// SEEK_DATA, which also tells where a file is dense that the archive has
// sparse.
#include "zembra_archive.h"

#include "zembra_beneath.h"
#include "zembra_escape.h"
#include "zembra_member.h"
#include "zembra_reader_access.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = std::size_t{64} << 10;
// GNU tar names the bytes of a hole that are not zeros by their block.
constexpr int64_t kBlockSize = 512;

class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  void reset(int fd) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_ = -1;
};

// Where a name leads beneath the directory: its parent directory, open,
// and its last component ("." for the directory itself).
struct Place {
  Descriptor own; // the parent, unless it is the directory itself
  int parent = -1;
  std::string leaf;
  std::string shown; // the name in messages
};

// The name without its first `strip` components: kept (in `parts`),
// left empty by the strip, or unsafe (".." in it).
enum class Naming { kept, stripped, unsafe };

Naming stripped_name(const std::string &name, int64_t strip, std::vector<std::string> &parts) {
  bool had_slash = false;
  std::string why;
  if (!ze_tar::split_member_name(name, parts, &had_slash, why)) {
    // What split refuses but a name of dots and slashes alone has a "..".
    const bool only_dots =
        name.find_first_not_of("/.") == std::string::npos && name.find("..") == std::string::npos;
    if (!only_dots) {
      return Naming::unsafe;
    }
    parts.clear();
    return strip > 0 ? Naming::stripped : Naming::kept;
  }
  if (strip > 0) {
    if (static_cast<uint64_t>(strip) >= parts.size()) {
      return Naming::stripped;
    }
    parts.erase(parts.begin(), parts.begin() + strip);
  }
  return Naming::kept;
}

// The name as GNU tar shows it in its reports: a directory's without its
// trailing slash, an absolute one without its leading ones.
std::string shown_name(const std::string &name, int64_t strip,
                       const std::vector<std::string> &parts) {
  if (strip > 0) {
    std::string joined;
    for (const std::string &part : parts) {
      joined += (joined.empty() ? "" : "/") + part;
    }
    return joined;
  }
  const std::size_t first = std::min(name.find_first_not_of('/'), name.size());
  std::size_t last = name.find_last_not_of('/');
  last = last == std::string::npos ? name.size() : last + 1;
  const std::string trimmed = first < last ? name.substr(first, last - first) : std::string();
  return trimmed.empty() ? "." : trimmed;
}

int64_t id_of_user(const std::string &name) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return -1;
  }
  return static_cast<int64_t>(found->pw_uid);
}

int64_t id_of_group(const std::string &name) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group *found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return -1;
  }
  return static_cast<int64_t>(found->gr_gid);
}

// A member with an extended header has its time to the nanosecond: one
// without an mtime record has none past the second. A plain header's time
// is only the second, and so is compared.
bool time_is_exact(const zembra_member &member) {
  return member.records != nullptr && !member.records->empty();
}

class Comparison {
public:
  Comparison(zembra_reader *reader, const zembra_member &member, int dirfd, int flags,
             zembra_report_function report, void *user_data)
      : reader_(reader), m_(member.m), dirfd_(dirfd), numeric_(flags != 0),
        exact_time_(time_is_exact(member)), report_(report), user_data_(user_data) {}

  int run(int64_t strip);

private:
  int compare_file();
  int compare_link(int64_t strip);
  int compare_symlink();
  int compare_node(mode_t kind);
  int compare_contents(const struct stat &info);
  int compare_bytes(int fd, int64_t offset, const char *data, std::size_t length);
  int compare_gap(int fd, int64_t from, int64_t to);
  int zeros_at(int fd, int64_t from, int64_t to);
  void note_dense(int64_t data, int64_t end, int64_t from, int64_t to);

  int locate(const std::vector<std::string> &parts, const std::string &shown, Place &place,
             const char *verb = "Cannot stat");
  std::optional<int> look(const Place &place, struct stat &info);
  [[nodiscard]] int64_t expected_uid() const;
  [[nodiscard]] int64_t expected_gid() const;

  void tell(int status, const std::string &name, const std::string &text) {
    if (report_ != nullptr) {
      const std::string message = ze_tar::printable(name) + ": " + text;
      report_(user_data_, status, name.c_str(), message.c_str());
    }
  }
  void differ(const std::string &text) {
    tell(ZEMBRA_CHANGED, place_.shown, text);
    differs_ = true;
  }
  int failed(int status, const std::string &name, const std::string &text) {
    tell(status, name, text);
    return status;
  }
  [[nodiscard]] int outcome() const { return differs_ ? 1 : 0; }

  zembra_reader *reader_;
  const ze_tar::Member &m_;
  int dirfd_;
  bool numeric_;
  bool exact_time_; // the archive has the nanoseconds, not only the seconds
  zembra_report_function report_;
  void *user_data_;
  Place place_;
  bool differs_ = false;
  int64_t block_ = kBlockSize; // the file system's, for the holes
  int64_t dense_at_ = -1;      // where the file has data in one of the member's holes
  bool holes_known_ = true;    // SEEK_DATA works on the file
};

// The parent of the name opened, 0; or, after a report, 1 when nothing is
// there or a negative status.
int Comparison::locate(const std::vector<std::string> &parts, const std::string &shown,
                       Place &place, const char *verb) {
  place.shown = shown;
  place.parent = dirfd_;
  place.leaf = parts.empty() ? "." : parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char *part = parts[i].c_str();
    const int fd = openat(place.parent, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat info {};
      if (fstatat(place.parent, part, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return failed(ZEMBRA_EUNSAFE, shown,
                      std::string(verb) + ": '" + ze_tar::printable(parts[i]) +
                          "' is a symbolic link");
      }
      const std::string text = std::string(verb) + ": " + std::strerror(error);
      if (error == ENOENT) {
        tell(ZEMBRA_EMISSING, shown, text);
        return 1;
      }
      return failed(ZEMBRA_EFILE, shown, text);
    }
    place.own.reset(fd);
    place.parent = fd;
  }
  return 0;
}

// The file's own status (a symlink's, never what it leads to); nothing
// when it could be had, else the result, reported.
std::optional<int> Comparison::look(const Place &place, struct stat &info) {
  if (fstatat(place.parent, place.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::nullopt;
  }
  const int error = errno;
  const std::string text = std::string("Cannot stat: ") + std::strerror(error);
  if (error == ENOENT) {
    tell(ZEMBRA_EMISSING, place.shown, text);
    return 1;
  }
  return failed(ZEMBRA_EFILE, place.shown, text);
}

// The id of the last name looked up, per thread: an archive's members
// mostly share their owners, and each look-up may read /etc/passwd.
struct LastLookUp {
  std::string name;
  int64_t id = -1;
};

int64_t Comparison::expected_uid() const {
  thread_local LastLookUp last;
  if (numeric_ || m_.uname.empty()) {
    return m_.uid;
  }
  if (last.name != m_.uname) {
    last = {m_.uname, id_of_user(m_.uname)};
  }
  return last.id >= 0 ? last.id : m_.uid;
}

int64_t Comparison::expected_gid() const {
  thread_local LastLookUp last;
  if (numeric_ || m_.gname.empty()) {
    return m_.gid;
  }
  if (last.name != m_.gname) {
    last = {m_.gname, id_of_group(m_.gname)};
  }
  return last.id >= 0 ? last.id : m_.gid;
}

int Comparison::run(int64_t strip) {
  std::vector<std::string> parts;
  switch (stripped_name(m_.name, strip, parts)) {
  case Naming::stripped:
    return 0;
  case Naming::unsafe:
    return failed(ZEMBRA_EUNSAFE, m_.name, "Member name contains '..'");
  case Naming::kept:
    break;
  }
  // GNU tar names the call that failed: a symlink is read, the rest looked at.
  const char *verb = m_.type == '2' ? "Cannot readlink" : "Cannot stat";
  if (const int located = locate(parts, shown_name(m_.name, strip, parts), place_, verb);
      located != 0) {
    return located;
  }
  switch (m_.type) {
  case '1':
    return compare_link(strip);
  case '2':
    return compare_symlink();
  case '3':
    return compare_node(S_IFCHR);
  case '4':
    return compare_node(S_IFBLK);
  case '5':
    return compare_node(S_IFDIR);
  case '6':
    return compare_node(S_IFIFO);
  case 'g':
  case 'M':
  case 'V':
    return 0; // nothing on disk stands for these
  default:
    return compare_file(); // other types are taken as files, as extraction takes them
  }
}

int Comparison::compare_file() {
  struct stat info {};
  if (const std::optional<int> done = look(place_, info)) {
    return *done;
  }
  if (!S_ISREG(info.st_mode)) {
    differ("File type differs");
    return 1;
  }
  if ((info.st_mode & 07777) != m_.mode) {
    differ("Mode differs");
  }
  if (static_cast<int64_t>(info.st_uid) != expected_uid()) {
    differ("Uid differs");
  }
  if (static_cast<int64_t>(info.st_gid) != expected_gid()) {
    differ("Gid differs");
  }
  if (info.st_mtim.tv_sec != m_.mtime || (exact_time_ && info.st_mtim.tv_nsec != m_.mtime_nsec)) {
    differ("Mod time differs");
  }
  if (info.st_size != m_.size) {
    differ("Size differs");
    return 1;
  }
  const int status = compare_contents(info);
  return status != 0 ? status : outcome();
}

// 0 when the contents are the same (a difference is reported, and then
// `differs_` set), or a negative status.
int Comparison::compare_contents(const struct stat &info) {
  Descriptor file(openat(place_.parent, place_.leaf.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    return failed(ZEMBRA_EFILE, place_.shown, std::string("Cannot open: ") + std::strerror(errno));
  }
  struct stat opened {};
  if (fstat(file.get(), &opened) != 0 || opened.st_dev != info.st_dev ||
      opened.st_ino != info.st_ino) {
    differ("File type differs"); // replaced between the two looks
    return 0;
  }
  block_ = std::max<int64_t>(kBlockSize, info.st_blksize);
  std::vector<char> data(kBufferSize);
  int64_t at = 0;
  for (;;) {
    int64_t offset = 0;
    std::size_t length = 0;
    const int status =
        zembra_reader_read_piece(reader_, &offset, data.data(), data.size(), &length);
    if (status == ZEMBRA_END) {
      break;
    }
    if (status != 0) {
      return status;
    }
    int compared = compare_gap(file.get(), at, offset);
    if (compared == 0) {
      compared = compare_bytes(file.get(), offset, data.data(), length);
    }
    if (compared != 0) {
      return compared > 0 ? 0 : compared;
    }
    at = offset + static_cast<int64_t>(length);
  }
  const int compared = compare_gap(file.get(), at, m_.size);
  if (compared != 0) {
    return compared > 0 ? 0 : compared;
  }
  if (dense_at_ >= 0) {
    differ("Holes differ: data at " + std::to_string(dense_at_) + ", where the archive has a hole");
  }
  return 0;
}

// 0 when the file holds `data` at `offset`, 1 after the report that it
// does not, or a negative status.
int Comparison::compare_bytes(int fd, int64_t offset, const char *data, std::size_t length) {
  std::vector<char> ours(std::min(length, kBufferSize));
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = std::min(length - done, ours.size());
    const ssize_t got =
        pread(fd, ours.data(), want, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return failed(ZEMBRA_EFILE, place_.shown,
                    std::string("Cannot read: ") + std::strerror(errno));
    }
    const auto n = static_cast<std::size_t>(got);
    if (n == 0 || std::memcmp(ours.data(), data + done, n) != 0) {
      differ("Contents differ");
      return 1;
    }
    done += n;
  }
  return 0;
}

// A hole of the member from `from` to `to`: the file must read as zeros
// there. Its own holes are passed over; where it has data, inside the
// hole's whole blocks, is remembered for the report on the holes.
int Comparison::compare_gap(int fd, int64_t from, int64_t to) {
  int64_t at = from;
  while (at < to) {
    int64_t data = holes_known_ ? lseek(fd, static_cast<off_t>(at), SEEK_DATA) : at;
    if (data < 0 && errno == ENXIO) {
      return 0; // holes up to the end, and the size was checked
    }
    if (data < 0) {
      holes_known_ = false; // the file system cannot tell; read it all
      data = at;
    }
    if (data >= to) {
      return 0;
    }
    int64_t end = holes_known_ ? lseek(fd, static_cast<off_t>(data), SEEK_HOLE) : to;
    end = end < 0 ? to : std::min(end, to);
    if (const int status = zeros_at(fd, data, end); status != 0) {
      return status;
    }
    if (holes_known_) {
      note_dense(data, end, from, to);
    }
    at = end;
  }
  return 0;
}

void Comparison::note_dense(int64_t data, int64_t end, int64_t from, int64_t to) {
  // Only whole blocks of the file system can be holes in it.
  const int64_t first = (from + block_ - 1) / block_ * block_;
  const int64_t last = to / block_ * block_;
  const int64_t start = std::max(data, first);
  if (dense_at_ < 0 && start < std::min(end, last)) {
    dense_at_ = start;
  }
}

int Comparison::zeros_at(int fd, int64_t from, int64_t to) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<int64_t>(to - from, kBufferSize)));
  int64_t at = from;
  while (at < to) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(to - at, kBufferSize));
    const ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return failed(ZEMBRA_EFILE, place_.shown,
                    std::string("Cannot read: ") + std::strerror(errno));
    }
    if (got == 0) {
      differ("Contents differ"); // it was cut short while compared
      return 1;
    }
    const char *begin = buffer.data();
    const char *end = begin + got;
    const char *nonzero = std::find_if(begin, end, [](char c) { return c != 0; });
    if (nonzero != end) {
      const int64_t offset = at + (nonzero - begin);
      differ("File fragment at " + std::to_string(offset / kBlockSize * kBlockSize) +
             " is not a hole");
      return 1;
    }
    at += got;
  }
  return 0;
}

int Comparison::compare_link(int64_t strip) {
  std::vector<std::string> parts;
  switch (stripped_name(m_.linkname, strip, parts)) {
  case Naming::stripped:
    return 0;
  case Naming::unsafe:
    return failed(ZEMBRA_EUNSAFE, place_.shown, "Link target contains '..'");
  case Naming::kept:
    break;
  }
  Place target;
  if (const int located = locate(parts, shown_name(m_.linkname, strip, parts), target);
      located != 0) {
    return located;
  }
  struct stat target_info {};
  if (const std::optional<int> done = look(target, target_info)) {
    return *done;
  }
  struct stat info {};
  if (const std::optional<int> done = look(place_, info)) {
    return *done;
  }
  if (info.st_dev != target_info.st_dev || info.st_ino != target_info.st_ino) {
    differ("Not linked to " + ze_tar::printable(target.shown));
  }
  return outcome();
}

int Comparison::compare_symlink() {
  // One byte more than the member's target tells a longer one apart.
  std::vector<char> target(m_.linkname.size() + 1);
  const ssize_t length =
      readlinkat(place_.parent, place_.leaf.c_str(), target.data(), target.size());
  if (length < 0) {
    const int error = errno;
    const std::string text = std::string("Cannot readlink: ") + std::strerror(error);
    if (error == ENOENT) {
      tell(ZEMBRA_EMISSING, place_.shown, text);
      return 1;
    }
    return failed(ZEMBRA_EFILE, place_.shown, text);
  }
  if (m_.linkname.compare(0, std::string::npos, target.data(), static_cast<std::size_t>(length)) !=
      0) {
    differ("Symlink differs");
  }
  return outcome();
}

int Comparison::compare_node(mode_t kind) {
  struct stat info {};
  if (const std::optional<int> done = look(place_, info)) {
    return *done;
  }
  if ((info.st_mode & S_IFMT) != kind) {
    differ("File type differs");
    return 1;
  }
  // A device of other numbers is another device: GNU tar says no more of it.
  if ((kind == S_IFCHR || kind == S_IFBLK) &&
      (static_cast<int64_t>(major(info.st_rdev)) != m_.devmajor ||
       static_cast<int64_t>(minor(info.st_rdev)) != m_.devminor)) {
    differ("Device number differs");
    return 1;
  }
  if ((info.st_mode & 07777) != m_.mode) {
    differ("Mode differs");
  }
  return outcome();
}

} // namespace

int zembra_compare_member(zembra_reader *reader, const zembra_member *member, int dirfd,
                          int64_t strip_components, int flags, zembra_report_function report,
                          void *user_data) noexcept {
  try {
    const ze_tar::Member *m = ze_tar::unread_member(reader, member);
    if (m == nullptr || strip_components < 0 || (flags & ~ZEMBRA_COMPARE_NUMERIC_OWNER) != 0) {
      return ZEMBRA_EINVAL;
    }
    if (!m->error.empty()) {
      return ZEMBRA_EREFUSED;
    }
    return Comparison(reader, *member, dirfd, flags, report, user_data).run(strip_components);
  } catch (...) {
    ze_tar::out_of_memory(reader);
    return ZEMBRA_ENOMEM;
  }
}
