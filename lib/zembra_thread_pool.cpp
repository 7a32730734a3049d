// SPDX-License-Identifier: MIT
#include "zembra_thread_pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace ze_tar {

// Compresses a stream's blocks on threads and gives them out in the order they were submitted.
// encode() loops: it copies out what is finished, then has advance() fill current_ and submit it.
// jobs_ holds the order and belongs to the caller's side, while queue_, stopping_ and the slots'
// done flags pass between threads under mutex_. A job given out goes to spares_, and its buffers
// serve a later block.
JobPipeline::JobPipeline(unsigned threads, Work work) : work_(std::move(work)) {
  if (threads <= 1) {
    return;
  }
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, i] { thread_main(i); });
    } catch (const std::system_error &) {
      break; // fewer threads, or the caller's alone: slower, still right
    }
  }
}

JobPipeline::~JobPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear(); // an encoder given up: its blocks go unwritten
  }
  work_waiting_.notify_all();
  for (std::thread &thread : threads_) {
    thread.join();
  }
}

void JobPipeline::run(Job &job, unsigned worker) {
  // An exception leaving a thread would end the process, so this one travels in the job, and
  // give_out() reports it in the block's turn.
  try {
    work_(job, worker);
  } catch (const std::bad_alloc &) {
    job.status = CodecStatus::no_memory;
    job.message = "out of memory";
  }
}

void JobPipeline::thread_main(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_waiting_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    std::shared_ptr<Slot> slot = queue_.front();
    queue_.pop_front();
    lock.unlock();
    run(*slot->job, worker);
    lock.lock();
    slot->done = true;
    job_done_.notify_one();
  }
}

void JobPipeline::submit(std::unique_ptr<Job> job) {
  auto slot = std::make_shared<Slot>();
  slot->job = std::move(job);
  jobs_.push_back(slot);
  if (threads_.empty()) {
    run(*slot->job, 0);
    slot->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(slot);
  }
  work_waiting_.notify_one();
}

Job *JobPipeline::front(bool wait) {
  if (jobs_.empty()) {
    return nullptr;
  }
  Slot &slot = *jobs_.front();
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) {
    // Any finished job wakes the caller, perhaps a later one than the front, hence the test of
    // this slot.
    job_done_.wait(lock, [&slot] { return slot.done; });
  }
  return slot.done ? slot.job.get() : nullptr;
}

std::unique_ptr<Job> JobPipeline::pop() {
  // front() must have returned this job first: neither an empty pipeline nor a job still running
  // is checked for here.
  std::unique_ptr<Job> job = std::move(jobs_.front()->job);
  jobs_.pop_front();
  return job;
}

std::unique_ptr<Job> JobPipeline::fresh(std::unique_ptr<Job> reused) {
  if (!reused) {
    return std::make_unique<Job>();
  }
  reused->input.clear();
  reused->output.clear();
  reused->dictionary = 0;
  reused->last = false;
  reused->check = 0;
  reused->expected = 0;
  reused->block_end = 0;
  reused->status = CodecStatus::ok;
  reused->message.clear();
  return reused;
}

PipelineEncoder::PipelineEncoder(unsigned threads, const MakeCompressor &make)
    : pipeline_(threads,
                [this](Job &job, unsigned worker) { compressors_[worker]->compress(job); }) {
  // Counted by the threads that did start: 8 asked for and 5 started make 5. They may be up before
  // this loop, since a thread calls work_ only for a submitted job.
  for (unsigned i = 0; i < pipeline_.workers(); ++i) {
    compressors_.push_back(make());
  }
  current_ = JobPipeline::fresh(nullptr);
}

CodecStatus PipelineEncoder::encode(InBuffer &in, OutBuffer &out, bool finish) {
  if (error_ != CodecStatus::ok) {
    return error_;
  }
  try {
    return run(in, out, finish);
  } catch (const std::bad_alloc &) {
    return fail(CodecStatus::no_memory, "out of memory");
  }
}

CodecStatus PipelineEncoder::run(InBuffer &in, OutBuffer &out, bool finish) {
  for (;;) {
    if (!give_out(out)) {
      return error_ != CodecStatus::ok ? error_ : CodecStatus::ok;
    }
    if (ended_ && pipeline_.empty()) {
      // The tail goes out through pending_, so the end is reported only on a later pass, once
      // give_out() has emptied it.
      if (tail_written_) {
        return CodecStatus::end;
      }
      write_tail();
      tail_written_ = true;
      continue;
    }
    // With finish, advance() is still called on empty input, to submit the last block and wait for
    // those in flight.
    if (in.pos == in.size && !finish) {
      return CodecStatus::ok;
    }
    advance(in);
  }
}

void PipelineEncoder::set_pending(std::vector<uint8_t> bytes) {
  pending_ = std::move(bytes);
  pending_pos_ = 0;
}

void PipelineEncoder::take(InBuffer &in, std::size_t limit) {
  auto &input = current_->input;
  if (input.capacity() < limit) {
    input.reserve(limit);
  }
  // With a limit of 100, 30 bytes held and 200 offered, 70 are taken. input must not exceed limit
  // already, or the subtraction wraps.
  const std::size_t size = std::min(in.size - in.pos, limit - input.size());
  if (in.source == nullptr) {
    input.insert(input.end(), in.data + in.pos, in.data + in.pos + size);
    in.pos += size;
    return;
  }
  const std::size_t before = input.size();
  input.resize(before + size);
  const std::ptrdiff_t got = in.source->read(input.data() + before, size);
  input.resize(before + static_cast<std::size_t>(std::max<std::ptrdiff_t>(got, 0)));
  if (got <= 0) {
    // The source's end and a failed read both show as used-up input; Output::encode_from() stops
    // when pos falls short of its piece and asks the source for the error.
    in.size = in.pos;
    return;
  }
  in.pos += static_cast<std::size_t>(got);
}

bool PipelineEncoder::submit_current(const Carry &carry) {
  if (pipeline_.full()) {
    return false;
  }
  std::unique_ptr<Job> reused;
  if (!spares_.empty()) {
    reused = std::move(spares_.back());
    spares_.pop_back();
  }
  std::unique_ptr<Job> next = JobPipeline::fresh(std::move(reused));
  if (carry) {
    // Comes before the submit, after which current_ is moved away and a thread may be working on
    // it.
    carry(*current_, *next);
  }
  pipeline_.submit(std::move(current_));
  current_ = std::move(next);
  return true;
}

// Everything that is ready, as far as `out` has room; false when it filled
// or a block failed.
bool PipelineEncoder::give_out(OutBuffer &out) {
  const auto copy_out = [&out](const auto &from, std::size_t *pos) {
    const std::size_t n = std::min(from.size() - *pos, out.size - out.pos);
    if (n > 0) {
      std::memcpy(out.data + out.pos, from.data() + *pos, n);
      out.pos += n;
      *pos += n;
    }
    return *pos == from.size();
  };
  for (;;) {
    if (error_ != CodecStatus::ok || !copy_out(pending_, &pending_pos_)) {
      return false;
    }
    Job *job = pipeline_.front(false);
    if (job == nullptr) {
      return true;
    }
    if (job->status != CodecStatus::ok) {
      fail(job->status, job->message);
      return false;
    }
    if (!copy_out(job->output, &output_pos_)) {
      return false;
    }
    output_pos_ = 0;
    // Called while the job is still whole; bytes it sets pending go out ahead of the next block's.
    written(*job);
    spares_.push_back(pipeline_.pop());
  }
}

} // namespace ze_tar
