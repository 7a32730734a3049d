// SPDX-License-Identifier: MIT
// -c: walks the operands and writes a POSIX pax archive. A file in which the
// hole scan finds a hole becomes a GNU sparse 1.0 member with only its data
// stored; every other file a plain member.
#include "header.h"
#include "options.h"

#include "zembra_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ztar {

namespace {

// How much of a name create leaves out, as GNU tar: its leading slashes and
// everything up to and including its last ".." component, so that no member
// climbs out of the directory it is extracted into ("../x/../q" is "q").
std::size_t unsafe_prefix_length(const std::string &name) {
  const auto next_component = [&](std::size_t from) {
    const std::size_t at = name.find_first_not_of('/', from);
    return at == std::string::npos ? name.size() : at;
  };
  std::size_t cut = next_component(0);
  for (std::size_t at = cut; at < name.size();) {
    std::size_t end = name.find('/', at);
    end = end == std::string::npos ? name.size() : end;
    if (name.compare(at, end - at, "..") == 0) {
      cut = next_component(end);
    }
    at = next_component(end);
  }
  return cut;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// GNU tar's test of a file read while something wrote to it.
bool changed_since(const struct stat &before, const struct stat &after) {
  return before.st_size != after.st_size || !same_time(before.st_mtim, after.st_mtim) ||
         !same_time(before.st_ctim, after.st_ctim);
}

class Creator {
public:
  Creator(Output &out, const Options &options)
      : out_(out), verbose_(options.verbose), to_stdout_(options.archive == "-"),
        numeric_owner_(options.numeric_owner), entry_(zembra_entry_new()) {}
  ~Creator() { zembra_entry_free(entry_); }
  Creator(const Creator &) = delete;
  Creator &operator=(const Creator &) = delete;

  void avoid(const struct stat &archive) {
    archive_dev_ = archive.st_dev;
    archive_ino_ = archive.st_ino;
    archive_known_ = true;
  }
  // false when the archive itself could not be written: nothing can go on.
  bool add(int dirfd, const std::string &path);

private:
  bool add_node(int dirfd, const std::string &path, const std::string &name, bool operand);
  bool add_directory(int dirfd, const std::string &path, const std::string &name,
                     HeaderFields &fields, const struct stat &info);
  // `*in_archive` false when the file was left out, after a report.
  bool add_file(int dirfd, const std::string &path, HeaderFields &fields, const struct stat &info,
                bool *in_archive);
  bool copy_data(int fd, const std::string &path, bool is_sparse, int64_t size, int64_t *shrank);
  bool copy(int fd, int64_t offset, int64_t length, const std::string &path, int64_t *shrank);
  void tell_removed(const std::string &prefix);
  std::string user_name(uid_t uid);
  std::string group_name(gid_t gid);
  void announce(const std::string &name) const;

  Output &out_;
  bool verbose_;
  bool to_stdout_;
  bool numeric_owner_;
  zembra_entry *entry_;
  std::map<std::pair<dev_t, ino_t>, std::string> links_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
  bool archive_known_ = false;
  dev_t archive_dev_ = 0;
  ino_t archive_ino_ = 0;
  std::set<std::string> told_; // the prefixes already announced as removed
  // The prefix removed from an operand that lost its whole name: what its
  // children, stored by their own names, lose too.
  std::string children_lose_;
};

void Creator::tell_removed(const std::string &prefix) {
  if (told_.insert(prefix).second) {
    warn("Removing leading `" + prefix + "' from member names", "");
  }
}

std::string Creator::user_name(uid_t uid) {
  auto found = users_.find(uid);
  if (found == users_.end()) {
    const struct passwd *pw = getpwuid(uid);
    found = users_.emplace(uid, pw != nullptr ? pw->pw_name : "").first;
  }
  return found->second;
}

std::string Creator::group_name(gid_t gid) {
  auto found = groups_.find(gid);
  if (found == groups_.end()) {
    const struct group *gr = getgrgid(gid);
    found = groups_.emplace(gid, gr != nullptr ? gr->gr_name : "").first;
  }
  return found->second;
}

void Creator::announce(const std::string &name) const {
  if (verbose_) {
    std::FILE *to = to_stdout_ ? stderr : stdout;
    std::fprintf(to, "%s\n", printable(name).c_str());
  }
}

// Copies `length` bytes from `offset`. What the file no longer holds, or
// what cannot be read, is written as zeros, so that the archive stays as
// its headers say; a shrunken file adds to `*shrank` for one report.
bool Creator::copy(int fd, int64_t offset, int64_t length, const std::string &path,
                   int64_t *shrank) {
  int64_t copied = 0;
  if (!out_.copy_from(fd, offset, length, &copied)) {
    return false;
  }
  if (copied == length) {
    return true;
  }
  const int64_t missing = length - copied;
  if (errno != 0) {
    report(path, "Read error at byte " + std::to_string(offset + copied) + ", while reading " +
                     std::to_string(missing) + " bytes: " + std::strerror(errno));
  } else {
    *shrank += missing;
  }
  return out_.write_zeros(static_cast<uint64_t>(missing));
}

// The data after the headers, and GNU tar's report of a file that shrank
// meanwhile.
bool Creator::copy_data(int fd, const std::string &path, bool is_sparse, int64_t size,
                        int64_t *shrank_by) {
  int64_t &shrank = *shrank_by;
  bool ok = true;
  if (is_sparse) {
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(entry_);
    while (ok && zembra_entry_sparse_next(entry_, &offset, &length) == 0) {
      ok = copy(fd, offset, length, path, &shrank);
    }
  } else {
    ok = copy(fd, 0, size, path, &shrank);
  }
  if (shrank > 0) {
    report_difference(path,
                      "File shrank by " + std::to_string(shrank) + " bytes; padding with zeros");
  }
  return ok;
}

bool Creator::add_file(int dirfd, const std::string &path, HeaderFields &fields,
                       const struct stat &info, bool *in_archive) {
  *in_archive = false;
  const int fd = openat(dirfd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  struct stat now {};
  if (fd < 0) {
    report(path, std::string("Cannot open: ") + std::strerror(errno));
    return true;
  }
  if (fstat(fd, &now) != 0 || now.st_ino != info.st_ino || !S_ISREG(now.st_mode)) {
    report_difference(path, "file changed as we read it");
    close(fd);
    return true;
  }
  PaxRecords sparse;
  std::string map_text;
  const int scanned = zembra_entry_sparse_scan(entry_, fd);
  if (scanned != 0) {
    report(path, zembra_sparse_strerror(scanned));
    close(fd);
    return true;
  }
  const int64_t size = zembra_entry_size(entry_);
  bool is_sparse = zembra_entry_sparse_count(entry_) > 0;
  if (is_sparse) {
    const int encoded = sparse_map_text(entry_, map_text);
    if (encoded != 0) {
      report(path, zembra_sparse_strerror(encoded));
      close(fd);
      return true;
    }
    // Widening can close every hole; such a file is stored plain.
    is_sparse = zembra_entry_sparse_count(entry_) > 0;
  }
  int64_t stored = size;
  if (is_sparse) {
    stored = static_cast<int64_t>(map_text.size()) + map_data_bytes(entry_);
    sparse = as_sparse_1_0(fields, size, {});
  }
  fields.size = stored;
  bool ok = write_headers(out_, fields, sparse) && out_.write(map_text.data(), map_text.size());
  *in_archive = ok;
  int64_t shrank = 0;
  ok = ok && copy_data(fd, path, is_sparse, size, &shrank);
  struct stat after {};
  // A file that shrank has had its report.
  if (ok && shrank == 0 && fstat(fd, &after) == 0 && changed_since(info, after)) {
    report_difference(path, "file changed as we read it");
  }
  close(fd);
  return ok && out_.pad_block();
}

bool Creator::add_directory(int dirfd, const std::string &path, const std::string &name,
                            HeaderFields &fields, const struct stat &info) {
  fields.name = name.empty() ? "./" : name.back() == '/' ? name : name + "/";
  if (!write_headers(out_, fields, {})) {
    return false;
  }
  const int fd = openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    report(path, std::string("Cannot open: ") + std::strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return true;
  }
  std::vector<std::string> children;
  while (const struct dirent *e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      children.emplace_back(e->d_name);
    }
  }
  closedir(dir);
  std::sort(children.begin(), children.end());
  const std::string prefix = path.back() == '/' ? path : path + "/";
  // Beneath a directory whose whole name was left out, names start afresh,
  // as GNU tar stores them: "../f", not "./f", for the operand "..".
  const std::string name_prefix = name.empty() ? "" : fields.name;
  if (name.empty() && !children.empty()) {
    tell_removed(children_lose_);
  }
  for (const std::string &child : children) {
    if (!add_node(dirfd, prefix + child, name_prefix + child, false)) {
      return false;
    }
  }
  // Entries made or removed meanwhile are missing from the archive or
  // reported gone: as GNU tar, the directory says it changed.
  struct stat after {};
  if (fstatat(dirfd, path.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
      changed_since(info, after)) {
    report_difference(path, "file changed as we read it");
  }
  return true;
}

// `name` is what the archive calls `path`; "" for an operand that lost its
// whole name ("..", "/").
bool Creator::add_node(int dirfd, const std::string &path, const std::string &name, bool operand) {
  struct stat info {};
  if (fstatat(dirfd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && !operand) {
      report_difference(path, "File removed before we read it");
    } else {
      report(path, std::string("Cannot stat: ") + std::strerror(errno));
    }
    return true;
  }
  if (archive_known_ && info.st_dev == archive_dev_ && info.st_ino == archive_ino_) {
    warn(path, "file is the archive; not dumped");
    return true;
  }
  const std::string member_name = name.empty() ? "." : name;
  HeaderFields fields;
  fields.name = member_name;
  fields.mode = info.st_mode & 07777;
  fields.uid = info.st_uid;
  fields.gid = info.st_gid;
  if (!numeric_owner_) {
    fields.uname = user_name(info.st_uid);
    fields.gname = group_name(info.st_gid);
  }
  fields.mtime = info.st_mtim.tv_sec;
  fields.mtime_nsec = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  if (S_ISDIR(info.st_mode)) {
    fields.type = '5';
    announce(name.empty() ? "./" : name.back() == '/' ? name : name + "/");
    return add_directory(dirfd, path, name, fields, info);
  }
  announce(fields.name);
  if (S_ISREG(info.st_mode)) {
    if (info.st_nlink > 1) {
      const auto key = std::make_pair(info.st_dev, info.st_ino);
      const auto found = links_.find(key);
      if (found != links_.end()) {
        fields.type = '1';
        fields.linkname = found->second;
        return write_headers(out_, fields, {});
      }
    }
    fields.type = '0';
    bool stored = false;
    const bool ok = add_file(dirfd, path, fields, info, &stored);
    // Only a file that is in the archive can be the target of later links.
    if (stored && info.st_nlink > 1) {
      links_.emplace(std::make_pair(info.st_dev, info.st_ino), member_name);
    }
    return ok;
  }
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t n = readlinkat(dirfd, path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      report(path, n < 0 ? std::strerror(errno) : "symlink changed while it was read");
      return true;
    }
    target.resize(static_cast<std::size_t>(n));
    fields.type = '2';
    fields.linkname = target;
    return write_headers(out_, fields, {});
  }
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    fields.type = S_ISFIFO(info.st_mode) ? '6' : S_ISCHR(info.st_mode) ? '3' : '4';
    fields.devmajor = major(info.st_rdev);
    fields.devminor = minor(info.st_rdev);
    return write_headers(out_, fields, {});
  }
  warn(path, "socket ignored");
  return true;
}

bool Creator::add(int dirfd, const std::string &path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  const std::size_t cut = unsafe_prefix_length(name);
  if (cut > 0) {
    const std::string prefix = name.substr(0, cut);
    tell_removed(prefix);
    children_lose_ = prefix.back() == '/' ? prefix : prefix + "/";
    name.erase(0, cut);
  }
  return add_node(dirfd, path, name, true);
}

} // namespace

int create_archive(const Options &options) {
  const bool to_stdout = options.archive == "-";
  const int fd = to_stdout ? STDOUT_FILENO
                           : open(options.archive.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    report_fatal(options.archive, std::string("Cannot open: ") + std::strerror(errno));
    return 2;
  }
  Output out(fd);
  Creator creator(out, options);
  struct stat archive {};
  if (fstat(fd, &archive) == 0 && S_ISREG(archive.st_mode)) {
    creator.avoid(archive);
  }
  bool ok = true;
  bool fatal = false;
  for (const Operand &operand : options.operands) {
    int dirfd = AT_FDCWD;
    if (!operand.directory.empty()) {
      dirfd = open(operand.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd < 0) {
        report_fatal(operand.directory, std::string("Cannot open: ") + std::strerror(errno));
        fatal = true;
        break;
      }
    }
    ok = creator.add(dirfd, operand.path);
    if (dirfd != AT_FDCWD) {
      close(dirfd);
    }
    if (!ok) {
      break;
    }
  }
  if (!ok || (!fatal && !out.finish())) {
    report(options.archive, std::strerror(errno));
  }
  if (!to_stdout && close(fd) != 0) {
    report(options.archive, std::strerror(errno));
  }
  return exit_status();
}

} // namespace ztar
