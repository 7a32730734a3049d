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

// zembra_entry_sparse_add_checked() for the library's own callers.
int ze_sparse_add(zembra_entry *entry, int64_t offset, int64_t length) noexcept;

// The size as the map reads it; inline for the same reason.
inline int64_t ze_entry_size(const zembra_entry *entry) noexcept { return entry->size; }

#endif // ZEMBRA_ENTRY_PRIVATE_H
