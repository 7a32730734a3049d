// SPDX-License-Identifier: MIT
#include "zembra_extractor.h"

#include "zembra_archive.h"
#include "zembra_escape.h"
#include "zembra_stream.h"
#include "zembra_workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace ze_tar {

// What the metadata calls work on: the object's descriptor, or a symlink's
// name in `dir` (a symlink is never opened), never followed. A device's
// descriptor is an O_PATH one: opening the device itself could act on the
// hardware.
struct Extractor::Handle {
  int fd;
  bool path_only; // an O_PATH descriptor
  int dir;
  const char *name;
};

namespace {

struct timespec time_of(const Member &m) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(m.mtime);
  t.tv_nsec = static_cast<long>(m.mtime_nsec);
  return t;
}

// An O_PATH descriptor is reached for chmod and utime through its /proc
// link, which leads to the object itself whatever its name now holds.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A chown(2) id: (uid_t)-1 means "leave it", so it is no id.
bool valid_id(int64_t id) { return id >= 0 && id < static_cast<int64_t>(UINT32_MAX); }

std::string quoted(const std::string &s) { return "'" + printable(s) + "'"; }

// GNU tar's words for what could not be made.
std::string cannot_make(const Member &m, const std::string &link_source, int error) {
  const std::string reason = std::strerror(error);
  switch (m.type) {
  case '1':
    return "Cannot hard link to " + quoted(link_source) + ": " + reason;
  case '2':
    return "Cannot create symlink to " + quoted(m.linkname) + ": " + reason;
  case '3':
  case '4':
    return "Cannot mknod: " + reason;
  case '6':
    return "Cannot mkfifo: " + reason;
  default:
    return "Cannot open: " + reason;
  }
}

bool is_special(char type) { return type == '3' || type == '4' || type == '6'; }

// A FIFO or device just made, opened by its temporary name. What is there
// must be what was made: a writer of the directory could have put anything
// in its place, and the metadata calls must not reach that.
int open_special(int dir, const char *name, char type, std::string &why) {
  const bool fifo = type == '6';
  const int fd =
      openat(dir, name, (fifo ? O_RDONLY | O_NONBLOCK : O_PATH) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("Cannot open: ") + std::strerror(errno);
    return -1;
  }
  const mode_t made = fifo ? S_IFIFO : type == '3' ? S_IFCHR : S_IFBLK;
  struct stat info {};
  if (fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != made) {
    why = "Cannot open: replaced while being extracted";
    close(fd);
    return -1;
  }
  return fd;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string name;
  for (const std::string &part : parts) {
    name += name.empty() ? part : "/" + part;
  }
  return name;
}

// The first failure of a member is the one its status tells.
int worse(int status, int other) { return status != 0 ? status : other; }

// A directory on the way that could not be opened: a symlink or something
// else where a directory should be is the archive's doing.
int tree_status() { return errno == ELOOP || errno == ENOTDIR ? ZEMBRA_EUNSAFE : ZEMBRA_ECREATE; }

bool exists(int dir, const std::string &name) {
  struct stat info {};
  return fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Part of `length` bytes at `in` from one file to the same place in the
// other, read and written here: the count, or -1 with errno.
ssize_t copy_through_buffer(int from, int to, off_t at, std::size_t length,
                            std::vector<char> &buffer) {
  buffer.resize(length);
  const ssize_t n = pread(from, buffer.data(), length, at);
  if (n <= 0) {
    return n;
  }
  const ssize_t written = pwrite(to, buffer.data(), static_cast<std::size_t>(n), at);
  if (written >= 0 && written != n) {
    errno = EIO;
    return -1;
  }
  return written;
}

// `length` bytes at `offset` from one file to the same place in the other,
// in the kernel where it can; false with errno.
bool copy_range(int from, int to, off_t offset, int64_t length) {
  bool kernel = true;
  std::vector<char> buffer;
  while (length > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<int64_t>(length, 1 << 20));
    off_t in = offset;
    off_t out = offset;
    ssize_t n = kernel ? copy_file_range(from, &in, to, &out, chunk, 0)
                       : copy_through_buffer(from, to, offset, chunk, buffer);
    if (n < 0 && kernel &&
        (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
      kernel = false;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      errno = n == 0 ? EIO : errno;
      return false;
    }
    offset += n;
    length -= n;
  }
  return true;
}

// The temporary's data regions copied into `to`, holes left as holes, and
// its size set.
bool copy_into(int dir, const std::string &temporary, const Member &m, int to, std::string &why) {
  const int from = openat(dir, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) {
    why = std::string("Cannot open: ") + std::strerror(errno);
    return false;
  }
  bool ok = ftruncate(to, 0) == 0;
  if (ok && m.sparse) {
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(m.map);
    while (ok && zembra_entry_sparse_next(m.map, &offset, &length) == 0) {
      ok = copy_range(from, to, static_cast<off_t>(offset), length);
    }
  } else if (ok) {
    ok = copy_range(from, to, 0, m.size);
  }
  ok = ok && ftruncate(to, static_cast<off_t>(m.size)) == 0;
  if (!ok) {
    why = std::string("Cannot write: ") + std::strerror(errno);
  }
  close(from);
  return ok;
}

// The temporary renamed over what is at `base`.
bool put_in_place(int dir, const std::string &temporary, const Member &m, const std::string &base,
                  std::string &why) {
  const char *from = temporary.c_str();
  if (renameat(dir, from, dir, base.c_str()) != 0) {
    if (errno != EISDIR) {
      why = std::string("Cannot rename into place: ") + std::strerror(errno);
      return false;
    }
    // An empty directory in the way goes, as in GNU tar; one with something
    // in it stays, and the member is not extracted.
    if (unlinkat(dir, base.c_str(), AT_REMOVEDIR) != 0) {
      why = errno == ENOTEMPTY || errno == EEXIST
                ? "a directory that is not empty is in the way"
                : std::string("Cannot remove the directory in the way: ") + std::strerror(errno);
      return false;
    }
    if (renameat(dir, from, dir, base.c_str()) != 0) {
      why = std::string("Cannot rename into place: ") + std::strerror(errno);
      return false;
    }
  }
  if (m.type == '1') {
    // Onto a name that is already the same file, rename does nothing and
    // leaves the temporary name.
    unlinkat(dir, from, 0);
  }
  return true;
}

} // namespace

ExtractOptions::ExtractOptions() : same_owner(geteuid() == 0), same_permissions(geteuid() == 0) {}

int64_t Extractor::Owners::user(const std::string &name, int64_t id) {
  return look_up(users_, name, id, [](const char *n) -> int64_t {
    const struct passwd *p = getpwnam(n);
    return p != nullptr ? static_cast<int64_t>(p->pw_uid) : -1;
  });
}

int64_t Extractor::Owners::group(const std::string &name, int64_t id) {
  return look_up(groups_, name, id, [](const char *n) -> int64_t {
    const struct group *g = getgrnam(n);
    return g != nullptr ? static_cast<int64_t>(g->gr_gid) : -1;
  });
}

// Owners as root: by name where the name is known here, by number
// otherwise, each name looked up once.
template <typename Find>
int64_t Extractor::Owners::look_up(std::map<std::string, int64_t> &known, const std::string &name,
                                   int64_t id, Find find) {
  if (numeric_ || name.empty()) {
    return id;
  }
  const auto [it, fresh] = known.try_emplace(name, -1);
  if (fresh) {
    it->second = find(name.c_str());
  }
  return it->second >= 0 ? it->second : id;
}

Extractor::Extractor(int root, ExtractReport report)
    : report_(std::move(report)), tree_(root), owners_(options_.numeric_owner), pid_(getpid()) {
  umask_ = umask(0);
  umask(umask_);
}

Extractor::~Extractor() {
  pool_.reset();
  abandon();
  if (link_dir_ >= 0) {
    close(link_dir_);
  }
}

bool Extractor::follow_directory_symlinks(bool on) {
  options_.follow_directory_symlinks = tree_.follow_symlinks_beneath(on) && on;
  return options_.follow_directory_symlinks == on;
}

void Extractor::hold_pending(int dir, const std::string &name) {
  pending_active_ = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const std::size_t length = std::min(name.size(), pending_name_.size() - 1);
  std::memcpy(pending_name_.data(), name.data(), length);
  pending_name_[length] = '\0';
  pending_dir_ = dir;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending_active_ = 1;
}

void Extractor::release_pending() { pending_active_ = 0; }

void Extractor::abandon() noexcept {
  ExtractPool *pool = pool_.get();
  if (pool != nullptr) {
    pool->abandon();
  }
  abandon_serial();
}

void Extractor::abandon_serial() noexcept {
  if (pending_active_ != 0) {
    unlinkat(pending_dir_, pending_name_.data(), 0);
    pending_active_ = 0;
  }
}

int Extractor::fail(int status, const std::string &name, const std::string &why) {
  flush();
  status_ = worse(status_, status);
  if (report_) {
    report_(status, name, why);
  }
  return status;
}

void Extractor::warn(const std::string &name, const std::string &why) {
  flush();
  if (report_) {
    report_(ZEMBRA_NOTICE, name, why);
  }
}

bool Extractor::parts_of(const std::string &name, std::vector<std::string> &parts, std::string &why,
                         bool link) {
  bool had_slash = false;
  if (!split_member_name(name, parts, &had_slash, why)) {
    return false;
  }
  bool &told = link ? told_about_link_slash_ : told_about_slash_;
  if (had_slash && !told) {
    warn("", link ? "Removing leading `/' from hard link targets"
                  : "Removing leading `/' from member names");
    told = true;
  }
  return true;
}

// With the archive's permissions: its mode, set-id bits only where the
// owner is the archive's. Without, as GNU tar without -p: less the umask,
// and no set-id or sticky bit, on directories too; the archive cannot give
// a user's files set-id bits the user never chose.
uint32_t Extractor::permitted_mode(uint32_t mode, bool owner_restored) const {
  if (!options_.same_permissions) {
    return mode & 0777 & ~static_cast<uint32_t>(umask_);
  }
  return owner_restored ? mode : mode & ~static_cast<uint32_t>(06000);
}

// Without the archive's permissions a file's mode is its mode less the
// umask, which is what creating it with that mode gives; as GNU tar, no
// chmod follows then. With them it is set after the owner, since a chown
// clears set-id bits, and exactly: the umask must not take from it.
bool Extractor::mode_given_at_creation(const Member &m) const {
  return m.type == '0' && !options_.same_permissions;
}

Deferred Extractor::wanted(const Member &m) {
  Deferred d{m.mode, m.uid, m.gid, time_of(m), {}};
  if (options_.metadata.any() && reader_ != nullptr) {
    for (const auto &record : reader_->pax_records_in_order()) {
      if (is_metadata_record(record.first)) {
        d.records.push_back(record);
      }
    }
  }
  if (options_.same_owner) {
    d.uid = owners_.user(m.uname, m.uid);
    d.gid = owners_.group(m.gname, m.gid);
  }
  if (options_.touch) {
    d.mtime.tv_nsec = UTIME_NOW;
  }
  return d;
}

namespace {

// fchown where the descriptor allows it: AT_EMPTY_PATH costs a lookup of
// the empty name, for every file.
int change_owner(int fd, bool path_only, int dir, const char *name, uid_t uid, gid_t gid) {
  if (fd >= 0) {
    return path_only ? fchownat(fd, "", uid, gid, AT_EMPTY_PATH) : fchown(fd, uid, gid);
  }
  return fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

} // namespace

void Extractor::apply_owner_mode_time(const Handle &h, const Deferred &d, const std::string &name,
                                      bool with_mode) {
  bool owner_restored = false;
  if (options_.same_owner) {
    owner_restored = valid_id(d.uid) && valid_id(d.gid) &&
                     change_owner(h.fd, h.path_only, h.dir, h.name, static_cast<uid_t>(d.uid),
                                  static_cast<gid_t>(d.gid)) == 0;
    if (!owner_restored) {
      fail(ZEMBRA_EATTR, name,
           "Cannot change ownership to uid " + std::to_string(d.uid) + ", gid " +
               std::to_string(d.gid) + ": " +
               (valid_id(d.uid) && valid_id(d.gid) ? std::strerror(errno) : "out of range"));
    }
  }
  if (with_mode) {
    const mode_t mode = permitted_mode(d.mode, owner_restored);
    const int changed = h.fd < 0      ? fchmodat(h.dir, h.name, mode, AT_SYMLINK_NOFOLLOW)
                        : h.path_only ? chmod(proc_path(h.fd).c_str(), mode)
                                      : fchmod(h.fd, mode);
    if (changed != 0) {
      fail(ZEMBRA_EATTR, name, std::string("Cannot change mode: ") + std::strerror(errno));
    }
  }
  restore_metadata_of(h, d, name);
  const std::array<struct timespec, 2> times = {{{0, UTIME_OMIT}, d.mtime}};
  const int changed = h.fd < 0      ? utimensat(h.dir, h.name, times.data(), AT_SYMLINK_NOFOLLOW)
                      : h.path_only ? utimensat(AT_FDCWD, proc_path(h.fd).c_str(), times.data(), 0)
                                    : futimens(h.fd, times.data());
  if (changed != 0) {
    fail(ZEMBRA_EATTR, name, std::string("Cannot utime: ") + std::strerror(errno));
  }
}

// After the owner, whose change clears capabilities. A symlink, which has
// no descriptor of its own yet, is opened by O_PATH beneath its directory
// and checked to be one.
void Extractor::restore_metadata_of(const Handle &h, const Deferred &d, const std::string &name) {
  if (d.records.empty()) {
    return;
  }
  int fd = h.fd;
  if (fd < 0) {
    fd = openat(h.dir, h.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISLNK(info.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      return;
    }
  }
  restore_metadata({fd, h.fd < 0 || h.path_only}, d.records, options_.metadata, name,
                   [&](const std::string &why) { warn("", why); });
  if (fd != h.fd) {
    close(fd);
  }
}

// One attempt at making the member's object under `name`; a file's
// descriptor, 0 for the others, -1 with errno.
int Extractor::make_object(int dir, const char *name, const Member &m) {
  switch (m.type) {
  case '0':
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode_given_at_creation(m) ? static_cast<mode_t>(m.mode & 0777) : 0600);
  case '1':
    // Flags 0: a symlink named as the source is linked itself, never followed.
    return linkat(link_dir_, link_name_.c_str(), dir, name, 0);
  case '2':
    return symlinkat(m.linkname.c_str(), dir, name);
  case '3':
  case '4':
    if (m.devmajor < 0 || m.devmajor > UINT32_MAX || m.devminor < 0 || m.devminor > UINT32_MAX) {
      errno = EOVERFLOW;
      return -1;
    }
    return mknodat(dir, name, (m.type == '3' ? S_IFCHR : S_IFBLK) | 0600,
                   makedev(static_cast<unsigned>(m.devmajor), static_cast<unsigned>(m.devminor)));
  default: // '6'
    return mkfifoat(dir, name, 0600);
  }
}

// A new file at its own name, when nothing is there: false, with `fd` -1,
// when something is, or when the name cannot hold it (the temporary's
// rename then says why).
bool Extractor::make_in_place(int dir, const Member &m, const std::string &base, int &fd) {
  fd = -1;
  if (!options_.in_place || m.type != '0' || base.size() >= pending_name_.size()) {
    return false;
  }
  // The name is recorded for abandon() only once the file is ours: recorded
  // before, a signal just after an open that failed with EEXIST would remove
  // a file already there. Signals wait meanwhile, so that none finds the
  // file made and not yet recorded.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  fd = make_object(dir, base.c_str(), m);
  const int error = errno;
  if (fd >= 0) {
    hold_pending(dir, base);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return fd >= 0 || errno != EEXIST;
}

bool Extractor::make_temporary(int dir, const Member &m, std::string &name, int &fd,
                               std::string &why) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".zembra-tar." + std::to_string(pid_) + "." + std::to_string(++counter_);
    hold_pending(dir, name);
    fd = make_object(dir, name.c_str(), m);
    if (fd >= 0) {
      return true;
    }
    if (errno != EEXIST) {
      release_pending();
      why = cannot_make(m, link_shown_, errno);
      return false;
    }
  }
  release_pending();
  why = "no free temporary name";
  return false;
}

bool Extractor::copy_from_archive(int fd, int64_t offset, int64_t length, std::string &why) {
  if (reader_->copy_data(fd, offset, static_cast<uint64_t>(length))) {
    return true;
  }
  Input &in = reader_->input();
  if (in.write_error() != 0) {
    // The file could not be written (a full disk, a file size limit): the
    // archive kept its place and goes on with the next member.
    why = std::string("Cannot write: ") + std::strerror(in.write_error());
    return false;
  }
  why = in.error() != 0 ? std::strerror(in.error()) : "archive ends inside the member";
  archive_broken();
  return false;
}

// Data at its offsets, holes left unwritten, the size set at the end
// where the data does not reach it (the file is new, so never longer).
bool Extractor::write_file(int fd, const Member &m, std::string &why) {
  bool ok = true;
  int64_t end = 0;
  if (m.sparse) {
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(m.map);
    while (ok && zembra_entry_sparse_next(m.map, &offset, &length) == 0) {
      ok = copy_from_archive(fd, offset, length, why);
      end = length > 0 ? std::max(end, offset + length) : end;
    }
  } else {
    end = static_cast<int64_t>(reader_->remaining());
    ok = copy_from_archive(fd, 0, end, why);
  }
  if (ok && end != m.size && ftruncate(fd, static_cast<off_t>(m.size)) != 0) {
    why = std::string("Cannot write: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// The object made (under `made`), its content and metadata; `fd` is closed here.
bool Extractor::fill(int dir, const std::string &made, int fd, const Member &m, std::string &why) {
  if (is_special(m.type)) {
    fd = open_special(dir, made.c_str(), m.type, why);
    if (fd < 0) {
      return false;
    }
  }
  const bool opened = m.type == '0' || is_special(m.type);
  // Closed however this ends, memory running out included.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) {
        close(fd);
      }
    }
  } closer{opened ? fd : -1};
  bool ok = m.type != '0' || write_file(fd, m, why);
  if (ok && m.type != '1') {
    const Handle handle{opened ? fd : -1, m.type == '3' || m.type == '4', dir, made.c_str()};
    apply_owner_mode_time(handle, wanted(m), m.name, m.type != '2' && !mode_given_at_creation(m));
  }
  closer.fd = -1;
  if (opened && close(fd) != 0 && ok) {
    why = std::string("Cannot write: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// 0, or the status of a source that cannot be linked to.
int Extractor::open_link_source(const Member &m, std::string &why) {
  std::vector<std::string> source;
  link_shown_ = m.linkname.substr(std::min(m.linkname.find_first_not_of('/'), m.linkname.size()));
  if (!parts_of(m.linkname, source, why, true)) {
    why = "Cannot hard link to " + quoted(link_shown_) + ": " + why;
    return ZEMBRA_EUNSAFE;
  }
  const auto strip = static_cast<std::size_t>(options_.strip_components);
  if (strip > 0) {
    source.erase(source.begin(),
                 source.begin() + static_cast<std::ptrdiff_t>(std::min(strip, source.size())));
    link_shown_ = joined(source);
    if (source.empty()) {
      why = "Cannot hard link to " + quoted(link_shown_) + ": " + std::strerror(ENOENT);
      return ZEMBRA_ECREATE;
    }
  }
  const int dir = tree_.open(tree_.node_of(source, source.size() - 1), false, why);
  const int status = dir < 0 ? tree_status() : 0;
  link_dir_ = dir < 0 ? -1 : fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (link_dir_ < 0) {
    // A missing directory on the way is as GNU tar puts it; what was found
    // instead of one is said.
    why = "Cannot hard link to " + quoted(link_shown_) + ": " +
          (dir < 0 && errno != ENOENT ? why : std::string(std::strerror(errno)));
    return status != 0 ? status : ZEMBRA_ECREATE;
  }
  link_name_ = source.back();
  return 0;
}

// The member beside what is in the way: with KEEP and SKIP nothing is
// touched; otherwise at its own name when nothing is there, under a
// temporary name renamed over what is.
int Extractor::place_in(int dir, const Member &m, const std::string &base) {
  if (overwrites(dir, m, base)) {
    return overwrite(dir, m, base);
  }
  // Writing over a directory is opening it, as GNU tar finds, even an
  // empty one.
  struct stat info {};
  if (options_.old_files == OldFiles::overwrite && m.type == '0' &&
      fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    return fail(ZEMBRA_ECREATE, m.name, std::string("Cannot open: ") + std::strerror(EISDIR));
  }
  if (keeps_old_files() && exists(dir, base)) {
    return options_.old_files == OldFiles::skip
               ? 0
               : fail(ZEMBRA_EEXISTS, m.name, cannot_make(m, link_shown_, EEXIST));
  }
  std::string why;
  int fd = -1;
  if (make_in_place(dir, m, base, fd)) {
    if (fd < 0) {
      return fail(ZEMBRA_ECREATE, m.name, cannot_make(m, link_shown_, errno));
    }
    if (!fill(dir, base, fd, m, why)) {
      unlinkat(dir, base.c_str(), 0);
      release_pending();
      return fail(ZEMBRA_ECREATE, m.name, why);
    }
    release_pending();
    return 0;
  }
  std::string temporary;
  const bool ok = make_temporary(dir, m, temporary, fd, why) && fill(dir, temporary, fd, m, why) &&
                  put_in_place(dir, temporary, m, base, why);
  if (!ok && !temporary.empty()) {
    unlinkat(dir, temporary.c_str(), 0);
  }
  release_pending();
  return ok ? 0 : fail(ZEMBRA_ECREATE, m.name, why);
}

// Only a file takes another file's content; anything else in the way, a
// symlink above all, is replaced as without the option.
bool Extractor::overwrites(int dir, const Member &m, const std::string &base) const {
  struct stat info {};
  return options_.old_files == OldFiles::overwrite && m.type == '0' &&
         fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// The member complete under a temporary name first, so that an archive
// that ends or fails inside it leaves the old file as it was; then its
// content into the old file's own inode. Should that last copy fail (a full
// disk), the complete temporary is renamed in its place: the name never
// holds half a file.
int Extractor::overwrite(int dir, const Member &m, const std::string &base) {
  std::string why;
  std::string temporary;
  int fd = -1;
  if (!make_temporary(dir, m, temporary, fd, why) || !fill(dir, temporary, fd, m, why)) {
    if (!temporary.empty()) {
      unlinkat(dir, temporary.c_str(), 0);
    }
    release_pending();
    return fail(ZEMBRA_ECREATE, m.name, why);
  }
  const int old =
      openat(dir, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat info {};
  const bool opened = old >= 0 && fstat(old, &info) == 0 && S_ISREG(info.st_mode);
  const bool copied = opened && copy_into(dir, temporary, m, old, why);
  if (copied) {
    apply_owner_mode_time({old, false, dir, base.c_str()}, wanted(m), m.name, true);
  }
  if (old >= 0) {
    close(old);
  }
  // An old file that cannot be opened for writing is replaced, as without
  // the option.
  std::string placing;
  const bool placed = copied || put_in_place(dir, temporary, m, base, placing);
  unlinkat(dir, temporary.c_str(), 0);
  release_pending();
  if (!placed) {
    return fail(ZEMBRA_ECREATE, m.name, placing);
  }
  // Its other links were left short.
  return opened && !copied ? fail(ZEMBRA_ECREATE, m.name, why) : 0;
}

int Extractor::place(const Member &m, const std::vector<std::string> &parts) {
  const DirectoryTree::Node node = tree_.node_of(parts, parts.size() - 1);
  if (m.type == '0' && !conflicts(node, parts.back())) {
    if (int status = 0; poolable(m, parts.back()) && queue(m, node, parts.back(), status)) {
      return status;
    }
  }
  // Whatever is not a new small file waits for the files in flight: a hard
  // link's source may be one of them, anything else may replace one, and a
  // large file written first could take the room on the disk that earlier
  // members were to have.
  flush();
  std::string why;
  const int source = m.type == '1' ? open_link_source(m, why) : 0;
  if (source != 0) {
    return fail(source, m.name, why);
  }
  const int dir = tree_.open(node, true, why);
  const int status = dir >= 0 ? place_in(dir, m, parts.back()) : fail(tree_status(), m.name, why);
  if (link_dir_ >= 0) {
    close(link_dir_);
    link_dir_ = -1;
  }
  return status;
}

// Files in flight elsewhere go on meanwhile: only one of this name, or
// of a directory on its way, has to be written first.
int Extractor::make_directory(const Member &m, const std::vector<std::string> &parts) {
  const DirectoryTree::Node node = tree_.node_of(parts, parts.size() - 1);
  if (conflicts(node, parts.back())) {
    flush();
  }
  std::string why;
  const int parent = tree_.open(node, true, why);
  if (parent < 0) {
    return fail(tree_status(), m.name, why);
  }
  const char *base = parts.back().c_str();
  struct stat info {};
  bool ok = mkdirat(parent, base, 0700) == 0;
  bool was_there = false;
  if (!ok && errno == EEXIST && fstatat(parent, base, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory there is kept; anything else, a symlink included, is
    // replaced by a real directory, as in GNU tar, unless symlinks to
    // directories are followed and this one leads to one beneath the top.
    was_there =
        S_ISDIR(info.st_mode) || (S_ISLNK(info.st_mode) && options_.follow_directory_symlinks &&
                                  tree_.open(tree_.node_of(parts, parts.size()), false, why) >= 0);
    if (!was_there && keeps_old_files()) {
      return options_.old_files == OldFiles::skip
                 ? 0
                 : fail(ZEMBRA_EEXISTS, m.name,
                        std::string("Cannot mkdir: ") + std::strerror(EEXIST));
    }
    ok = was_there || (unlinkat(parent, base, 0) == 0 && mkdirat(parent, base, 0700) == 0);
  }
  if (!ok) {
    return fail(ZEMBRA_ECREATE, m.name, std::string("Cannot mkdir: ") + std::strerror(errno));
  }
  // A directory kept, or reached through a symlink, keeps its own metadata.
  const bool through_symlink = was_there && !S_ISDIR(info.st_mode);
  if (!(was_there && (options_.no_overwrite_dir || keeps_old_files() || through_symlink))) {
    directories_[tree_.node_of(parts, parts.size())] = wanted(m);
  }
  return 0;
}

// A file's data as one stream, holes as zeros; other members give nothing.
int Extractor::to_descriptor(const Member &m) {
  if (m.type != '0') {
    return 0;
  }
  static const std::array<char, 65536> zeros{};
  std::vector<char> buffer(65536);
  int64_t at = 0;
  const auto put = [&](const char *data, std::size_t length) {
    if (write_all(options_.to_fd, data, length)) {
      at += static_cast<int64_t>(length);
      return true;
    }
    return false;
  };
  const auto zeros_to = [&](int64_t end) {
    while (at < end) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(end - at, zeros.size()));
      if (!put(zeros.data(), n)) {
        return false;
      }
    }
    return true;
  };
  const auto data = [&](int64_t length) {
    while (length > 0) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(length, 65536));
      if (!reader_->read_data(buffer.data(), n)) {
        archive_broken();
        return false;
      }
      if (!put(buffer.data(), n)) {
        return false;
      }
      length -= static_cast<int64_t>(n);
    }
    return true;
  };
  bool ok = true;
  if (m.sparse) {
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(m.map);
    while (ok && zembra_entry_sparse_next(m.map, &offset, &length) == 0) {
      ok = zeros_to(offset) && data(length);
    }
  } else {
    ok = data(static_cast<int64_t>(reader_->remaining()));
  }
  ok = ok && zeros_to(m.size);
  if (archive_broken_) {
    return 0; // the caller tells the reader's status
  }
  return ok ? 0
            : fail(ZEMBRA_ECREATE, m.name, std::string("Cannot write: ") + std::strerror(errno));
}

int Extractor::extract_member(const Member &m) {
  if (!m.error.empty()) {
    return fail(ZEMBRA_EREFUSED, m.name, m.error);
  }
  if (options_.to_fd >= 0) {
    return to_descriptor(m);
  }
  std::vector<std::string> parts;
  std::string why;
  if (!parts_of(m.name, parts, why, false)) {
    // "./" names the target directory itself: its mode and time are applied
    // with the other directories'.
    if (m.type == '5' && parts.empty() && m.name.find("..") == std::string::npos) {
      if (options_.strip_components == 0 && !options_.no_overwrite_dir) {
        directories_[DirectoryTree::kTop] = wanted(m);
      }
      return 0;
    }
    return fail(ZEMBRA_EUNSAFE, m.name, why);
  }
  const auto strip = static_cast<std::size_t>(options_.strip_components);
  if (strip > 0) {
    if (parts.size() <= strip) {
      return 0; // nothing is left of its name
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(strip));
    // Messages name what is made, as GNU tar's do.
    Member stripped = m;
    stripped.name = joined(parts);
    return extract_as(stripped, parts);
  }
  return extract_as(m, parts);
}

int Extractor::extract_as(const Member &m, const std::vector<std::string> &parts) {
  switch (m.type) {
  case '5':
    return make_directory(m, parts);
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '6':
    return place(m, parts);
  case 'V': // a volume label names the archive, not a file
    return 0;
  case 'M':
    return fail(ZEMBRA_EUNSUPPORTED, m.name,
                "Cannot extract -- file is continued from another volume");
  default: {
    warn(m.name,
         "Unknown file type '" + printable(std::string(1, m.type)) + "', extracted as normal file");
    Member file = m;
    file.type = '0';
    return place(file, parts);
  }
  }
}

// The reader's status is taken at once, so that its words come before the
// member's.
void Extractor::archive_broken() {
  flush();
  if (!archive_broken_) {
    archive_broken_ = true;
    ended_status_ = (*ended_)();
  }
}

int Extractor::extract(Reader &reader, const Member &m, const std::function<int()> &ended) {
  deliver_done();
  reader_ = &reader;
  ended_ = &ended;
  member_ = &m;
  status_ = 0;
  archive_broken_ = false;
  queued_ = false;
  struct Done {
    Extractor &e;
    ~Done() {
      e.abandon_serial();
      if (e.link_dir_ >= 0) {
        close(e.link_dir_);
        e.link_dir_ = -1;
      }
      e.reader_ = nullptr;
      e.ended_ = nullptr;
      e.member_ = nullptr;
    }
  } done{*this};
  const int status = extract_member(m);
  const int result = archive_broken_ ? ended_status_ : worse(status_, status);
  if (result == 0 && !queued_) {
    added(m.name);
  }
  return result;
}

// Modes and times of directories last, each after everything beneath it
// (a child's number is larger than its parent's): writing into a directory
// changes its time, and a read-only one would refuse its contents.
int Extractor::finish() {
  flush();
  status_ = deferred_status_;
  deferred_status_ = 0;
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    std::string why;
    const int fd = tree_.open(it->first, false, why);
    if (fd >= 0) { // otherwise replaced by a later member
      apply_owner_mode_time({fd, false, -1, nullptr}, it->second, tree_.path(it->first), true);
    }
  }
  directories_.clear();
  return status_;
}

namespace {

std::string failure_text(const FileJob &job, const FileFailure &f) {
  const std::string reason = std::strerror(f.error);
  switch (f.step) {
  case FileStep::open:
    return "Cannot open: " + reason;
  case FileStep::no_temporary:
    return "no free temporary name";
  case FileStep::write:
    return "Cannot write: " + reason;
  case FileStep::rename:
    return "Cannot rename into place: " + reason;
  case FileStep::directory_in_way:
    return "a directory that is not empty is in the way";
  case FileStep::remove_directory:
    return "Cannot remove the directory in the way: " + reason;
  case FileStep::owner:
    return "Cannot change ownership to uid " + std::to_string(job.uid) + ", gid " +
           std::to_string(job.gid) + ": " + (f.error != 0 ? reason : "out of range");
  case FileStep::mode:
    return "Cannot change mode: " + reason;
  case FileStep::time:
    return "Cannot utime: " + reason;
  default:
    return {};
  }
}

bool about_attributes(FileStep step) {
  return step == FileStep::owner || step == FileStep::mode || step == FileStep::time;
}

} // namespace

void Extractor::set_threads(unsigned threads) {
  flush();
  pool_.reset();
  no_pool_ = false;
  options_.threads = threads;
}

ExtractPool *Extractor::pool() {
  if (pool_ == nullptr && !no_pool_) {
    const unsigned workers = file_workers(options_.threads);
    no_pool_ = true;
    if (workers > 0) {
      auto made = std::make_unique<ExtractPool>(workers);
      if (made->workers() > 0) {
        pool_ = std::move(made);
        no_pool_ = false;
      }
    }
  }
  return pool_.get();
}

// A new file whose data a job's buffer holds, made as the serial path
// would make it with the options that need nothing more than its
// descriptor. Symlinks followed on the way would give one file two names,
// which the checks for names in flight could not see.
bool Extractor::poolable(const Member &m, const std::string &base) {
  return !m.sparse && m.size >= 0 && m.size <= static_cast<int64_t>(ExtractPool::kFileLimit) &&
         reader_->remaining() <= ExtractPool::kFileLimit && base.size() <= NAME_MAX &&
         options_.old_files == OldFiles::replace && options_.in_place && options_.to_fd < 0 &&
         !options_.metadata.any() && !options_.follow_directory_symlinks && pool() != nullptr;
}

uint64_t Extractor::name_key(DirectoryTree::Node node, const std::string &base) {
  return std::hash<std::string>{}(base) ^ (uint64_t{node} * 0x9E3779B97F4A7C15U);
}

// The keys tell most names not in flight at once; a key found may be
// another name's.
bool Extractor::in_flight(DirectoryTree::Node node, const std::string &base) const {
  if (flying_.find(name_key(node, base)) == flying_.end()) {
    return false;
  }
  for (std::size_t i = 0; pool_ != nullptr && i < pool_->in_flight(); ++i) {
    const FileJob &job = pool_->in_flight(i);
    if (job.node == node && job.base == base) {
      return true;
    }
  }
  return false;
}

// The same name in flight, or one on its way (a file where a directory is
// to be), or a directory of the tree at its name, whose files may be in
// flight.
bool Extractor::conflicts(DirectoryTree::Node node, const std::string &base) const {
  if (pool_ == nullptr || pool_->empty()) {
    return false;
  }
  if (in_flight(node, base) || tree_.known(node, base)) {
    return true;
  }
  for (DirectoryTree::Node n = node; n != DirectoryTree::kTop; n = tree_.parent_of(n)) {
    if (in_flight(tree_.parent_of(n), tree_.name_of(n))) {
      return true;
    }
  }
  return false;
}

// false when it stays on this thread: its directory then says why.
bool Extractor::queue(const Member &m, DirectoryTree::Node node, const std::string &base,
                      int &status) {
  std::string why;
  const int tree_dir = tree_.open(node, true, why);
  if (tree_dir < 0) {
    return false;
  }
  const auto length = static_cast<std::size_t>(reader_->remaining());
  while (pool_->full(length)) {
    report_job(*pool_->oldest_done(true));
  }
  FileJob &job = pool_->free_job();
  job.dir = pool_->directory_for(node, tree_dir, job.dir_slot);
  if (job.dir < 0) {
    return false;
  }
  job.node = node;
  job.base = base;
  job.shown = m.name;
  job.added = member_->name;
  const Deferred d = wanted(m);
  job.size = m.size;
  job.create_mode = mode_given_at_creation(m) ? static_cast<mode_t>(m.mode & 0777) : 0600;
  job.change_owner = options_.same_owner;
  job.uid = d.uid;
  job.gid = d.gid;
  job.change_mode = !mode_given_at_creation(m);
  job.mode_owned = permitted_mode(d.mode, true);
  job.mode_plain = permitted_mode(d.mode, false);
  job.mtime = d.mtime;
  // A mode the umask leaves whole and a change of owner cannot touch is
  // given at creation, and no chmod follows.
  if (job.change_mode && job.mode_owned == job.mode_plain && (job.mode_owned & 07000) == 0 &&
      (job.mode_owned & umask_) == 0) {
    job.create_mode = job.mode_owned;
    job.change_mode = false;
  }
  if (!reader_->read_data(pool_->buffer_for(job, length), length)) {
    Input &in = reader_->input();
    why = in.error() != 0 ? std::strerror(in.error()) : "archive ends inside the member";
    archive_broken();
    status = fail(ZEMBRA_ECREATE, m.name, why);
    return true;
  }
  flying_.insert(name_key(node, base));
  pool_->submit();
  queued_ = true;
  status = 0;
  return true;
}

void Extractor::report_job(const FileJob &job) {
  int member_status = 0;
  bool abandoned = false;
  for (std::size_t i = 0; i < job.failed; ++i) {
    const FileFailure &f = job.failures[i];
    abandoned = abandoned || f.step == FileStep::abandoned;
    if (f.step == FileStep::abandoned) {
      continue;
    }
    const int failure = about_attributes(f.step) ? ZEMBRA_EATTR : ZEMBRA_ECREATE;
    member_status = worse(member_status, failure);
    if (report_) {
      report_(failure, job.shown, failure_text(job, f));
    }
  }
  deferred_status_ = worse(deferred_status_, member_status);
  if (member_status == 0 && !abandoned && report_) {
    report_(ZEMBRA_ADDED, job.added, job.added);
  }
  if (job.on_thread) {
    flying_.erase(flying_.find(name_key(job.node, job.base)));
  }
  pool_->pop();
}

void Extractor::deliver_done() {
  while (pool_ != nullptr) {
    const FileJob *job = pool_->oldest_done(false);
    if (job == nullptr) {
      return;
    }
    report_job(*job);
  }
}

// Everything in flight done and reported: what comes next may depend on it.
void Extractor::flush() {
  if (pool_ == nullptr) {
    return;
  }
  // What the caller's thread makes next may replace a directory of theirs.
  pool_->forget_directories();
  while (const FileJob *job = pool_->oldest_done(true)) {
    report_job(*job);
  }
}

void Extractor::settle() noexcept {
  if (pool_ != nullptr) {
    pool_->settle();
  }
  flying_.clear();
}

// After the files in flight, in the archive's order.
void Extractor::added(const std::string &name) {
  if (pool_ != nullptr && !pool_->empty()) {
    while (pool_->full(0)) {
      report_job(*pool_->oldest_done(true));
    }
    pool_->submit_made(name);
    return;
  }
  if (report_) {
    report_(ZEMBRA_ADDED, name, name);
  }
}

} // namespace ze_tar
