// SPDX-License-Identifier: MIT
// Whole archives into the library's reader, then its extraction into a new
// temporary directory that is removed afterwards, both through the C API.
// Run it as an unprivileged user: a fault must not be able to write where it
// matters.
#include "zembra_archive.h"
#include "zembra_stream.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The library's reader through its C API: every member, its map and its
// data, alternately as pieces and as a stream with the holes as zeros.
void walk(int fd) {
  lseek(fd, 0, SEEK_SET);
  zembra_reader *reader = zembra_reader_open_fd(fd);
  if (reader == nullptr) {
    std::abort();
  }
  std::vector<char> buffer(4096);
  bool pieces = false;
  for (;;) {
    zembra_member *member = nullptr;
    const int status = zembra_reader_next(reader, &member);
    if (status != 0 && status != ZEMBRA_NOTICE && status != ZEMBRA_EREFUSED) {
      break;
    }
    if (status != 0) {
      continue;
    }
    zembra_entry *map = zembra_member_sparse_map(member);
    if (map != nullptr) {
      int64_t offset = 0;
      int64_t length = 0;
      zembra_entry_sparse_reset(map);
      while (zembra_entry_sparse_next(map, &offset, &length) == 0) {
      }
    }
    int64_t offset = 0;
    std::size_t length = 0;
    pieces = !pieces;
    while ((pieces
                ? zembra_reader_read_piece(reader, &offset, buffer.data(), buffer.size(), &length)
                : zembra_reader_read(reader, buffer.data(), buffer.size(), &length)) == 0) {
    }
  }
  zembra_reader_free(reader);
}

// Every member extracted, as zembra-tar -x does, and the directories finished.
void extract(int fd, const std::string &dir) {
  lseek(fd, 0, SEEK_SET);
  const int target = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  zembra_reader *reader = zembra_reader_open_fd(fd);
  zembra_extractor *extractor = zembra_extractor_new(target);
  if (target < 0 || reader == nullptr || extractor == nullptr) {
    std::abort();
  }
  for (;;) {
    zembra_member *member = nullptr;
    int status = zembra_reader_next(reader, &member);
    if (status == ZEMBRA_NOTICE) {
      continue;
    }
    if (status != 0 && status != ZEMBRA_EREFUSED) {
      break;
    }
    status = zembra_extractor_extract(extractor, reader, member);
    if (status == ZEMBRA_EBROKEN || status == ZEMBRA_EIO || status == ZEMBRA_ENOMEM) {
      break;
    }
  }
  zembra_extractor_finish(extractor);
  zembra_extractor_free(extractor);
  zembra_reader_free(reader);
  close(target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fd = memfd_create("archive", 0);
  if (fd < 0 || ze_tar::pwrite_all(fd, data, size, 0) != 0) {
    std::abort();
  }
  walk(fd);
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/zembra-tar-fuzz-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::abort();
  }
  extract(fd, dir);
  remove_tree(dir);
  close(fd);
  return 0;
}
