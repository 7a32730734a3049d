/* SPDX-License-Identifier: MIT */
/* sparse_map FILE...: finds each file's data regions with the library's hole
 * scan, the way an archive writer does before storing a sparse member, and
 * prints what the map says. */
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

static void print_map(const char *path, zembra_entry *entry) {
  const int64_t size = zembra_entry_size(entry);
  const int count = zembra_entry_sparse_reset(entry);
  int64_t offset = 0;
  int64_t length = 0;
  int64_t data = 0;
  int data_regions = 0;

  if (count == 0) {
    printf("%s: %lld bytes, no holes\n", path, (long long)size);
    return;
  }
  /* The zero-length region that marks a trailing hole holds no data. */
  while (zembra_entry_sparse_next(entry, &offset, &length) == 0) {
    data_regions += length > 0;
  }
  printf("%s: %lld bytes, %d data region%s\n", path, (long long)size, data_regions,
         data_regions == 1 ? "" : "s");
  zembra_entry_sparse_reset(entry);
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

/* Returns 0 when the file's map was printed, 1 after reporting an error.
 * O_NONBLOCK: opening a FIFO must not wait for a writer before the type is
 * known to be wrong. */
static int show_file(const char *path, zembra_entry *entry) {
  struct stat info;
  int status = 0;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return report_error(path, strerror(errno));
  }
  if (fstat(fd, &info) != 0) {
    status = report_error(path, strerror(errno));
  } else if (S_ISDIR(info.st_mode)) {
    status = report_error(path, strerror(EISDIR));
  } else if (!S_ISREG(info.st_mode)) {
    status = report_error(path, "not a regular file");
  } else if (zembra_entry_sparse_scan(entry, fd) != 0) {
    status = report_error(path, strerror(errno));
  } else {
    print_map(path, entry);
  }
  close(fd);
  fflush(stdout); /* what is printed stays printed if a later file stops us */
  return status;
}

static int usage(FILE *out, int status) {
  fprintf(out, "usage: sparse_map FILE...\n"
               "Prints the data regions and holes of each regular FILE.\n");
  return status;
}

int main(int argc, char **argv) {
  zembra_entry *entry = NULL;
  int failed = 0;
  int first = 1;
  int i = 0;

  if (argc < 2) {
    return usage(stderr, 2);
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    return usage(stdout, 0);
  }
  if (strcmp(argv[1], "--") == 0) {
    first = 2; /* so that a file named --help can be given */
  }
  entry = zembra_entry_new();
  if (entry == NULL) {
    fprintf(stderr, "sparse_map: out of memory\n");
    return 1;
  }
  for (i = first; i < argc; ++i) {
    failed |= show_file(argv[i], entry);
  }
  zembra_entry_free(entry);
  return failed;
}
