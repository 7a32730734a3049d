// SPDX-License-Identifier: MIT
// The map against what a user would pick instead, on identical region
// streams: a bare singly linked list with the same rules, both inlined into
// the loop (BareList, the floor for this design) and called out of line like
// a library (BareListCalled, which isolates the cost of the call), std::vector
// with the same rules (the contiguous floor), and boost::icl::interval_set on
// its hinted path.
//
// Every workload reports `op`, the time per operation (per region for
// append, merge, walk and clear; per call for count), and append reports
// `bytes_per_region`, measured with mallinfo2.
#include "bare_list.h"
#include "zembra_entry.h"

#include <benchmark/benchmark.h>
#include <boost/icl/interval_set.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Regions spaced two apart, so no two merge; or pieces that all merge.
int64_t separate_offset(int64_t i) { return 2 * i; }
int64_t contiguous_offset(int64_t i) { return 3 * i; }
constexpr int64_t kSeparateLength = 1;
constexpr int64_t kContiguousLength = 3;

class Zembra {
public:
  Zembra() : entry_(zembra_entry_new()) { zembra_entry_set_size(entry_, kSize); }
  ~Zembra() { zembra_entry_free(entry_); }
  Zembra(const Zembra &) = delete;
  Zembra &operator=(const Zembra &) = delete;

  void add(int64_t offset, int64_t length) {
    zembra_entry_sparse_add_entry(entry_, offset, length);
  }
  int count() { return zembra_entry_sparse_count(entry_); }
  int reset() { return zembra_entry_sparse_reset(entry_); }
  int next(int64_t *offset, int64_t *length) {
    return zembra_entry_sparse_next(entry_, offset, length);
  }
  void clear() { zembra_entry_sparse_clear(entry_); }

private:
  zembra_entry *entry_;
};

class Vector {
public:
  void add(int64_t offset, int64_t length) {
    if (!fits(offset, length, size_)) {
      return;
    }
    if (!regions_.empty()) {
      Region &last = regions_.back();
      const int64_t end = last.offset + last.length;
      if (end > offset) {
        return;
      }
      if (end == offset) {
        last.length += length;
        return;
      }
    }
    regions_.push_back({offset, length});
  }
  int count() {
    if (regions_.size() == 1 && regions_[0].offset == 0 && regions_[0].length >= size_) {
      clear();
    }
    return static_cast<int>(regions_.size());
  }
  int reset() {
    cursor_ = 0;
    return count();
  }
  int next(int64_t *offset, int64_t *length) {
    if (cursor_ >= regions_.size()) {
      *offset = 0;
      *length = 0;
      return -20;
    }
    *offset = regions_[cursor_].offset;
    *length = regions_[cursor_].length;
    ++cursor_;
    return 0;
  }
  void clear() {
    regions_.clear();
    regions_.shrink_to_fit();
    cursor_ = 0;
  }

private:
  struct Region {
    int64_t offset;
    int64_t length;
  };
  std::vector<Region> regions_;
  std::size_t cursor_ = 0;
  int64_t size_ = kSize;
};

// interval_set joins touching intervals by itself; the order and size tests
// are the map's own rules, made against the last interval.
class IclSet {
public:
  void add(int64_t offset, int64_t length) {
    if (!fits(offset, length, size_)) {
      return;
    }
    if (!set_.empty()) {
      const int64_t end = boost::icl::upper(*set_.rbegin());
      if (end > offset) {
        return;
      }
    }
    prior_ = set_.add(prior_, Interval::right_open(offset, offset + length));
  }
  int count() {
    const auto n = boost::icl::interval_count(set_);
    if (n == 1 && boost::icl::lower(*set_.begin()) == 0 &&
        boost::icl::upper(*set_.begin()) >= size_) {
      clear();
      return 0;
    }
    return static_cast<int>(n);
  }
  int reset() {
    const int n = count();
    cursor_ = set_.begin();
    return n;
  }
  int next(int64_t *offset, int64_t *length) {
    if (cursor_ == set_.end()) {
      *offset = 0;
      *length = 0;
      return -20;
    }
    *offset = boost::icl::lower(*cursor_);
    *length = boost::icl::upper(*cursor_) - *offset;
    ++cursor_;
    return 0;
  }
  void clear() {
    set_.clear();
    prior_ = set_.end();
    cursor_ = set_.end();
  }

private:
  using Set = boost::icl::interval_set<int64_t>;
  using Interval = boost::icl::interval_set<int64_t>::interval_type;
  Set set_;
  Set::iterator prior_ = set_.end();
  Set::iterator cursor_ = set_.end();
  int64_t size_ = kSize;
};

// Zero-length intervals vanish in an interval_set, so every stream here has
// only positive lengths; that keeps the four comparable.
template <class Map> void fill_separate(Map &map, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    map.add(separate_offset(i), kSeparateLength);
  }
}

// Bytes handed out by malloc, including blocks large enough to be mapped.
int64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

void per_operation(benchmark::State &state, int64_t operations) {
  state.counters["op"] = benchmark::Counter(static_cast<double>(operations),
                                            benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
  state.SetComplexityN(state.range(0));
}

template <class Map> void append(benchmark::State &state) {
  const int64_t n = state.range(0);
  double bytes_per_region = 0;
  for (auto _ : state) {
    auto *map = new Map;
    const int64_t before = heap_in_use();
    fill_separate(*map, n);
    state.PauseTiming();
    bytes_per_region = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    delete map;
    state.ResumeTiming();
  }
  state.counters["bytes_per_region"] = bytes_per_region;
  per_operation(state, n);
}

template <class Map> void merge(benchmark::State &state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Map map;
    for (int64_t i = 0; i < n; ++i) {
      map.add(contiguous_offset(i), kContiguousLength);
    }
    benchmark::DoNotOptimize(map.count());
  }
  per_operation(state, n);
}

template <class Map> void walk(benchmark::State &state) {
  const int64_t n = state.range(0);
  Map map;
  fill_separate(map, n);
  for (auto _ : state) {
    int64_t offset = 0;
    int64_t length = 0;
    benchmark::DoNotOptimize(map.reset());
    while (map.next(&offset, &length) == 0) {
      benchmark::DoNotOptimize(length);
    }
  }
  per_operation(state, n);
}

template <class Map> void count(benchmark::State &state) {
  const int64_t n = state.range(0);
  Map map;
  fill_separate(map, n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.count());
  }
  per_operation(state, 1);
}

template <class Map> void clear(benchmark::State &state) {
  const int64_t n = state.range(0);
  Map map;
  for (auto _ : state) {
    state.PauseTiming();
    fill_separate(map, n);
    state.ResumeTiming();
    map.clear();
  }
  per_operation(state, n);
}

#define ZEMBRA_WORKLOAD(workload)                                                                  \
  BENCHMARK_TEMPLATE(workload, Zembra)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();   \
  BENCHMARK_TEMPLATE(workload, BareList)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(); \
  BENCHMARK_TEMPLATE(workload, BareListCalled)                                                     \
      ->RangeMultiplier(10)                                                                        \
      ->Range(1000, 1000000)                                                                       \
      ->Complexity();                                                                              \
  BENCHMARK_TEMPLATE(workload, Vector)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();   \
  BENCHMARK_TEMPLATE(workload, IclSet)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity()

ZEMBRA_WORKLOAD(append);
ZEMBRA_WORKLOAD(merge);
ZEMBRA_WORKLOAD(walk);
ZEMBRA_WORKLOAD(count);

// Ways of obtaining a region's block, in the map's own pattern: n blocks of
// the region's size taken one by one, then released in the same order.
constexpr std::size_t kBlock = 24;

void *with_malloc() { return std::malloc(kBlock); }
void *with_calloc() { return std::calloc(1, kBlock); }
void *with_new_nothrow() { return ::operator new(kBlock, std::nothrow); }
void release_free(void *block) { std::free(block); }
void release_delete(void *block) { ::operator delete(block); }

template <void *(*Obtain)(), void (*Release)(void *)> void block(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<void *> blocks(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      blocks[i] = Obtain();
    }
    benchmark::ClobberMemory();
    for (std::size_t i = 0; i < n; ++i) {
      Release(blocks[i]);
    }
  }
  per_operation(state, state.range(0));
}

BENCHMARK_TEMPLATE(block, with_malloc, release_free)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(block, with_calloc, release_free)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(block, with_new_nothrow, release_delete)->Arg(1000)->Arg(1000000);

// Clearing needs a full map for every iteration, built with the timer paused.
// Left to itself the harness would run the cheapest clears (one vector
// block) hundreds of thousands of times, each after a fresh fill, so the
// count is fixed: about two million regions cleared per repetition.
template <class Map> void register_clear(const char *name) {
  for (int64_t n = 1000; n <= 1000000; n *= 10) {
    benchmark::RegisterBenchmark(name, clear<Map>)
        ->Arg(n)
        ->Iterations(std::max<int64_t>(2, 2'000'000 / n))
        ->Complexity();
  }
}

} // namespace

int main(int argc, char **argv) {
  register_clear<Zembra>("clear<Zembra>");
  register_clear<BareList>("clear<BareList>");
  register_clear<BareListCalled>("clear<BareListCalled>");
  register_clear<Vector>("clear<Vector>");
  register_clear<IclSet>("clear<IclSet>");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
