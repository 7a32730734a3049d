// SPDX-License-Identifier: MIT
// gzip through zlib: decoded member after member, encoded in independent
// blocks on threads, each primed with the 32 KiB before it, which together
// make one ordinary gzip member. ISA-L's igzip decodes about twice as fast,
// but Debian has no static libisal for the static library to carry
// (docs/benchmarks.md has the figures).
#include "zembra_codec_private.h"
#include "zembra_thread_pool.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

namespace ze_tar {
namespace {

class GzipDecoder final : public Decoder {
public:
  GzipDecoder() : Decoder(Compression::gzip) {
    // gzip members only (16), deflate's largest window (15).
    if (inflateInit2(&z_, 16 + 15) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~GzipDecoder() override { inflateEnd(&z_); }

private:
  bool restart() override {
    inflateReset(&z_);
    return true;
  }

  Step step(InBuffer &in, OutBuffer &out, bool /*input_ended*/) override {
    z_.next_in = const_cast<uint8_t *>(in.data + in.pos);
    z_.avail_in = available32(in.size, in.pos);
    z_.next_out = out.data + out.pos;
    z_.avail_out = available32(out.size, out.pos);
    const uint8_t *in_before = z_.next_in;
    const uint8_t *out_before = z_.next_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in.pos += static_cast<std::size_t>(z_.next_in - in_before);
    out.pos += static_cast<std::size_t>(z_.next_out - out_before);
    switch (rc) {
    case Z_STREAM_END:
      return Step::stream_end;
    case Z_OK:
    case Z_BUF_ERROR:
      return z_.next_in != in_before || z_.next_out != out_before ? Step::progress : Step::stalled;
    case Z_MEM_ERROR:
      return fail(CodecStatus::no_memory, "out of memory");
    default:
      return data_error();
    }
  }

  // zlib tells the trailer's checks from other damage only by its message.
  Step data_error() {
    const std::string what = z_.msg != nullptr ? z_.msg : "";
    if (what == "incorrect data check" || what == "incorrect length check") {
      return fail(CodecStatus::bad_checksum,
                  "gzip member's CRC-32 or length does not match its data");
    }
    if (what == "incorrect header check" || what == "unknown compression method" ||
        what == "unknown header flags set") {
      return fail(CodecStatus::corrupt, "not a gzip member header");
    }
    return fail(CodecStatus::corrupt, "invalid deflate data in a gzip member");
  }

  z_stream z_{};
};

constexpr std::size_t kBlockSize = std::size_t{128} << 10;
constexpr std::size_t kDictionarySize = std::size_t{32} << 10; // deflate's window
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTrailerSize = 8;

// One z_stream per thread, raw deflate, reset for each block.
class Deflater {
public:
  explicit Deflater(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;

  // The block's deflate data, ending byte-aligned with a sync flush so that
  // the next block's follows it; the last ends the deflate stream.
  void compress(Job &job) {
    deflateReset(&z_);
    if (job.dictionary > 0) {
      deflateSetDictionary(&z_, job.input.data(), static_cast<uInt>(job.dictionary));
    }
    const std::size_t size = job.block_size();
    z_.next_in = job.input.data() + job.dictionary;
    z_.avail_in = static_cast<uInt>(size);
    job.output.resize(deflateBound(&z_, size) + 16);
    std::size_t made = 0;
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (made == job.output.size()) {
        job.output.resize(job.output.size() * 2);
      }
      z_.next_out = job.output.data() + made;
      z_.avail_out = static_cast<uInt>(job.output.size() - made);
      const int rc = deflate(&z_, flush);
      made = job.output.size() - z_.avail_out;
      if (rc == Z_STREAM_END || (!job.last && z_.avail_in == 0 && z_.avail_out > 0)) {
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        job.status = CodecStatus::failed;
        job.message = "zlib refused to compress a block";
        break;
      }
    }
    job.output.resize(made);
    job.check =
        static_cast<uint32_t>(crc32(0, job.input.data() + job.dictionary, static_cast<uInt>(size)));
  }

private:
  z_stream z_{};
};

class GzipEncoder final : public Encoder {
public:
  GzipEncoder(int level, unsigned threads)
      : pipeline_(threads,
                  [this](Job &job, unsigned worker) { deflaters_[worker]->compress(job); }) {
    for (unsigned i = 0; i < pipeline_.workers(); ++i) {
      deflaters_.push_back(std::make_unique<Deflater>(level));
    }
    // No name, no time: the same input makes the same bytes.
    pending_ = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    pending_size_ = kHeaderSize;
    current_ = JobPipeline::fresh(nullptr);
  }
  ~GzipEncoder() override = default;

  CodecStatus encode(InBuffer &in, OutBuffer &out, bool finish) override {
    if (error_ != CodecStatus::ok) {
      return error_;
    }
    try {
      return run(in, out, finish);
    } catch (const std::bad_alloc &) {
      return fail(CodecStatus::no_memory, "out of memory");
    }
  }

private:
  CodecStatus run(InBuffer &in, OutBuffer &out, bool finish) {
    for (;;) {
      if (!give_out(out)) {
        return error_ != CodecStatus::ok ? error_ : CodecStatus::ok;
      }
      if (ended_ && pipeline_.empty()) {
        if (trailer_written_) {
          return CodecStatus::end;
        }
        write_trailer();
        continue;
      }
      if (in.pos == in.size && !finish) {
        return CodecStatus::ok;
      }
      advance(in);
    }
  }

  // Takes input, or ends the stream once it is all in; waits for the oldest
  // block where the pipeline has no room.
  void advance(InBuffer &in) {
    if (in.pos < in.size) {
      if (current_->block_size() < kBlockSize || submit_current(false)) {
        take(in);
        return;
      }
    } else if (!ended_ && submit_current(true)) {
      return;
    }
    pipeline_.front(true);
  }

  void take(InBuffer &in) {
    const std::size_t room = kBlockSize - current_->block_size();
    const std::size_t size = in.size - in.pos < room ? in.size - in.pos : room;
    current_->input.insert(current_->input.end(), in.data + in.pos, in.data + in.pos + size);
    in.pos += size;
  }

  // False when the pipeline has no room yet.
  bool submit_current(bool last) {
    if (pipeline_.full()) {
      return false;
    }
    std::unique_ptr<Job> next = JobPipeline::fresh(std::move(spare_));
    const std::size_t size = current_->block_size();
    const std::size_t keep = size < kDictionarySize ? size : kDictionarySize;
    next->input.reserve(kDictionarySize + kBlockSize);
    next->input.assign(current_->input.end() - static_cast<std::ptrdiff_t>(keep),
                       current_->input.end());
    next->dictionary = keep;
    current_->last = last;
    pipeline_.submit(std::move(current_));
    current_ = std::move(next);
    ended_ = last;
    return true;
  }

  // Everything that is ready, as far as `out` has room; false when it filled
  // or a block failed.
  bool give_out(OutBuffer &out) {
    for (;;) {
      if (pending_pos_ < pending_size_) {
        const std::size_t size =
            copy_out(out, pending_.data() + pending_pos_, pending_size_ - pending_pos_);
        pending_pos_ += size;
        if (pending_pos_ < pending_size_) {
          return false;
        }
      }
      Job *job = pipeline_.front(false);
      if (job == nullptr) {
        return true;
      }
      if (job->status != CodecStatus::ok) {
        fail(job->status, job->message);
        return false;
      }
      output_pos_ +=
          copy_out(out, job->output.data() + output_pos_, job->output.size() - output_pos_);
      if (output_pos_ < job->output.size()) {
        return false;
      }
      crc_ = crc32_combine(crc_, job->check, static_cast<z_off_t>(job->block_size()));
      length_ += job->block_size();
      output_pos_ = 0;
      spare_ = pipeline_.pop();
    }
  }

  static std::size_t copy_out(OutBuffer &out, const uint8_t *data, std::size_t size) {
    const std::size_t room = out.size - out.pos;
    const std::size_t n = size < room ? size : room;
    if (n > 0) {
      std::memcpy(out.data + out.pos, data, n);
      out.pos += n;
    }
    return n;
  }

  void write_trailer() {
    const std::array<uint32_t, 2> words = {static_cast<uint32_t>(crc_),
                                           static_cast<uint32_t>(length_)};
    for (std::size_t i = 0; i < kTrailerSize; ++i) {
      pending_[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
    pending_size_ = kTrailerSize;
    pending_pos_ = 0;
    trailer_written_ = true;
  }

  std::vector<std::unique_ptr<Deflater>> deflaters_;
  std::unique_ptr<Job> current_;
  std::unique_ptr<Job> spare_;
  std::array<uint8_t, kHeaderSize> pending_{}; // the header, later the trailer
  std::size_t pending_size_ = 0;
  std::size_t pending_pos_ = 0;
  std::size_t output_pos_ = 0; // of the front job's output
  uLong crc_ = 0;
  uint64_t length_ = 0;
  bool ended_ = false;
  bool trailer_written_ = false;
  JobPipeline pipeline_; // last: its threads stop before the deflaters go
};

} // namespace

std::unique_ptr<Decoder> make_gzip_decoder() { return std::make_unique<GzipDecoder>(); }

std::unique_ptr<Encoder> make_gzip_encoder(const EncoderOptions &options, std::string *message) {
  const int level = options.level.value_or(6);
  if (level < 1 || level > 9) {
    *message = "gzip levels are 1 to 9";
    return nullptr;
  }
  return std::make_unique<GzipEncoder>(level, options.threads);
}

} // namespace ze_tar
