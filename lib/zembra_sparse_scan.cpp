// SPDX-License-Identifier: MIT
// The hole scan: a regular file's data regions, from SEEK_DATA and SEEK_HOLE.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE // SEEK_DATA and SEEK_HOLE
#endif
#include "zembra_entry_private.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int scan_failed(zembra_entry *entry, int status) {
  const int saved = errno;
  ze_sparse_clear(entry);
  errno = saved;
  return status;
}

// The data at the start, up to the first hole: most files are one region,
// which then costs one call instead of a SEEK_DATA and a SEEK_HOLE. The
// number of blocks a file holds cannot spare that call: blocks allocated
// past the end (fallocate's KEEP_SIZE), an extended attribute block or an
// unwritten extent count as data there, and a hole before them would be
// lost. Where this call fails, or answers what no filesystem should (a hole
// past the end), the loop asks again and takes its answers as it does.
int add_first_data(zembra_entry *entry, int fd, int64_t size, int64_t *position) {
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  if (hole <= 0 || hole > size) {
    return 0;
  }
  *position = hole;
  return ze_sparse_add(entry, 0, hole);
}

// Adds the data regions from 0 to `size`. The file may change while it is
// read: whatever the calls report is clipped to the size taken at the start.
int add_data_regions(zembra_entry *entry, int fd, int64_t size) {
  int64_t position = 0;
  if (size > 0) {
    const int status = add_first_data(entry, fd, size, &position);
    if (status != 0) {
      return status;
    }
  }
  while (position < size) {
    off_t data = lseek(fd, position, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      return 0; // only a hole remains
    }
    if (data < 0 && errno == EINVAL) {
      return ze_sparse_add(entry, position, size - position); // no hole support here
    }
    if (data < 0) {
      return ZEMBRA_SPARSE_EIO;
    }
    if (data >= size) {
      return 0;
    }
    if (data < position) {
      data = position; // still an answer that there is data here, if a wrong one
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      return ZEMBRA_SPARSE_EIO;
    }
    if (hole > size || hole <= data) {
      hole = size;
    }
    const int status = ze_sparse_add(entry, data, hole - data);
    if (status != 0) {
      return status;
    }
    position = hole;
  }
  return 0;
}

} // namespace

int zembra_entry_sparse_scan(zembra_entry *entry, int fd) noexcept {
  ze_sparse_clear(entry);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return scan_failed(entry, ZEMBRA_SPARSE_EIO);
  }
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return scan_failed(entry, ZEMBRA_SPARSE_EIO);
  }
  return ze_sparse_scan_sized(entry, fd, info.st_size);
}

int ze_sparse_scan_sized(zembra_entry *entry, int fd, int64_t size) noexcept {
  ze_sparse_clear(entry);
  entry->size = size;
  int status = add_data_regions(entry, fd, size);
  if (status == 0) {
    status = ze_sparse_add(entry, size, 0);
  }
  return status == 0 ? 0 : scan_failed(entry, status);
}
