/* SPDX-License-Identifier: MIT */
#include <zembra_entry.h>

#include <stdio.h>

/* Builds a sparse map through the C interface and exits with 0 only if it reads back as expected. */
int main(void) {
  zembra_entry *entry = zembra_entry_new();
  int64_t offset = 0;
  int64_t length = 0;
  int ok = 0;

  if (entry == NULL) {
    return 1;
  }
  zembra_entry_set_size(entry, 100);
  zembra_entry_sparse_add_entry(entry, 10, 5);
  zembra_entry_sparse_add_entry(entry, 15, 5);
  /* Region 10+5 ends where 15+5 begins, so one region 10+10 must come back. The reset has to come
     first, before the walk. */
  ok = zembra_entry_sparse_reset(entry) == 1 &&
       zembra_entry_sparse_next(entry, &offset, &length) == 0 && offset == 10 && length == 10 &&
       zembra_entry_sparse_next(entry, &offset, &length) == ZEMBRA_SPARSE_END;
  zembra_entry_free(entry);
  printf("c_consumer: zembra %d.%d.%d %s\n", ZEMBRA_VERSION_MAJOR, ZEMBRA_VERSION_MINOR,
         ZEMBRA_VERSION_PATCH, ok ? "works" : "FAILED");
  return ok ? 0 : 1;
}
