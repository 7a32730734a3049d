// SPDX-License-Identifier: MIT
// Every allocation of a scripted scenario refused in turn: each time the
// records must agree with the model after every step, exactly one allocation
// must have been refused, the rest of the scenario must work, and no block
// may be left behind.
#include "support/record.h"
#include "support/sparse_model.h"

#include <iostream>

namespace {

using sparse_model::FailurePlan;

struct Checked {
  zembra_entry *entry;
  sparse_model::Map model;
};

void expect_agree(const Checked &c) { EXPECT_EQ(sparse_model::mismatch(c.entry, c.model), ""); }

// A refused zembra_entry_new returns NULL; the scenario then asks again.
Checked new_record(FailurePlan &plan) {
  const bool refused = plan.next_allocation_fails();
  zembra_entry *entry = zembra_entry_new();
  EXPECT_EQ(entry == nullptr, refused);
  if (entry == nullptr) {
    entry = zembra_entry_new();
  }
  return {entry, {}};
}

void add(Checked &c, FailurePlan &plan, int64_t offset, int64_t length) {
  sparse_model::add(c.entry, c.model, plan, offset, length);
  expect_agree(c);
}

void set_size(Checked &c, int64_t size) {
  zembra_entry_set_size(c.entry, size);
  c.model.set_size(size);
}

void expect_walk(Checked &c, int steps) {
  for (int i = 0; i < steps; ++i) {
    int64_t offset = -1;
    int64_t length = -1;
    int64_t model_offset = -1;
    int64_t model_length = -1;
    EXPECT_EQ(zembra_entry_sparse_next(c.entry, &offset, &length),
              c.model.next(&model_offset, &model_length));
    EXPECT_EQ(offset, model_offset);
    EXPECT_EQ(length, model_length);
  }
  expect_agree(c);
}

void run_scenario(FailurePlan &plan) {
  Checked a = new_record(plan);
  set_size(a, 1'000'000);
  for (int64_t i = 0; i < 40; ++i) {
    add(a, plan, i * 100, 10);
    add(a, plan, i * 100 + 10, 5); // merges, or starts a region if the last was refused
  }
  EXPECT_EQ(zembra_entry_sparse_reset(a.entry), a.model.reset());
  expect_walk(a, 10);

  Checked b = new_record(plan);
  set_size(b, 500);
  add(b, plan, 0, 100);
  add(b, plan, 200, 50);
  add(b, plan, 250, 10);
  add(b, plan, 100, 1); // out of order: ignored, no allocation
  EXPECT_EQ(zembra_entry_sparse_count(b.entry), b.model.count());

  for (int64_t i = 0; i < 20; ++i) {
    add(a, plan, 10'000 + i * 50, 20);
  }
  EXPECT_EQ(zembra_entry_sparse_count(a.entry), a.model.count());
  expect_walk(a, 80);

  zembra_entry_sparse_clear(a.entry);
  a.model.clear();
  add(a, plan, 0, 10);
  add(a, plan, 20, 10);
  EXPECT_EQ(zembra_entry_sparse_reset(a.entry), a.model.reset());
  expect_walk(a, 3);

  zembra_entry_clear(b.entry);
  b.model.clear_record();
  set_size(b, 10);
  add(b, plan, 0, 10);
  EXPECT_EQ(zembra_entry_sparse_reset(b.entry), b.model.reset());
  expect_walk(b, 1);

  zembra_entry_free(a.entry);
  zembra_entry_free(b.entry);
}

TEST(EveryAllocationFailedInTurn, RecordsStayConsistentAndNothingLeaks) {
  const test_heap::Counts start = test_heap::counts();
  FailurePlan plan;
  run_scenario(plan);
  const int64_t allocations = test_heap::counts().allocations - start.allocations;
  ASSERT_GT(allocations, 60);
  std::cout << "failing each of " << allocations << " allocations in turn\n";
  EXPECT_EQ(test_heap::counts().live_blocks, start.live_blocks);

  for (int64_t k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
    const test_heap::Counts before = test_heap::counts();
    plan.fail_in(k);
    run_scenario(plan);
    EXPECT_EQ(test_heap::counts().failures - before.failures, 1);
    EXPECT_EQ(test_heap::counts().live_blocks, before.live_blocks);
    plan.fail_in(0);
  }
}

} // namespace
