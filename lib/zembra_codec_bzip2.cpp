// SPDX-License-Identifier: MIT
// bzip2: its blocks of at most 900 kB bound the memory by themselves. On
// one thread, one stream; on several, a stream for each block's worth of
// input, compressed on the threads and joined.
#include "zembra_codec_private.h"
#include "zembra_thread_pool.h"

#include <bzlib.h>

#include <algorithm>
#include <new>

namespace ze_tar {
namespace {

// libbz2 counts in unsigned ints and takes non-const input.
template <typename Stream> void point(Stream &s, InBuffer &in, OutBuffer &out) {
  s.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data + in.pos));
  s.avail_in = available32(in.size, in.pos);
  s.next_out = reinterpret_cast<char *>(out.data + out.pos);
  s.avail_out = available32(out.size, out.pos);
}

// What a call took and gave, moved onto the buffers; whether it was anything.
bool advance(const bz_stream &s, InBuffer &in, OutBuffer &out) {
  const auto taken =
      static_cast<std::size_t>(s.next_in - reinterpret_cast<const char *>(in.data + in.pos));
  const auto made =
      static_cast<std::size_t>(s.next_out - reinterpret_cast<char *>(out.data + out.pos));
  in.pos += taken;
  out.pos += made;
  return taken > 0 || made > 0;
}

class Bzip2Decoder final : public Decoder {
public:
  Bzip2Decoder() : Decoder(Compression::bzip2) {
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) {
      throw std::bad_alloc();
    }
  }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }

private:
  bool restart() override {
    BZ2_bzDecompressEnd(&s_);
    s_ = bz_stream{};
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) {
      s_ = bz_stream{};
      BZ2_bzDecompressInit(&s_, 0, 0); // so that the destructor has one to end
      fail(CodecStatus::no_memory, "out of memory");
      return false;
    }
    return true;
  }

  Step step(InBuffer &in, OutBuffer &out, bool /*input_ended*/) override {
    point(s_, in, out);
    const int rc = BZ2_bzDecompress(&s_);
    const bool moved = advance(s_, in, out);
    switch (rc) {
    case BZ_STREAM_END:
      return Step::stream_end;
    case BZ_OK:
      return moved ? Step::progress : Step::stalled;
    case BZ_MEM_ERROR:
      return fail(CodecStatus::no_memory, "out of memory");
    case BZ_DATA_ERROR_MAGIC:
      return fail(CodecStatus::corrupt, "not a bzip2 stream");
    default:
      // libbz2 tells a bad block CRC from other damage only on stderr.
      return fail(CodecStatus::corrupt, "bzip2 data is corrupt (or its CRC does not match)");
    }
  }

  bz_stream s_{};
};

class Bzip2Encoder final : public Encoder {
public:
  explicit Bzip2Encoder(int level) {
    if (BZ2_bzCompressInit(&s_, level, 0, 0) != BZ_OK) {
      throw std::bad_alloc();
    }
  }
  ~Bzip2Encoder() override { BZ2_bzCompressEnd(&s_); }

  CodecStatus encode(InBuffer &in, OutBuffer &out, bool finish) override {
    if (error_ != CodecStatus::ok) {
      return error_;
    }
    if (ended_) {
      return CodecStatus::end;
    }
    while ((finish || in.pos < in.size) && out.pos < out.size) {
      point(s_, in, out);
      const int rc = BZ2_bzCompress(&s_, finish && in.pos == in.size ? BZ_FINISH : BZ_RUN);
      advance(s_, in, out);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        return CodecStatus::end;
      }
      if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
        return fail(CodecStatus::failed, "libbz2 refused to compress");
      }
    }
    return CodecStatus::ok;
  }

private:
  bz_stream s_{};
  bool ended_ = false;
};

// A bzip2 stream of its own for each block, one stream after another, as
// bzip2 -d, and the readers that follow it, read them.
class StreamCompressor final : public BlockCompressor {
public:
  explicit StreamCompressor(int level) : level_(level) {}

  void compress(Job &job) override {
    // bzip2's own bound: 1% more and 600 bytes.
    auto size = static_cast<unsigned>(job.input.size() + job.input.size() / 100 + 600);
    job.output.resize(size);
    // libbz2 refuses a null source, which an empty vector may give.
    char none = 0;
    char *source = job.input.empty() ? &none : reinterpret_cast<char *>(job.input.data());
    const int rc =
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(job.output.data()), &size, source,
                                 static_cast<unsigned>(job.input.size()), level_, 0, 0);
    if (rc != BZ_OK) {
      job.status = rc == BZ_MEM_ERROR ? CodecStatus::no_memory : CodecStatus::failed;
      job.message = rc == BZ_MEM_ERROR ? "out of memory" : "libbz2 refused to compress";
      return;
    }
    job.output.resize(size);
  }

private:
  int level_;
};

class ParallelBzip2Encoder final : public PipelineEncoder {
public:
  ParallelBzip2Encoder(int level, unsigned threads)
      : PipelineEncoder(threads, [level] { return std::make_unique<StreamCompressor>(level); }),
        // What one of bzip2's blocks holds at the level, most often.
        block_(static_cast<std::size_t>(level) * 100000) {}

private:
  void advance(InBuffer &in) override {
    if (in.pos < in.size) {
      if (current_->input.size() < block_ || submit_stream()) {
        take(in, block_);
        return;
      }
    } else if (!ended_ && ((submitted_ && current_->input.empty()) || submit_stream())) {
      // Empty input still makes one stream: an empty file is no bzip2 one.
      ended_ = true;
      return;
    }
    pipeline().front(true);
  }

  bool submit_stream() {
    if (!submit_current()) {
      return false;
    }
    submitted_ = true;
    return true;
  }

  std::size_t block_;
  bool submitted_ = false;
};

} // namespace

std::unique_ptr<Decoder> make_bzip2_decoder() { return std::make_unique<Bzip2Decoder>(); }

std::unique_ptr<Encoder> make_bzip2_encoder(const EncoderOptions &options, std::string *message) {
  const int level = options.level.value_or(9);
  if (level < 1 || level > 9) {
    *message = "bzip2 levels are 1 to 9";
    return nullptr;
  }
  if (options.threads > 1) {
    return std::make_unique<ParallelBzip2Encoder>(level, options.threads);
  }
  return std::make_unique<Bzip2Encoder>(level);
}

} // namespace ze_tar
