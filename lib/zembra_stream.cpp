// SPDX-License-Identifier: MIT
#include "zembra_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ze_tar {

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
// The buffer starts on a page: the kernel copies from its cache into memory
// that is not aligned as its pages are (malloc's, 16 bytes past one) at a
// third of the speed.
constexpr std::size_t kPage = 4096;
// After a seek the next member's headers are read, rarely more than a few
// blocks: a whole buffer there would read data the next skip passes over.
constexpr std::size_t kFillAfterSeek = 8 << 10;
// A skip past the buffer moves the offset read at, and costs no call; one
// this long is taken to pass over large members, and what follows is read
// small at first. After a shorter one the reads stay as large as they
// were: the small members that came before are likely to go on.
constexpr uint64_t kLongSkip = 32 << 10;
// Shorter than this, data is copied through the buffer: a copy in the
// kernel, then a read for what follows, costs more than reading on.
constexpr uint64_t kKernelCopyFrom = 128 << 10;
// Compressed bytes read at a time, and at first after a seek.
constexpr std::size_t kSourceSize = std::size_t{256} << 10;
constexpr std::size_t kSourceAfterSeek = std::size_t{32} << 10;
// Plain bytes asked of the decoder first after a seek to a frame: zstd
// decodes a whole block where room is left in the output, and a member's
// headers, which end a block of their own, are a tar block or a few.
constexpr std::size_t kDecodeAfterSeek = 512;
// liblzma's threaded decoder starts a block on a thread once it was given
// the blocks before it whole: fed in small pieces, as the output is taken,
// it decodes one block at a time.
constexpr std::size_t kThreadedXzSourceSize = std::size_t{8} << 20;

// copy_file_range refuses some pairs of files (other filesystems on old
// kernels, special files); those go through memory from then on.
bool refused_by_kernel(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF || error == ETXTBSY || error == EPERM;
}
} // namespace

int64_t read_full(int fd, void *data, std::size_t length) {
  auto *p = static_cast<unsigned char *>(data);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool write_all(int fd, const void *data, std::size_t length) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      errno = n == 0 ? EIO : errno;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int pwrite_all(int fd, const void *data, std::size_t length, int64_t offset) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (length > 0) {
    const ssize_t n = pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

namespace {

// `step` (one call of copy_file_range or splice for up to the bytes it is
// given) until `length` bytes, the input's end or a failure.
template <class Step> KernelCopy move_in_kernel(uint64_t length, Step step) {
  KernelCopy result{0, false, 0};
  while (result.copied < length) {
    const ssize_t n =
        step(static_cast<std::size_t>(std::min<uint64_t>(length - result.copied, 1 << 30)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result.refused = refused_by_kernel(errno);
      result.error = result.refused ? 0 : errno;
      break;
    }
    if (n == 0) {
      break;
    }
    result.copied += static_cast<uint64_t>(n);
  }
  return result;
}

} // namespace

KernelCopy copy_in_kernel(int in, off_t *in_offset, int out, off_t *out_offset, uint64_t length) {
  return move_in_kernel(length, [&](std::size_t want) {
    return copy_file_range(in, in_offset, out, out_offset, want, 0);
  });
}

KernelCopy splice_into_pipe(int in, off_t *in_offset, int pipe, uint64_t length) {
  return move_in_kernel(length, [&](std::size_t want) {
    return splice(in, in_offset, pipe, nullptr, want, SPLICE_F_MORE);
  });
}

Input::Input(int fd) : fd_(fd), buffer_(kBufferSize + kPage), fill_size_(kBufferSize) {
  align_buffer();
  struct stat info {};
  seekable_ = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (seekable_) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    seekable_ = at >= 0;
    position_ = at;
    known_size_ = info.st_size;
  }
}

Input::Input(ReadFunction function, void *user_data)
    : fd_(-1), function_(function), user_data_(user_data), kernel_copy_(false),
      buffer_(kBufferSize + kPage), fill_size_(kBufferSize) {
  align_buffer();
}

void Input::align_buffer() {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer());
  buffer_start_ = static_cast<std::size_t>((kPage - address % kPage) % kPage);
}

std::ptrdiff_t Input::read_source(void *data, std::size_t length) {
  std::ptrdiff_t n = 0;
  do {
    errno = 0;
    if (function_ != nullptr) {
      n = function_(user_data_, data, length);
    } else {
      // A regular file is read at its offset kept here: a skip then moves
      // no offset in the kernel, and costs no call of its own.
      n = seekable_ ? pread(fd_, data, length, static_cast<off_t>(position_))
                    : ::read(fd_, data, length);
    }
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) > length) {
    error_ = n < 0 && errno != 0 ? errno : EIO;
    return -1;
  }
  position_ += n;
  return n;
}

// From a pipe, a read gives what has arrived: the threaded xz decoder is
// given its input whole, as from a file.
std::ptrdiff_t Input::read_source_piece() {
  if (!source_whole_) {
    return read_source(source_.data(), source_fill_);
  }
  std::size_t done = 0;
  while (done < source_fill_) {
    const std::ptrdiff_t n = read_source(source_.data() + done, source_fill_ - done);
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(done);
}

std::ptrdiff_t Input::read_some(void *data, std::size_t length) {
  if (!detected_ && !detect()) {
    return -1;
  }
  if (decoder_ != nullptr) {
    return decode_some(data, length);
  }
  if (source_begin_ < source_end_) {
    const std::size_t n = std::min(length, source_end_ - source_begin_);
    std::memcpy(data, source_.data() + source_begin_, n);
    source_begin_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  return source_ended_ ? 0 : read_source(data, length);
}

// A regular file is peeked at where it stands, which keeps its offset
// exact; a pipe's first bytes wait in `source_` for the first reads.
bool Input::detect() {
  detected_ = true;
  std::array<uint8_t, kCompressionMagicSize> head{};
  std::size_t have = 0;
  if (seekable_) {
    ssize_t n = -1;
    do {
      n = pread(fd_, head.data(), head.size(), static_cast<off_t>(position_));
    } while (n < 0 && errno == EINTR);
    have = n > 0 ? static_cast<std::size_t>(n) : 0;
  } else {
    source_.resize(kSourceSize);
    while (source_end_ < head.size() && !source_ended_) {
      const std::ptrdiff_t n = read_source(source_.data() + source_end_, kSourceSize - source_end_);
      if (n < 0) {
        return false;
      }
      source_end_ += static_cast<std::size_t>(n);
      source_ended_ = n == 0;
    }
    have = std::min(source_end_, head.size());
    std::memcpy(head.data(), source_.data(), have);
  }
  const int64_t start = seekable_ ? position_ : -1;
  compression_ = detect_compression(head.data(), have);
  if (expected_ && *expected_ != compression_) {
    decode_error_ =
        *expected_ == Compression::none
            ? std::string("archive is compressed with ") + compression_name(compression_)
            : std::string("archive is not compressed with ") + compression_name(*expected_);
    return false;
  }
  if (compression_ != Compression::none) {
    // The compressed source is read on from the kernel's offset, which
    // skips before the first read did not move.
    if (start >= 0 && lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) {
      error_ = errno;
      return false;
    }
    start_decoding(start);
  }
  return true;
}

void Input::start_decoding(int64_t start) {
  seekable_ = false;
  kernel_copy_ = false;
  const DecoderOptions options = decoder_options();
  source_whole_ = compression_ == Compression::xz && options.threads > 1;
  source_.resize(source_whole_ ? kThreadedXzSourceSize : kSourceSize);
  source_fill_ = source_.size();
  decoder_ = make_decoder(compression_, options);
  if (compression_ == Compression::zstd && start >= 0) {
    load_seek_table(start);
  }
  if (!frames_.empty()) {
    ahead_ = FrameReadAhead::make(fd_, stream_start_, frames_, table_checksums_, 0, options.threads,
                                  options.zstd_window_log_max);
  }
}

// Read whole before it is used; any mismatch, and the stream is read
// straight through, as a plain zstd stream.
void Input::load_seek_table(int64_t start) {
  struct stat info {};
  if (fstat(fd_, &info) != 0 || info.st_size - start < static_cast<off_t>(kSeekFooterSize)) {
    return;
  }
  const auto stream_size = static_cast<uint64_t>(info.st_size - start);
  std::array<uint8_t, kSeekFooterSize> footer{};
  const auto footer_at = static_cast<off_t>(info.st_size - static_cast<off_t>(footer.size()));
  if (pread(fd_, footer.data(), footer.size(), footer_at) != static_cast<ssize_t>(footer.size())) {
    return;
  }
  SeekTableReader table;
  SeekTableStatus status = table.read_footer(footer.data(), stream_size);
  if (status == SeekTableStatus::no_table) {
    return;
  }
  // The frames are kept in memory, at about three times the bytes of their
  // entries: a table past this (a stream of a TiB and more) is passed over.
  constexpr uint64_t kMaxTable = uint64_t{16} << 20;
  if (status == SeekTableStatus::ok && table.table_size() > kMaxTable) {
    warn("seek table too large to hold: reading straight through");
    return;
  }
  std::vector<uint8_t> chunk(kSourceSize);
  for (uint64_t at = 0; status == SeekTableStatus::ok && at < table.table_size();) {
    const auto want =
        static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), table.table_size() - at));
    const ssize_t n =
        pread(fd_, chunk.data(), want,
              static_cast<off_t>(static_cast<uint64_t>(start) + table.table_offset() + at));
    if (n <= 0) {
      return;
    }
    status = table.add(chunk.data(), static_cast<std::size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  if (status == SeekTableStatus::ok) {
    status = table.finish();
  }
  if (status != SeekTableStatus::ok) {
    warn(std::string("seek table refused (") + seek_table_message(status) +
         "): reading straight through");
    return;
  }
  stream_start_ = start;
  frames_ = table.frames();
  table_checksums_ = table.checksums();
}

DecoderOptions Input::decoder_options() const {
  DecoderOptions options;
  // Asked once: the system reads a file for it, and a listing asks at
  // every seek.
  static const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  options.threads = threads_ != 0 ? threads_ : cores;
  return options;
}

void Input::warn(std::string text) {
  if (warn_) {
    warn_(text);
  } else {
    warning_ = std::move(text);
  }
}

uint64_t Input::seek_in_frames(uint64_t length) {
  if (frames_.empty() || begin_ != end_) {
    return length;
  }
  const uint64_t target = decoded_ + length;
  const std::size_t here = find_seek_frame(frames_, decoded_);
  const std::size_t there = find_seek_frame(frames_, target);
  if (there >= frames_.size() || there <= here) {
    return length;
  }
  const SeekFrame &frame = frames_[there];
  std::array<uint8_t, kZstdFrameStartMax> head{};
  const auto at =
      static_cast<off_t>(static_cast<uint64_t>(stream_start_) + frame.compressed_offset);
  const ssize_t n =
      pread(fd_, head.data(), std::min<std::size_t>(head.size(), frame.compressed_size), at);
  if (n <= 0 || !seek_frame_matches(head.data(), static_cast<std::size_t>(n), frame)) {
    warn("seek table does not match the frames: reading straight through");
    leave_read_ahead();
    frames_.clear();
    return length;
  }
  // Only the next headers are wanted, most often: the frame is read
  // straight, from its start in small pieces at first.
  ahead_.reset();
  if (!restart_at_frame(there)) {
    return length;
  }
  fill_size_ = std::min(kDecodeAfterSeek, kBufferSize);
  // The first block alone, which holds the headers in a frame the member
  // starts.
  if (const std::size_t block_end = zstd_first_block_end(head.data(), static_cast<std::size_t>(n));
      block_end != 0) {
    source_fill_ = std::min(block_end, source_fill_);
  }
  return target - decoded_;
}

bool Input::restart_at_frame(std::size_t index) {
  // Past the last frame: where the table starts, the same for the decoder.
  const SeekFrame &last = frames_.back();
  const SeekFrame frame =
      index < frames_.size()
          ? frames_[index]
          : SeekFrame{last.compressed_offset + last.compressed_size,
                      last.decompressed_offset + last.decompressed_size, 0, 0, 0};
  const auto at =
      static_cast<off_t>(static_cast<uint64_t>(stream_start_) + frame.compressed_offset);
  if (lseek(fd_, at, SEEK_SET) < 0) {
    return false;
  }
  position_ = at;
  source_fill_ = std::min(kSourceAfterSeek, source_.size());
  decoder_ = make_decoder(compression_, decoder_options());
  source_begin_ = source_end_ = 0;
  source_ended_ = false;
  decoder_holds_more_ = false;
  decoded_ = frame.decompressed_offset;
  return true;
}

bool Input::leave_read_ahead() {
  if (ahead_ == nullptr) {
    return true;
  }
  const uint64_t at = decoded_;
  const std::size_t frame = ahead_->frame();
  ahead_.reset();
  if (!restart_at_frame(frame)) {
    decode_error_ = "zstd: cannot go back to a frame to read it straight";
    return false;
  }
  // What of the frame was given out already.
  std::vector<unsigned char> scratch(kSourceSize);
  while (decoded_ < at) {
    const std::ptrdiff_t n =
        decode_some(scratch.data(), std::min<uint64_t>(scratch.size(), at - decoded_));
    if (n <= 0) {
      if (!failed()) {
        decode_error_ = "zstd: unexpected end of compressed data";
      }
      return false;
    }
  }
  return true;
}

std::optional<std::ptrdiff_t> Input::read_ahead_some(void *data, std::size_t length) {
  std::size_t got = 0;
  const FrameReadAhead::Result result = ahead_->read(static_cast<uint8_t *>(data), length, &got);
  switch (result) {
  case FrameReadAhead::Result::data:
    decoded_ += got;
    return static_cast<std::ptrdiff_t>(got);
  case FrameReadAhead::Result::end:
    return 0;
  case FrameReadAhead::Result::mismatch:
  case FrameReadAhead::Result::failed:
    break;
  }
  // The frames before this one were as the table says: the straight
  // reading goes on from its start, and reports any damage itself.
  const std::size_t frame = ahead_->frame();
  ahead_.reset();
  const bool restarted = restart_at_frame(frame);
  if (result == FrameReadAhead::Result::mismatch) {
    warn("seek table does not match the frames: reading straight through");
    frames_.clear();
  }
  if (!restarted) {
    decode_error_ = "zstd: cannot go back to a frame to read it straight";
    return -1;
  }
  return std::nullopt;
}

std::ptrdiff_t Input::decode_some(void *data, std::size_t length) {
  if (failed()) {
    return -1;
  }
  if (ahead_ != nullptr) {
    if (const std::optional<std::ptrdiff_t> n = read_ahead_some(data, length)) {
      return *n;
    }
  }
  for (;;) {
    if (source_begin_ == source_end_ && !source_ended_ && !decoder_holds_more_) {
      const std::ptrdiff_t n = read_source_piece();
      source_fill_ = std::min(std::max(source_fill_ * 2, kSourceAfterSeek), source_.size());
      if (n < 0) {
        return -1;
      }
      source_begin_ = 0;
      source_end_ = static_cast<std::size_t>(n);
      source_ended_ = n == 0;
    }
    InBuffer in{source_.data(), source_end_, source_begin_};
    OutBuffer out{static_cast<uint8_t *>(data), length, 0};
    const CodecStatus status = decoder_->decode(in, out, source_ended_);
    const bool took = in.pos != source_begin_;
    source_begin_ = in.pos;
    decoded_ += out.pos;
    decoder_holds_more_ = length > 0 && out.pos == length;
    // An error after some data comes again on the next call.
    if (out.pos > 0) {
      return static_cast<std::ptrdiff_t>(out.pos);
    }
    if (status == CodecStatus::end) {
      return 0;
    }
    if (status != CodecStatus::ok) {
      return fail_decoding(status);
    }
    if (!took && (source_ended_ || source_begin_ < source_end_)) {
      decode_error_ =
          std::string(compression_name(compression_)) + ": the decompressor made no progress";
      return -1;
    }
  }
}

std::ptrdiff_t Input::fail_decoding(CodecStatus status) {
  if (status == CodecStatus::no_memory) {
    throw std::bad_alloc();
  }
  decode_error_ = std::string(compression_name(compression_)) + ": " + decoder_->message();
  return -1;
}

bool Input::drain() {
  if (decoder_ == nullptr) {
    return true;
  }
  std::vector<unsigned char> scratch(kSourceSize);
  std::ptrdiff_t n = 0;
  while ((n = read_some(scratch.data(), scratch.size())) > 0) {
  }
  return n == 0;
}

// One read: on a pipe it returns what has arrived, so that a member is
// handled as soon as its bytes are there rather than once a buffer is full.
bool Input::fill() {
  begin_ = 0;
  end_ = 0;
  const std::ptrdiff_t n = read_some(buffer(), fill_size_);
  fill_size_ = std::min(fill_size_ * 2, kBufferSize);
  if (n < 0) {
    return false;
  }
  end_ = static_cast<std::size_t>(n);
  return n > 0;
}

bool Input::read(void *data, std::size_t length) {
  auto *out = static_cast<unsigned char *>(data);
  while (length > 0) {
    if (begin_ == end_) {
      // Large reads go straight to the caller's memory.
      if (length >= kBufferSize) {
        std::size_t done = 0;
        std::ptrdiff_t n = 1;
        while (done < length && (n = read_some(out + done, length - done)) > 0) {
          done += static_cast<std::size_t>(n);
        }
        return done == length;
      }
      if (!fill()) {
        return false;
      }
    }
    const std::size_t n = std::min(length, end_ - begin_);
    std::memcpy(out, buffer() + begin_, n);
    begin_ += n;
    out += n;
    length -= n;
  }
  return true;
}

bool Input::skip(uint64_t length) {
  const uint64_t buffered = std::min<uint64_t>(length, end_ - begin_);
  begin_ += static_cast<std::size_t>(buffered);
  length -= buffered;
  length = seek_in_frames(length);
  if (length == 0) {
    return true;
  }
  if (seekable_ && seek_past(length)) {
    return true;
  }
  while (length > 0) {
    if (!fill()) {
      return false;
    }
    const uint64_t n = std::min<uint64_t>(length, end_);
    begin_ = static_cast<std::size_t>(n);
    length -= n;
  }
  return true;
}

// The size is asked again only when the one known is passed: a file that
// grows while it is read is then followed as before.
bool Input::seek_past(uint64_t length) {
  const auto fits = [&] {
    return position_ <= known_size_ && length <= static_cast<uint64_t>(known_size_ - position_);
  };
  struct stat info {};
  if (!fits() && fstat(fd_, &info) == 0) {
    known_size_ = info.st_size;
  }
  if (!fits()) {
    return false;
  }
  position_ += static_cast<int64_t>(length);
  if (length >= kLongSkip) {
    fill_size_ = std::min(kFillAfterSeek, kBufferSize);
  }
  return true;
}

int64_t Input::tell() const {
  if (!seekable_) {
    return -1;
  }
  return position_ - static_cast<int64_t>(end_ - begin_);
}

bool Input::seek(int64_t position) {
  begin_ = end_ = 0;
  if (fd_ < 0 || position < 0 ||
      (!seekable_ && lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)) {
    return false;
  }
  position_ = position;
  fill_size_ = std::min(kFillAfterSeek, kBufferSize);
  return true;
}

bool Input::write_out(int out, const unsigned char *data, std::size_t length, int64_t *out_offset) {
  write_error_ = pwrite_all(out, data, length, *out_offset);
  if (write_error_ != 0) {
    return false;
  }
  *out_offset += static_cast<int64_t>(length);
  return true;
}

bool Input::copy_to(int out, int64_t out_offset, uint64_t length) {
  write_error_ = 0;
  // The file failed, not the archive: the rest of the data is passed over,
  // unless the archive fails too, which then comes first.
  const auto skip_after_write_error = [this](uint64_t left) {
    const int error = write_error_;
    write_error_ = skip(left) ? error : 0;
    return false;
  };
  const auto buffered = static_cast<std::size_t>(std::min<uint64_t>(length, end_ - begin_));
  if (!write_out(out, buffer() + begin_, buffered, &out_offset)) {
    return skip_after_write_error(length);
  }
  begin_ += buffered;
  length -= buffered;
  if (length >= kKernelCopyFrom && seekable_ && kernel_copy_) {
    auto from = static_cast<off_t>(position_);
    auto to = static_cast<off_t>(out_offset);
    const KernelCopy copy = copy_in_kernel(fd_, &from, out, &to, length);
    length -= copy.copied;
    position_ += static_cast<int64_t>(copy.copied);
    out_offset = to;
    // Any other failure, or the end of the archive, shows again below,
    // where reading and writing are apart and tell which side failed.
    kernel_copy_ = !copy.refused;
  }
  while (length > 0) {
    if (!fill()) {
      return false;
    }
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(length, end_));
    if (!write_out(out, buffer(), n, &out_offset)) {
      return skip_after_write_error(length);
    }
    begin_ = n;
    length -= n;
  }
  return true;
}

} // namespace ze_tar
