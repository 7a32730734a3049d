/* SPDX-License-Identifier: MIT */
// The archive being read, buffered, from a file descriptor or a caller's
// read function. Internal to the library and zembra-tar; never installed.
#ifndef ZEMBRA_STREAM_H
#define ZEMBRA_STREAM_H

#include "zembra_codec.h"
#include "zembra_seekable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ze_tar {

// Reads until `length` bytes or the end, retrying on EINTR; the count, or
// -1 with errno set.
int64_t read_full(int fd, void *data, std::size_t length);

// Writes all of `data`, retrying on EINTR; false with errno set otherwise
// (EIO for a write that made no progress).
bool write_all(int fd, const void *data, std::size_t length);

// Writes all of `data` at `offset`, retrying on EINTR: 0, or why not (an
// errno value; EIO for a write that made no progress).
int pwrite_all(int fd, const void *data, std::size_t length, int64_t offset);

// What copy_in_kernel() did.
struct KernelCopy {
  uint64_t copied;
  bool refused; // the kernel does not copy between these two files
  int error;    // another failure; 0 when the input ended
};

// Up to `length` bytes with copy_file_range, without passing through memory.
KernelCopy copy_in_kernel(int in, off_t *in_offset, int out, off_t *out_offset, uint64_t length);

// Up to `length` bytes of a file moved into a pipe with splice: the pipe
// takes the file's pages rather than a copy. It stops at the file's end and
// at the first failure, for a read and write to tell which side failed.
KernelCopy splice_into_pipe(int in, off_t *in_offset, int pipe, uint64_t length);

// A caller's source of archive bytes: up to `capacity` bytes into `buffer`;
// the count, 0 at the end, or -1 with errno set.
using ReadFunction = std::ptrdiff_t (*)(void *user_data, void *buffer, std::size_t capacity);

// Reads exactly, skips by seeking where it can and by reading where it
// cannot; works on pipes. A gzip, bzip2, xz or zstd source, told by its
// first bytes, is read decompressed, and is then never seekable.
class Input {
public:
  explicit Input(int fd);
  // Never seekable: the function's source is only read.
  Input(ReadFunction function, void *user_data);
  // Exactly `length` bytes, or false at the end of the input or on error
  // (`error()` tells which).
  bool read(void *data, std::size_t length);
  bool skip(uint64_t length);
  // Exactly `length` bytes into the file `out` from `out_offset`: in the
  // kernel (copy_file_range) where both are regular files, through memory
  // otherwise. When `out` cannot be written, the rest of the `length`
  // bytes is skipped, so that the archive keeps its place, and
  // `write_error()` tells why.
  bool copy_to(int out, int64_t out_offset, uint64_t length);
  [[nodiscard]] int error() const { return error_; }
  // Why the compressed source could not be decompressed; empty while it could.
  [[nodiscard]] const std::string &decode_error() const { return decode_error_; }
  // The source failed: read (error()) or decompressed (decode_error()).
  [[nodiscard]] bool failed() const { return error_ != 0 || !decode_error_.empty(); }
  // What the source is compressed with, once the first byte was read.
  [[nodiscard]] Compression compression() const { return compression_; }
  // Refuses a source not compressed with `compression` (none: a plain
  // one) before its first byte is read; nullopt takes any.
  void expect_compression(std::optional<Compression> compression) { expected_ = compression; }
  // Why a seekable zstd source's seek table is not used after all, once:
  // the source is then read straight through. Empty when there is none,
  // and when a warning function took it as it happened.
  std::string take_warning() { return std::move(warning_); }
  using Warn = std::function<void(const std::string &)>;
  // Warnings go to `warn` at once, from the call that finds them, rather
  // than wait for take_warning(); an empty one puts that back.
  void set_warn(Warn warn) { warn_ = std::move(warn); }
  // Threads that decode a compressed source, where its format allows: 0
  // (the default) one per core, 1 the caller's alone. For the decoders made
  // after it: before the first read, for them all.
  void set_threads(unsigned threads) { threads_ = threads; }
  // Reads the rest of a compressed source to its end, so that damage or
  // bytes after its streams are seen; true at once for a plain one.
  bool drain();
  [[nodiscard]] int write_error() const { return write_error_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool seekable() const { return seekable_; }
  // Where the next byte comes from, and going back there: regular files only.
  [[nodiscard]] int64_t tell() const;
  // The plain bytes of a compressed source handed on so far; -1 while it
  // is not known to be compressed.
  [[nodiscard]] int64_t decoded_passed() const {
    return compression_ == Compression::none
               ? -1
               : static_cast<int64_t>(decoded_) - static_cast<int64_t>(end_ - begin_);
  }
  bool seek(int64_t position);

private:
  bool fill();
  // Past `length` bytes beyond the buffer by moving the file's offset:
  // false, with nothing done, where the file is not that long.
  bool seek_past(uint64_t length);
  // One read from the source, retrying on EINTR; -1 with `error_` set.
  std::ptrdiff_t read_some(void *data, std::size_t length);
  // The same from the source as it is, compressed or not.
  std::ptrdiff_t read_source(void *data, std::size_t length);
  // The next compressed bytes into `source_`, up to `source_fill_`.
  std::ptrdiff_t read_source_piece();
  // Tells the compression from the first bytes, once.
  bool detect();
  // Readies the decoder for a compressed source, its seek table when it is
  // a seekable zstd file starting at `start` (-1: not a regular file).
  void start_decoding(int64_t start);
  std::ptrdiff_t decode_some(void *data, std::size_t length);
  std::ptrdiff_t fail_decoding(CodecStatus status);
  // A seekable zstd file's table, when it holds together.
  void load_seek_table(int64_t start);
  // Skips `length` plain bytes by going to the frame that holds the end of
  // them: what is left to read past in that frame; `length` when it cannot.
  uint64_t seek_in_frames(uint64_t length);
  // Reads on straight from the start of the frame, with a fresh decoder:
  // false when the file cannot go there.
  bool restart_at_frame(std::size_t index);
  // Back to the straight reading, where the frames decoded ahead stood.
  bool leave_read_ahead();
  [[nodiscard]] DecoderOptions decoder_options() const;
  // Frames decoded ahead, on threads; nullopt where a frame is not what the
  // table says, or cannot be decoded: it is then to be read straight.
  std::optional<std::ptrdiff_t> read_ahead_some(void *data, std::size_t length);
  bool write_out(int out, const unsigned char *data, std::size_t length, int64_t *out_offset);
  void warn(std::string text);
  int fd_;
  ReadFunction function_ = nullptr;
  void *user_data_ = nullptr;
  bool seekable_ = false;
  bool kernel_copy_ = true;
  int error_ = 0;
  int write_error_ = 0;
  void align_buffer();
  unsigned char *buffer() { return buffer_.data() + buffer_start_; }
  std::vector<unsigned char> buffer_;
  std::size_t buffer_start_ = 0; // where its first page starts
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A regular file's offset, where it is read (pread) and skipped to
  // without a call to the kernel, and its size when last looked at. The
  // kernel's own offset is left where the file was given, but for a
  // compressed source, which is read from it.
  int64_t position_ = 0;
  int64_t known_size_ = 0;
  // How much the next fill() asks for: after a seek only what the next
  // headers are likely to need, growing back to the whole buffer while the
  // data is read in order.
  std::size_t fill_size_;
  bool detected_ = false;
  Compression compression_ = Compression::none;
  std::optional<Compression> expected_;
  std::unique_ptr<Decoder> decoder_;
  // Source bytes read ahead: the magic from a pipe, the compressed data.
  std::vector<unsigned char> source_;
  std::size_t source_begin_ = 0;
  std::size_t source_end_ = 0;
  bool source_ended_ = false;
  bool source_whole_ = false; // each read of it fills it, up to the end
  // The decoder filled the output it was given: it may give more without
  // more input, which then waits (a block after a seek's headers, unread).
  bool decoder_holds_more_ = false;
  std::size_t source_fill_ = 0; // what the next read of it asks for
  std::string decode_error_;
  // The plain bytes the decoder gave so far, and where the seekable stream
  // starts in the file; its frames, none when it is read straight through.
  uint64_t decoded_ = 0;
  int64_t stream_start_ = 0;
  std::vector<SeekFrame> frames_;
  bool table_checksums_ = false;
  std::unique_ptr<FrameReadAhead> ahead_; // while the frames are read straight
  unsigned threads_ = 0;
  std::string warning_;
  Warn warn_;
};

} // namespace ze_tar

#endif
