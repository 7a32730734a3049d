// SPDX-License-Identifier: MIT
// Compiled apart from the benchmark loop, so every operation is a real call.
#include "bare_list.h"

void BareListCalled::add(int64_t offset, int64_t length) { list_.add(offset, length); }
int BareListCalled::count() { return list_.count(); }
int BareListCalled::reset() { return list_.reset(); }
int BareListCalled::next(int64_t *offset, int64_t *length) { return list_.next(offset, length); }
void BareListCalled::clear() { list_.clear(); }
