// SPDX-License-Identifier: MIT
// C++ conveniences over zembra_entry.h: an owning handle for a record and the
// map collected into a vector. Header-only; everything goes through the C API.
#ifndef ZEMBRA_ENTRY_HPP
#define ZEMBRA_ENTRY_HPP

#include "zembra_entry.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zembra {

struct region {
  int64_t offset;
  int64_t length;

  friend bool operator==(const region &a, const region &b) {
    return a.offset == b.offset && a.length == b.length;
  }
  friend bool operator!=(const region &a, const region &b) { return !(a == b); }
};

struct entry_deleter {
  void operator()(zembra_entry *entry) const noexcept { zembra_entry_free(entry); }
};

// Frees its record when it goes out of scope.
using entry_ptr = std::unique_ptr<zembra_entry, entry_deleter>;

// Empty when memory runs out, like zembra_entry_new().
inline entry_ptr make_entry() noexcept { return entry_ptr(zembra_entry_new()); }

// Resets the cursor and walks the map to its end; the count's whole-data rule
// applies as it does for zembra_entry_sparse_reset(). The vector may throw
// std::bad_alloc; the record is then left with its cursor on the way.
inline std::vector<region> sparse_regions(zembra_entry *entry) {
  std::vector<region> regions;
  regions.reserve(static_cast<std::size_t>(zembra_entry_sparse_reset(entry)));
  region r{};
  while (zembra_entry_sparse_next(entry, &r.offset, &r.length) == 0) {
    regions.push_back(r);
  }
  return regions;
}

} // namespace zembra

#endif // ZEMBRA_ENTRY_HPP
