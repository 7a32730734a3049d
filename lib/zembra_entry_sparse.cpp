// SPDX-License-Identifier: MIT
// The sparse map of an entry record: a singly linked list of regions in
// ascending order, with a tail for constant-time appends and a cursor.
#include "zembra_entry_private.h"

#include <climits>
#include <new>

namespace {

// Stops at INT_MAX: the result is an int, and a longer list must not make it
// overflow into a negative count.
int count_regions(const zembra_entry *entry) {
  int count = 0;
  for (const ze_sparse *region = entry->sparse_head; region != nullptr && count < INT_MAX;
       region = region->next) {
    ++count;
  }
  return count;
}

// A lone region from 0 to (at least) the size is data without holes.
bool is_whole_data(const zembra_entry *entry, int count) {
  return count == 1 && entry->sparse_head->offset == 0 &&
         entry->sparse_head->length >= ze_entry_size(entry);
}

int count_after_whole_data_rule(zembra_entry *entry) {
  const int count = count_regions(entry);
  if (is_whole_data(entry, count)) {
    ze_sparse_clear(entry);
    return 0;
  }
  return count;
}

} // namespace

// A loop rather than recursion: a map of millions of regions must not
// exhaust the stack.
void ze_sparse_clear(zembra_entry *entry) noexcept {
  while (entry->sparse_head != nullptr) {
    ze_sparse *following = entry->sparse_head->next;
    ze_heap_free(entry->sparse_head);
    entry->sparse_head = following;
  }
  entry->sparse_tail = nullptr;
  entry->sparse_p = nullptr;
}

// Allocates first and links second, so a failed allocation leaves the map
// exactly as it was.
int ze_sparse_append(zembra_entry *entry, int64_t offset, int64_t length) noexcept {
  void *block = ze_heap_alloc(sizeof(ze_sparse));
  if (block == nullptr) {
    return ZEMBRA_SPARSE_ENOMEM;
  }
  auto *region = new (block) ze_sparse{nullptr, offset, length};
  if (entry->sparse_tail == nullptr) {
    entry->sparse_head = region;
  } else {
    entry->sparse_tail->next = region;
  }
  entry->sparse_tail = region;
  return 0;
}

void zembra_entry_sparse_add_entry(zembra_entry *entry, int64_t offset, int64_t length) noexcept {
  ze_sparse_add(entry, offset, length);
}

int zembra_entry_sparse_add_checked(zembra_entry *entry, int64_t offset, int64_t length) noexcept {
  return ze_sparse_add(entry, offset, length);
}

void zembra_entry_sparse_clear(zembra_entry *entry) noexcept { ze_sparse_clear(entry); }

int zembra_entry_sparse_count(zembra_entry *entry) noexcept {
  return count_after_whole_data_rule(entry);
}

int zembra_entry_sparse_reset(zembra_entry *entry) noexcept {
  entry->sparse_p = entry->sparse_head;
  return count_after_whole_data_rule(entry);
}

int zembra_entry_sparse_next(zembra_entry *entry, int64_t *offset, int64_t *length) noexcept {
  const ze_sparse *region = entry->sparse_p;
  if (region == nullptr) {
    *offset = 0;
    *length = 0;
    return ZEMBRA_SPARSE_END;
  }
  *offset = region->offset;
  *length = region->length;
  entry->sparse_p = region->next;
  return 0;
}
