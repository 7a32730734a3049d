// SPDX-License-Identifier: MIT
#ifndef _GNU_SOURCE
#define _GNU_SOURCE // SEEK_HOLE
#endif
#include "zembra_read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace ze_tar {

namespace {

// The bytes at `fd`, up to `size`; short where the file ends or fails.
void read_data(FileRead &job, int fd, std::size_t size) {
  job.data.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, job.data.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      job.read_error = n < 0 ? errno : 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  job.data.resize(got);
}

// Whether the opened file is one the worker reads whole: small, and one
// region of data, as the hole scan's first call tells it.
bool plain_and_small(int fd, const struct stat &now) {
  if (now.st_size > ReadAhead::kFileLimit) {
    return false;
  }
  return now.st_size == 0 || lseek(fd, 0, SEEK_HOLE) == now.st_size;
}

// What the serial walk does to a file up to its data, recorded.
void read_file(FileRead &job) {
  if (fstatat(job.dirfd, job.path.c_str(), &job.info, job.follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    job.stat_error = errno;
    job.taken = true;
    return;
  }
  if (!S_ISREG(job.info.st_mode) || job.info.st_size > ReadAhead::kFileLimit) {
    return;
  }
  const int fd =
      openat(job.dirfd, job.path.c_str(),
             O_RDONLY | (job.follow ? 0 : O_NOFOLLOW) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    job.open_error = errno;
    job.taken = true;
    return;
  }
  job.same =
      fstat(fd, &job.now) == 0 && job.now.st_ino == job.info.st_ino && S_ISREG(job.now.st_mode);
  job.taken = !job.same || plain_and_small(fd, job.now);
  if (job.taken && job.same) {
    try {
      read_data(job, fd, static_cast<std::size_t>(job.now.st_size));
      job.after_known = fstat(fd, &job.after) == 0;
    } catch (const std::bad_alloc &) {
      job.taken = false; // the caller's own try then meets the shortage
    }
  }
  close(fd);
}

} // namespace

ReadAhead::ReadAhead(unsigned workers) {
  // The workers take no signal: the caller's handlers stay where they were.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { thread_main(); });
    } catch (const std::system_error &) {
      break; // fewer threads, or none: the caller then reads alone
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ReadAhead::~ReadAhead() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_waiting_.notify_all();
  for (std::thread &thread : threads_) {
    thread.join();
  }
}

void ReadAhead::thread_main() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_waiting_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    run_next(lock);
    if (caller_waits_) {
      job_done_.notify_all();
    }
  }
}

std::shared_ptr<FileRead> ReadAhead::submit(int dirfd, const std::string &path, bool follow) {
  auto slot = std::make_shared<Slot>();
  slot->job = std::make_shared<FileRead>();
  slot->job->dirfd = dirfd;
  slot->job->path = path;
  slot->job->follow = follow;
  jobs_.push_back(slot);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(slot);
  }
  work_waiting_.notify_one();
  return slot->job;
}

std::shared_ptr<ReadAhead::Slot> ReadAhead::take(const FileRead &job) {
  const auto at =
      std::find_if(jobs_.begin(), jobs_.end(),
                   [&job](const std::shared_ptr<Slot> &slot) { return slot->job.get() == &job; });
  if (at == jobs_.end()) {
    return nullptr;
  }
  std::shared_ptr<Slot> slot = *at;
  jobs_.erase(at);
  return slot;
}

void ReadAhead::finish(FileRead &job) {
  const std::shared_ptr<Slot> slot = take(job);
  if (slot == nullptr) {
    return;
  }
  if (slot->done.load(std::memory_order_acquire)) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!slot->started) {
    // Read here rather than wait for a worker to come to it.
    queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
    lock.unlock();
    read_file(*slot->job);
    return;
  }
  wait_for(lock, *slot);
}

// The caller reads the files next in the queue while the worker reads
// this one: it sleeps only when there is nothing else to do.
void ReadAhead::wait_for(std::unique_lock<std::mutex> &lock, const Slot &slot) {
  while (!slot.done.load(std::memory_order_relaxed) && !queue_.empty()) {
    run_next(lock);
  }
  caller_waits_ = true;
  job_done_.wait(lock, [&slot] { return slot.done.load(std::memory_order_relaxed); });
  caller_waits_ = false;
}

void ReadAhead::run_next(std::unique_lock<std::mutex> &lock) {
  const std::shared_ptr<Slot> slot = queue_.front();
  queue_.pop_front();
  slot->started = true;
  lock.unlock();
  read_file(*slot->job);
  lock.lock();
  slot->done.store(true, std::memory_order_release);
}

void ReadAhead::drop(FileRead &job) {
  const std::shared_ptr<Slot> slot = take(job);
  if (slot == nullptr) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!slot->started) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
    return;
  }
  // Its descriptor and path are the caller's to reuse once it returns.
  wait_for(lock, *slot);
}

} // namespace ze_tar
