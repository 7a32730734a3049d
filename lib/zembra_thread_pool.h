/* SPDX-License-Identifier: MIT */
// Blocks of a stream compressed on threads and given out in their order:
// what the parallel gzip, bzip2 and seekable zstd encoders share. Internal to the
// library; never installed.
#ifndef ZEMBRA_THREAD_POOL_H
#define ZEMBRA_THREAD_POOL_H

#include "zembra_codec.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ze_tar {

// Leaves the bytes a resize adds as they were: a block's input read in place,
// or its output compressed, over them needs no zeros first.
template <class T> struct UninitializedAllocator : std::allocator<T> {
  template <class U> struct rebind { using other = UninitializedAllocator<U>; };
  UninitializedAllocator() = default;
  template <class U>
  explicit UninitializedAllocator(const UninitializedAllocator<U> & /*other*/) noexcept {}
  template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <class U, class... Args> void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// A job's bytes: resized over before they are written.
using JobBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// One block: its input (after `dictionary` bytes that only prime the
// compressor), and what the work made of it.
struct Job {
  JobBuffer input;
  std::size_t dictionary = 0;
  bool last = false;
  JobBuffer output;
  uint32_t check = 0;       // a checksum of the block's own input, as the format wants it
  std::size_t expected = 0; // for a decoding job: the output its input should make
  // Where a compressed block is to end in the input, 0 for none: a reader
  // seeking to the block's start then decodes these bytes alone.
  std::size_t block_end = 0;
  CodecStatus status = CodecStatus::ok;
  std::string message;
  [[nodiscard]] std::size_t block_size() const { return input.size() - dictionary; }
};

// Runs `work` on each job submitted, on up to `threads` threads (on the
// caller's when there is one, or when the system gives none), and hands the
// jobs back in the order they came. At most two per thread are in flight,
// which bounds the memory.
class JobPipeline {
public:
  // `worker` is below workers(): an index for resources of its own.
  using Work = std::function<void(Job &job, unsigned worker)>;
  JobPipeline(unsigned threads, Work work);
  ~JobPipeline();
  JobPipeline(const JobPipeline &) = delete;
  JobPipeline &operator=(const JobPipeline &) = delete;

  [[nodiscard]] unsigned workers() const {
    return threads_.empty() ? 1 : static_cast<unsigned>(threads_.size());
  }
  [[nodiscard]] bool full() const { return jobs_.size() >= 2 * std::size_t{workers()}; }
  [[nodiscard]] bool empty() const { return jobs_.empty(); }
  void submit(std::unique_ptr<Job> job);
  // The oldest job once its work is done; nullptr while it runs (without
  // `wait`) or when there is none.
  Job *front(bool wait);
  // Takes the front job back, for its buffers' next use.
  std::unique_ptr<Job> pop();
  // A job with empty buffers, reusing a popped one's memory.
  static std::unique_ptr<Job> fresh(std::unique_ptr<Job> reused);

private:
  struct Slot {
    std::unique_ptr<Job> job;
    bool done = false;
  };
  void run(Job &job, unsigned worker);
  void thread_main(unsigned worker);
  Work work_;
  std::deque<std::shared_ptr<Slot>> jobs_; // the caller's side only
  std::mutex mutex_;
  std::condition_variable work_waiting_;    // the threads wait on it
  std::condition_variable job_done_;        // the caller waits on it
  std::deque<std::shared_ptr<Slot>> queue_; // waiting for a thread, under mutex_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// What one thread keeps to compress jobs with: a compressor's context.
class BlockCompressor {
public:
  virtual ~BlockCompressor() = default;
  // The job's output, from its input; a failure in its status and message.
  virtual void compress(Job &job) = 0;

protected:
  BlockCompressor() = default;
  BlockCompressor(const BlockCompressor &) = default;
  BlockCompressor &operator=(const BlockCompressor &) = default;
};

// An encoder that compresses blocks on a JobPipeline and writes their
// output in order, after a head and before a tail of the format's own.
class PipelineEncoder : public Encoder {
public:
  CodecStatus encode(InBuffer &in, OutBuffer &out, bool finish) final;
  // Each block's input is read into the block itself.
  [[nodiscard]] bool reads_in_place() const final { return true; }

protected:
  using MakeCompressor = std::function<std::unique_ptr<BlockCompressor>()>;
  // One compressor from `make` for each of the pipeline's workers.
  PipelineEncoder(unsigned threads, const MakeCompressor &make);
  ~PipelineEncoder() override = default;

  // Takes input into `current_` or submits it, and sets `ended_` once the
  // input is all in and submitted; waits for the oldest job where the
  // pipeline has no room.
  virtual void advance(InBuffer &in) = 0;
  // A job's output went out whole.
  virtual void written(const Job & /*job*/) {}
  // The bytes after the last block, through set_pending(); none by default.
  virtual void write_tail() {}
  // Bytes that go out before the next block's.
  void set_pending(std::vector<uint8_t> bytes);
  // Moves input into `current_` until it holds `limit` bytes; from a source,
  // one read's worth.
  void take(InBuffer &in, std::size_t limit);
  // What the next job takes over from the one submitted before it.
  using Carry = std::function<void(const Job &submitted, Job &next)>;
  // Submits `current_` and starts a fresh one; false (nothing done) while
  // the pipeline has no room.
  bool submit_current(const Carry &carry = nullptr);

  std::unique_ptr<Job> current_;
  bool ended_ = false;
  JobPipeline &pipeline() { return pipeline_; }

private:
  CodecStatus run(InBuffer &in, OutBuffer &out, bool finish);
  bool give_out(OutBuffer &out);
  // The jobs given out, for the next ones' buffers: no more than were in
  // flight at once, and their pages stay mapped rather than fault in again.
  std::vector<std::unique_ptr<Job>> spares_;
  std::vector<uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  std::size_t output_pos_ = 0; // of the front job's output
  bool tail_written_ = false;
  std::vector<std::unique_ptr<BlockCompressor>> compressors_;
  JobPipeline pipeline_; // last: its threads stop before the compressors go
};

} // namespace ze_tar

#endif
