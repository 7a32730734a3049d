/* SPDX-License-Identifier: MIT */
/* The public header used from plain C: it must compile as C99 and link
 * as a C program does. Exits non-zero on the first wrong result. */
#include "zembra_entry.h"

#include <stdint.h>
#include <stdio.h>

/* Failed checks add up here: a failure does not stop the run, and main turns the total into the
   exit status. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "c_api_test: %s\n", what);
    ++failures;
  }
}

int main(void) {
  zembra_entry *entry = zembra_entry_new();
  /* Starting at -1 shows that the first call really wrote its results, since the first region's
     offset is 0. */
  int64_t offset = -1;
  int64_t length = -1;

  check(zembra_version_number() == ZEMBRA_VERSION_NUMBER, "version number");
  check(zembra_version_string()[0] != '\0', "version string");
  check(entry != NULL, "new returned NULL");
  /* Every later check needs an entry, so this is the one failure that ends the run at once. */
  if (entry == NULL) {
    return 1;
  }
  zembra_entry_set_size(entry, 1000);
  check(zembra_entry_size(entry) == 1000, "size not kept");
  zembra_entry_sparse_add_entry(entry, 0, 100);
  /* This region starts where the first one ends, so the two are expected back as one: 0 + 100 + 50
     gives length 150. The next starts at 200, past the gap from 150, and stays separate. */
  zembra_entry_sparse_add_entry(entry, 100, 50);
  zembra_entry_sparse_add_entry(entry, 200, 50);
  /* A negative offset must add nothing, or the count below would be 3. */
  zembra_entry_sparse_add_entry(entry, -1, 10);
  check(zembra_entry_sparse_reset(entry) == 2, "reset count");
  check(zembra_entry_sparse_next(entry, &offset, &length) == 0, "first next");
  check(offset == 0 && length == 150, "first region");
  check(zembra_entry_sparse_next(entry, &offset, &length) == 0, "second next");
  check(offset == 200 && length == 50, "second region");
  check(zembra_entry_sparse_next(entry, &offset, &length) == ZEMBRA_SPARSE_END, "end status");
  check(offset == 0 && length == 0, "end writes zeros");
  zembra_entry_sparse_clear(entry);
  check(zembra_entry_sparse_count(entry) == 0, "clear");
  zembra_entry_clear(entry);
  check(zembra_entry_size(entry) == 0, "record clear");
  zembra_entry_free(entry);
  zembra_entry_free(NULL);
  if (failures == 0) {
    printf("c_api_test: all checks passed\n");
  }
  return failures == 0 ? 0 : 1;
}
