// SPDX-License-Identifier: MIT
// Records are independent: threads that each drive their own records at the
// same time must neither disturb each other nor race (run under TSan in CI).
#include "support/record.h"

#include <thread>

namespace {

// Builds, walks and clears maps on records of this thread's own; returns
// whether every walk saw exactly the regions it built.
bool drive_own_records(int64_t seed) {
  bool all_right = true;
  for (int round = 0; round < 200; ++round) {
    zembra::entry_ptr entry = record_of_size(1'000'000);
    Regions expected;
    for (int64_t i = 0; i < 50; ++i) {
      const region r{seed + i * 100, 10 + i % 7};
      zembra_entry_sparse_add_entry(entry.get(), r.offset, r.length);
      expected.push_back(r);
    }
    all_right = all_right && zembra::sparse_regions(entry.get()) == expected;
    zembra_entry_clear(entry.get());
    all_right = all_right && zembra_entry_sparse_count(entry.get()) == 0;
  }
  return all_right && test_heap::counts().live_blocks == 0;
}

TEST(Threads, RecordsOnDifferentThreadsAreIndependent) {
  constexpr int kThreads = 8;
  bool results[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] { results[t] = drive_own_records(1 + t); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(results[t]) << "thread " << t;
  }
}

} // namespace
