// SPDX-License-Identifier: MIT
// zstd: frames one after another, skippable ones among them, each frame's
// window capped; written by libzstd's own multithreaded encoder.
#include "zembra_codec_private.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>

namespace ze_tar {
namespace {

class ZstdDecoder final : public Decoder {
public:
  explicit ZstdDecoder(const DecoderOptions &options)
      : Decoder(Compression::zstd), d_(ZSTD_createDCtx()) {
    if (d_ == nullptr) {
      throw std::bad_alloc();
    }
    // The limit is a power of two: 27 admits windows up to 128 MiB. A frame that asks for more
    // fails with windowTooLarge, which fail_with() reports as the memory limit.
    ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, static_cast<int>(options.zstd_window_log_max));
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }

private:
  // A frame's end leaves the context ready for the next.
  bool restart() override { return true; }

  Step step(InBuffer &in, OutBuffer &out, bool /*input_ended*/) override {
    ZSTD_inBuffer zin{in.data, in.size, in.pos};
    ZSTD_outBuffer zout{out.data, out.size, out.pos};
    const std::size_t rc = ZSTD_decompressStream(d_, &zout, &zin);
    // Compared before the positions are copied back, as afterwards they would be equal whatever
    // the call did.
    const bool moved = zin.pos != in.pos || zout.pos != out.pos;
    in.pos = zin.pos;
    out.pos = zout.pos;
    if (ZSTD_isError(rc) != 0) {
      return fail_with(ZSTD_getErrorCode(rc));
    }
    // 0 means that the frame is decoded and all its output handed over. Another value that is no
    // error is only a hint of how much input to give next, so progress is judged by the positions.
    if (rc == 0) {
      return Step::stream_end;
    }
    return moved ? Step::progress : Step::stalled;
  }

  // Sorts libzstd's codes into the statuses a caller can tell apart; a code without a case of its
  // own counts as corrupt data, with libzstd's words added.
  Step fail_with(ZSTD_ErrorCode code) {
    switch (code) {
    case ZSTD_error_frameParameter_windowTooLarge:
      return fail(CodecStatus::memory_limit, "frame needs more memory than the limit");
    case ZSTD_error_checksum_wrong:
      return fail(CodecStatus::bad_checksum, "zstd frame's checksum does not match its data");
    case ZSTD_error_memory_allocation:
      return fail(CodecStatus::no_memory, "out of memory");
    case ZSTD_error_prefix_unknown:
      return fail(CodecStatus::corrupt, "not a zstd frame");
    case ZSTD_error_frameParameter_unsupported:
      return fail(CodecStatus::unsupported,
                  "zstd frame with parameters this libzstd cannot decode");
    default:
      return fail(CodecStatus::corrupt,
                  std::string("zstd data is corrupt: ") + ZSTD_getErrorString(code));
    }
  }

  ZSTD_DCtx *d_;
};

class ZstdEncoder final : public Encoder {
public:
  // Takes over the context, which the destructor frees.
  explicit ZstdEncoder(ZSTD_CCtx *c) : c_(c) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }

  CodecStatus encode(InBuffer &in, OutBuffer &out, bool finish) override {
    if (error_ != CodecStatus::ok) {
      return error_;
    }
    if (ended_) {
      return CodecStatus::end;
    }
    // Without `finish`, the loop stops once the input is used up, though libzstd may still hold
    // some of it unwritten. With it, the loop runs on without input until the frame is closed or
    // the output is full; then the caller calls again with more room.
    while ((finish || in.pos < in.size) && out.pos < out.size) {
      ZSTD_inBuffer zin{in.data, in.size, in.pos};
      ZSTD_outBuffer zout{out.data, out.size, out.pos};
      // The end once all input is in, so that the caller may give the rest
      // in pieces still.
      const ZSTD_EndDirective mode = finish && zin.pos == zin.size ? ZSTD_e_end : ZSTD_e_continue;
      const std::size_t rc = ZSTD_compressStream2(c_, &zout, &zin, mode);
      in.pos = zin.pos;
      out.pos = zout.pos;
      if (ZSTD_isError(rc) != 0) {
        return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation
                   ? fail(CodecStatus::no_memory, "out of memory")
                   : fail(CodecStatus::failed, ZSTD_getErrorName(rc));
      }
      // Under ZSTD_e_end the result is what is still to be flushed, so 0 closes the frame. Under
      // ZSTD_e_continue 0 ends nothing, hence the test of the mode.
      if (mode == ZSTD_e_end && rc == 0) {
        ended_ = true;
        return CodecStatus::end;
      }
    }
    return CodecStatus::ok;
  }

private:
  ZSTD_CCtx *c_;
  bool ended_ = false;
};

} // namespace

std::unique_ptr<Decoder> make_zstd_decoder(const DecoderOptions &options) {
  return std::make_unique<ZstdDecoder>(options);
}

// Negative levels are allowed, down to libzstd's own minimum. 0 is refused because libzstd takes
// it to mean its default level, not a level of its own.
bool check_zstd_level(int level, std::string *message) {
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel() || level == 0) {
    *message = "zstd levels are " + std::to_string(ZSTD_minCLevel()) + " to " +
               std::to_string(ZSTD_maxCLevel()) + ", not 0";
    return false;
  }
  return true;
}

std::unique_ptr<Encoder> make_zstd_encoder(const EncoderOptions &options, std::string *message) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  if (c == nullptr) {
    throw std::bad_alloc();
  }
  const int level = options.level.value_or(ZSTD_CLEVEL_DEFAULT);
  // The context exists already, so a refused level must free it before returning null.
  if (!check_zstd_level(level, message)) {
    ZSTD_freeCCtx(c);
    return nullptr;
  }
  // The zstd program's own choices: a checksum in each frame.
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  // Lets a decoder find damage in the content, which ZstdDecoder reports as bad_checksum.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  if (options.threads > 1) {
    // A libzstd built without threads refuses; one thread is still right.
    ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(options.threads));
  }
  // Until the encoder is made nothing else owns the context, so a failed allocation must free it
  // here.
  try {
    return std::make_unique<ZstdEncoder>(c);
  } catch (...) {
    ZSTD_freeCCtx(c);
    throw;
  }
}

} // namespace ze_tar
