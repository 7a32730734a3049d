/* sparse_map FILE...: finds each file's data regions the way an archive
 * writer does before storing a sparse member, records them in an entry
 * record's sparse map, and prints what the map says. */
#define _GNU_SOURCE /* SEEK_DATA and SEEK_HOLE */

#include "zembra_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int report_error(const char *path, const char *reason) {
  fprintf(stderr, "sparse_map: %s: %s\n", path, reason);
  return 1;
}

/* Adds every data region of the open file to the map. Returns 0, or an errno
 * value when the file cannot be read. */
static int map_data_regions(int fd, zembra_entry *entry) {
  const off_t size = (off_t)zembra_entry_size(entry);
  off_t position = 0;
  while (position < size) {
    off_t data = lseek(fd, position, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      break; /* only a hole remains */
    }
    if (data < 0 && errno == EINVAL) {
      /* No hole support: everything from here on is data. */
      zembra_entry_sparse_add_entry(entry, position, size - position);
      return 0;
    }
    if (data < 0) {
      return errno;
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      return errno;
    }
    zembra_entry_sparse_add_entry(entry, data, hole - data);
    position = hole;
  }
  /* A trailing hole leaves no region to show where the data ends; a
   * zero-length region at the size records it, so the map alone describes
   * the whole file (a file that is all hole included). */
  zembra_entry_sparse_add_entry(entry, size, 0);
  return 0;
}

static void print_map(const char *path, zembra_entry *entry) {
  const int64_t size = zembra_entry_size(entry);
  const int count = zembra_entry_sparse_reset(entry);
  int64_t offset = 0;
  int64_t length = 0;
  int64_t data = 0;

  if (count == 0) {
    printf("%s: %lld bytes, no holes\n", path, (long long)size);
    return;
  }
  printf("%s: %lld bytes, %d region%s\n", path, (long long)size, count, count == 1 ? "" : "s");
  while (zembra_entry_sparse_next(entry, &offset, &length) == 0) {
    if (length == 0 && offset == size) {
      printf("  end at %lld, after a hole\n", (long long)offset);
    } else {
      printf("  data at %lld, %lld bytes\n", (long long)offset, (long long)length);
    }
    data += length;
  }
  printf("  %lld bytes of data, %lld bytes of holes\n", (long long)data, (long long)(size - data));
}

/* Returns 0 when the file's map was printed, 1 after reporting an error. */
static int show_file(const char *path, zembra_entry *entry) {
  struct stat info;
  int status = 0;
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    return report_error(path, strerror(errno));
  }
  if (fstat(fd, &info) != 0) {
    status = report_error(path, strerror(errno));
  } else if (S_ISDIR(info.st_mode)) {
    status = report_error(path, strerror(EISDIR));
  } else if (!S_ISREG(info.st_mode)) {
    status = report_error(path, "not a regular file");
  } else {
    int error = 0;
    zembra_entry_clear(entry);
    zembra_entry_set_size(entry, (int64_t)info.st_size);
    error = map_data_regions(fd, entry);
    if (error != 0) {
      status = report_error(path, strerror(error));
    } else {
      print_map(path, entry);
    }
  }
  close(fd);
  return status;
}

int main(int argc, char **argv) {
  zembra_entry *entry = NULL;
  int failed = 0;
  int i = 0;

  if (argc < 2) {
    fprintf(stderr, "usage: sparse_map FILE...\n");
    return 2;
  }
  entry = zembra_entry_new();
  if (entry == NULL) {
    fprintf(stderr, "sparse_map: out of memory\n");
    return 1;
  }
  for (i = 1; i < argc; ++i) {
    failed |= show_file(argv[i], entry);
  }
  zembra_entry_free(entry);
  return failed;
}
