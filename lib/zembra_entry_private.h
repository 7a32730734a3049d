/* SPDX-License-Identifier: MIT */
// Layout of the entry record and its regions, shared by the library's sources
// and by its own tests. Never installed.
#ifndef ZEMBRA_ENTRY_PRIVATE_H
#define ZEMBRA_ENTRY_PRIVATE_H

#include "zembra_entry.h"

#include <cstddef>
#include <cstdint>

struct ze_sparse {
  ze_sparse *next;
  int64_t offset;
  int64_t length;
};

struct zembra_entry {
  int64_t size;
  ze_sparse *sparse_head;
  ze_sparse *sparse_tail;
  ze_sparse *sparse_p;
};

// Every block the library holds comes from and goes back through these two.
// The library links lib/zembra_heap.cpp; the tests link their own pair that
// counts blocks and fails chosen allocations.
void *ze_heap_alloc(std::size_t size) noexcept;
void ze_heap_free(void *block) noexcept;

// Releases every region. The exported functions call this rather than each
// other, so that the shared library's own calls never go through the PLT.
void ze_sparse_clear(zembra_entry *entry) noexcept;
// zembra_entry_sparse_scan() of a regular file whose size the caller has
// just taken from its descriptor.
int ze_sparse_scan_sized(zembra_entry *entry, int fd, int64_t size) noexcept;

// The size as the map reads it; inline for the same reason.
inline int64_t ze_entry_size(const zembra_entry *entry) noexcept { return entry->size; }

// Links a new region after the last; ZEMBRA_SPARSE_ENOMEM leaves the map as
// it was. Out of line, so that the merge path, which needs no block, saves
// no registers.
[[gnu::noinline]] int ze_sparse_append(zembra_entry *entry, int64_t offset,
                                       int64_t length) noexcept;

// The add with its status. Sign, overflow (in the subtracting form, which
// cannot overflow itself), size and order tests, in that order: the size is
// read only once the first two pass. Inline into both exported adds and the
// decoders, so the silent add pays for no status and a decoder for no call.
[[gnu::always_inline]] inline int ze_sparse_add(zembra_entry *entry, int64_t offset,
                                                int64_t length) noexcept {
  if (offset < 0 || length < 0) {
    return ZEMBRA_SPARSE_ENEGATIVE;
  }
  if (offset > INT64_MAX - length) {
    return ZEMBRA_SPARSE_EOVERFLOW;
  }
  if (offset + length > ze_entry_size(entry)) {
    return ZEMBRA_SPARSE_EPASTSIZE;
  }
  ze_sparse *last = entry->sparse_tail;
  if (last != nullptr) {
    const int64_t last_end = last->offset + last->length;
    if (last_end > offset) {
      return ZEMBRA_SPARSE_EORDER;
    }
    if (last_end == offset) {
      last->length += length;
      return 0;
    }
  }
  return ze_sparse_append(entry, offset, length);
}

#endif // ZEMBRA_ENTRY_PRIVATE_H
