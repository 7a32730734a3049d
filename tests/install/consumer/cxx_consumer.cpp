// SPDX-License-Identifier: MIT
#include <zembra_entry.hpp>

#include <iostream>

// Stores two regions with a gap between them, 10 to 15 and 40 to 45, which must come back unmerged
// and in order; the exit code tells the result.
int main() {
  zembra::entry_ptr entry = zembra::make_entry();
  if (!entry) {
    return 1;
  }
  zembra_entry_set_size(entry.get(), 100);
  zembra_entry_sparse_add_entry(entry.get(), 10, 5);
  zembra_entry_sparse_add_entry(entry.get(), 40, 5);
  const std::vector<zembra::region> expected{{10, 5}, {40, 5}};
  const bool ok = zembra::sparse_regions(entry.get()) == expected;
  std::cout << "cxx_consumer: " << (ok ? "works" : "FAILED") << "\n";
  return ok ? 0 : 1;
}
