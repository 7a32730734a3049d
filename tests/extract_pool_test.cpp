// SPDX-License-Identifier: MIT
// Small files written on the extractor's threads: each archive of the table
// is extracted once serially and once on threads, and the two targets and
// the two sequences of reports must be the same, whatever order the
// threads finish in; a member that fails among good ones fails alone; and a
// signal while the threads write leaves no file half-written.
#include "support/tar_builder.h"
#include "zembra_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds tar archives in memory, extracts them into directories under a temporary one and compares
// what arrives. The archive bytes reach the reader through a read callback, and failures come back
// through a report callback into a list of strings. For most tests the same bytes go through the
// extractor with one thread and with four, and both the reports and a map of each target are
// compared. The last test instead extracts in a forked child, which ends in its signal handler,
// and the parent examines the files left. Only members of type '0' carry data here; others get
// size 0.
std::string entry(const std::string &name, const std::string &data = "", char type = '0',
                  const std::string &link = "", const std::string &mode = "0000644") {
  tar_builder::Header h;
  h.name = name;
  h.size = type == '0' ? data.size() : 0;
  h.type = type;
  h.linkname = link;
  h.mode = mode;
  return tar_builder::header(h) + tar_builder::padded(type == '0' ? data : "");
}

// Enough small files around a case to keep every thread busy.
std::string filler(const std::string &prefix, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    // Sizes grow by 37 bytes from an empty file, so filler("a", 8) gives a0 with 0 bytes up to a7
    // with 259.
    bytes += entry(prefix + std::to_string(i), std::string(static_cast<std::size_t>(i * 37), 'f'));
  }
  return bytes;
}

// The read position and the bytes it moves through. By default signal_at is SIZE_MAX, which the
// position cannot reach, so no signal is raised.
struct Source {
  std::string bytes;
  std::size_t at = 0;
  std::size_t signal_at = SIZE_MAX; // raises SIGTERM once the reads pass it
};

std::ptrdiff_t from_memory(void *user_data, void *buffer, std::size_t capacity) {
  auto *s = static_cast<Source *>(user_data);
  // Tested before the copy, so the signal comes on the first call that starts at or past the mark.
  // The mark is reset first, which keeps it to one signal.
  if (s->at >= s->signal_at) {
    s->signal_at = SIZE_MAX;
    raise(SIGTERM);
  }
  // At most 4096 bytes a call, so a larger member arrives over several reads. Once all is read the
  // remainder is 0, and the returned 0 marks the end of the data.
  const std::size_t n = std::min({capacity, s->bytes.size() - s->at, std::size_t{4096}});
  std::memcpy(buffer, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<std::ptrdiff_t>(n);
}

// Status, name and message become one string, so comparing two vectors compares the order of the
// reports as well as their content.
void hear(void *user_data, int status, const char *name, const char *message) {
  auto *heard = static_cast<std::vector<std::string> *>(user_data);
  heard->push_back(std::to_string(status) + " " + name + ": " + message);
}

struct Outcome {
  std::vector<std::string> reports;
  std::vector<int> failures; // the members' statuses other than 0
  int finished = 0;
};

// What an object is, for comparing two targets: its type, mode and content
// or link.
std::map<std::string, std::string> snapshot(const std::string &root) {
  // Keyed by the path relative to the root, so neither the target's own name nor the order in
  // which the directory is listed affects the comparison.
  std::map<std::string, std::string> objects;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    const std::string path = e.path().string();
    // lstat describes a symlink itself; stat would follow it, and fail on one whose target does
    // not exist, such as "elsewhere".
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    std::string what = std::to_string(info.st_mode) + " ";
    if (S_ISLNK(info.st_mode)) {
      what += fs::read_symlink(e.path()).string();
    } else if (S_ISREG(info.st_mode)) {
      // The link count tells a hard link from a copy: "target" and "link" each show 2 when they
      // share a file, and 1 if the data was written twice.
      what += std::to_string(info.st_nlink) + " " + std::to_string(info.st_size);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      ssize_t n = 0;
      while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) {
        what.append(buffer, static_cast<std::size_t>(n));
      }
      close(fd);
    }
    objects[e.path().lexically_relative(root).string()] = what;
  }
  return objects;
}

class ExtractPool : public ::testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/zembra-pool-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    work_ = path;
  }
  void TearDown() override {
    // Archives can leave directories without write permission, which would stop an ordinary user
    // from removing their contents. The iterator enters a directory only when it advances, after
    // the mode was changed. Symlinks are skipped because chmod would act on what they point to.
    for (const auto &e : fs::recursive_directory_iterator(work_)) {
      if (e.is_directory(ignored_) && !e.is_symlink(ignored_)) {
        chmod(e.path().c_str(), 0755);
      }
    }
    fs::remove_all(work_);
  }

  // `prepare` makes what is in the way in the target first.
  Outcome extract(const std::string &name, const std::string &archive, int64_t threads,
                  const std::function<void(const std::string &)> &prepare = {}) {
    const std::string target = work_ + "/" + name;
    // The directory must not exist yet, so each name can be used once in the life of a work
    // directory.
    EXPECT_EQ(mkdir(target.c_str(), 0755), 0);
    if (prepare) {
      prepare(target);
    }
    Outcome outcome;
    const int dir = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dir, 0);
    // Declared before the reader, so it is destroyed after it; the callback works through its
    // address.
    Source source{archive};
    const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
    const zembra::extractor_ptr extractor = zembra::new_extractor(dir);
    zembra_extractor_set_report(extractor.get(), hear, &outcome.reports);
    EXPECT_EQ(zembra_extractor_set_option(extractor.get(), ZEMBRA_EXTRACT_THREADS, threads), 0);
    zembra_member *m = nullptr;
    while (zembra_reader_next(reader.get(), &m) == 0) {
      const int status = zembra_extractor_extract(extractor.get(), reader.get(), m);
      // A failed member is recorded and the loop goes on, but running out of memory fails the
      // test, as it would say nothing about the archive.
      EXPECT_NE(status, ZEMBRA_ENOMEM);
      if (status != 0) {
        outcome.failures.push_back(status);
      }
    }
    // Called while dir is still open and before the outcome is returned, since failures of files
    // written on threads may be told only here.
    outcome.finished = zembra_extractor_finish(extractor.get());
    close(dir);
    return outcome;
  }

  // Serially and on threads: the same files, the same reports in the same
  // order; finish's status is the first failure of a file written on a
  // thread, or the serial one.
  void expect_as_serial(const std::string &archive,
                        const std::function<void(const std::string &)> &prepare = {}) {
    const Outcome serial = extract("serial", archive, 1, prepare);
    const Outcome threaded = extract("threaded", archive, 4, prepare);
    EXPECT_EQ(threaded.reports, serial.reports);
    const auto &failed = serial.failures;
    // The two runs may differ here: if the serial one finishes with 0 after a member failed with
    // some status, the threaded one may finish with that status. One that no serial member had is
    // an error.
    EXPECT_TRUE(threaded.finished == serial.finished ||
                std::find(failed.begin(), failed.end(), threaded.finished) != failed.end())
        << threaded.finished;
    EXPECT_EQ(snapshot(work_ + "/threaded"), snapshot(work_ + "/serial"));
  }

  std::string work_;
  // Takes the errors of the queries in TearDown, which then answer false instead of throwing.
  std::error_code ignored_;
};

// One row of the table: the name appears in failure messages, and the archive still lacks its end
// blocks, which the loop adds.
struct Case {
  const char *name;
  std::string archive;
};

TEST_F(ExtractPool, OrderWhereItMattersIsKept) {
  const Case cases[] = {
      {"hard link to a file still in flight", filler("a", 8) + entry("target", "linked") +
                                                  entry("link", "", '1', "target") +
                                                  filler("b", 8)},
      {"the same name twice, the last wins", filler("a", 8) + entry("twice", "first") +
                                                 filler("b", 3) + entry("twice", "second") +
                                                 filler("c", 8)},
      {"a file, then a directory of its name", filler("a", 8) + entry("name", "file") +
                                                   entry("name/", "", '5') +
                                                   entry("name/inside", "in") + filler("b", 8)},
      {"a directory with files, then a file of its name",
       entry("full/", "", '5') + filler("full/f", 8) + entry("full", "file") + filler("b", 8)},
      {"a file beneath a name in flight as a file",
       entry("way", "file") + entry("way/below", "below") + filler("b", 8)},
      {"a symlink replacing a file in flight",
       filler("a", 8) + entry("s", "file") + entry("s", "", '2', "elsewhere") + filler("b", 8)},
      {"a read-only directory filled, then made read-only",
       entry("ro/", "", '5', "", "0000555") + filler("ro/f", 20) + entry("after", "x")},
      {"a directory twice while files fill another",
       entry("d/", "", '5', "", "0000700") + filler("d/f", 8) + entry("e/", "", '5') +
           filler("e/f", 8) + entry("d/", "", '5', "", "0000750") + filler("d/g", 8)},
      {"a directory made beneath one whose files are in flight",
       entry("x/", "", '5') + filler("x/f", 30) + entry("x/y/", "", '5') + filler("x/y/f", 30) +
           entry("z/", "", '5') + filler("x/g", 5)},
      {"files replaced in directories of their own", entry("d1/", "", '5') + filler("d1/f", 6) +
                                                         entry("d2/", "", '5') + filler("d2/f", 6) +
                                                         filler("d1/f", 6) + filler("d2/f", 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_serial(c.archive + tar_builder::end_blocks());
    // Each case makes "serial" and "threaded" anew, and mkdir would fail on those of the case
    // before. The last SetUp leaves a directory for the fixture's own TearDown.
    TearDown();
    SetUp();
  }
}

// More than the workers hold at once: the data goes round their buffer,
// the files round their jobs.
TEST_F(ExtractPool, ManyFilesInManyDirectoriesAsSerially) {
  std::string archive;
  for (int d = 0; d < 20; ++d) {
    const std::string dir = "d" + std::to_string(d) + "/";
    archive += entry(dir, "", '5');
    for (int f = 0; f < 30; ++f) {
      // The product spreads sizes unevenly below 64 KiB: file 0 is empty, file 1 has 7919 bytes,
      // and file 9 has 71271 - 65536 = 5735.
      const auto size = static_cast<std::size_t>((d * 30 + f) * 7919 % 65536);
      archive += entry(dir + std::to_string(f), std::string(size, static_cast<char>('a' + f)));
    }
  }
  archive += entry("empty/", "", '5');
  for (int f = 0; f < 1500; ++f) {
    archive += entry("empty/" + std::to_string(f));
  }
  expect_as_serial(archive + tar_builder::end_blocks());
}

TEST_F(ExtractPool, WhatIsInTheWayIsReplacedAsSerially) {
  const std::string archive = filler("a", 8) + entry("empty", "was a directory") +
                              entry("busy", "a directory with a file") + entry("old", "new") +
                              filler("b", 8) + tar_builder::end_blocks();
  // Runs once for each target, so both start with the same obstacles: an empty directory, one
  // holding a symlink, and a symlink. Whether "busy" gives way is not fixed here, only that both
  // runs treat it alike.
  expect_as_serial(archive, [](const std::string &target) {
    ASSERT_EQ(mkdir((target + "/empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/busy").c_str(), 0755), 0);
    ASSERT_EQ(symlink("x", (target + "/busy/keep").c_str()), 0);
    ASSERT_EQ(symlink("x", (target + "/old").c_str()), 0);
  });
}

// One member that cannot be written (past the file size limit) among many
// good ones: it alone fails, is not left, and finish tells it.
TEST_F(ExtractPool, AFailureAmongGoodFilesCostsThatFileAlone) {
  const std::string archive = filler("a", 20) + entry("big", std::string(3000, 'b')) +
                              filler("b", 20) + tar_builder::end_blocks();
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error instead.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  // Only the soft limit is lowered, so the old one can be restored without privilege. The largest
  // filler file has 19 * 37 = 703 bytes and fits; "big" with 3000 does not.
  limit.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const Outcome serial = extract("serial", archive, 1);
  const Outcome threaded = extract("threaded", archive, 4);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(threaded.reports, serial.reports);
  EXPECT_EQ(threaded.finished, ZEMBRA_ECREATE);
  const auto files = snapshot(work_ + "/threaded");
  EXPECT_EQ(files, snapshot(work_ + "/serial"));
  EXPECT_EQ(files.count("big"), 0U);
  // Twenty files from each filler, without "big" and without any temporary left beside them.
  EXPECT_EQ(files.size(), 40U);
}

// Global because a signal handler receives only the signal's number. The child sets it before
// installing the handler.
zembra_extractor *signalled = nullptr;

// _exit skips exit handlers and static destructors, which must not run from a signal handler.
// Status 0 tells the parent that this path was taken.
extern "C" void abandon_and_exit(int) {
  zembra_extractor_abandon(signalled);
  _exit(0);
}

// The child is signalled in the middle of the archive, while the threads
// write; what is left must be whole files only, no temporary.
TEST_F(ExtractPool, ASignalWhileThreadsWriteLeavesNoPartialFile) {
  std::string archive;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Each file has 204800 bytes of one letter, so a short file differs in length and one filled
    // with a neighbour's data differs in content.
    expected[name] = std::string(std::size_t{200} << 10, static_cast<char>('a' + i % 26));
    archive += entry(name, expected[name]);
  }
  archive += tar_builder::end_blocks();
  const std::string target = work_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // The signal ends the process that gets it, so the extraction runs in a child and the test lives
  // on to look at the target.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int dir = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Source source{archive, 0, archive.size() / 2};
    zembra_reader *reader = zembra_reader_open(from_memory, &source);
    signalled = zembra_extractor_new(dir);
    zembra_extractor_set_option(signalled, ZEMBRA_EXTRACT_THREADS, 4);
    // Installed only once the extractor exists, and before the first read, as the signal is raised
    // from inside the read callback.
    std::signal(SIGTERM, abandon_and_exit);
    zembra_member *m = nullptr;
    while (zembra_reader_next(reader, &m) == 0) {
      zembra_extractor_extract(signalled, reader, m);
    }
    // Leaves without returning into the test framework, whose TearDown would delete the directory
    // the parent is about to examine.
    _exit(1); // the signal never came
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::size_t left = 0;
  for (const auto &e : fs::directory_iterator(target)) {
    const std::string name = e.path().filename().string();
    // Looked up with count, because operator[] would add a missing name. A temporary file's name
    // is not among the expected ones and fails here.
    ASSERT_EQ(expected.count(name), 1U) << name;
    std::string data;
    const int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(1 << 16);
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
      data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and length, not 200 KiB of
    // letters.
    EXPECT_TRUE(data == expected[name]) << name << " is " << data.size() << " bytes";
    ++left;
  }
  // If all 400 files were there, the signal would not have interrupted anything and the checks
  // above would prove little.
  EXPECT_LT(left, expected.size());
}

} // namespace
