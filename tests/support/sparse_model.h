/* SPDX-License-Identifier: MIT */
// An independent model of the sparse map: a vector of regions and a cursor
// index, written from the map's rules with 128-bit arithmetic instead of the
// library's overflow-free tests. The fuzzer and the allocation-failure test
// run the library and this model side by side and compare them after every
// call.
#ifndef ZEMBRA_SPARSE_MODEL_H
#define ZEMBRA_SPARSE_MODEL_H

#include "test_heap.h"
#include "zembra_entry.hpp"
#include "zembra_entry_private.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sparse_model {

// Wide enough that no sum of two int64 values overflows.
__extension__ typedef __int128 wide;

constexpr std::size_t kAtEnd = static_cast<std::size_t>(-1);

// One record's map. Allocation failures are mirrored through an allocator
// that shares the countdown of test_heap::fail_allocation.
class Map {
public:
  std::vector<zembra::region> regions;
  std::size_t cursor = kAtEnd;
  int64_t size = 0;

  void set_size(int64_t new_size) {
    if (new_size >= 0) {
      size = new_size;
    }
  }

  // `allocation_fails`: the block a new region needs is refused.
  void add(int64_t offset, int64_t length, bool allocation_fails) {
    if (offset < 0 || length < 0) {
      return;
    }
    const wide end = static_cast<wide>(offset) + length;
    if (end > INT64_MAX || end > size) {
      return;
    }
    if (!regions.empty()) {
      zembra::region &last = regions.back();
      const wide last_end = static_cast<wide>(last.offset) + last.length;
      if (last_end > offset) {
        return;
      }
      if (last_end == offset) {
        last.length += length;
        return;
      }
    }
    if (!allocation_fails) {
      regions.push_back({offset, length});
    }
  }

  // Whether add(offset, length) would ask for a new block.
  bool add_allocates(int64_t offset, int64_t length) const {
    if (offset < 0 || length < 0) {
      return false;
    }
    const wide end = static_cast<wide>(offset) + length;
    if (end > INT64_MAX || end > size) {
      return false;
    }
    if (regions.empty()) {
      return true;
    }
    const zembra::region &last = regions.back();
    return static_cast<wide>(last.offset) + last.length < offset;
  }

  int count() {
    if (regions.size() == 1 && regions[0].offset == 0 && regions[0].length >= size) {
      clear();
    }
    return regions.size() > INT_MAX ? INT_MAX : static_cast<int>(regions.size());
  }

  int reset() {
    cursor = regions.empty() ? kAtEnd : 0;
    return count();
  }

  int next(int64_t *offset, int64_t *length) {
    if (cursor == kAtEnd) {
      *offset = 0;
      *length = 0;
      return ZEMBRA_SPARSE_END;
    }
    *offset = regions[cursor].offset;
    *length = regions[cursor].length;
    cursor = cursor + 1 == regions.size() ? kAtEnd : cursor + 1;
    return 0;
  }

  void clear() {
    regions.clear();
    cursor = kAtEnd;
  }

  void clear_record() {
    clear();
    size = 0;
  }
};

// Mirrors test_heap's countdown: which allocation from now will be refused.
class FailurePlan {
public:
  void fail_in(int64_t n) {
    countdown_ = n;
    test_heap::fail_allocation(n);
  }
  // Called at every allocation the library is expected to make; returns
  // whether it is the refused one.
  bool next_allocation_fails() {
    if (countdown_ == 0) {
      return false;
    }
    return --countdown_ == 0;
  }

private:
  int64_t countdown_ = 0;
};

inline void add(zembra_entry *entry, Map &model, FailurePlan &plan, int64_t offset,
                int64_t length) {
  const bool fails = model.add_allocates(offset, length) && plan.next_allocation_fails();
  model.add(offset, length, fails);
  zembra_entry_sparse_add_entry(entry, offset, length);
}

// Empty when the record's list keeps the map's invariants and holds exactly
// the model's regions and cursor; otherwise what differs. Reads the list
// directly, so the cursor does not move.
inline std::string mismatch(const zembra_entry *entry, const Map &model) {
  std::string why;
  if ((entry->sparse_head == nullptr) != (entry->sparse_tail == nullptr)) {
    why += "head and tail are not empty together; ";
  }
  std::size_t index = 0;
  std::size_t cursor = entry->sparse_p == nullptr ? kAtEnd : kAtEnd - 1;
  const ze_sparse *last = nullptr;
  for (const ze_sparse *r = entry->sparse_head; r != nullptr; last = r, r = r->next, ++index) {
    if (r == entry->sparse_p) {
      cursor = index;
    }
    if (r->offset < 0 || r->length < 0 || r->offset > INT64_MAX - r->length) {
      why += "region " + std::to_string(index) + " out of range; ";
    }
    if (last != nullptr && r->offset <= static_cast<wide>(last->offset) + last->length) {
      why += "region " + std::to_string(index) + " does not begin after the previous end; ";
    }
    if (index >= model.regions.size() ||
        model.regions[index] != zembra::region{r->offset, r->length}) {
      why += "region " + std::to_string(index) + " is (" + std::to_string(r->offset) + ", " +
             std::to_string(r->length) + "); ";
    }
  }
  if (last != entry->sparse_tail) {
    why += "tail is not the last region; ";
  }
  if (index != model.regions.size()) {
    why += "list holds " + std::to_string(index) + " regions, model " +
           std::to_string(model.regions.size()) + "; ";
  }
  if (cursor == kAtEnd - 1) {
    why += "cursor is not on the list; ";
  } else if (cursor != model.cursor) {
    why +=
        "cursor at " + std::to_string(cursor) + ", model at " + std::to_string(model.cursor) + "; ";
  }
  if (entry->size != model.size) {
    why += "size " + std::to_string(entry->size) + ", model " + std::to_string(model.size) + "; ";
  }
  return why;
}

} // namespace sparse_model

#endif
