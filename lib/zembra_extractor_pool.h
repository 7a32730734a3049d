/* SPDX-License-Identifier: MIT */
// Small files made and written on threads while the caller reads on. A
// job holds a whole file's data in the pool's buffer, a ring allocated
// once that the jobs take in the archive's order; the files of one
// directory go to one worker, so that workers create their files in
// different directories, each directory's lock in the kernel held by one
// thread. What a worker does allocates nothing and reports nothing: it records
// what failed and the errno, and the caller's thread words the reports, in
// the archive's order. Memory running out thus stays on the caller's
// thread, where the C interface catches it. Internal to the library; never
// installed.
#ifndef ZEMBRA_EXTRACTOR_POOL_H
#define ZEMBRA_EXTRACTOR_POOL_H

#include "zembra_beneath.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ze_tar {

// What a worker found going wrong, in the order the serial path finds it.
enum class FileStep {
  open,
  no_temporary,
  write,
  rename,
  directory_in_way,
  remove_directory,
  owner,
  mode,
  time,
  abandoned
};

struct FileFailure {
  FileStep step;
  int error;
};

struct FileJob {
  // Set by the caller before it is submitted.
  DirectoryTree::Node node = 0; // the directory it is made in
  std::string base;             // its name there
  std::string shown;            // as reports name it
  std::string added;            // as its ZEMBRA_ADDED report names it
  std::size_t dir_slot = 0;
  int dir = -1;           // the slot's descriptor
  char *data = nullptr;   // in the pool's buffer, from buffer_for()
  std::size_t length = 0; // of data
  int64_t size = 0;       // the file's size; length may be short of it
  mode_t create_mode = 0600;
  bool change_owner = false;
  int64_t uid = -1;
  int64_t gid = -1;
  bool change_mode = false;
  mode_t mode_owned = 0; // with its owner restored
  mode_t mode_plain = 0; // without
  struct timespec mtime {};
  bool on_thread = true; // false: made on the caller's thread, only its report here
  std::size_t taken = 0; // of the pool's buffer, with what was left unused before it
  // Set by the worker.
  std::array<FileFailure, 4> failures{};
  std::size_t failed = 0;
};

class ExtractPool {
public:
  // The largest file a job takes, and what a job's buffer is.
  static constexpr std::size_t kFileLimit = std::size_t{256} << 10;

  // Throws std::bad_alloc; workers() is 0 when no thread could be started.
  // Fewer workers than `workers` when the descriptor limit is low.
  explicit ExtractPool(unsigned workers);
  ~ExtractPool(); // after every job is done
  ExtractPool(const ExtractPool &) = delete;
  ExtractPool &operator=(const ExtractPool &) = delete;

  [[nodiscard]] unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // No job free, or no room in the buffer for `length` bytes.
  [[nodiscard]] bool full(std::size_t length) const {
    return count_ == jobs_.size() || room_for(length) == kNoRoom;
  }
  // The jobs in flight, oldest first, for the caller's look at their names.
  [[nodiscard]] std::size_t in_flight() const { return count_; }
  [[nodiscard]] const FileJob &in_flight(std::size_t i) const {
    return jobs_[(head_ + i) % jobs_.size()];
  }
  // The job to fill next; only while !full().
  FileJob &free_job() { return jobs_[(head_ + count_) % jobs_.size()]; }
  // The free job's data: `length` bytes of the buffer, its own once
  // submitted; only while !full(length).
  char *buffer_for(FileJob &job, std::size_t length);
  // A descriptor of `dir` (the tree's) for the jobs in `node`, the slot's
  // number in `slot`; -1 when it cannot be had.
  int directory_for(DirectoryTree::Node node, int dir, std::size_t &slot);
  // The directories may have changed: no descriptor is reused.
  void forget_directories() { last_slot_ = kNoSlot; }
  void submit();
  // A member made on the caller's thread, its ZEMBRA_ADDED report to come
  // after those of the files in flight; only while !full(0).
  void submit_made(const std::string &added);
  // The oldest job, once done (waiting for it when `wait`); nullptr while
  // it runs, or when none is in flight.
  FileJob *oldest_done(bool wait);
  void pop();
  // Every job in flight done and dropped, its reports with it.
  void settle() noexcept;
  // Removes the files workers are making, and makes no more.
  // Async-signal-safe.
  void abandon() noexcept;

private:
  ExtractPool(unsigned workers, std::size_t descriptors);

  // A worker's file being made, for abandon(): `opening` while the open is
  // under way, when abandon() cannot tell whether the file is its own and
  // waits for the answer (the worker blocks every signal, so it goes on).
  struct Pending {
    enum : int { none, opening, owned };
    std::atomic<int> state{none};
    int dir = -1;
    std::array<char, NAME_MAX + 1> name{};
  };
  struct DirSlot {
    int fd = -1;
    DirectoryTree::Node node = 0;
    std::atomic<unsigned> jobs{0}; // in flight; a worker's last use of fd before it drops
    std::size_t worker = 0;        // whose jobs they are
  };
  // A worker's jobs, a ring of indices of jobs_ in the archive's order.
  struct Worker {
    std::vector<std::size_t> queue; // as large as jobs_, allocated once
    std::size_t first = 0;          // under mutex_, and count
    std::size_t count = 0;
    bool idle = false; // waiting for wake; the caller wakes it for a batch
    std::condition_variable wake;
    Pending pending;
  };
  static constexpr std::size_t kNoSlot = SIZE_MAX;
  static constexpr std::size_t kNoRoom = SIZE_MAX;

  [[nodiscard]] std::size_t room_for(std::size_t length) const;
  int reuse_directory(DirectoryTree::Node node, std::size_t &slot);
  std::size_t worker_for(DirSlot &slot);
  void wake_all();
  static void *thread_main(void *pool);
  void work(Worker &worker);
  void run(FileJob &job, Pending &pending);
  bool claim(Pending &pending, int dir, const char *name);
  bool make_beside(FileJob &job, Pending &pending, int dir, std::array<char, NAME_MAX + 1> &temp,
                   int &fd);
  static bool put_over(FileJob &job, int dir, const char *temp);
  static bool fill(FileJob &job, int fd);

  std::vector<FileJob> jobs_; // a ring, in the archive's order
  std::vector<std::atomic<bool>> done_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // The buffer, taken from tail_ on and given back from head_ on; used_
  // tells a full one from an empty one.
  // Not zeroed: its pages are touched only as files fill them.
  std::unique_ptr<char[]> buffer_; // NOLINT(modernize-avoid-c-arrays)
  std::size_t buffer_size_;
  std::size_t buffer_head_ = 0;
  std::size_t buffer_tail_ = 0;
  std::size_t buffer_used_ = 0;
  std::vector<DirSlot> dirs_;
  std::size_t last_slot_ = kNoSlot;
  std::size_t last_worker_ = 0;
  std::vector<Worker> workers_;
  std::mutex mutex_;
  std::condition_variable job_done_;
  std::atomic<std::size_t> waited_for_{kNoSlot}; // the job the caller waits for
  bool stopping_ = false;                        // under mutex_
  std::size_t next_worker_ = 0;                  // under mutex_
  std::atomic<bool> abandoned_{false};
  std::atomic<unsigned> counter_{0};
  pid_t pid_;
  std::vector<pthread_t> threads_;
};

} // namespace ze_tar

#endif
