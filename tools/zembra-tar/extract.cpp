// SPDX-License-Identifier: MIT
// -x: every member is made under a temporary name beside its place and
// renamed into place only when complete; nothing is written through a
// symlink; a sparse member's holes are never written. What is in the way
// is replaced as GNU tar replaces it, a directory that is not empty aside.
#include "extract.h"
#include "beneath.h"
#include "io.h"
#include "options.h"
#include "select.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ztar {

namespace {

// The temporary being made, for a signal handler to remove. It is recorded
// before it is made, so that no signal finds it made and not recorded.
volatile sig_atomic_t pending_active = 0;
int pending_dir = -1;
char pending_name[64];

constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

void hold_pending(int dir, const std::string &name) {
  pending_active = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::snprintf(pending_name, sizeof pending_name, "%s", name.c_str());
  pending_dir = dir;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending_active = 1;
}

void release_pending() { pending_active = 0; }

extern "C" void remove_pending_and_die(int signal_number) {
  remove_pending_temporary();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = remove_pending_and_die;
  sigemptyset(&action.sa_mask);
  for (const int s : kCleanupSignals) {
    sigaddset(&action.sa_mask, s);
  }
  for (const int s : kCleanupSignals) {
    struct sigaction before {};
    // A signal ignored from the start (nohup, a background job) stays so.
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(s, &action, nullptr);
    }
  }
  // Past RLIMIT_FSIZE a write then fails with EFBIG and costs that member
  // alone, where the signal would end the program and leave the temporary.
  std::signal(SIGXFSZ, SIG_IGN);
}

struct timespec time_of(const Member &m) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(m.mtime);
  t.tv_nsec = static_cast<long>(m.mtime_nsec);
  return t;
}

// What the metadata calls work on: the object's descriptor, or a symlink's
// name in `dir` (a symlink is never opened), never followed. A device's
// descriptor is an O_PATH one: opening the device itself could act on the
// hardware.
struct Handle {
  int fd;
  bool path_only; // an O_PATH descriptor
  int dir;
  const char *name;
};

// An O_PATH descriptor is reached for chmod and utime through its /proc
// link, which leads to the object itself whatever its name now holds.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int change_owner(const Handle &h, uid_t uid, gid_t gid) {
  return h.fd >= 0 ? fchownat(h.fd, "", uid, gid, AT_EMPTY_PATH)
                   : fchownat(h.dir, h.name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

int change_mode(const Handle &h, mode_t mode) {
  if (h.fd < 0) {
    return fchmodat(h.dir, h.name, mode, AT_SYMLINK_NOFOLLOW);
  }
  return h.path_only ? chmod(proc_path(h.fd).c_str(), mode) : fchmod(h.fd, mode);
}

int change_times(const Handle &h, const struct timespec times[2]) {
  if (h.fd < 0) {
    return utimensat(h.dir, h.name, times, AT_SYMLINK_NOFOLLOW);
  }
  return h.path_only ? utimensat(AT_FDCWD, proc_path(h.fd).c_str(), times, 0)
                     : futimens(h.fd, times);
}

// Owners as root: by name where the name is known here, by number
// otherwise, each name looked up once.
class Owners {
public:
  explicit Owners(bool numeric) : numeric_(numeric) {}
  int64_t user(const std::string &name, int64_t id) {
    return look_up(users_, name, id, [](const char *n) -> int64_t {
      const struct passwd *p = getpwnam(n);
      return p != nullptr ? static_cast<int64_t>(p->pw_uid) : -1;
    });
  }
  int64_t group(const std::string &name, int64_t id) {
    return look_up(groups_, name, id, [](const char *n) -> int64_t {
      const struct group *g = getgrnam(n);
      return g != nullptr ? static_cast<int64_t>(g->gr_gid) : -1;
    });
  }

private:
  template <typename Find>
  int64_t look_up(std::map<std::string, int64_t> &known, const std::string &name, int64_t id,
                  Find find) {
    if (numeric_ || name.empty()) {
      return id;
    }
    const auto [it, fresh] = known.try_emplace(name, -1);
    if (fresh) {
      it->second = find(name.c_str());
    }
    return it->second >= 0 ? it->second : id;
  }
  bool numeric_;
  std::map<std::string, int64_t> users_;
  std::map<std::string, int64_t> groups_;
};

// What a directory's member said, applied once everything is extracted.
struct Deferred {
  uint32_t mode;
  int64_t uid;
  int64_t gid;
  struct timespec mtime;
};

// A chown(2) id: (uid_t)-1 means "leave it", so it is no id.
bool valid_id(int64_t id) { return id >= 0 && id < static_cast<int64_t>(UINT32_MAX); }

std::string quoted(const std::string &s) { return "'" + printable(s) + "'"; }

class Extractor {
public:
  Extractor(int root, Reader &reader, const Options &options)
      : reader_(reader), tree_(root), owners_(options.numeric_owner), as_root_(geteuid() == 0) {
    umask_ = umask(0);
    umask(umask_);
  }
  // false when the archive cannot be read on.
  bool extract(const Member &m);
  void finish_directories();

private:
  bool place(const Member &m, const std::vector<std::string> &parts);
  void make_directory(const Member &m, const std::vector<std::string> &parts);
  int make_object(int dir, const char *name, const Member &m);
  bool make_temporary(int dir, const Member &m, std::string &name, int &fd, std::string &why);
  bool open_link_source(const Member &m, std::string &why);
  bool fill(int dir, const std::string &temporary, int fd, const Member &m, std::string &why);
  bool put_in_place(int dir, const std::string &temporary, const Member &m, const std::string &base,
                    std::string &why);
  bool write_file(int fd, const Member &m, std::string &why);
  bool copy_from_archive(int fd, int64_t offset, int64_t length, std::string &why);
  void apply_owner_mode_time(const Handle &h, const Deferred &d, const std::string &name,
                             bool with_mode);
  Deferred wanted(const Member &m);
  uint32_t permitted_mode(uint32_t mode, bool owner_restored) const;
  bool parts_of(const std::string &name, std::vector<std::string> &parts, std::string &why);

  Reader &reader_;
  DirectoryTree tree_;
  Owners owners_;
  bool as_root_;
  mode_t umask_ = 022;
  std::map<DirectoryTree::Node, Deferred> directories_;
  bool told_about_slash_ = false;
  bool told_about_link_slash_ = false;
  bool archive_broken_ = false; // the archive ended inside a member
  unsigned counter_ = 0;
  // A hard link's source: its directory (a descriptor of our own), its name
  // there, and its name as messages show it.
  int link_dir_ = -1;
  std::string link_name_;
  std::string link_shown_;
};

bool Extractor::parts_of(const std::string &name, std::vector<std::string> &parts,
                         std::string &why) {
  bool had_slash = false;
  if (!split_member_name(name, parts, &had_slash, why)) {
    return false;
  }
  if (had_slash && !told_about_slash_) {
    warn("Removing leading `/' from member names", "");
    told_about_slash_ = true;
  }
  return true;
}

// As root, the archive's mode, set-id bits only where the owner is the
// archive's. As a user, as GNU tar without -p: less the umask, and no
// set-id or sticky bit, on directories too; the archive cannot give a
// user's files set-id bits the user never chose.
uint32_t Extractor::permitted_mode(uint32_t mode, bool owner_restored) const {
  if (!as_root_) {
    return mode & 0777 & ~static_cast<uint32_t>(umask_);
  }
  return owner_restored ? mode : mode & ~static_cast<uint32_t>(06000);
}

Deferred Extractor::wanted(const Member &m) {
  Deferred d{m.mode, m.uid, m.gid, time_of(m)};
  if (as_root_) {
    d.uid = owners_.user(m.uname, m.uid);
    d.gid = owners_.group(m.gname, m.gid);
  }
  return d;
}

void Extractor::apply_owner_mode_time(const Handle &h, const Deferred &d, const std::string &name,
                                      bool with_mode) {
  bool owner_restored = false;
  if (as_root_) {
    owner_restored = valid_id(d.uid) && valid_id(d.gid) &&
                     change_owner(h, static_cast<uid_t>(d.uid), static_cast<gid_t>(d.gid)) == 0;
    if (!owner_restored) {
      report(name,
             "Cannot change ownership to uid " + std::to_string(d.uid) + ", gid " +
                 std::to_string(d.gid) + ": " +
                 (valid_id(d.uid) && valid_id(d.gid) ? std::strerror(errno) : "out of range"));
    }
  }
  if (with_mode && change_mode(h, permitted_mode(d.mode, owner_restored)) != 0) {
    report(name, std::string("Cannot change mode: ") + std::strerror(errno));
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, d.mtime};
  if (change_times(h, times) != 0) {
    report(name, std::string("Cannot utime: ") + std::strerror(errno));
  }
}

// One attempt at making the member's object under `name`; a file's
// descriptor, 0 for the others, -1 with errno.
int Extractor::make_object(int dir, const char *name, const Member &m) {
  switch (m.type) {
  case '0':
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

bool Extractor::make_temporary(int dir, const Member &m, std::string &name, int &fd,
                               std::string &why) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".zembra-tar." + std::to_string(getpid()) + "." + std::to_string(++counter_);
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
  if (reader_.copy_data(fd, offset, static_cast<uint64_t>(length))) {
    return true;
  }
  Input &in = reader_.input();
  if (in.write_error() != 0) {
    // The file could not be written (a full disk, a file size limit): the
    // archive kept its place and goes on with the next member.
    why = std::string("Cannot write: ") + std::strerror(in.write_error());
    return false;
  }
  why = in.error() != 0 ? std::strerror(in.error()) : "archive ends inside the member";
  archive_broken_ = true;
  return false;
}

// Data at its offsets, holes left unwritten, the size set at the end.
bool Extractor::write_file(int fd, const Member &m, std::string &why) {
  bool ok = true;
  if (m.sparse) {
    int64_t offset = 0;
    int64_t length = 0;
    zembra_entry_sparse_reset(m.map);
    while (ok && zembra_entry_sparse_next(m.map, &offset, &length) == 0) {
      ok = copy_from_archive(fd, offset, length, why);
    }
  } else {
    ok = copy_from_archive(fd, 0, static_cast<int64_t>(reader_.remaining()), why);
  }
  if (ok && ftruncate(fd, static_cast<off_t>(m.size)) != 0) {
    why = std::string("Cannot write: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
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

// The temporary made, its content and metadata; `fd` is closed here.
bool Extractor::fill(int dir, const std::string &temporary, int fd, const Member &m,
                     std::string &why) {
  if (is_special(m.type)) {
    fd = open_special(dir, temporary.c_str(), m.type, why);
    if (fd < 0) {
      return false;
    }
  }
  const bool opened = m.type == '0' || is_special(m.type);
  bool ok = m.type != '0' || write_file(fd, m, why);
  if (ok && m.type != '1') {
    const Handle handle{opened ? fd : -1, m.type == '3' || m.type == '4', dir, temporary.c_str()};
    apply_owner_mode_time(handle, wanted(m), m.name, m.type != '2');
  }
  if (opened && close(fd) != 0 && ok) {
    why = std::string("Cannot write: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool Extractor::put_in_place(int dir, const std::string &temporary, const Member &m,
                             const std::string &base, std::string &why) {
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

bool Extractor::open_link_source(const Member &m, std::string &why) {
  std::vector<std::string> source;
  bool had_slash = false;
  link_shown_ = m.linkname.substr(std::min(m.linkname.find_first_not_of('/'), m.linkname.size()));
  if (!split_member_name(m.linkname, source, &had_slash, why)) {
    why = "Cannot hard link to " + quoted(link_shown_) + ": " + why;
    return false;
  }
  if (had_slash && !told_about_link_slash_) {
    warn("Removing leading `/' from hard link targets", "");
    told_about_link_slash_ = true;
  }
  const int dir = tree_.open(tree_.node_of(source, source.size() - 1), false, why);
  link_dir_ = dir < 0 ? -1 : fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (link_dir_ < 0) {
    // A missing directory on the way is as GNU tar puts it; what was found
    // instead of one is said.
    why = "Cannot hard link to " + quoted(link_shown_) + ": " +
          (dir < 0 && errno != ENOENT ? why : std::string(std::strerror(errno)));
    return false;
  }
  link_name_ = source.back();
  return true;
}

bool Extractor::place(const Member &m, const std::vector<std::string> &parts) {
  std::string why;
  if (m.type == '1' && !open_link_source(m, why)) {
    report(m.name, why);
    return true;
  }
  const int dir = tree_.open(tree_.node_of(parts, parts.size() - 1), true, why);
  std::string temporary;
  int fd = -1;
  const bool ok = dir >= 0 && make_temporary(dir, m, temporary, fd, why) &&
                  fill(dir, temporary, fd, m, why) &&
                  put_in_place(dir, temporary, m, parts.back(), why);
  if (!ok) {
    if (!temporary.empty()) {
      unlinkat(dir, temporary.c_str(), 0);
    }
    report(m.name, why);
  }
  release_pending();
  if (link_dir_ >= 0) {
    close(link_dir_);
    link_dir_ = -1;
  }
  return !archive_broken_;
}

void Extractor::make_directory(const Member &m, const std::vector<std::string> &parts) {
  std::string why;
  const int parent = tree_.open(tree_.node_of(parts, parts.size() - 1), true, why);
  if (parent < 0) {
    report(m.name, why);
    return;
  }
  const char *base = parts.back().c_str();
  struct stat info {};
  bool ok = mkdirat(parent, base, 0700) == 0;
  if (!ok && errno == EEXIST && fstatat(parent, base, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory there is kept; anything else, a symlink included, is
    // replaced by a real directory, as in GNU tar.
    ok = S_ISDIR(info.st_mode) ||
         (unlinkat(parent, base, 0) == 0 && mkdirat(parent, base, 0700) == 0);
  }
  if (!ok) {
    report(m.name, std::string("Cannot mkdir: ") + std::strerror(errno));
    return;
  }
  directories_[tree_.node_of(parts, parts.size())] = wanted(m);
}

bool Extractor::extract(const Member &m) {
  if (!m.error.empty()) {
    report(m.name, m.error);
    return true;
  }
  std::vector<std::string> parts;
  std::string why;
  if (!parts_of(m.name, parts, why)) {
    // "./" names the target directory itself: its mode and time are applied
    // with the other directories'.
    if (m.type == '5' && parts.empty() && m.name.find("..") == std::string::npos) {
      directories_[DirectoryTree::kTop] = wanted(m);
    } else {
      report(m.name, why);
    }
    return true;
  }
  switch (m.type) {
  case '5':
    make_directory(m, parts);
    return true;
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '6':
    return place(m, parts);
  case 'V': // a volume label names the archive, not a file
    return true;
  case 'M':
    report(m.name, "Cannot extract -- file is continued from another volume");
    return true;
  default: {
    warn(m.name,
         "Unknown file type '" + printable(std::string(1, m.type)) + "', extracted as normal file");
    Member file = m;
    file.type = '0';
    return place(file, parts);
  }
  }
}

// Modes and times of directories last, each after everything beneath it
// (a child's number is larger than its parent's): writing into a directory
// changes its time, and a read-only one would refuse its contents.
void Extractor::finish_directories() {
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    std::string why;
    const int fd = tree_.open(it->first, false, why);
    if (fd >= 0) { // otherwise replaced by a later member
      apply_owner_mode_time({fd, false, -1, nullptr}, it->second, tree_.path(it->first), true);
    }
  }
}

} // namespace

void remove_pending_temporary() {
  if (pending_active != 0) {
    unlinkat(pending_dir, pending_name, 0);
    pending_active = 0;
  }
}

int extract_archive(const Options &options) {
  const int fd = open_archive_for_reading(options.archive);
  if (fd < 0) {
    return 2;
  }
  const std::string target = options.directory.empty() ? "." : options.directory;
  const int root = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    report(target, std::strerror(errno));
    return 2;
  }
  install_signal_handlers();
  Input in(fd);
  Reader reader(in, reporting_to(options.archive));
  int got = 0;
  {
    Extractor extractor(root, reader, options);
    Selection selection(options.operands);
    Member member;
    while ((got = reader.next(member)) == 1) {
      if (!selection.wants(member.name)) {
        continue;
      }
      if (options.verbose) {
        std::printf("%s\n", printable(member.name).c_str());
        std::fflush(stdout);
      }
      if (!extractor.extract(member)) {
        got = -1;
        break;
      }
    }
    extractor.finish_directories();
    selection.report_missing();
  }
  close(root);
  if (fd != STDIN_FILENO) {
    close(fd);
  }
  return anything_failed() || got < 0 ? 2 : 0;
}

} // namespace ztar
