/* SPDX-License-Identifier: MIT */
// Compressed archives: telling the format from the first bytes, and
// streaming decoders and encoders for gzip, bzip2, xz and zstd. Internal to
// the library and zembra-tar; never installed.
#ifndef ZEMBRA_CODEC_H
#define ZEMBRA_CODEC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ze_tar {

enum class Compression { none, gzip, bzip2, xz, zstd };

// Enough of the first bytes to tell the formats apart (bzip2's is the
// longest): detect_compression() wants this many when the input has them.
constexpr std::size_t kCompressionMagicSize = 10;

// The format the stream starting with these bytes is in; none for anything
// else (a plain tar among it). A zstd stream may start with a skippable
// frame.
Compression detect_compression(const uint8_t *data, std::size_t size);

// "gzip", "bzip2", "xz", "zstd" or "none".
const char *compression_name(Compression compression);

enum class CodecStatus {
  ok,               // progress may continue: call again, with more input or room
  end,              // everything is out: the input ended after whole streams
  truncated,        // the input ended inside a stream
  corrupt,          // data the format cannot hold
  bad_checksum,     // the data decoded, but not to what its stream recorded
  trailing_garbage, // bytes after the last stream that are neither zeros nor a stream
  memory_limit,     // a stream or frame demands more memory than the limit
  unsupported,      // valid, but with options this build cannot decode
  no_memory,        // an allocation failed
  failed,           // the library refused (threads, a bad argument)
};

// Bytes an encoder reads straight into its own buffers, sparing the copy
// through a buffer of the caller's.
class InSource {
public:
  // Up to `length` bytes into `data`: their count, 0 at the end, -1 on a
  // failure, which the source keeps for its caller.
  virtual std::ptrdiff_t read(uint8_t *data, std::size_t length) = 0;

protected:
  InSource() = default;
  ~InSource() = default;
  InSource(const InSource &) = default;
  InSource &operator=(const InSource &) = default;
};

// Where the next byte comes from and goes to, as in zstd's buffers: a call
// moves `pos` forward over what it took or wrote.
struct InBuffer {
  const uint8_t *data;
  std::size_t size;
  std::size_t pos;
  // When set, the bytes up to `size` come from it rather than from `data`:
  // only for an encoder that reads_in_place(). One that ends or fails sets
  // `size` to `pos`.
  InSource *source = nullptr;
};
struct OutBuffer {
  uint8_t *data;
  std::size_t size;
  std::size_t pos;
};

struct DecoderOptions {
  // xz decodes the blocks of a stream that records their sizes on this many
  // threads; the other formats decode on the caller's.
  unsigned threads = 1;
  // What one zstd frame's window may be (1 << 27 = 128 MiB), and what xz
  // may take (xz -9 takes 65 MiB on one thread; on several, liblzma uses
  // fewer threads to stay within it): past it the stream is refused, never
  // allocated.
  unsigned zstd_window_log_max = 27;
  uint64_t xz_memory_limit = uint64_t{512} << 20;
};

// Reads one format's streams, one after another (a gzip file of several
// members, bzip2 or xz streams joined, zstd frames and skippable frames), and
// zero bytes after them. Errors stay: once a call has returned one, every
// later call returns it again.
class Decoder {
public:
  virtual ~Decoder() = default;
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // Takes bytes from `in` and writes plain ones into `out`. `input_ended`
  // says that no byte follows the ones in `in`. ok: call again (with more
  // input if `in` was all taken, with room if `out` filled); end: every byte
  // of the plain data is out and the input ended where a stream did.
  CodecStatus decode(InBuffer &in, OutBuffer &out, bool input_ended);
  [[nodiscard]] const std::string &message() const { return message_; }
  [[nodiscard]] Compression compression() const { return compression_; }

protected:
  explicit Decoder(Compression compression) : compression_(compression) {}
  enum class Step { progress, stream_end, stalled, error };
  // The format's own decoder on part of one stream. stalled: it made no
  // progress and needs more input. error: with fail() called.
  virtual Step step(InBuffer &in, OutBuffer &out, bool input_ended) = 0;
  // Readies the format's decoder for the next stream.
  virtual bool restart() = 0;
  Step fail(CodecStatus status, std::string message);

private:
  enum class State { in_stream, between_streams, done };
  CodecStatus run_stream(InBuffer &in, OutBuffer &out, bool input_ended);
  CodecStatus between_streams(InBuffer &in, bool input_ended);
  CodecStatus guarded_decode(InBuffer &in, OutBuffer &out, bool input_ended);
  Compression compression_;
  State state_ = State::in_stream;
  CodecStatus error_ = CodecStatus::ok;
  std::string message_;
  // The start of what follows a stream, kept until it shows what it is.
  std::array<uint8_t, kCompressionMagicSize> next_magic_{};
  std::size_t next_magic_size_ = 0;
  std::size_t next_magic_pos_ = 0;
};

// A decoder for `compression` (not none). Throws std::bad_alloc.
std::unique_ptr<Decoder> make_decoder(Compression compression, const DecoderOptions &options);

struct EncoderOptions {
  // The library's own default when none: gzip 6, bzip2 9, xz 6, zstd 3.
  std::optional<int> level;
  // Threads for gzip (blocks), bzip2 (a stream for each block), xz and
  // zstd (their multithreaded encoders).
  unsigned threads = 1;
};

// Writes one stream of a format, which its own program reads.
class Encoder {
public:
  virtual ~Encoder() = default;
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;

  // Takes bytes from `in` and writes compressed ones into `out`. `finish`
  // says that no byte follows the ones in `in`: call again, with room, until
  // end, when the stream is whole and out. ok: call again (with more input
  // if `in` was all taken, with room if `out` filled).
  virtual CodecStatus encode(InBuffer &in, OutBuffer &out, bool finish) = 0;
  // A member of the archive starts at the next byte taken: where a seekable
  // stream may start a frame. The others ignore it.
  virtual void member_starts() {}
  // The member's headers end at the next byte taken: where a seekable
  // stream ends a block when the member started a frame, so that a listing
  // decodes the headers without the data after them.
  virtual void headers_end() {}
  // Whether encode() takes an InBuffer with a source.
  [[nodiscard]] virtual bool reads_in_place() const { return false; }
  [[nodiscard]] const std::string &message() const { return message_; }

protected:
  Encoder() = default;
  CodecStatus fail(CodecStatus status, std::string message);
  CodecStatus error_ = CodecStatus::ok;
  std::string message_;
};

// An encoder for `compression` (not none); nullptr with `*message` set when
// the library refuses the options (a level out of range). Throws
// std::bad_alloc.
std::unique_ptr<Encoder> make_encoder(Compression compression, const EncoderOptions &options,
                                      std::string *message);

} // namespace ze_tar

#endif
