// SPDX-License-Identifier: MIT
// -x: every member is written under a temporary name beside its place and
// renamed into place only when complete; nothing is written through a
// symlink; a sparse member's holes are never written.
#include "beneath.h"
#include "options.h"
#include "reader.h"
#include "select.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ztar {

namespace {

// The temporary file being written, for the signal handler to remove.
volatile sig_atomic_t pending_active = 0;
int pending_dir = -1;
char pending_name[64];

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending_active != 0) {
    unlinkat(pending_dir, pending_name, 0);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_signal_handlers() {
  std::signal(SIGINT, remove_pending_and_die);
  std::signal(SIGTERM, remove_pending_and_die);
}

struct DeferredDirectory {
  std::vector<std::string> parts;
  uint32_t mode;
  int64_t uid;
  int64_t gid;
  struct timespec mtime;
};

class Extractor {
public:
  Extractor(int root, Reader &reader) : root_(root), reader_(reader), as_root_(geteuid() == 0) {
    umask_ = umask(0);
    umask(umask_);
  }
  // false when the archive cannot be read on.
  bool extract(const Member &m);
  void finish_directories();

private:
  bool place(const Member &m, const std::vector<std::string> &parts);
  int make_temporary(int dir, const Member &m, std::string &name, std::string &why);
  bool write_file(int fd, const Member &m, std::string &why);
  bool copy_from_archive(int fd, int64_t offset, int64_t length, std::string &why);
  void apply_owner_mode_time(int fd, const Member &m, const std::string &name);
  uint32_t permitted_mode(const Member &m, bool owner_restored) const;
  bool parts_of(const std::string &name, std::vector<std::string> &parts, std::string &why);

  int root_;
  Reader &reader_;
  bool as_root_;
  mode_t umask_ = 022;
  std::vector<DeferredDirectory> directories_;
  bool told_about_slash_ = false;
  bool archive_broken_ = false; // the archive ended inside a member
  unsigned counter_ = 0;
};

struct timespec time_of(const Member &m) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(m.mtime);
  t.tv_nsec = static_cast<long>(m.mtime_nsec);
  return t;
}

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

// As GNU tar: the archive's mode as root, less the umask otherwise; setuid
// and setgid only when the owner is the archive's.
uint32_t Extractor::permitted_mode(const Member &m, bool owner_restored) const {
  uint32_t mode = as_root_ ? m.mode : m.mode & ~static_cast<uint32_t>(umask_);
  if (!owner_restored) {
    mode &= ~static_cast<uint32_t>(06000);
  }
  return mode;
}

void Extractor::apply_owner_mode_time(int fd, const Member &m, const std::string &name) {
  bool owner_restored = static_cast<int64_t>(geteuid()) == m.uid;
  if (as_root_) {
    owner_restored = fchown(fd, static_cast<uid_t>(m.uid), static_cast<gid_t>(m.gid)) == 0;
    if (!owner_restored) {
      report(name, std::string("cannot change owner: ") + std::strerror(errno));
    }
  }
  if (fchmod(fd, permitted_mode(m, owner_restored)) != 0) {
    report(name, std::string("cannot change mode: ") + std::strerror(errno));
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, time_of(m)};
  if (futimens(fd, times) != 0) {
    report(name, std::string("cannot change times: ") + std::strerror(errno));
  }
}

int Extractor::make_temporary(int dir, const Member &m, std::string &name, std::string &why) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".zembra-tar." + std::to_string(getpid()) + "." + std::to_string(++counter_);
    int fd = -1;
    if (m.type == '0') {
      fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else if (m.type == '6') {
      if (mkfifoat(dir, name.c_str(), 0600) == 0) {
        fd = openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) {
        why = std::strerror(errno);
      }
      return fd;
    }
  }
  why = "no free temporary name";
  return -1;
}

bool Extractor::copy_from_archive(int fd, int64_t offset, int64_t length, std::string &why) {
  // The archive's place is lost either way: it ended, or the file could not
  // be written (a full disk), and extraction stops.
  if (!reader_.copy_data(fd, offset, static_cast<uint64_t>(length))) {
    const int error = reader_.input().error();
    why = error != 0 ? std::strerror(error) : "archive ends inside the member";
    archive_broken_ = true;
    return false;
  }
  return true;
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
    why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool Extractor::place(const Member &m, const std::vector<std::string> &parts) {
  std::string why;
  const int dir = open_directory_beneath(root_, parts, parts.size() - 1, true, why);
  if (dir < 0) {
    report(m.name, why);
    return true;
  }
  const std::string &base = parts.back();
  std::string temporary;
  bool ok = true;
  if (m.type == '0' || m.type == '6') {
    const int fd = make_temporary(dir, m, temporary, why);
    ok = fd >= 0;
    if (ok) {
      std::snprintf(pending_name, sizeof pending_name, "%s", temporary.c_str());
      pending_dir = dir;
      pending_active = 1;
      if (m.type == '0') {
        ok = write_file(fd, m, why);
      }
      if (ok) {
        apply_owner_mode_time(fd, m, m.name);
      }
      ok = close(fd) == 0 && ok;
    }
  } else if (m.type == '2') {
    temporary = ".zembra-tar." + std::to_string(getpid()) + "." + std::to_string(++counter_);
    ok = symlinkat(m.linkname.c_str(), dir, temporary.c_str()) == 0;
    if (!ok) {
      why = std::strerror(errno);
    } else {
      pending_active = 0;
      if (as_root_) {
        fchownat(dir, temporary.c_str(), static_cast<uid_t>(m.uid), static_cast<gid_t>(m.gid),
                 AT_SYMLINK_NOFOLLOW);
      }
      const struct timespec times[2] = {{0, UTIME_OMIT}, time_of(m)};
      utimensat(dir, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  } else if (m.type == '1') {
    std::vector<std::string> target;
    ok = parts_of(m.linkname, target, why);
    const int target_dir =
        ok ? open_directory_beneath(root_, target, target.size() - 1, false, why) : -1;
    ok = target_dir >= 0;
    if (ok) {
      temporary = ".zembra-tar." + std::to_string(getpid()) + "." + std::to_string(++counter_);
      // Flags 0: a symlink named as the target is linked itself, never followed.
      ok = linkat(target_dir, target.back().c_str(), dir, temporary.c_str(), 0) == 0;
      why = ok ? why : std::strerror(errno);
      close(target_dir);
    }
  }
  if (ok && renameat(dir, temporary.c_str(), dir, base.c_str()) != 0) {
    why = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    if (!temporary.empty()) {
      unlinkat(dir, temporary.c_str(), 0);
    }
    report(m.name, why);
  }
  pending_active = 0;
  close(dir);
  return !archive_broken_;
}

bool Extractor::extract(const Member &m) {
  if (!m.error.empty()) {
    report(m.name, m.error);
    return true;
  }
  std::vector<std::string> parts;
  std::string why;
  if (!parts_of(m.name, parts, why)) {
    // "./" names the target directory itself, which is there already.
    if (!(m.type == '5' && parts.empty() && m.name.find("..") == std::string::npos)) {
      report(m.name, why);
    }
    return true;
  }
  switch (m.type) {
  case '5': {
    const int parent = open_directory_beneath(root_, parts, parts.size() - 1, true, why);
    if (parent < 0) {
      report(m.name, why);
      return true;
    }
    struct stat info {};
    if (mkdirat(parent, parts.back().c_str(), 0700) != 0 &&
        (errno != EEXIST ||
         fstatat(parent, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
         !S_ISDIR(info.st_mode))) {
      report(m.name, errno == EEXIST ? "exists and is not a directory" : std::strerror(errno));
    } else {
      directories_.push_back({parts, m.mode, m.uid, m.gid, time_of(m)});
    }
    close(parent);
    return true;
  }
  case '0':
  case '1':
  case '2':
  case '6':
    return place(m, parts);
  case '3':
  case '4':
    warn(m.name, "device node skipped");
    return true;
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

// Modes and times of directories last, deepest first: writing into a
// directory changes its time, and a read-only one would refuse its contents.
void Extractor::finish_directories() {
  std::stable_sort(directories_.begin(), directories_.end(),
                   [](const DeferredDirectory &a, const DeferredDirectory &b) {
                     return a.parts.size() > b.parts.size();
                   });
  for (const DeferredDirectory &d : directories_) {
    std::string why;
    const int fd = open_directory_beneath(root_, d.parts, d.parts.size(), false, why);
    if (fd < 0) {
      continue; // replaced by a later member
    }
    Member m;
    m.mode = d.mode;
    m.uid = d.uid;
    m.gid = d.gid;
    m.mtime = d.mtime.tv_sec;
    m.mtime_nsec = static_cast<uint32_t>(d.mtime.tv_nsec);
    std::string name;
    for (const std::string &p : d.parts) {
      name += (name.empty() ? "" : "/") + p;
    }
    apply_owner_mode_time(fd, m, name);
    close(fd);
  }
}

} // namespace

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
  Reader reader(in, options.archive);
  Extractor extractor(root, reader);
  Selection selection(options.operands);
  Member member;
  int got = 0;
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
  close(root);
  if (fd != STDIN_FILENO) {
    close(fd);
  }
  return anything_failed() || got < 0 ? 2 : 0;
}

} // namespace ztar
