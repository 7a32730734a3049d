// SPDX-License-Identifier: MIT
// xz through liblzma's multithreaded coders: the encoder records each
// block's sizes, which is what lets a decoder share the blocks out.
#include "zembra_codec_private.h"

#include <lzma.h>

#include <new>

namespace ze_tar {
namespace {

// Lends liblzma the unread input and the free output for one call. The pointers are set afresh
// each time because a caller may bring other buffers to the next call. liblzma's counts are
// size_t, so the cap of available32() isn't needed here.
void point(lzma_stream &s, InBuffer &in, OutBuffer &out) {
  s.next_in = in.data + in.pos;
  s.avail_in = in.size - in.pos;
  s.next_out = out.data + out.pos;
  s.avail_out = out.size - out.pos;
}

// Turns the pointers liblzma moved back into positions, so it must get the same buffers as
// point(), with their positions untouched in between: with in.pos 10 and next_in at in.data + 14,
// four bytes were taken.
bool advance(const lzma_stream &s, InBuffer &in, OutBuffer &out) {
  const auto taken = static_cast<std::size_t>(s.next_in - (in.data + in.pos));
  const auto made = static_cast<std::size_t>(s.next_out - (out.data + out.pos));
  in.pos += taken;
  out.pos += made;
  return taken > 0 || made > 0;
}

class XzDecoder final : public Decoder {
public:
  explicit XzDecoder(const DecoderOptions &options)
      : Decoder(Compression::xz), threads_(options.threads < 1 ? 1 : options.threads),
        limit_(options.xz_memory_limit) {
    if (!restart()) {
      throw std::bad_alloc();
    }
  }
  ~XzDecoder() override { lzma_end(&s_); }

private:
  // Run by the constructor too, so it reads only threads_ and limit_, which are set by then.
  // liblzma lets a used stream be initialised again without lzma_end().
  bool restart() override {
    lzma_ret rc = LZMA_OK;
    if (threads_ > 1) {
      lzma_mt mt{};
      mt.threads = threads_;
      // Past the first limit liblzma gives up threads to save memory; past the second it stops
      // with LZMA_MEMLIMIT_ERROR.
      mt.memlimit_threading = limit_;
      mt.memlimit_stop = limit_;
      rc = lzma_stream_decoder_mt(&s_, &mt);
    } else {
      // Without LZMA_CONCATENATED in the flags, the coder ends after one stream, which step()
      // reports as stream_end.
      rc = lzma_stream_decoder(&s_, limit_, 0);
    }
    if (rc != LZMA_OK) {
      fail(CodecStatus::no_memory, "out of memory");
      return false;
    }
    return true;
  }

  Step step(InBuffer &in, OutBuffer &out, bool /*input_ended*/) override {
    point(s_, in, out);
    // LZMA_FINISH would call a cut stream corrupt: one that stops making
    // progress once the input ended is the one cut short.
    const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    // Before the switch, so that bytes taken or made count even when the call ends the stream or
    // fails.
    const bool moved = advance(s_, in, out);
    switch (rc) {
    case LZMA_STREAM_END:
      return Step::stream_end;
    // liblzma answers a first call without progress with LZMA_OK and only the next with
    // LZMA_BUF_ERROR, so both can mean a stall.
    case LZMA_OK:
      return moved ? Step::progress : Step::stalled;
    case LZMA_BUF_ERROR:
      return Step::stalled;
    case LZMA_MEMLIMIT_ERROR:
      return fail(CodecStatus::memory_limit, "frame needs more memory than the limit");
    case LZMA_MEM_ERROR:
      return fail(CodecStatus::no_memory, "out of memory");
    case LZMA_FORMAT_ERROR:
      return fail(CodecStatus::corrupt, "not an xz stream");
    case LZMA_OPTIONS_ERROR:
      return fail(CodecStatus::unsupported, "xz stream with options this liblzma cannot decode");
    default:
      return fail(CodecStatus::corrupt, "xz data is corrupt (or its check does not match)");
    }
  }

  lzma_stream s_ = LZMA_STREAM_INIT;
  uint32_t threads_;
  uint64_t limit_;
};

class XzEncoder final : public Encoder {
public:
  explicit XzEncoder(lzma_stream s) : s_(s) {}
  ~XzEncoder() override { lzma_end(&s_); }

  CodecStatus encode(InBuffer &in, OutBuffer &out, bool finish) override {
    if (error_ != CodecStatus::ok) {
      return error_;
    }
    if (ended_) {
      return CodecStatus::end;
    }
    // When finishing, the loop goes on without input, since liblzma still holds data to write; a
    // full output returns ok, and the caller calls again.
    while ((finish || in.pos < in.size) && out.pos < out.size) {
      point(s_, in, out);
      // After LZMA_FINISH liblzma accepts no more input and no other action, so what is left goes
      // in under LZMA_RUN first.
      const lzma_ret rc = lzma_code(&s_, finish && in.pos == in.size ? LZMA_FINISH : LZMA_RUN);
      advance(s_, in, out);
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        return CodecStatus::end;
      }
      if (rc == LZMA_MEM_ERROR) {
        return fail(CodecStatus::no_memory, "out of memory");
      }
      if (rc != LZMA_OK) {
        return fail(CodecStatus::failed, "liblzma refused to compress");
      }
    }
    return CodecStatus::ok;
  }

private:
  lzma_stream s_;
  bool ended_ = false;
};

} // namespace

std::unique_ptr<Decoder> make_xz_decoder(const DecoderOptions &options) {
  return std::make_unique<XzDecoder>(options);
}

std::unique_ptr<Encoder> make_xz_encoder(const EncoderOptions &options, std::string *message) {
  const int level = options.level.value_or(6);
  if (level < 0 || level > 9) {
    *message = "xz levels are 0 to 9";
    return nullptr;
  }
  // The multithreaded encoder even on one thread: it writes the blocks'
  // sizes, so that the archive decodes in parallel later.
  lzma_mt mt{};
  // liblzma refuses a thread count of 0.
  mt.threads = options.threads < 1 ? 1 : options.threads;
  // The preset counts because mt.filters is null; a block size of 0 lets liblzma choose one.
  mt.preset = static_cast<uint32_t>(level);
  mt.check = LZMA_CHECK_CRC64;
  lzma_stream s = LZMA_STREAM_INIT;
  const lzma_ret rc = lzma_stream_encoder_mt(&s, &mt);
  if (rc == LZMA_MEM_ERROR) {
    throw std::bad_alloc();
  }
  if (rc != LZMA_OK) {
    *message = "liblzma refused the options";
    return nullptr;
  }
  return std::make_unique<XzEncoder>(s);
}

} // namespace ze_tar
