// SPDX-License-Identifier: MIT
#include "zembra_extractor_pool.h"

#include "zembra_stream.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ze_tar {

namespace {

// Temporaries of their own, apart from those of the caller's thread.
constexpr unsigned kFirstTemporary = 1U << 31;

void record(FileJob &job, FileStep step, int error) {
  if (job.failed < job.failures.size()) {
    job.failures[job.failed++] = {step, error};
  }
}

bool valid_id(int64_t id) { return id >= 0 && id < static_cast<int64_t>(UINT32_MAX); }

constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

} // namespace

ExtractPool::ExtractPool(unsigned workers)
    : jobs_(2 * std::size_t{workers}), done_(jobs_.size(), false), dirs_(jobs_.size() + 1),
      pending_(workers), counter_(kFirstTemporary), pid_(getpid()) {
  for (FileJob &job : jobs_) {
    job.data.reserve(kFileLimit);
  }
  threads_.reserve(workers);
  // The workers never take a signal: the caller's handler may wait on them
  // (abandon()), and a signal must not stop one inside an open.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  for (unsigned i = 0; i < workers; ++i) {
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, thread_main, this) != 0) {
      break;
    }
    threads_.push_back(thread);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ExtractPool::~ExtractPool() {
  settle();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_waiting_.notify_all();
  for (const pthread_t thread : threads_) {
    pthread_join(thread, nullptr);
  }
  for (const DirSlot &slot : dirs_) {
    if (slot.fd >= 0) {
      close(slot.fd);
    }
  }
}

void *ExtractPool::thread_main(void *pool) {
  auto *self = static_cast<ExtractPool *>(pool);
  std::size_t worker = 0;
  {
    const std::lock_guard<std::mutex> lock(self->mutex_);
    worker = self->next_worker_++;
  }
  self->work(worker);
  return nullptr;
}

void ExtractPool::work(std::size_t worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_waiting_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
    if (taken_ == submitted_) {
      return;
    }
    const std::size_t i = taken_++ % jobs_.size();
    FileJob &job = jobs_[i];
    lock.unlock();
    run(job, pending_[worker]);
    lock.lock();
    done_[i] = true;
    --dirs_[job.dir_slot].jobs;
    job_done_.notify_one();
  }
}

int ExtractPool::directory_for(DirectoryTree::Node node, int dir, std::size_t &slot) {
  if (last_slot_ != kNoSlot && dirs_[last_slot_].node == node) {
    slot = last_slot_;
    return dirs_[slot].fd;
  }
  last_slot_ = kNoSlot;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < dirs_.size(); ++i) {
    DirSlot &d = dirs_[i];
    if (d.jobs != 0) {
      continue;
    }
    if (d.fd >= 0) {
      close(d.fd);
    }
    d.fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    d.node = node;
    if (d.fd < 0) {
      return -1;
    }
    last_slot_ = i;
    slot = i;
    return d.fd;
  }
  return -1; // never: a slot more than the jobs
}

void ExtractPool::submit() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    FileJob &job = free_job();
    ++dirs_[job.dir_slot].jobs;
    done_[(head_ + count_) % jobs_.size()] = false;
    ++submitted_;
    ++count_;
  }
  work_waiting_.notify_one();
}

FileJob *ExtractPool::oldest_done(bool wait) {
  if (count_ == 0) {
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) {
    job_done_.wait(lock, [&] { return bool{done_[head_]}; });
  }
  return done_[head_] ? &jobs_[head_] : nullptr;
}

void ExtractPool::pop() {
  head_ = (head_ + 1) % jobs_.size();
  --count_;
}

void ExtractPool::settle() noexcept {
  while (oldest_done(true) != nullptr) {
    pop();
  }
}

void ExtractPool::abandon() noexcept {
  abandoned_.store(true);
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    Pending &p = pending_[i];
    int state = p.state.load();
    while (state == Pending::opening) {
      state = p.state.load();
    }
    if (state == Pending::owned && p.state.compare_exchange_strong(state, Pending::none)) {
      unlinkat(p.dir, p.name.data(), 0);
    }
  }
}

// The name recorded before the file is opened; after abandon(), nothing
// more is made.
bool ExtractPool::claim(Pending &pending, int dir, const char *name) {
  if (abandoned_.load()) {
    return false;
  }
  const std::size_t length = strnlen(name, NAME_MAX);
  std::memcpy(pending.name.data(), name, length);
  pending.name[length] = '\0';
  pending.dir = dir;
  pending.state.store(Pending::opening);
  if (abandoned_.load()) {
    pending.state.store(Pending::none);
    return false;
  }
  return true;
}

// Under a temporary name beside what is in the way.
bool ExtractPool::make_beside(FileJob &job, Pending &pending, int dir,
                              std::array<char, NAME_MAX + 1> &temp, int &fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    (void)std::snprintf(temp.data(), temp.size(), ".zembra-tar.%ld.%u", static_cast<long>(pid_),
                        counter_.fetch_add(1));
    if (!claim(pending, dir, temp.data())) {
      record(job, FileStep::abandoned, 0);
      return false;
    }
    fd = openat(dir, temp.data(), kNewFile, job.create_mode);
    const int error = errno;
    pending.state.store(fd >= 0 ? Pending::owned : Pending::none);
    if (fd >= 0) {
      return true;
    }
    if (error != EEXIST) {
      record(job, FileStep::open, error);
      return false;
    }
  }
  record(job, FileStep::no_temporary, 0);
  return false;
}

// The complete temporary renamed over what is in the way: an empty
// directory goes first, one with something in it stays.
bool ExtractPool::put_over(FileJob &job, int dir, const char *temp) {
  const char *base = job.base.c_str();
  if (renameat(dir, temp, dir, base) == 0) {
    return true;
  }
  if (errno != EISDIR) {
    record(job, FileStep::rename, errno);
    return false;
  }
  if (unlinkat(dir, base, AT_REMOVEDIR) != 0) {
    const bool not_empty = errno == ENOTEMPTY || errno == EEXIST;
    record(job, not_empty ? FileStep::directory_in_way : FileStep::remove_directory, errno);
    return false;
  }
  if (renameat(dir, temp, dir, base) != 0) {
    record(job, FileStep::rename, errno);
    return false;
  }
  return true;
}

// The data, then owner, mode and time, as the serial path sets them; false
// when the data could not be written.
bool ExtractPool::fill(FileJob &job, int fd) {
  bool ok = write_all(fd, job.data.data(), job.data.size());
  if (ok && static_cast<int64_t>(job.data.size()) != job.size) {
    ok = ftruncate(fd, static_cast<off_t>(job.size)) == 0;
  }
  if (!ok) {
    record(job, FileStep::write, errno);
    return false;
  }
  bool owner_restored = false;
  if (job.change_owner) {
    const bool valid = valid_id(job.uid) && valid_id(job.gid);
    owner_restored =
        valid && fchown(fd, static_cast<uid_t>(job.uid), static_cast<gid_t>(job.gid)) == 0;
    if (!owner_restored) {
      record(job, FileStep::owner, valid ? errno : 0);
    }
  }
  if (job.change_mode && fchmod(fd, owner_restored ? job.mode_owned : job.mode_plain) != 0) {
    record(job, FileStep::mode, errno);
  }
  const std::array<struct timespec, 2> times = {{{0, UTIME_OMIT}, job.mtime}};
  if (futimens(fd, times.data()) != 0) {
    record(job, FileStep::time, errno);
  }
  return true;
}

void ExtractPool::run(FileJob &job, Pending &pending) {
  job.failed = 0;
  const int dir = job.dir;
  const char *base = job.base.c_str();
  if (!claim(pending, dir, base)) {
    record(job, FileStep::abandoned, 0);
    return;
  }
  int fd = openat(dir, base, kNewFile, job.create_mode);
  const int error = errno;
  pending.state.store(fd >= 0 ? Pending::owned : Pending::none);
  std::array<char, NAME_MAX + 1> temp{};
  if (fd < 0 && (error != EEXIST || !make_beside(job, pending, dir, temp, fd))) {
    if (error != EEXIST) {
      record(job, FileStep::open, error);
    }
    return;
  }
  const char *made = temp[0] != '\0' ? temp.data() : base;
  bool ok = fill(job, fd);
  if (close(fd) != 0 && ok) {
    record(job, FileStep::write, errno);
    ok = false;
  }
  ok = ok && (temp[0] == '\0' || put_over(job, dir, temp.data()));
  if (!ok) {
    unlinkat(dir, made, 0);
  }
  pending.state.store(Pending::none);
}

} // namespace ze_tar
