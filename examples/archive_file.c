/* SPDX-License-Identifier: MIT */
/* archive_file: one file into a new tar archive; a file with holes is stored
 * sparse, its data alone. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zembra_archive.h>

/* What the writer tells: the member it adds, and what went wrong. */
static void tell(void *user_data, int status, const char *name, const char *message) {
  (void)user_data;
  (void)name;
  fprintf(status == ZEMBRA_ADDED ? stdout : stderr, "%s\n", message);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: archive_file FILE ARCHIVE.tar\n");
    return 2;
  }
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  zembra_writer *writer = fd >= 0 ? zembra_writer_open_fd(fd) : NULL;
  if (writer == NULL) {
    perror(argv[2]);
    return 1;
  }
  zembra_writer_set_report(writer, tell, NULL);
  int status = zembra_writer_add_path(writer, AT_FDCWD, argv[1], NULL);
  int closed = zembra_writer_close(writer); /* or the status that ended the writing */
  if (closed != 0) {
    fprintf(stderr, "%s: %s\n", argv[2], zembra_writer_message(writer));
  }
  zembra_writer_free(writer);
  if (close(fd) != 0) {
    perror(argv[2]);
    closed = ZEMBRA_EIO;
  }
  return status != 0 || closed != 0 ? 1 : 0;
}
