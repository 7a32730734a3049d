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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ztar {

namespace {

class Creator {
public:
  Creator(Output &out, bool verbose, bool to_stdout)
      : out_(out), verbose_(verbose), to_stdout_(to_stdout), entry_(zembra_entry_new()) {}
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
  bool add_node(int dirfd, const std::string &path, const std::string &name);
  bool add_directory(int dirfd, const std::string &path, const std::string &name,
                     HeaderFields &fields);
  bool add_file(int dirfd, const std::string &path, HeaderFields &fields, const struct stat &info);
  bool copy(int fd, int64_t offset, int64_t length, const std::string &path);
  std::string user_name(uid_t uid);
  std::string group_name(gid_t gid);
  void announce(const std::string &name) const;

  Output &out_;
  bool verbose_;
  bool to_stdout_;
  zembra_entry *entry_;
  std::map<std::pair<dev_t, ino_t>, std::string> links_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
  bool archive_known_ = false;
  dev_t archive_dev_ = 0;
  ino_t archive_ino_ = 0;
  bool told_about_slash_ = false;
};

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

// Copies `length` bytes from `offset`; a file that shrank meanwhile is padded
// with zeros, so that the archive stays as its headers say, and reported.
bool Creator::copy(int fd, int64_t offset, int64_t length, const std::string &path) {
  int64_t copied = 0;
  if (!out_.copy_from(fd, offset, length, &copied)) {
    return false;
  }
  if (copied < length) {
    report(path, "file shrank; padded with zeros");
    return out_.write_zeros(static_cast<uint64_t>(length - copied));
  }
  return true;
}

bool Creator::add_file(int dirfd, const std::string &path, HeaderFields &fields,
                       const struct stat &info) {
  const int fd = openat(dirfd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  struct stat now {};
  if (fd < 0 || fstat(fd, &now) != 0 || now.st_ino != info.st_ino || !S_ISREG(now.st_mode)) {
    report(path, fd < 0 ? std::strerror(errno) : "file changed while it was read");
    if (fd >= 0) {
      close(fd);
    }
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
  bool ok = write_headers(out_, fields, sparse);
  if (ok && is_sparse) {
    ok = out_.write(map_text.data(), map_text.size());
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(entry_);
    while (ok && zembra_entry_sparse_next(entry_, &offset, &length) == 0) {
      ok = copy(fd, offset, length, path);
    }
  } else if (ok) {
    ok = copy(fd, 0, size, path);
  }
  close(fd);
  return ok && out_.pad_block();
}

bool Creator::add_directory(int dirfd, const std::string &path, const std::string &name,
                            HeaderFields &fields) {
  fields.name = name.back() == '/' ? name : name + "/";
  if (!write_headers(out_, fields, {})) {
    return false;
  }
  const int fd = openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    report(path, std::strerror(errno));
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
  const std::string name_prefix = fields.name;
  for (const std::string &child : children) {
    if (!add_node(dirfd, prefix + child, name_prefix + child)) {
      return false;
    }
  }
  return true;
}

bool Creator::add_node(int dirfd, const std::string &path, const std::string &name) {
  struct stat info {};
  if (fstatat(dirfd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    report(path, std::strerror(errno));
    return true;
  }
  if (archive_known_ && info.st_dev == archive_dev_ && info.st_ino == archive_ino_) {
    warn(path, "file is the archive; not dumped");
    return true;
  }
  HeaderFields fields;
  fields.name = name;
  fields.mode = info.st_mode & 07777;
  fields.uid = info.st_uid;
  fields.gid = info.st_gid;
  fields.uname = user_name(info.st_uid);
  fields.gname = group_name(info.st_gid);
  fields.mtime = info.st_mtim.tv_sec;
  fields.mtime_nsec = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  if (S_ISDIR(info.st_mode)) {
    fields.type = '5';
    announce(name.back() == '/' ? name : name + "/");
    return add_directory(dirfd, path, name, fields);
  }
  announce(name);
  if (S_ISREG(info.st_mode)) {
    if (info.st_nlink > 1) {
      const auto key = std::make_pair(info.st_dev, info.st_ino);
      const auto found = links_.find(key);
      if (found != links_.end()) {
        fields.type = '1';
        fields.linkname = found->second;
        return write_headers(out_, fields, {});
      }
      links_.emplace(key, name);
    }
    fields.type = '0';
    return add_file(dirfd, path, fields, info);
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
  const std::size_t first = name.find_first_not_of('/');
  if (first != 0) {
    if (!told_about_slash_) {
      warn("Removing leading `/' from member names", "");
      told_about_slash_ = true;
    }
    name = first == std::string::npos ? "./" : name.substr(first);
  }
  return add_node(dirfd, path, name);
}

} // namespace

int create_archive(const Options &options) {
  if (options.operands.empty()) {
    report("-c", "cowardly refusing to create an empty archive");
    return 2;
  }
  const bool to_stdout = options.archive == "-";
  const int fd = to_stdout ? STDOUT_FILENO
                           : open(options.archive.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    report(options.archive, std::strerror(errno));
    return 2;
  }
  Output out(fd);
  Creator creator(out, options.verbose, to_stdout);
  struct stat archive {};
  if (fstat(fd, &archive) == 0 && S_ISREG(archive.st_mode)) {
    creator.avoid(archive);
  }
  bool ok = true;
  for (const Operand &operand : options.operands) {
    int dirfd = AT_FDCWD;
    if (!operand.directory.empty()) {
      dirfd = open(operand.directory.c_str(), O_RDONLY | O_DIRECTORY);
      if (dirfd < 0) {
        report(operand.directory, std::strerror(errno));
        continue;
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
  if (!ok || !out.finish()) {
    report(options.archive, std::strerror(errno));
  }
  if (!to_stdout && close(fd) != 0) {
    report(options.archive, std::strerror(errno));
  }
  return anything_failed() ? 2 : 0;
}

} // namespace ztar
