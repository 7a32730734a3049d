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
constexpr std::size_t kTrailerSize = 8;

// One z_stream per thread, raw deflate, reset for each block.
class Deflater final : public BlockCompressor {
public:
  explicit Deflater(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() override { deflateEnd(&z_); }
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;

  // The block's deflate data, ending byte-aligned with a sync flush so that
  // the next block's follows it; the last ends the deflate stream.
  void compress(Job &job) override {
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

class GzipEncoder final : public PipelineEncoder {
public:
  GzipEncoder(int level, unsigned threads)
      : PipelineEncoder(threads, [level] { return std::make_unique<Deflater>(level); }) {
    // No name, no time: the same input makes the same bytes.
    set_pending({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
  }

private:
  void advance(InBuffer &in) override {
    if (in.pos < in.size) {
      if (current_->block_size() < kBlockSize || submit_block(false)) {
        take(in, current_->dictionary + kBlockSize);
        return;
      }
    } else if (!ended_ && submit_block(true)) {
      return;
    }
    pipeline().front(true);
  }

  // Each block primed with the end of the one before it. False when the
  // pipeline has no room yet.
  bool submit_block(bool last) {
    current_->last = last;
    const bool submitted = submit_current([](const Job &before, Job &next) {
      const std::size_t size = before.block_size();
      const std::size_t keep = size < kDictionarySize ? size : kDictionarySize;
      next.input.reserve(kDictionarySize + kBlockSize);
      next.input.assign(before.input.end() - static_cast<std::ptrdiff_t>(keep), before.input.end());
      next.dictionary = keep;
    });
    ended_ = submitted && last;
    return submitted;
  }

  void written(const Job &job) override {
    crc_ = crc32_combine(crc_, job.check, static_cast<z_off_t>(job.block_size()));
    length_ += job.block_size();
  }

  void write_tail() override {
    const std::array<uint32_t, 2> words = {static_cast<uint32_t>(crc_),
                                           static_cast<uint32_t>(length_)};
    std::vector<uint8_t> trailer(kTrailerSize);
    for (std::size_t i = 0; i < kTrailerSize; ++i) {
      trailer[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
    set_pending(std::move(trailer));
  }

  uLong crc_ = 0;
  uint64_t length_ = 0;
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
