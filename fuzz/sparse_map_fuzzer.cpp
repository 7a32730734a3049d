// SPDX-License-Identifier: MIT
// Differential fuzzer: decodes the input into a sequence of calls, runs them
// on the library and on the independent model, and stops at the first
// difference in a result, an out-parameter, the list, the cursor or the
// number of live blocks.
#include "support/sparse_model.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

using sparse_model::wide;

// Runs operations on a library record and on the model, taking both the choice and its arguments
// from the input. step() picks one operation, the private helpers apply it to both sides and
// compare results, and check() then compares the whole state. The picking helpers read the model,
// not the library, so that arguments gather around the current last end and size. Sums are made in
// wide and pass through clamp(), so a value beyond int64_t becomes the nearest limit instead of
// overflowing.
int64_t clamp(wide value) {
  if (value > INT64_MAX) {
    return INT64_MAX;
  }
  if (value < INT64_MIN) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(value);
}

// Owns entry_, hence the deleted copying: two copies would free the same record.
class Harness {
public:
  explicit Harness(FuzzedDataProvider &in) : in_(in) {
    plan_.fail_in(0);
    // Taken before the first record exists, because check() counts that record as one block above
    // this figure.
    live_at_start_ = test_heap::counts().live_blocks;
    renew_record();
  }
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  ~Harness() {
    plan_.fail_in(0);
    zembra_entry_free(entry_);
    if (test_heap::counts().live_blocks != live_at_start_) {
      fail("blocks leaked after the record was freed");
    }
  }

  void step() {
    // Repeated labels are weights: of the 13 values, four add a region near a boundary and two
    // advance the cursor. Adding a case means widening this range too.
    switch (in_.ConsumeIntegralInRange<int>(0, 12)) {
    case 0:
    case 1:
    case 2:
    case 3:
      add(pick_offset(), pick_length());
      break;
    case 4:
      add(in_.ConsumeIntegral<int64_t>(), in_.ConsumeIntegral<int64_t>());
      break;
    case 5:
      set_size(pick_size());
      break;
    case 6:
      expect_equal(zembra_entry_sparse_count(entry_), model_.count(), "count");
      break;
    case 7:
      expect_equal(zembra_entry_sparse_reset(entry_), model_.reset(), "reset");
      break;
    case 8:
    case 9:
      next();
      break;
    case 10:
      zembra_entry_sparse_clear(entry_);
      model_.clear();
      break;
    case 11:
      if (in_.ConsumeBool()) {
        zembra_entry_clear(entry_);
        model_.clear_record();
      } else {
        renew_record();
      }
      break;
    default:
      // Changes neither map; it only plans a refusal for an allocation that a later step makes.
      plan_.fail_in(in_.ConsumeIntegralInRange<int64_t>(1, 3));
      break;
    }
    check();
  }

private:
  void add(int64_t offset, int64_t length) {
    sparse_model::add(entry_, model_, plan_, offset, length);
  }

  void set_size(int64_t size) {
    zembra_entry_set_size(entry_, size);
    model_.set_size(size);
  }

  void next() {
    // Both sides start from the same -1, and the out-parameters are compared whatever the status,
    // so a write made by just one side shows up even when no region is returned.
    int64_t offset = -1;
    int64_t length = -1;
    int64_t model_offset = -1;
    int64_t model_length = -1;
    expect_equal(zembra_entry_sparse_next(entry_, &offset, &length),
                 model_.next(&model_offset, &model_length), "next status");
    expect_equal(offset, model_offset, "next offset");
    expect_equal(length, model_length, "next length");
  }

  // Frees the record and makes a new one; a refused allocation must give NULL.
  void renew_record() {
    zembra_entry_free(entry_);
    // Asked before zembra_entry_new() runs, since the answer is about that very allocation.
    const bool refused = plan_.next_allocation_fails();
    entry_ = zembra_entry_new();
    if ((entry_ == nullptr) != refused) {
      fail("zembra_entry_new disagrees with the refused allocation");
    }
    if (entry_ == nullptr) {
      entry_ = zembra_entry_new();
    }
    model_ = sparse_model::Map{};
  }

  wide last_end() const {
    if (model_.regions.empty()) {
      return 0;
    }
    return static_cast<wide>(model_.regions.back().offset) + model_.regions.back().length;
  }

  // With a last end of INT64_MAX, a draw of 2 gives INT64_MAX again.
  int64_t near(wide around) { return clamp(around + in_.ConsumeIntegralInRange<int>(-2, 2)); }

  int64_t extreme() {
    static constexpr int64_t kValues[] = {0, 1, -1, INT64_MAX, INT64_MAX - 1, INT64_MIN};
    return kValues[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kValues) - 1)];
  }

  int64_t pick_offset() {
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return near(last_end());
    case 1:
      return near(last_end() + in_.ConsumeIntegralInRange<int>(0, 100));
    case 2:
      return near(model_.size);
    default:
      return extreme();
    }
  }

  // Lengths that put the end near the size, small ones, and extremes.
  int64_t pick_length() {
    switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      // Size 100 and last end 30 give 68 to 72, so a region begun at 30 ends between 98 and 102.
      return near(static_cast<wide>(model_.size) - last_end());
    case 1:
      return in_.ConsumeIntegralInRange<int64_t>(0, 64);
    default:
      return extreme();
    }
  }

  int64_t pick_size() {
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return near(last_end());
    case 1:
      return in_.ConsumeIntegralInRange<int64_t>(0, 10'000);
    case 2:
      return in_.ConsumeIntegral<int64_t>();
    default:
      return extreme();
    }
  }

  void check() {
    const std::string why = sparse_model::mismatch(entry_, model_);
    if (!why.empty()) {
      fail(why.c_str());
    }
    const int64_t live = test_heap::counts().live_blocks - live_at_start_;
    // Holds the library to one block for each region: three regions must mean four live blocks. A
    // record that allocated its regions in any other way would fail here.
    if (live != 1 + static_cast<int64_t>(model_.regions.size())) {
      fail("live blocks differ from one record plus its regions");
    }
  }

  void expect_equal(int64_t actual, int64_t expected, const char *what) {
    if (actual != expected) {
      std::fprintf(stderr, "%s: library %lld, model %lld\n", what, static_cast<long long>(actual),
                   static_cast<long long>(expected));
      fail(what);
    }
  }

  [[noreturn]] static void fail(const char *why) {
    std::fprintf(stderr, "sparse_map_fuzzer: %s\n", why);
    std::abort();
  }

  FuzzedDataProvider &in_;
  sparse_model::FailurePlan plan_;
  sparse_model::Map model_;
  zembra_entry *entry_ = nullptr;
  int64_t live_at_start_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  Harness harness(in);
  // Each step takes at least one byte for its choice, so the loop ends. The harness is then
  // destroyed, which makes the last leak check.
  while (in.remaining_bytes() > 0) {
    harness.step();
  }
  return 0;
}
