/* SPDX-License-Identifier: MIT */
/* list_archive: each member of a tar archive, with the map of a sparse one. */
#include <stdio.h>
#include <zembra_archive.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: list_archive ARCHIVE.tar\n");
    return 2;
  }
  FILE *file = fopen(argv[1], "rb");
  zembra_reader *reader = file != NULL ? zembra_reader_open_fd(fileno(file)) : NULL;
  if (reader == NULL) {
    perror(argv[1]);
    return 1;
  }
  zembra_member *member;
  int status, refused = 0;
  while ((status = zembra_reader_next(reader, &member)) != ZEMBRA_END) {
    if (status == ZEMBRA_NOTICE || status == ZEMBRA_EREFUSED) {
      fprintf(stderr, "%s\n", zembra_reader_message(reader));
      refused |= status == ZEMBRA_EREFUSED;
      continue;
    }
    if (status < 0) {
      fprintf(stderr, "%s: %s\n", argv[1], zembra_reader_message(reader));
      break;
    }
    printf("%s, %lld bytes\n", zembra_member_name(member, NULL),
           (long long)zembra_member_size(member));
    zembra_entry *map = zembra_member_sparse_map(member); /* NULL: no holes */
    int64_t offset, length;
    if (map != NULL && zembra_entry_sparse_reset(map) >= 0)
      while (zembra_entry_sparse_next(map, &offset, &length) == 0)
        if (length > 0) /* a last (size, 0) region only marks a trailing hole */
          printf("  data at %lld, %lld bytes\n", (long long)offset, (long long)length);
  }
  zembra_reader_free(reader);
  fclose(file);
  return status == ZEMBRA_END && !refused ? 0 : 1;
}
