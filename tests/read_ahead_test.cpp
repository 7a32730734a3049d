// SPDX-License-Identifier: MIT
// Trees archived with their small files read ahead on threads, against the
// walk on the caller's thread alone: the same bytes and the same reports in
// the same order, also where a file cannot be opened or read, or changes
// while it is read; and the same into a pipe, which takes large files'
// data by splice. This program is linked with --wrap=pread, --wrap=splice
// and --wrap=openat: the wrappers fail or change the one file a case
// names, on whichever thread reads it.
#include "support/temp_dir.h"
#include "zembra_archive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern "C" ssize_t __real_pread(int fd, void *data, size_t length, off_t offset);
extern "C" ssize_t __wrap_pread(int fd, void *data, size_t length, off_t offset);
extern "C" ssize_t __real_splice(int in, loff_t *in_offset, int out, loff_t *out_offset,
                                 size_t length, unsigned flags);
extern "C" ssize_t __wrap_splice(int in, loff_t *in_offset, int out, loff_t *out_offset,
                                 size_t length, unsigned flags);
extern "C" int __real_openat(int dirfd, const char *path, int flags, ...);
extern "C" int __wrap_openat(int dirfd, const char *path, int flags, ...);

namespace {

enum class Fault { none, open_fails, read_fails, shrinks, grows };

// The file the wrappers act on; set before the archive is written.
struct Target {
  Fault fault = Fault::none;
  std::string path;   // absolute
  std::string suffix; // how the walk names it, as the end of its path
  ino_t inode = 0;
  std::atomic<bool> changed{false}; // once
};
Target target;

bool is_target(int fd) {
  struct stat info {};
  return target.fault != Fault::none && fstat(fd, &info) == 0 && info.st_ino == target.inode;
}

} // namespace

namespace {

// Before a read of the target: false when the read is to fail (errno set).
bool before_reading(int fd) {
  if (target.fault == Fault::read_fails) {
    errno = EIO;
    return false;
  }
  if (target.fault == Fault::shrinks && !target.changed.exchange(true)) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || truncate(target.path.c_str(), info.st_size / 2) != 0) {
      return false;
    }
  }
  return true;
}

} // namespace

ssize_t __wrap_splice(int in, loff_t *in_offset, int out, loff_t *out_offset, size_t length,
                      unsigned flags) {
  if (is_target(in) && !before_reading(in)) {
    return -1;
  }
  return __real_splice(in, in_offset, out, out_offset, length, flags);
}

ssize_t __wrap_pread(int fd, void *data, size_t length, off_t offset) {
  if (!is_target(fd)) {
    return __real_pread(fd, data, length, offset);
  }
  if (!before_reading(fd)) {
    return -1;
  }
  const ssize_t n = __real_pread(fd, data, length, offset);
  // Each read: a file read again, as one read past a file the walk takes
  // back from the workers is, is seen to change again.
  if (target.fault == Fault::grows) {
    const int out = __real_openat(AT_FDCWD, target.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out < 0 || write(out, "more", 4) != 4 || close(out) != 0) {
      return -1;
    }
  }
  return n;
}

int __wrap_openat(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const std::string p(path);
  if (target.fault == Fault::open_fails && p.size() >= target.suffix.size() &&
      p.compare(p.size() - target.suffix.size(), target.suffix.size(), target.suffix) == 0) {
    errno = EACCES;
    return -1;
  }
  return __real_openat(dirfd, path, flags, mode);
}

namespace {

using zembra_test::TempDir;

constexpr int64_t kTime = 1500000000;

void write_file(const std::string &path, std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 131 + seed * 17 + i / 97) & 0xFF);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

void set_time(const std::string &path) {
  const struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Forty files of 0 to 39 KiB, a subdirectory among them, a symlink, a
// file past what a worker reads and one with a hole: what makes the walk
// take files back from the workers, and read past them again.
void make_tree(const std::string &root) {
  const std::string dir = root + "/dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (unsigned i = 0; i < 40; ++i) {
    const std::string name = dir + "/f" + std::to_string(10 + i);
    write_file(name, std::size_t{i} * 1000 + i % 7, i);
    set_time(name);
  }
  ASSERT_EQ(mkdir((dir + "/f25sub").c_str(), 0755), 0);
  write_file(dir + "/f25sub/inner", 300, 1);
  set_time(dir + "/f25sub/inner");
  set_time(dir + "/f25sub");
  write_file(dir + "/f33big", std::size_t{300} << 10, 2);
  set_time(dir + "/f33big");
  const int fd = open((dir + "/f41holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "end", 3, off_t{4} << 20), 3);
  close(fd);
  set_time(dir + "/f41holes");
  ASSERT_EQ(symlink("f10", (dir + "/f12link").c_str()), 0);
  set_time(dir + "/f12link");
  set_time(dir);
}

struct Sink {
  std::string bytes;
};

std::ptrdiff_t to_sink(void *user_data, const void *data, std::size_t length) {
  static_cast<Sink *>(user_data)->bytes.append(static_cast<const char *>(data), length);
  return static_cast<std::ptrdiff_t>(length);
}

using Reports = std::vector<std::pair<int, std::string>>;

struct Written {
  std::string archive;
  Reports reports;
  int status;
};

enum class Out { sink, pipe };

// What a writer of `out` wrote into it: a function's sink, or a pipe that a
// thread drains.
class Output {
public:
  explicit Output(Out out) {
    if (out == Out::sink) {
      writer_ = zembra::open_writer(to_sink, &sink_);
      return;
    }
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    read_end_ = ends[0];
    write_end_ = ends[1];
    drain_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = read(read_end_, buffer, sizeof buffer)) > 0;) {
        sink_.bytes.append(buffer, static_cast<std::size_t>(n));
      }
    });
    writer_ = zembra::open_writer(write_end_);
  }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { (void)take(); }
  [[nodiscard]] zembra_writer *writer() const { return writer_.get(); }
  // Once the writer is closed.
  std::string take() {
    writer_.reset();
    if (write_end_ >= 0) {
      close(write_end_);
      write_end_ = -1;
      drain_.join();
      close(read_end_);
    }
    return std::move(sink_.bytes);
  }

private:
  Sink sink_;
  zembra::writer_ptr writer_;
  int read_end_ = -1;
  int write_end_ = -1;
  std::thread drain_;
};

// The tree made afresh and archived with `threads` into `out`, the case's
// fault on its file `name`.
Written archive_tree(unsigned threads, Fault fault, const std::string &name, Out out = Out::sink) {
  const TempDir dir("read-ahead");
  make_tree(dir.path);
  target.fault = Fault::none;
  target.path = dir.path + "/dir/" + name;
  target.suffix = "/" + name;
  struct stat info {};
  target.inode = stat(target.path.c_str(), &info) == 0 ? info.st_ino : 0;
  target.changed = false;
  target.fault = fault;
  Output output(out);
  Written written;
  zembra_writer *const w = output.writer();
  zembra_writer_set_report(
      w,
      [](void *user_data, int status, const char *, const char *message) {
        static_cast<Reports *>(user_data)->emplace_back(status, message);
      },
      &written.reports);
  EXPECT_EQ(zembra_writer_set_option(w, ZEMBRA_WRITE_READ_THREADS, threads), 0);
  const int dirfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  written.status = zembra_writer_add_path(w, dirfd, "dir", nullptr);
  close(dirfd);
  EXPECT_EQ(zembra_writer_close(w), 0);
  target.fault = Fault::none;
  written.archive = output.take();
  return written;
}

struct ReadAheadCase {
  const char *name;
  Fault fault;
  const char *file;
  int status;
  const char *report; // about dir/FILE, "" for none
  // false where a worker may have read the file before one the walk took
  // back, and the walk then read it once more, grown again.
  bool same_bytes;
};

void PrintTo(const ReadAheadCase &c, std::ostream *out) { *out << c.name; }

const ReadAheadCase kCases[] = {
    {"Untouched", Fault::none, "f20", 0, "", true},
    {"CannotOpen", Fault::open_fails, "f20", ZEMBRA_EFILE, "Cannot open: Permission denied", true},
    {"CannotRead", Fault::read_fails, "f20", ZEMBRA_EFILE,
     "Read error at byte 0, while reading 10003 bytes: Input/output error", true},
    {"Shrinks", Fault::shrinks, "f20", ZEMBRA_CHANGED,
     "File shrank by 5002 bytes; padding with zeros", true},
    {"Grows", Fault::grows, "f20", ZEMBRA_CHANGED, "file changed as we read it", true},
    {"GrowsAfterABigFile", Fault::grows, "f34", ZEMBRA_CHANGED, "file changed as we read it",
     false},
    {"TheBigFileShrinks", Fault::shrinks, "f33big", ZEMBRA_CHANGED,
     "File shrank by 153600 bytes; padding with zeros", true},
    {"TheBigFileCannotBeRead", Fault::read_fails, "f33big", ZEMBRA_EFILE,
     "Read error at byte 0, while reading 307200 bytes: Input/output error", true},
};

class ReadAheadTest : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(ReadAheadTest, GivesWhatTheSerialWalkGives) {
  const ReadAheadCase &c = GetParam();
  const Written serial = archive_tree(1, c.fault, c.file);
  const Written threaded = archive_tree(4, c.fault, c.file);
  EXPECT_EQ(serial.status, c.status);
  EXPECT_EQ(threaded.status, c.status);
  EXPECT_EQ(threaded.reports, serial.reports);
  if (c.same_bytes) {
    EXPECT_TRUE(threaded.archive == serial.archive) << "the archives differ";
  }
  const Written piped = archive_tree(4, c.fault, c.file, Out::pipe);
  EXPECT_EQ(piped.status, c.status);
  EXPECT_EQ(piped.reports, serial.reports);
  if (c.same_bytes) {
    EXPECT_TRUE(piped.archive == serial.archive) << "the archive through a pipe differs";
  }
  // The file's report in its place among the others, and the rest stored.
  const std::string about = std::string("dir/") + c.file;
  std::size_t at = 0;
  while (at < serial.reports.size() && serial.reports[at].second != about) {
    ++at;
  }
  ASSERT_LT(at, serial.reports.size()) << "no member " << about;
  const std::string expected = *c.report == '\0' ? "" : about + ": " + c.report;
  const bool reported =
      at + 1 < serial.reports.size() && serial.reports[at + 1].first != ZEMBRA_ADDED;
  EXPECT_EQ(reported ? serial.reports[at + 1].second : "", expected);
  EXPECT_EQ(serial.reports.back().second, "dir/f49");
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadAheadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadAheadCase> &param) {
                           return std::string(param.param.name);
                         });

TEST(ReadAhead, RefusesCountsOutOfRange) {
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_READ_THREADS, -1), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_READ_THREADS, 257), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_READ_THREADS, 0), 0);
}

} // namespace
