// SPDX-License-Identifier: MIT
#include "beneath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ztar {

namespace {

// openat2 reports ELOOP for a symlink it was told not to follow and EXDEV for a path that would
// leave `root`.
std::string reason_for(int error) {
  if (error == ELOOP || error == EXDEV) {
    return "refusing to go through a symbolic link";
  }
  return std::strerror(error);
}

int openat2_beneath(int root, const std::string &path) {
#ifdef SYS_openat2
  // Zeroed because the kernel rejects a mode without O_CREAT.
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
#else
  (void)root;
  (void)path;
  // Looks like a kernel without the call, so the caller falls back to walk_components.
  errno = ENOSYS;
  return -1;
#endif
}

// One component at a time: each is opened with O_NOFOLLOW relative to the
// last, so no symlink is ever followed and ".." never appears.
int walk_components(int root, const std::vector<std::string> &parts, std::size_t count, bool create,
                    std::string &why) {
  // A duplicate, since the loop closes `fd` at each step and `root` belongs to the caller.
  int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
  for (std::size_t i = 0; fd >= 0 && i < count; ++i) {
    const char *name = parts[i].c_str();
    int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made it in between; the second open still applies O_NOFOLLOW to
      // whatever is there.
      if (mkdirat(fd, name, 0777) == 0 || errno == EEXIST) {
        next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    // Saved first, as close may change errno.
    const int error = errno;
    close(fd);
    if (next < 0) {
      why = reason_for(error);
      return -1;
    }
    fd = next;
  }
  // Only a failed duplication gets here; failed opens return inside the loop.
  if (fd < 0) {
    why = std::strerror(errno);
  }
  return fd;
}

} // namespace

bool split_member_name(const std::string &name, std::vector<std::string> &parts, bool *had_slash,
                       std::string &why) {
  parts.clear();
  *had_slash = !name.empty() && name[0] == '/';
  std::size_t at = 0;
  // "/a/./b//" yields "a" and "b": empty pieces and "." are dropped, while ".." is refused only as
  // a whole component, so "a..b" passes.
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    slash = slash == std::string::npos ? name.size() : slash;
    std::string part = name.substr(at, slash - at);
    if (part == "..") {
      why = "member name contains '..'";
      return false;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = slash + 1;
  }
  if (parts.empty()) {
    why = "empty member name";
    return false;
  }
  return true;
}

int open_directory_beneath(int root, const std::vector<std::string> &parts, std::size_t count,
                           bool create, std::string &why) {
  // No components means `root` itself, again as a new descriptor for the caller to close.
  if (count == 0) {
    return fcntl(root, F_DUPFD_CLOEXEC, 0);
  }
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    path += (i == 0 ? "" : "/") + parts[i];
  }
  const int fd = openat2_beneath(root, path);
  if (fd >= 0) {
    return fd;
  }
  // These are final; ENOENT goes on to the walk, where `create` decides.
  if (errno == ELOOP || errno == EXDEV || errno == ENOTDIR) {
    why = reason_for(errno);
    return -1;
  }
  // Missing openat2 (ENOSYS, or a filter's EPERM), or a directory still to make.
  return walk_components(root, parts, count, create, why);
}

} // namespace ztar
