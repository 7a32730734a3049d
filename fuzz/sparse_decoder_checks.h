/* SPDX-License-Identifier: MIT */
// What every decoder fuzz target checks after a member: an error leaves the
// map empty, an accepted map keeps the map's rules, and nothing leaks. An
// accepted map then goes through the encoder and the 1.0 decoder again and
// must come back as the widening says.
#ifndef ZEMBRA_FUZZ_SPARSE_DECODER_CHECKS_H
#define ZEMBRA_FUZZ_SPARSE_DECODER_CHECKS_H

#include "support/sparse_codec.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_checks {

[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

inline void expect_valid(const Regions &map, int64_t size) {
  int64_t end = -1;
  for (const region &r : map) {
    if (r.offset < 0 || r.length < 0 || r.offset > INT64_MAX - r.length ||
        r.offset + r.length > size) {
      fail("region outside the member");
    }
    if (r.offset < end || (r.offset == end && end != -1)) {
      fail("regions out of order or not merged");
    }
    end = r.offset + r.length;
  }
}

inline void expect_round_trip(const Regions &map, int64_t size) {
  if (map.empty()) {
    return; // the encoder refuses an empty map: it describes no holes
  }
  zembra::entry_ptr entry = record_of_size(size);
  for (const region &r : map) {
    if (zembra_entry_sparse_add_checked(entry.get(), r.offset, r.length) != 0) {
      fail("a decoded map does not add back");
    }
  }
  std::size_t length = 0;
  if (zembra_entry_sparse_encode_pax1(entry.get(), nullptr, 0, &length) != ZEMBRA_SPARSE_ENOSPACE) {
    return; // out of memory, when the fuzzer refuses allocations
  }
  std::string text(length, '\0');
  if (zembra_entry_sparse_encode_pax1(entry.get(), text.data(), text.size(), &length) != 0) {
    fail("encode with room failed");
  }
  const Regions expected = sparse_codec::widened(map, size);
  if (sparse_codec::walk(entry.get()) != expected) {
    fail("encoder's map differs from the widening");
  }
  const sparse_codec::Outcome again =
      sparse_codec::decode_pax(ZEMBRA_SPARSE_DEFAULT_LIMIT,
                               {{"GNU.sparse.major", "1"},
                                {"GNU.sparse.minor", "0"},
                                {"GNU.sparse.realsize", std::to_string(size)}},
                               text, 333);
  if (again.status != 0 || again.map != expected) {
    fail("encoded map does not decode to the widened map");
  }
}

// After a finish: checks the outcome and, for an accepted map, the round trip.
inline void expect_sound(int status, zembra_entry *entry) {
  const Regions map = sparse_codec::walk(entry);
  if (status != 0) {
    if (!map.empty()) {
      fail("an error left regions behind");
    }
    return;
  }
  expect_valid(map, zembra_entry_size(entry));
  expect_round_trip(map, zembra_entry_size(entry));
}

// Whole-run leak check: the record and decoder are freed, no block is left.
inline void expect_no_blocks(int64_t live_before) {
  if (test_heap::counts().live_blocks != live_before) {
    fail("blocks leaked");
  }
}

} // namespace fuzz_checks

#endif
