// SPDX-License-Identifier: MIT
// The minimal entry record: a size and the three fields of its sparse map.
#include "zembra_entry_private.h"

#include <new>

// Returns NULL, and holds nothing, when the allocation fails.
zembra_entry *zembra_entry_new(void) noexcept {
  void *block = ze_heap_alloc(sizeof(zembra_entry));
  if (block == nullptr) {
    return nullptr;
  }
  return new (block) zembra_entry{};
}

void zembra_entry_free(zembra_entry *entry) noexcept {
  if (entry == nullptr) {
    return;
  }
  ze_sparse_clear(entry);
  ze_heap_free(entry);
}

void zembra_entry_clear(zembra_entry *entry) noexcept {
  ze_sparse_clear(entry);
  entry->size = 0;
}

// A negative size describes no member; like every input the record cannot
// accept, it leaves the record as it was.
void zembra_entry_set_size(zembra_entry *entry, int64_t size) noexcept {
  if (size < 0) {
    return;
  }
  entry->size = size;
}

int64_t zembra_entry_size(const zembra_entry *entry) noexcept { return ze_entry_size(entry); }

int zembra_version_number(void) noexcept { return ZEMBRA_VERSION_NUMBER; }

const char *zembra_version_string(void) noexcept { return ZEMBRA_VERSION_STRING; }
