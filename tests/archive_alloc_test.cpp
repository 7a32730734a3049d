// SPDX-License-Identifier: MIT
// Memory running out anywhere in the archive reader, writer and extraction:
// each allocation in turn fails, of the C++ code (through operator new,
// replaced here) and of the entry code (through the tests' heap). Every run
// ends in the out-of-memory status, or a NULL reader or writer, or the full
// result; and nothing is left behind: no memory, no descriptor, no file
// half-written.
#include "support/tar_builder.h"
#include "support/test_heap.h"
#include "zembra_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The replaced operator new takes its blocks from malloc, so free is right.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Armed only around the library's calls, so that the test's own
// allocations never fail.
thread_local int64_t fail_countdown = 0; // the n-th allocation from now fails; 0: none
thread_local int64_t live_allocations = 0;
thread_local bool failed_one = false;

} // namespace

void *operator new(std::size_t size) {
  if (fail_countdown > 0 && --fail_countdown == 0) {
    failed_one = true;
    throw std::bad_alloc();
  }
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  ++live_allocations;
  return block;
}

void operator delete(void *block) noexcept {
  if (block != nullptr) {
    --live_allocations;
    std::free(block);
  }
}

void operator delete(void *block, std::size_t) noexcept { operator delete(block); }

namespace {

struct Memory {
  const std::string *bytes;
  std::size_t at;
};

std::ptrdiff_t from_memory(void *user_data, void *buffer, std::size_t capacity) {
  auto *m = static_cast<Memory *>(user_data);
  const std::size_t n = std::min(capacity, m->bytes->size() - m->at);
  std::memcpy(buffer, m->bytes->data() + m->at, n);
  m->at += n;
  return static_cast<std::ptrdiff_t>(n);
}

// A walk of the whole archive: the statuses' sum and count, without
// allocating. -1 when the reader could not be made.
struct Outcome {
  int64_t status_sum = 0;
  int steps = 0;
  bool out_of_memory = false;
  bool opened = true;
};

Outcome walk(const std::string &archive) {
  Outcome outcome;
  Memory memory{&archive, 0};
  zembra_reader *reader = zembra_reader_open(from_memory, &memory);
  if (reader == nullptr) {
    outcome.opened = false;
    return outcome;
  }
  for (int status = 0; status != ZEMBRA_END;) {
    zembra_member *m = nullptr;
    status = zembra_reader_next(reader, &m);
    char buffer[300];
    std::size_t length = 0;
    while (status == 0 && zembra_reader_read(reader, buffer, sizeof buffer, &length) == 0) {
    }
    outcome.status_sum += status;
    ++outcome.steps;
    if (status == ZEMBRA_ENOMEM) {
      outcome.out_of_memory = true;
      break;
    }
    if (status < 0 && status != ZEMBRA_EREFUSED && status != ZEMBRA_END) {
      break;
    }
  }
  zembra_reader_free(reader);
  return outcome;
}

std::string archive() {
  using namespace tar_builder;
  return pax_header({{"GNU.sparse.size", "2048"},
                     {"GNU.sparse.numblocks", "2"},
                     {"GNU.sparse.map", "0,512,1024,512"},
                     {"GNU.sparse.name", "sparse"},
                     {"uid", "99999999999999999"}}) +
         member("GNUSparseFile.0/sparse", std::string(1024, 's')) +
         pax_header({{"comment", "global"}}, 'g') + member("plain", "data") + end_blocks();
}

enum class Heap { operator_new, entry_heap };

// Runs `run(n)` with the n-th allocation failed, for n = 1, 2, ... until a
// run in which none failed, which must end as `full` did. Each run must
// give back every block it took and end in ENOMEM (or not open at all).
// `prepare(n)` sets up a run and `check(n)` looks at what it left, their
// allocations neither failed nor counted.
template <class Prepare, class Run, class Check>
void fail_each_allocation_in_turn(Heap heap, const Outcome &full, Prepare prepare, Run run,
                                  Check check) {
  for (int64_t n = 1;; ++n) {
    prepare(n);
    const int64_t live_before = live_allocations;
    const int64_t blocks_before = test_heap::counts().live_blocks;
    failed_one = false;
    const int64_t heap_failures = test_heap::counts().failures;
    if (heap == Heap::operator_new) {
      fail_countdown = n;
    } else {
      test_heap::fail_allocation(n);
    }
    const Outcome outcome = run(n);
    fail_countdown = 0;
    test_heap::fail_allocation(0);
    const bool failed = failed_one || test_heap::counts().failures != heap_failures;
    ASSERT_EQ(live_allocations, live_before) << "allocation " << n;
    ASSERT_EQ(test_heap::counts().live_blocks, blocks_before) << "allocation " << n;
    check(n);
    if (!failed) {
      EXPECT_EQ(outcome.status_sum, full.status_sum);
      EXPECT_EQ(outcome.steps, full.steps);
      return; // every allocation has failed once
    }
    EXPECT_TRUE(!outcome.opened || outcome.out_of_memory)
        << "allocation " << n << ": " << outcome.status_sum - full.status_sum;
  }
}

class AllocationFailure : public ::testing::TestWithParam<Heap> {};

TEST_P(AllocationFailure, EndsInOutOfMemoryAndLeaksNothing) {
  const std::string bytes = archive();
  const Outcome full = walk(bytes);
  ASSERT_TRUE(full.opened);
  ASSERT_FALSE(full.out_of_memory);
  fail_each_allocation_in_turn(
      GetParam(), full, [](int64_t) {}, [&](int64_t) { return walk(bytes); }, [](int64_t) {});
}

// The archive extracted into `dir`, without allocating; the statuses as
// for walk(), `opened` false when the reader or extractor could not be made.
// `check` looks at the target when memory ran out, before the extractor is
// freed (which would remove a file being made too); with `threads` (as
// ZEMBRA_EXTRACT_THREADS) other than 1, after it: files may still be in
// flight when the reader runs out of memory, and are complete once freed.
Outcome extract(const std::string &archive, int dir, int64_t threads,
                const std::function<void()> &check) {
  Outcome outcome;
  Memory memory{&archive, 0};
  zembra_reader *reader = zembra_reader_open(from_memory, &memory);
  zembra_extractor *extractor = zembra_extractor_new(dir);
  outcome.opened = reader != nullptr && extractor != nullptr &&
                   zembra_extractor_set_option(extractor, ZEMBRA_EXTRACT_THREADS, threads) == 0;
  for (int status = 0; outcome.opened && status != ZEMBRA_END;) {
    zembra_member *m = nullptr;
    status = zembra_reader_next(reader, &m);
    if (status == 0 || status == ZEMBRA_EREFUSED) {
      status = zembra_extractor_extract(extractor, reader, m);
    }
    outcome.status_sum += status;
    ++outcome.steps;
    if (status == ZEMBRA_ENOMEM) {
      outcome.out_of_memory = true;
      break;
    }
    if (status < 0 && status != ZEMBRA_EREFUSED && status != ZEMBRA_END) {
      break;
    }
  }
  const auto look = [&] {
    const int64_t countdown = fail_countdown;
    fail_countdown = 0;
    check();
    fail_countdown = countdown;
  };
  if (outcome.out_of_memory && threads == 1) {
    look();
  }
  if (outcome.opened && !outcome.out_of_memory) {
    const int status = zembra_extractor_finish(extractor);
    outcome.out_of_memory = status == ZEMBRA_ENOMEM;
    outcome.status_sum += status;
  }
  zembra_extractor_free(extractor);
  zembra_reader_free(reader);
  if (outcome.out_of_memory && threads != 1) {
    look();
  }
  return outcome;
}

std::string extracted_archive() {
  using namespace tar_builder;
  Header directory;
  directory.name = "d/";
  directory.type = '5';
  directory.mode = "0000755";
  return pax_header({{"GNU.sparse.size", "2048"},
                     {"GNU.sparse.numblocks", "2"},
                     {"GNU.sparse.map", "0,512,1024,512"},
                     {"GNU.sparse.name", "d/sparse"}}) +
         member("GNUSparseFile.0/sparse", std::string(1024, 's')) + header(directory) +
         // As root the owner's name is looked up, allocating, once the
         // data is written.
         pax_header({{"uname", "zembra-test-user"}}) + member("plain", std::string(3000, 'p')) +
         pax_header({{"gname", "zembra-test-group"}}) + member("plain", std::string(2000, 'q')) +
         member("/absolute", "a") + member("weird", "w", 'Z') + member("../out", "o") +
         // Small files, on threads when there are.
         member("d/p1", std::string(100, '1')) + member("d/p2", std::string(200, '2')) +
         member("d/p3", std::string(300, '3')) + end_blocks();
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// What is in the target: each file whole, or not there.
void expect_whole_files(const std::string &target, int64_t n) {
  const std::set<std::string> allowed = {"d",     "d/sparse", "plain", "absolute",
                                         "weird", "d/p1",     "d/p2",  "d/p3"};
  for (const auto &e : std::filesystem::recursive_directory_iterator(target)) {
    const std::string name = e.path().lexically_relative(target).string();
    ASSERT_TRUE(allowed.count(name) == 1) << name << " after allocation " << n;
    if (e.is_regular_file()) {
      // Made 0600, the member's 0644 once complete.
      EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0644))
          << name << " after allocation " << n;
      const auto size = e.file_size();
      EXPECT_TRUE(name != "d/sparse" || size == 2048) << n;
      EXPECT_TRUE(name != "plain" || size == 3000 || size == 2000) << n;
      EXPECT_TRUE(name.rfind("d/p", 0) != 0 || size == 100 * std::stoul(name.substr(3))) << n;
    }
  }
}

void sweep_extraction(Heap heap, int64_t threads) {
  const mode_t old_umask = umask(022);
  char path[] = "/tmp/zembra-alloc-XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  const std::string target = path;
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string bytes = extracted_archive();
  const Outcome full = extract(bytes, dir, threads, [] {});
  ASSERT_TRUE(full.opened);
  ASSERT_FALSE(full.out_of_memory);
  int fd = -1;
  std::size_t descriptors = 0;
  const auto prepare = [&](int64_t) {
    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    descriptors = open_descriptors();
  };
  const auto run = [&](int64_t n) {
    return extract(bytes, fd, threads, [&] { expect_whole_files(target, n); });
  };
  const auto check = [&](int64_t n) {
    ASSERT_EQ(open_descriptors(), descriptors) << "allocation " << n;
    close(fd);
    expect_whole_files(target, n);
  };
  fail_each_allocation_in_turn(heap, full, prepare, run, check);
  close(dir);
  std::filesystem::remove_all(target);
  umask(old_umask);
}

TEST_P(AllocationFailure, ExtractionEndsInOutOfMemoryAndLeavesNothingHalfWritten) {
  sweep_extraction(GetParam(), 1);
}

// The small files written on threads, whose work allocates nothing: memory
// runs out on the caller's thread alone, and the files in flight are
// finished before the call returns.
TEST_P(AllocationFailure, ExtractionOnThreadsEndsInOutOfMemoryAndLeavesNothingHalfWritten) {
  sweep_extraction(GetParam(), 3);
}

INSTANTIATE_TEST_SUITE_P(Heaps, AllocationFailure,
                         ::testing::Values(Heap::operator_new, Heap::entry_heap),
                         [](const auto &param) {
                           return param.param == Heap::operator_new ? "OperatorNew" : "EntryHeap";
                         });

// The writer's sink: a fixed buffer, so that taking bytes allocates nothing.
struct Sink {
  unsigned char bytes[1 << 16];
  std::size_t length = 0;
};

std::ptrdiff_t to_sink(void *user_data, const void *data, std::size_t length) {
  auto *sink = static_cast<Sink *>(user_data);
  const std::size_t n = std::min(length, sizeof sink->bytes - sink->length);
  std::memcpy(sink->bytes + sink->length, data, n);
  sink->length += n;
  return n == 0 ? -1 : static_cast<std::ptrdiff_t>(n);
}

// A sparse member of long name and its own record, then `tree` through
// add_path, then the members of a small archive copied as read, in one of
// the ZEMBRA_FORMAT_ values: the statuses' sum and the bytes written.
Outcome write_archive(zembra_entry *map, const std::string &tree, Sink &sink, int format) {
  static const std::string name = std::string(150, 'n') + "/sparse";
  static const std::string data(1024, 'd');
  Outcome outcome;
  sink.length = 0;
  zembra_writer *writer = zembra_writer_open(to_sink, &sink);
  if (writer == nullptr) {
    outcome.opened = false;
    return outcome;
  }
  zembra_member *member = zembra_member_new();
  int steps[] = {
      member == nullptr ? ZEMBRA_ENOMEM : 0,
      member == nullptr ? 0 : zembra_member_set_name(member, name.data(), name.size()),
      member == nullptr ? 0 : zembra_member_add_pax_record(member, "comment", 7, "kept", 4),
      member == nullptr ? 0 : zembra_member_set_sparse_map(member, map),
  };
  for (const int step : steps) {
    outcome.status_sum += step;
    outcome.out_of_memory = outcome.out_of_memory || step == ZEMBRA_ENOMEM;
  }
  const auto step = [&](int status) {
    if (!outcome.out_of_memory) {
      outcome.status_sum += status;
      ++outcome.steps;
      outcome.out_of_memory = status == ZEMBRA_ENOMEM;
    }
  };
  step(zembra_writer_set_option(writer, ZEMBRA_WRITE_FORMAT, format));
  if (member != nullptr) {
    step(zembra_writer_write_header(writer, member));
    step(zembra_writer_write_data(writer, data.data(), data.size()));
  }
  step(zembra_writer_add_path(writer, AT_FDCWD, tree.c_str(), "tree"));
  static const std::string copied = tar_builder::pax_header({{"comment", "global"}}, 'g') +
                                    tar_builder::pax_header({{"path", std::string(200, 'p')}}) +
                                    tar_builder::member("p", "data") + tar_builder::end_blocks();
  Memory memory{&copied, 0};
  zembra_reader *reader = zembra_reader_open(from_memory, &memory);
  outcome.out_of_memory = outcome.out_of_memory || reader == nullptr;
  if (reader != nullptr) {
    step(zembra_reader_set_option(reader, ZEMBRA_READ_GLOBAL_HEADERS, 1));
  }
  for (int status = 0;
       reader != nullptr && !outcome.out_of_memory && (status == 0 || status == ZEMBRA_NOTICE);) {
    zembra_member *m = nullptr;
    status = zembra_reader_next(reader, &m);
    step(status == ZEMBRA_END ? 0 : status);
    if (status == 0) {
      step(zembra_writer_copy_member(writer, reader));
    }
  }
  zembra_reader_free(reader);
  step(zembra_writer_close(writer));
  outcome.status_sum += static_cast<int64_t>(sink.length);
  zembra_member_free(member);
  zembra_writer_free(writer);
  return outcome;
}

class WriterAllocationFailure : public ::testing::TestWithParam<Heap> {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/zembra-alloc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tree = pattern;
    std::ofstream(tree + "/plain") << "some data";
    const int fd = open((tree + "/holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "x", 1, 1 << 20), 1);
    close(fd);
    ASSERT_EQ(symlink("plain", (tree + "/link").c_str()), 0);
    map = zembra_entry_new();
    zembra_entry_set_size(map, 1 << 20);
    zembra_entry_sparse_add_entry(map, 4096, 512);
    zembra_entry_sparse_add_entry(map, 65536, 512);
  }
  void TearDown() override {
    zembra_entry_free(map);
    for (const char *name : {"/plain", "/holes", "/link", ""}) {
      remove((tree + name).c_str());
    }
  }
  std::string tree;
  zembra_entry *map = nullptr;
};

// In pax, and in gnu, whose long names and sparse maps take other paths.
TEST_P(WriterAllocationFailure, EndsInOutOfMemoryAndLeaksNothing) {
  for (const int format : {ZEMBRA_FORMAT_PAX, ZEMBRA_FORMAT_GNU}) {
    Sink sink;
    const Outcome full = write_archive(map, tree, sink, format);
    ASSERT_TRUE(full.opened);
    ASSERT_FALSE(full.out_of_memory);
    ASSERT_EQ(full.status_sum, static_cast<int64_t>(sink.length)) << format; // every status 0
    fail_each_allocation_in_turn(
        GetParam(), full, [](int64_t) {},
        [&](int64_t) { return write_archive(map, tree, sink, format); }, [](int64_t) {});
  }
}

INSTANTIATE_TEST_SUITE_P(Heaps, WriterAllocationFailure,
                         ::testing::Values(Heap::operator_new, Heap::entry_heap),
                         [](const auto &param) {
                           return param.param == Heap::operator_new ? "OperatorNew" : "EntryHeap";
                         });

} // namespace
