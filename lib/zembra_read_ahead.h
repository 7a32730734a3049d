/* SPDX-License-Identifier: MIT */
// Small files of a directory stat'ed, opened and read on threads while the
// caller writes the members before them. A worker only records what it
// found, with the errno of what failed; the caller words every report and
// writes every byte, in the walk's order, as the serial walk would. Internal
// to the library; never installed.
#ifndef ZEMBRA_READ_AHEAD_H
#define ZEMBRA_READ_AHEAD_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace ze_tar {

struct FileRead {
  // Set by the caller before it is submitted.
  int dirfd = -1;
  std::string path;
  bool follow = false; // symlinks are stored as what they lead to
  // Set by the worker. `taken` false: the worker left the file to the
  // caller, who then does it all again itself: anything but a regular file
  // of at most kFileLimit bytes without holes.
  bool taken = false;
  int stat_error = 0; // of the stat by path; 0: `info` holds it
  struct stat info {};
  int open_error = 0; // 0: opened
  bool same = false;  // opened, and still the regular file stat saw
  struct stat now {}; // of the descriptor, when `same`
  // What was read of the now.st_size bytes; short when the file ended
  // (read_error 0) or could not be read.
  std::vector<char> data;
  int read_error = 0;
  bool after_known = false; // `after` is the descriptor's stat once read
  struct stat after {};
};

class ReadAhead {
public:
  // The largest file a worker reads, and how many files are in flight at
  // most: what bounds the memory (8 MiB).
  static constexpr int64_t kFileLimit = int64_t{128} << 10;
  static constexpr std::size_t kMostInFlight = 64;
  // Fewer in flight than this, and the caller submits more, up to the
  // most: the workers wake for a batch rather than for each file.
  static constexpr std::size_t kRefillBelow = 16;

  // workers() is 0 when no thread could be started.
  explicit ReadAhead(unsigned workers);
  ~ReadAhead(); // waits for the jobs being read; drops the others
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;
  ReadAhead(ReadAhead &&) = delete;
  ReadAhead &operator=(ReadAhead &&) = delete;

  [[nodiscard]] unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  [[nodiscard]] bool room() const { return jobs_.size() < kMostInFlight; }
  // Throws std::bad_alloc.
  std::shared_ptr<FileRead> submit(int dirfd, const std::string &path, bool follow);
  // The job done: waited for if a worker has started it, read on the
  // caller's thread if none has; then no longer in flight.
  void finish(FileRead &job);
  // The job dropped: unread if no worker has started it, waited for if one has.
  void drop(FileRead &job);

private:
  struct Slot {
    std::shared_ptr<FileRead> job;
    bool started = false; // under mutex_
    // Set under mutex_; read without it where only its truth matters.
    std::atomic<bool> done{false};
  };
  void thread_main();
  void wait_for(std::unique_lock<std::mutex> &lock, const Slot &slot);
  // The oldest job not started, read on this thread; under `lock`.
  void run_next(std::unique_lock<std::mutex> &lock);
  // The job's slot, no longer in flight; null if it was not.
  std::shared_ptr<Slot> take(const FileRead &job);
  std::deque<std::shared_ptr<Slot>> jobs_; // in flight: the caller's side only
  std::mutex mutex_;
  std::condition_variable work_waiting_;
  std::condition_variable job_done_;
  std::deque<std::shared_ptr<Slot>> queue_; // not yet started, under mutex_
  bool stopping_ = false;                   // under mutex_
  bool caller_waits_ = false;               // under mutex_
  std::vector<std::thread> threads_;
};

} // namespace ze_tar

#endif
