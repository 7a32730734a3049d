// SPDX-License-Identifier: MIT
#include "zembra_extractor_pool.h"

#include "zembra_stream.h"

#include <algorithm>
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

// The reader runs ahead of the workers by this much, so that each has
// directories of its own to work in.
constexpr std::size_t kJobsPerWorker = 256;
constexpr std::size_t kBufferPerWorker = std::size_t{1} << 20;
constexpr std::size_t kBatch = 16;

constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The descriptors the pool may hold, directories and files being written:
// half of what the directory tree leaves, so that a low limit costs speed
// and never a file.
std::size_t descriptor_share() { return std::clamp<std::size_t>(spare_descriptors() / 4, 2, 4096); }

unsigned workers_within(unsigned workers, std::size_t descriptors) {
  return static_cast<unsigned>(std::min<std::size_t>(workers, descriptors / 2));
}

} // namespace

ExtractPool::ExtractPool(unsigned workers)
    : ExtractPool(workers_within(workers, descriptor_share()), descriptor_share()) {}

ExtractPool::ExtractPool(unsigned workers, std::size_t descriptors)
    : jobs_(kJobsPerWorker * std::size_t{workers}), done_(jobs_.size()),
      // NOLINTNEXTLINE(modernize-avoid-c-arrays)
      buffer_(new char[std::max(kBufferPerWorker * std::size_t{workers}, 2 * kFileLimit)]),
      buffer_size_(std::max(kBufferPerWorker * std::size_t{workers}, 2 * kFileLimit)),
      dirs_(std::min(jobs_.size() + 1, descriptors - workers)), workers_(workers),
      counter_(kFirstTemporary), pid_(getpid()) {
  for (unsigned i = 0; i < workers; ++i) {
    // A batch's jobs stay counted until it ends, while as many again come.
    workers_[i].queue.resize(2 * jobs_.size());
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
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    workers_[i].wake.notify_one();
  }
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
  self->work(self->workers_[worker]);
  return nullptr;
}

// The jobs queued for this worker are taken all at once, and the caller
// told of each when it waits for that one.
void ExtractPool::work(Worker &worker) {
  const std::size_t ring = worker.queue.size();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stopping_ && worker.count == 0) {
      worker.idle = true;
      worker.wake.wait(lock);
    }
    worker.idle = false;
    if (worker.count == 0) {
      return;
    }
    const std::size_t first = worker.first;
    const std::size_t batch = worker.count;
    lock.unlock();
    for (std::size_t k = 0; k < batch; ++k) {
      const std::size_t i = worker.queue[(first + k) % ring];
      FileJob &job = jobs_[i];
      run(job, worker.pending);
      dirs_[job.dir_slot].jobs.fetch_sub(1);
      done_[i].store(true);
      if (waited_for_.load() == i) {
        const std::lock_guard<std::mutex> told(mutex_);
        job_done_.notify_one();
      }
    }
    lock.lock();
    worker.first = (first + batch) % ring;
    worker.count -= batch;
  }
}

// A slot whose jobs are still in flight for the same directory: its worker
// takes the new one too.
int ExtractPool::reuse_directory(DirectoryTree::Node node, std::size_t &slot) {
  for (std::size_t i = 0; i < dirs_.size(); ++i) {
    DirSlot &d = dirs_[i];
    if (d.fd >= 0 && d.node == node && d.jobs.load() != 0) {
      last_slot_ = i;
      slot = i;
      return d.fd;
    }
  }
  return -1;
}

int ExtractPool::directory_for(DirectoryTree::Node node, int dir, std::size_t &slot) {
  if (last_slot_ != kNoSlot && dirs_[last_slot_].node == node) {
    slot = last_slot_;
    return dirs_[slot].fd;
  }
  last_slot_ = kNoSlot;
  if (const int fd = reuse_directory(node, slot); fd >= 0) {
    return fd;
  }
  for (std::size_t i = 0; i < dirs_.size(); ++i) {
    DirSlot &d = dirs_[i];
    if (d.jobs.load() != 0) {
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
  return -1; // every directory the pool may hold has files in flight
}

// Where `length` bytes go in the buffer, or kNoRoom.
std::size_t ExtractPool::room_for(std::size_t length) const {
  if (buffer_used_ == 0) {
    return 0;
  }
  if (buffer_tail_ > buffer_head_) {
    if (buffer_size_ - buffer_tail_ >= length) {
      return buffer_tail_;
    }
    return buffer_head_ >= length ? 0 : kNoRoom;
  }
  return buffer_head_ - buffer_tail_ >= length ? buffer_tail_ : kNoRoom;
}

char *ExtractPool::buffer_for(FileJob &job, std::size_t length) {
  if (buffer_used_ == 0) {
    buffer_head_ = 0;
    buffer_tail_ = 0;
  }
  const std::size_t at = room_for(length);
  // The end of the buffer too short for it stays unused until this job is done.
  const std::size_t skipped = at < buffer_tail_ ? buffer_size_ - buffer_tail_ : 0;
  job.taken = skipped + length;
  job.data = buffer_.get() + at;
  job.length = length;
  return job.data;
}

// The worker that has the least to do, for a directory none has in hand.
std::size_t ExtractPool::worker_for(DirSlot &slot) {
  if (slot.jobs.load() != 0) {
    return slot.worker;
  }
  std::size_t best = 0;
  for (std::size_t w = 1; w < threads_.size(); ++w) {
    if (workers_[w].count < workers_[best].count) {
      best = w;
    }
  }
  slot.worker = best;
  return best;
}

// An idle worker is woken for a batch of jobs, or when the caller moves on
// to another directory, or waits: a wake-up each file would cost more
// than the file.
void ExtractPool::submit() {
  const std::size_t index = (head_ + count_) % jobs_.size();
  FileJob &job = jobs_[index];
  done_[index].store(false);
  job.on_thread = true;
  buffer_tail_ = static_cast<std::size_t>(job.data - buffer_.get()) + job.length;
  buffer_used_ += job.taken;
  Worker *woken = nullptr;
  Worker *left = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    DirSlot &slot = dirs_[job.dir_slot];
    const std::size_t w = worker_for(slot);
    slot.jobs.fetch_add(1);
    Worker &worker = workers_[w];
    worker.queue[(worker.first + worker.count) % worker.queue.size()] = index;
    ++worker.count;
    if (worker.idle && worker.count >= kBatch) {
      worker.idle = false;
      woken = &worker;
    }
    Worker &before = workers_[last_worker_];
    if (w != last_worker_ && before.idle && before.count != 0) {
      before.idle = false;
      left = &before;
    }
    last_worker_ = w;
  }
  ++count_;
  if (woken != nullptr) {
    woken->wake.notify_one();
  }
  if (left != nullptr) {
    left->wake.notify_one();
  }
}

void ExtractPool::submit_made(const std::string &added) {
  FileJob &job = free_job();
  job.on_thread = false;
  job.added = added;
  job.failed = 0;
  job.data = buffer_.get() + buffer_tail_;
  job.length = 0;
  job.taken = 0;
  done_[(head_ + count_) % jobs_.size()].store(true);
  ++count_;
}

void ExtractPool::wake_all() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t w = 0; w < threads_.size(); ++w) {
    Worker &worker = workers_[w];
    if (worker.idle && worker.count != 0) {
      worker.idle = false;
      worker.wake.notify_one();
    }
  }
}

FileJob *ExtractPool::oldest_done(bool wait) {
  if (count_ == 0) {
    return nullptr;
  }
  if (wait && !done_[head_].load()) {
    wake_all();
    std::unique_lock<std::mutex> lock(mutex_);
    waited_for_.store(head_);
    job_done_.wait(lock, [&] { return done_[head_].load(); });
    waited_for_.store(kNoSlot);
  }
  return done_[head_].load() ? &jobs_[head_] : nullptr;
}

void ExtractPool::pop() {
  buffer_used_ -= jobs_[head_].taken;
  if (buffer_used_ != 0) {
    const FileJob &next = jobs_[(head_ + 1) % jobs_.size()];
    buffer_head_ = static_cast<std::size_t>(next.data - buffer_.get());
    if (next.taken != next.length) {
      buffer_head_ = buffer_size_ - (next.taken - next.length);
    }
  }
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
    Pending &p = workers_[i].pending;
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
  bool ok = write_all(fd, job.data, job.length);
  if (ok && static_cast<int64_t>(job.length) != job.size) {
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
