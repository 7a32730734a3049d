// SPDX-License-Identifier: MIT
#include "zembra_codec.h"

#include "zembra_codec_private.h"

#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace ze_tar {
namespace {

// Assembled byte by byte, so neither the alignment of `p` nor the host's byte order matters: 28 b5
// 2f fd gives 0xFD2FB528. The caller makes sure that four bytes are there.
uint32_t load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool is_gzip(const uint8_t *data, std::size_t size) {
  // Two bytes are enough, since between_streams() passes just two for gzip; the method byte must
  // be 8 only when there is a third to look at.
  return size >= 2 && data[0] == 0x1f && data[1] == 0x8b && (size < 3 || data[2] == 8);
}

// "BZh", the block size's digit, then a block's or the end's magic: a tar
// member's name may well start with "BZh".
bool is_bzip2(const uint8_t *data, std::size_t size) {
  static constexpr std::array<uint8_t, 6> block = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static constexpr std::array<uint8_t, 6> end = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  if (size < 4 || std::memcmp(data, "BZh", 3) != 0 || data[3] < '1' || data[3] > '9') {
    return false;
  }
  // With fewer than ten bytes the first four decide, as when between_streams() passes four.
  return size < 10 || std::memcmp(data + 4, block.data(), 6) == 0 ||
         std::memcmp(data + 4, end.data(), 6) == 0;
}

bool is_xz(const uint8_t *data, std::size_t size) {
  static constexpr std::array<uint8_t, 6> magic = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
  return size >= 6 && std::memcmp(data, magic.data(), 6) == 0;
}

bool is_zstd(const uint8_t *data, std::size_t size) {
  if (size < 4) {
    return false;
  }
  const uint32_t magic = load_le32(data);
  // The mask drops the low four bits, so 0x184D2A50 to 0x184D2A5F all count as skippable frames.
  return magic == 0xFD2FB528U || (magic & 0xFFFFFFF0U) == 0x184D2A50U;
}

// The bytes that show another stream of the same format follows.
std::size_t next_stream_magic_size(Compression compression) {
  // Each count must be enough for the format's own test above and fit in next_magic_; 4 serves
  // both bzip2 and zstd.
  switch (compression) {
  case Compression::gzip:
    return 2;
  case Compression::xz:
    return 6;
  default:
    return 4;
  }
}

} // namespace

// The formats differ in their first byte, so the order of the tests does not affect the answer.
// Each test checks `size` before it reads, so empty input gives none.
Compression detect_compression(const uint8_t *data, std::size_t size) {
  if (is_gzip(data, size)) {
    return Compression::gzip;
  }
  if (is_bzip2(data, size)) {
    return Compression::bzip2;
  }
  if (is_xz(data, size)) {
    return Compression::xz;
  }
  if (is_zstd(data, size)) {
    return Compression::zstd;
  }
  return Compression::none;
}

const char *compression_name(Compression compression) {
  switch (compression) {
  case Compression::gzip:
    return "gzip";
  case Compression::bzip2:
    return "bzip2";
  case Compression::xz:
    return "xz";
  case Compression::zstd:
    return "zstd";
  case Compression::none:
    break;
  }
  return "none";
}

// Returns Step::error so that a step() can record the failure and return in one statement. The
// stored status is what makes decode() repeat the error.
Decoder::Step Decoder::fail(CodecStatus status, std::string message) {
  error_ = status;
  message_ = std::move(message);
  return Step::error;
}

CodecStatus Encoder::fail(CodecStatus status, std::string message) {
  error_ = status;
  message_ = std::move(message);
  return status;
}

CodecStatus Decoder::decode(InBuffer &in, OutBuffer &out, bool input_ended) {
  if (error_ != CodecStatus::ok) {
    return error_;
  }
  // A failed allocation becomes a status here, and stays like any other error.
  try {
    return guarded_decode(in, out, input_ended);
  } catch (const std::bad_alloc &) {
    fail(CodecStatus::no_memory, "out of memory");
    return error_;
  }
}

CodecStatus Decoder::guarded_decode(InBuffer &in, OutBuffer &out, bool input_ended) {
  for (;;) {
    const State before = state_;
    CodecStatus status = CodecStatus::ok;
    switch (state_) {
    case State::done:
      return CodecStatus::end;
    case State::between_streams:
      status = between_streams(in, input_ended);
      break;
    case State::in_stream:
      status = run_stream(in, out, input_ended);
      break;
    }
    // An ok with the state changed means a stream has just ended or begun, so the loop goes on
    // with the bytes left in `in`. An ok with the state unchanged needs the caller to bring input
    // or room.
    if (status != CodecStatus::ok || state_ == before) {
      return status;
    }
  }
}

CodecStatus Decoder::run_stream(InBuffer &in, OutBuffer &out, bool input_ended) {
  for (;;) {
    // The bytes that showed this stream's start go in first.
    const bool kept = next_magic_pos_ < next_magic_size_;
    InBuffer magic{next_magic_.data(), next_magic_size_, next_magic_pos_};
    // The kept bytes are never the last word on the input, so `input_ended` is withheld until
    // step() reads from `in`.
    const Step step_done = kept ? step(magic, out, false) : step(in, out, input_ended);
    // Saved because step() may take only some of the kept bytes before `out` fills; the next call
    // resumes from there.
    next_magic_pos_ = kept ? magic.pos : next_magic_pos_;
    switch (step_done) {
    case Step::error:
      return error_;
    case Step::stream_end:
      if (next_magic_pos_ < next_magic_size_) {
        fail(CodecStatus::corrupt, "a stream shorter than its own header");
        return error_;
      }
      state_ = State::between_streams;
      next_magic_size_ = 0;
      next_magic_pos_ = 0;
      return CodecStatus::ok;
    case Step::stalled:
      // A full `out` can also stall the decoder, so the stream counts as truncated only when there
      // was room left and no input to come.
      if (!kept && in.pos == in.size && input_ended && out.pos < out.size) {
        fail(CodecStatus::truncated, "unexpected end of compressed data");
        return error_;
      }
      if (!kept || out.pos == out.size) {
        return CodecStatus::ok;
      }
      break;
    case Step::progress:
      // Used-up input needs no test here: the next step() stalls on it, and the case above chooses
      // between ok and truncated.
      if (out.pos == out.size) {
        return CodecStatus::ok;
      }
      break;
    }
  }
}

// Zero bytes after a stream are padding (a tape's block, xz's own stream
// padding), as gzip, bzip2 and xz themselves allow; another stream of the
// same format may follow them; anything else is an error, since it may be
// what was left of a damaged archive.
CodecStatus Decoder::between_streams(InBuffer &in, bool input_ended) {
  const std::size_t needed = next_stream_magic_size(compression_);
  while (in.pos < in.size && next_magic_size_ < needed) {
    const uint8_t byte = in.data[in.pos++];
    // Zeros are skipped only before the first other byte; later ones belong to the magic, as xz's
    // sixth byte does. For gzip, 00 00 1f 8b drops two bytes and keeps two. What is kept survives
    // the call, so a magic may be split between two buffers.
    if (next_magic_size_ > 0 || byte != 0) {
      next_magic_[next_magic_size_++] = byte;
    }
  }
  if (next_magic_size_ == needed) {
    if (detect_compression(next_magic_.data(), needed) != compression_) {
      fail(CodecStatus::trailing_garbage, "trailing garbage after the compressed data");
      return error_;
    }
    if (!restart()) {
      return error_;
    }
    state_ = State::in_stream;
    // The size stays as it is, which leaves the whole magic pending: these bytes are already gone
    // from `in`, and run_stream() must feed them to the new stream first.
    next_magic_pos_ = 0;
    return CodecStatus::ok;
  }
  if (in.pos == in.size && input_ended) {
    // Too few bytes came to make a magic, so they cannot start a stream.
    if (next_magic_size_ > 0) {
      fail(CodecStatus::trailing_garbage, "trailing garbage after the compressed data");
      return error_;
    }
    state_ = State::done;
    return CodecStatus::end;
  }
  return CodecStatus::ok;
}

// Only xz and zstd take the options, which hold their limits and xz's threads. none gives nullptr.
std::unique_ptr<Decoder> make_decoder(Compression compression, const DecoderOptions &options) {
  switch (compression) {
  case Compression::gzip:
    return make_gzip_decoder();
  case Compression::bzip2:
    return make_bzip2_decoder();
  case Compression::xz:
    return make_xz_decoder(options);
  case Compression::zstd:
    return make_zstd_decoder(options);
  case Compression::none:
    break;
  }
  return nullptr;
}

// `message` must not be null: the none case writes to it unconditionally.
std::unique_ptr<Encoder> make_encoder(Compression compression, const EncoderOptions &options,
                                      std::string *message) {
  switch (compression) {
  case Compression::gzip:
    return make_gzip_encoder(options, message);
  case Compression::bzip2:
    return make_bzip2_encoder(options, message);
  case Compression::xz:
    return make_xz_encoder(options, message);
  case Compression::zstd:
    return make_zstd_encoder(options, message);
  case Compression::none:
    break;
  }
  *message = "no compression to encode with";
  return nullptr;
}

} // namespace ze_tar
