// SPDX-License-Identifier: MIT
#include "zembra_entry_private.h"

#include <cstdlib>

// Memory comes uninitialised from malloc, null when that fails.
void *ze_heap_alloc(std::size_t size) noexcept { return std::malloc(size); }

// A null block is a no-op.
void ze_heap_free(void *block) noexcept { std::free(block); }
