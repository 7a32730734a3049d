// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace zembra_test {

// An archive held in memory, for a reader's read callback (from_memory).
struct Memory {
  std::string bytes;
  std::size_t at = 0;
};

// As much of what is left as the buffer holds; 0 at the end.
inline std::ptrdiff_t from_memory(void *user_data, void *buffer, std::size_t capacity) {
  auto *m = static_cast<Memory *>(user_data);
  const std::size_t n = std::min(capacity, m->bytes.size() - m->at);
  std::memcpy(buffer, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<std::ptrdiff_t>(n);
}

} // namespace zembra_test
