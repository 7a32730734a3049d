// SPDX-License-Identifier: MIT
// Whole archives into zembra-tar's reader: the listing walk, then extraction
// into a new temporary directory that is removed afterwards. Run it as an
// unprivileged user: a fault must not be able to write where it matters.
#include "io.h"
#include "options.h"

#include <cstdint>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int make_removable(const char *path, const struct stat *info, int type, struct FTW *) {
  if (type == FTW_D || type == FTW_DNR) {
    chmod(path, 0700);
  }
  (void)info;
  return 0;
}

int remove_one(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

void remove_tree(const std::string &dir) {
  nftw(dir.c_str(), make_removable, 16, FTW_PHYS);
  nftw(dir.c_str(), remove_one, 16, FTW_PHYS | FTW_DEPTH);
}

void walk(int fd) {
  lseek(fd, 0, SEEK_SET);
  ztar::Input in(fd);
  ztar::Reader reader(in, ztar::reporting_to("fuzz"));
  ztar::Member member;
  while (reader.next(member) == 1) {
    if (member.sparse) {
      int64_t offset = 0;
      int64_t length = 0;
      zembra_entry_sparse_reset(member.map);
      while (zembra_entry_sparse_next(member.map, &offset, &length) == 0) {
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ztar::set_quiet(true);
  const int fd = memfd_create("archive", 0);
  if (fd < 0 || !ztar::write_all(fd, data, size)) {
    std::abort();
  }
  walk(fd);
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/zembra-tar-fuzz-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::abort();
  }
  lseek(fd, 0, SEEK_SET);
  ztar::Options options;
  options.mode = ztar::Mode::extract;
  options.archive = "/proc/self/fd/" + std::to_string(fd);
  options.directory = dir;
  ztar::extract_archive(options);
  remove_tree(dir);
  close(fd);
  return 0;
}
