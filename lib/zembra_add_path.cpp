// SPDX-License-Identifier: MIT
// File system objects as members of the archive. A file in which the hole
// scan finds a hole becomes a GNU sparse member with only its data stored
// (1.0 in pax, an 'S' member in gnu and oldgnu); every other file, and
// every file in ustar and v7, a plain member.
#include "zembra_add_path.h"

#include "zembra_archive.h"
#include "zembra_entry_private.h"
#include "zembra_read_ahead.h"
#include "zembra_workers.h"
#include "zembra_xattr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace ze_tar {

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

// Closes its descriptor however the work on it ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
};

struct DirectoryCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

} // namespace

PathAdder::PathAdder(Output &out, Reporter report)
    : out_(out), report_(std::move(report)), entry_(zembra_entry_new()) {
  if (entry_ == nullptr) {
    throw std::bad_alloc();
  }
}

PathAdder::~PathAdder() { zembra_entry_free(entry_); }

void PathAdder::avoid(dev_t device, ino_t inode) {
  archive_dev_ = device;
  archive_ino_ = inode;
  archive_known_ = true;
}

int PathAdder::take_worst() {
  const int worst = worst_;
  worst_ = 0;
  return worst;
}

void PathAdder::tell(int status, const std::string &path, const std::string &reason) {
  if (status < 0 || (status == ZEMBRA_CHANGED && worst_ == 0)) {
    worst_ = worst_ < 0 ? worst_ : status;
  }
  if (report_) {
    report_(status, path, reason);
  }
}

void PathAdder::tell_removed(const std::string &prefix) {
  if (told_.insert(prefix).second) {
    tell(ZEMBRA_NOTICE, "", "Removing leading `" + prefix + "' from member names");
  }
}

std::string PathAdder::user_name(uid_t uid) {
  auto found = users_.find(uid);
  if (found == users_.end()) {
    const struct passwd *pw = getpwuid(uid);
    found = users_.emplace(uid, pw != nullptr ? pw->pw_name : "").first;
  }
  return found->second;
}

std::string PathAdder::group_name(gid_t gid) {
  auto found = groups_.find(gid);
  if (found == groups_.end()) {
    const struct group *gr = getgrgid(gid);
    found = groups_.emplace(gid, gr != nullptr ? gr->gr_name : "").first;
  }
  return found->second;
}

// Copies `length` bytes from `offset`.
bool PathAdder::copy(int fd, int64_t offset, int64_t length, const std::string &path,
                     int64_t *shrank) {
  int64_t copied = 0;
  return out_.copy_from(fd, offset, length, &copied) &&
         pad_short(path, offset, length, copied, errno, shrank);
}

// What the file no longer holds of `length` bytes from `offset`, or what
// could not be read (`error`), is written as zeros, so that the archive
// stays as its headers say; a shrunken file adds to `*shrank` for one
// report.
bool PathAdder::pad_short(const std::string &path, int64_t offset, int64_t length, int64_t copied,
                          int error, int64_t *shrank) {
  if (copied >= length) {
    return true;
  }
  const int64_t missing = length - copied;
  if (error != 0) {
    tell(ZEMBRA_EFILE, path,
         "Read error at byte " + std::to_string(offset + copied) + ", while reading " +
             std::to_string(missing) + " bytes: " + std::strerror(error));
  } else {
    *shrank += missing;
  }
  return out_.write_zeros(static_cast<uint64_t>(missing));
}

// GNU tar's report of a file that shrank while it was read.
void PathAdder::tell_shrank(const std::string &path, int64_t shrank) {
  if (shrank > 0) {
    tell(ZEMBRA_CHANGED, path,
         "File shrank by " + std::to_string(shrank) + " bytes; padding with zeros");
  }
}

// The data after the headers, and GNU tar's report of a file that shrank
// meanwhile.
bool PathAdder::copy_data(int fd, const std::string &path, bool is_sparse, int64_t size,
                          int64_t *shrank) {
  bool ok = true;
  if (is_sparse) {
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(entry_);
    while (ok && zembra_entry_sparse_next(entry_, &offset, &length) == 0) {
      ok = copy(fd, offset, length, path, shrank);
    }
  } else {
    ok = copy(fd, 0, size, path, shrank);
  }
  tell_shrank(path, *shrank);
  return ok;
}

bool PathAdder::add_file(int dirfd, const std::string &path, HeaderFields &fields,
                         const struct stat &info, bool *in_archive) {
  *in_archive = false;
  const Descriptor file{
      openat(dirfd, path.c_str(), O_RDONLY | no_follow() | O_NOCTTY | O_NONBLOCK)};
  const int fd = file.fd;
  struct stat now {};
  if (fd < 0) {
    tell(ZEMBRA_EFILE, path, std::string("Cannot open: ") + std::strerror(errno));
    return true;
  }
  if (fstat(fd, &now) != 0 || now.st_ino != info.st_ino || !S_ISREG(now.st_mode)) {
    tell(ZEMBRA_CHANGED, path, "file changed as we read it");
    return true;
  }
  PaxRecords records = metadata_of({fd, false}, path, info);
  std::string map_text;
  const int scanned = ze_sparse_scan_sized(entry_, fd, now.st_size);
  if (scanned == ZEMBRA_SPARSE_ENOMEM) {
    throw std::bad_alloc();
  }
  if (scanned != 0) {
    tell(ZEMBRA_EFILE, path, zembra_sparse_strerror(scanned));
    return true;
  }
  const int64_t size = zembra_entry_size(entry_);
  const Format format = this->format();
  bool is_sparse = zembra_entry_sparse_count(entry_) > 0 && stores_holes(format);
  if (is_sparse) {
    const int encoded = format == Format::pax ? sparse_map_text(entry_, map_text)
                                              : gnu_sparse_map(entry_, fields.gnu_map);
    if (encoded == ZEMBRA_SPARSE_ENOMEM) {
      throw std::bad_alloc();
    }
    if (encoded != 0) {
      tell(ZEMBRA_EFILE, path, zembra_sparse_strerror(encoded));
      return true;
    }
    // Widening can close every hole; such a file is stored plain.
    is_sparse = zembra_entry_sparse_count(entry_) > 0;
  }
  int64_t stored = size;
  if (!is_sparse) {
    fields.gnu_map.clear();
  } else if (format == Format::pax) {
    stored = static_cast<int64_t>(map_text.size()) + map_data_bytes(entry_);
    records = as_sparse_1_0(fields, size, std::move(records));
  } else {
    stored = map_data_bytes(entry_);
  }
  fields.size = stored;
  if (!fits(fields, path)) {
    return true;
  }
  bool ok = write_member(fields, records) && out_.write(map_text.data(), map_text.size());
  *in_archive = ok;
  int64_t shrank = 0;
  ok = ok && copy_data(fd, path, is_sparse, size, &shrank);
  struct stat after {};
  return ok && end_file(path, shrank, info, fstat(fd, &after) == 0 ? &after : nullptr);
}

bool PathAdder::end_file(const std::string &path, int64_t shrank, const struct stat &info,
                         const struct stat *after) {
  // A file that shrank has had its report.
  if (shrank == 0 && after != nullptr && changed_since(info, *after)) {
    tell(ZEMBRA_CHANGED, path, "file changed as we read it");
  }
  return out_.pad_block();
}

// As add_file(), step by step, for a small file without holes.
bool PathAdder::add_file_read(const FileRead &ahead, const std::string &path, HeaderFields &fields,
                              bool *in_archive) {
  *in_archive = false;
  if (ahead.open_error != 0) {
    tell(ZEMBRA_EFILE, path, std::string("Cannot open: ") + std::strerror(ahead.open_error));
    return true;
  }
  if (!ahead.same) {
    tell(ZEMBRA_CHANGED, path, "file changed as we read it");
    return true;
  }
  fields.gnu_map.clear();
  fields.size = ahead.now.st_size;
  if (!fits(fields, path)) {
    return true;
  }
  bool ok = write_member(fields, {});
  *in_archive = ok;
  if (!ok) {
    return false;
  }
  const auto copied = static_cast<int64_t>(ahead.data.size());
  int64_t shrank = 0;
  ok = out_.write(ahead.data.data(), ahead.data.size()) &&
       pad_short(path, 0, fields.size, copied, ahead.read_error, &shrank);
  tell_shrank(path, shrank);
  return ok && end_file(path, shrank, ahead.info, ahead.after_known ? &ahead.after : nullptr);
}

bool PathAdder::directory_fits(HeaderFields &fields, const std::string &path,
                               const std::string &name) {
  fields.name = name.empty() ? "./" : name.back() == '/' ? name : name + "/";
  return fits(fields, path.back() == '/' ? path : path + "/");
}

// NOLINTNEXTLINE(misc-no-recursion): see add_node
bool PathAdder::add_directory(int dirfd, const std::string &path, const std::string &name,
                              HeaderFields &fields, const struct stat &info) {
  // As GNU tar, a directory the format cannot hold is not walked either.
  if (!directory_fits(fields, path, name)) {
    return true;
  }
  if (!write_member(fields, opened_metadata(dirfd, path, info))) {
    return false;
  }
  if (!recursive_ || !stays_on_device(path, info)) {
    return true;
  }
  std::vector<Child> children;
  {
    const int fd = openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | no_follow());
    const std::unique_ptr<DIR, DirectoryCloser> dir(fd < 0 ? nullptr : fdopendir(fd));
    if (!dir) {
      const int error = errno;
      if (fd >= 0) {
        close(fd);
      }
      tell(ZEMBRA_EFILE, path, std::string("Cannot open: ") + std::strerror(error));
      return true;
    }
    while (const struct dirent *e = readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        children.push_back({e->d_name, e->d_ino, e->d_type});
      }
    }
  } // closed before the children are opened
  order(children);
  const std::string prefix = path.back() == '/' ? path : path + "/";
  // Beneath a directory whose whole name was left out, names start afresh,
  // as GNU tar stores them: "../f", not "./f", for the operand "..".
  const std::string name_prefix = name.empty() ? "" : fields.name;
  if (name.empty() && !children.empty()) {
    tell_removed(children_lose_);
  }
  if (!add_children(dirfd, prefix, name_prefix, children)) {
    return false;
  }
  // Entries made or removed meanwhile are missing from the archive or
  // reported gone: as GNU tar, the directory says it changed.
  struct stat after {};
  if (fstatat(dirfd, path.c_str(), &after, dereference_ ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      changed_since(info, after)) {
    tell(ZEMBRA_CHANGED, path, "file changed as we read it");
  }
  return true;
}

void PathAdder::order(std::vector<Child> &children) const {
  if (overrides_.sort == ZEMBRA_SORT_NAME) {
    std::sort(children.begin(), children.end(),
              [](const Child &a, const Child &b) { return a.name < b.name; });
  } else if (overrides_.sort == ZEMBRA_SORT_INODE) {
    std::stable_sort(children.begin(), children.end(),
                     [](const Child &a, const Child &b) { return a.inode < b.inode; });
  }
}

void PathAdder::set_read_threads(unsigned threads) {
  read_ahead_.reset();
  no_read_ahead_ = false;
  read_threads_ = threads;
}

ReadAhead *PathAdder::read_ahead() {
  if (metadata_.any()) {
    return nullptr;
  }
  if (read_ahead_ == nullptr && !no_read_ahead_) {
    const unsigned workers = file_workers(read_threads_);
    no_read_ahead_ = true;
    if (workers > 0) {
      auto made = std::make_unique<ReadAhead>(workers);
      if (made->workers() > 0) {
        read_ahead_ = std::move(made);
        no_read_ahead_ = false;
      }
    }
  }
  return read_ahead_.get();
}

bool PathAdder::reads_ahead(unsigned char type) const {
  return type == DT_REG || type == DT_UNKNOWN || (type == DT_LNK && dereference_);
}

namespace {

// A directory's children being read ahead: job i is children[i]'s, null
// for a child read by the walk itself. Those still in flight when the
// walk leaves the directory are dropped: their descriptor is the caller's.
class Window {
public:
  Window(ReadAhead &pool, std::size_t count) : pool_(pool), jobs_(count) {}
  ~Window() {
    try {
      drop_from(0);
    } catch (...) { // NOLINT(bugprone-empty-catch): the workers only wait on their lock
    }
  }
  Window(const Window &) = delete;
  Window &operator=(const Window &) = delete;
  Window(Window &&) = delete;
  Window &operator=(Window &&) = delete;
  std::shared_ptr<FileRead> &job(std::size_t i) { return jobs_[i]; }
  std::size_t &submitted() { return submitted_; }
  ReadAhead &pool() { return pool_; }
  // What was read past `end` is read again once the walk comes to it.
  void drop_from(std::size_t end) {
    for (std::size_t i = end; i < submitted_; ++i) {
      if (jobs_[i] != nullptr) {
        pool_.drop(*jobs_[i]);
        jobs_[i].reset();
      }
    }
    submitted_ = std::min(submitted_, end);
  }

private:
  ReadAhead &pool_;
  std::vector<std::shared_ptr<FileRead>> jobs_;
  std::size_t submitted_ = 0;
};

} // namespace

// NOLINTNEXTLINE(misc-no-recursion): see add_node
bool PathAdder::add_children(int dirfd, const std::string &prefix, const std::string &name_prefix,
                             const std::vector<Child> &children) {
  ReadAhead *pool = read_ahead();
  if (pool == nullptr) {
    // A loop rather than std::all_of: the recursion stays in this file's calls.
    for (const Child &child : children) { // NOLINT(readability-use-anyofallof)
      if (!add_node(dirfd, prefix + child.name, name_prefix + child.name, false)) {
        return false;
      }
    }
    return true;
  }
  Window window(*pool, children.size());
  std::size_t &submitted = window.submitted();
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Nothing is read past a directory, nor past a file the walk reads
    // itself, before the walk is through with it: what it finds after
    // them is what the serial walk would find.
    submitted = std::max(submitted, i);
    const bool refill = submitted - i < ReadAhead::kRefillBelow;
    while (refill && children[i].type != DT_DIR && submitted < children.size() && pool->room() &&
           children[submitted].type != DT_DIR) {
      const Child &next = children[submitted];
      if (reads_ahead(next.type)) {
        window.job(submitted) = pool->submit(dirfd, prefix + next.name, dereference_);
      }
      ++submitted;
    }
    const std::shared_ptr<FileRead> job = std::move(window.job(i));
    if (job != nullptr) {
      pool->finish(*job);
      if (!job->taken) {
        window.drop_from(i + 1);
      }
    }
    const Child &child = children[i];
    if (!add_node(dirfd, prefix + child.name, name_prefix + child.name, false,
                  job != nullptr && job->taken ? job.get() : nullptr)) {
      return false;
    }
  }
  return true;
}

void PathAdder::override_fields(HeaderFields &fields, bool is_directory) const {
  const Overrides &o = overrides_;
  if (o.mtime != INT64_MIN && (!o.clamp_mtime || fields.mtime > o.mtime ||
                               (fields.mtime == o.mtime && fields.mtime_nsec > o.mtime_nsec))) {
    fields.mtime = o.mtime;
    fields.mtime_nsec = o.mtime_nsec;
  }
  if (o.owner_id >= 0) {
    fields.uid = o.owner_id;
  }
  if (o.group_id >= 0) {
    fields.gid = o.group_id;
  }
  if (o.owner_named) {
    fields.uname = numeric_owner_ ? "" : o.owner_name;
  }
  if (o.group_named) {
    fields.gname = numeric_owner_ ? "" : o.group_name;
  }
  if (o.mode) {
    fields.mode = o.mode(fields.mode, is_directory) & 07777;
  }
}

HeaderFields PathAdder::fields_of(const std::string &name, const struct stat &info) {
  HeaderFields fields;
  fields.name = name;
  fields.mode = info.st_mode & 07777;
  fields.uid = info.st_uid;
  fields.gid = info.st_gid;
  if (!numeric_owner_) {
    fields.uname = user_name(info.st_uid);
    fields.gname = group_name(info.st_gid);
  }
  fields.mtime = info.st_mtim.tv_sec;
  fields.mtime_nsec = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  override_fields(fields, S_ISDIR(info.st_mode));
  return fields;
}

bool PathAdder::add_regular(int dirfd, const std::string &path, HeaderFields &fields,
                            const struct stat &info, const FileRead *ahead) {
  const auto key = std::make_pair(info.st_dev, info.st_ino);
  if (info.st_nlink > 1) {
    const auto found = links_.find(key);
    if (found != links_.end()) {
      fields.type = '1';
      fields.linkname = found->second;
      return !fits(fields, path) || write_member(fields, {});
    }
  }
  fields.type = '0';
  const std::string member_name = fields.name;
  bool stored = false;
  const bool ok = ahead != nullptr ? add_file_read(*ahead, path, fields, &stored)
                                   : add_file(dirfd, path, fields, info, &stored);
  // Only a file that is in the archive can be the target of later links.
  if (stored && info.st_nlink > 1) {
    links_.emplace(key, member_name);
  }
  return ok;
}

bool PathAdder::add_symlink(int dirfd, const std::string &path, HeaderFields &fields,
                            const struct stat &info) {
  std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
  const ssize_t n = readlinkat(dirfd, path.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
    tell(ZEMBRA_EFILE, path, n < 0 ? std::strerror(errno) : "symlink changed while it was read");
    return true;
  }
  target.resize(static_cast<std::size_t>(n));
  fields.type = '2';
  fields.linkname = target;
  return !fits(fields, path) || write_member(fields, opened_metadata(dirfd, path, info));
}

PaxRecords PathAdder::metadata_of(AttributeTarget target, const std::string &path,
                                  const struct stat &info) {
  if (!metadata_.any()) {
    return {};
  }
  return metadata_records(target, S_ISDIR(info.st_mode), info.st_mode, metadata_,
                          [&](const std::string &why) { tell(ZEMBRA_NOTICE, path, why); });
}

// Opened for its attributes alone: a directory to read, anything else but
// a file by O_PATH, and only when it is still the object stat saw.
PaxRecords PathAdder::opened_metadata(int dirfd, const std::string &path, const struct stat &info) {
  if (!metadata_.any()) {
    return {};
  }
  const bool directory = S_ISDIR(info.st_mode);
  const Descriptor object{openat(dirfd, path.c_str(),
                                 (directory ? O_RDONLY | O_DIRECTORY : O_PATH) | no_follow() |
                                     O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  struct stat now {};
  if (object.fd < 0 || fstat(object.fd, &now) != 0 || now.st_ino != info.st_ino ||
      now.st_dev != info.st_dev) {
    return {};
  }
  return metadata_of({object.fd, !directory}, path, info);
}

bool PathAdder::wanted(const std::string &path, const std::string &name) {
  if (!filter_) {
    return true;
  }
  std::string bare = name.empty() ? "." : name;
  while (bare.size() > 1 && bare.back() == '/') {
    bare.pop_back();
  }
  return filter_(path, bare);
}

// A mount point is stored, as GNU tar stores it, and said to be passed over.
bool PathAdder::stays_on_device(const std::string &path, const struct stat &info) {
  if (!one_file_system_ || info.st_dev == operand_dev_) {
    return true;
  }
  const std::string shown = path.back() == '/' ? path : path + "/";
  tell(ZEMBRA_NOTICE, shown, "file is on a different filesystem; not dumped");
  return false;
}

bool PathAdder::fits(const HeaderFields &fields, const std::string &shown) {
  const std::string why = format_refusal(fields, format());
  if (why.empty()) {
    return true;
  }
  tell(ZEMBRA_EREFUSED, shown, why);
  return false;
}

// false, after a report, for what cannot be stored: what cannot be found,
// and the archive itself.
bool PathAdder::stat_node(int dirfd, const std::string &path, bool operand, struct stat &info) {
  const bool found =
      fstatat(dirfd, path.c_str(), &info, dereference_ ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  return stat_found(path, operand, info, found ? 0 : errno);
}

bool PathAdder::stat_found(const std::string &path, bool operand, const struct stat &info,
                           int error) {
  if (error != 0) {
    if (error == ENOENT && !operand) {
      tell(ZEMBRA_CHANGED, path, "File removed before we read it");
    } else {
      tell(ZEMBRA_EFILE, path, std::string("Cannot stat: ") + std::strerror(error));
    }
    return false;
  }
  if (archive_known_ && info.st_dev == archive_dev_ && info.st_ino == archive_ino_) {
    tell(ZEMBRA_NOTICE, path, "file is the archive; not dumped");
    return false;
  }
  if (operand) {
    operand_dev_ = info.st_dev;
  }
  return true;
}

// `name` is what the archive calls `path`; "" for an operand that lost its
// whole name ("..", "/"). A directory's children come through here again,
// one level of calls for each level of the tree, which the length of a path
// bounds.
// NOLINTNEXTLINE(misc-no-recursion)
bool PathAdder::add_node(int dirfd, const std::string &path, const std::string &name, bool operand,
                         const FileRead *ahead) {
  struct stat info {};
  if (!wanted(path, name)) {
    return true;
  }
  if (ahead != nullptr) {
    info = ahead->info;
    if (!stat_found(path, operand, info, ahead->stat_error)) {
      return true;
    }
  } else if (!stat_node(dirfd, path, operand, info)) {
    return true;
  }
  HeaderFields fields = fields_of(name.empty() ? "." : name, info);
  if (S_ISDIR(info.st_mode)) {
    fields.type = '5';
    tell(ZEMBRA_ADDED, name.empty() ? "./" : name.back() == '/' ? name : name + "/", "");
    return add_directory(dirfd, path, name, fields, info);
  }
  tell(ZEMBRA_ADDED, fields.name, "");
  if (S_ISREG(info.st_mode)) {
    return add_regular(dirfd, path, fields, info, ahead);
  }
  if (S_ISLNK(info.st_mode)) {
    return add_symlink(dirfd, path, fields, info);
  }
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    fields.type = S_ISFIFO(info.st_mode) ? '6' : S_ISCHR(info.st_mode) ? '3' : '4';
    fields.devmajor = major(info.st_rdev);
    fields.devminor = minor(info.st_rdev);
    return !fits(fields, path) || write_member(fields, opened_metadata(dirfd, path, info));
  }
  tell(ZEMBRA_NOTICE, path, "socket ignored");
  return true;
}

bool PathAdder::add(int dirfd, const std::string &path, const std::string *given_name) {
  if (given_name != nullptr) {
    return add_node(dirfd, path, *given_name, true);
  }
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

} // namespace ze_tar
