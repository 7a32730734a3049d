/* SPDX-License-Identifier: MIT */
// Seekable zstd: independent frames, cut where members start, and a seek
// table after them in a skippable frame, which zstd itself skips. Internal
// to the library and zembra-tar; never installed.
#ifndef ZEMBRA_SEEKABLE_H
#define ZEMBRA_SEEKABLE_H

#include "zembra_codec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ze_tar {

constexpr uint32_t kSeekTableMagic = 0x184D2A5EU; // a skippable frame's
constexpr uint32_t kSeekableMagic = 0x8F92EAB1U;  // the footer's, the stream's last bytes
constexpr std::size_t kSeekFooterSize = 9;        // frames, descriptor, magic
constexpr std::size_t kSeekHeaderSize = 8;        // skippable magic, frame size
constexpr uint32_t kSeekMaxFrames = 0x8000000U;
constexpr uint32_t kSeekMaxFrameSize = 1U << 30; // decompressed, as readers hold it
// Enough of a frame's first bytes to read its header.
constexpr std::size_t kZstdFrameHeaderMax = 18;
// And of its first block's header.
constexpr std::size_t kZstdFrameStartMax = kZstdFrameHeaderMax + 3;

struct SeekableOptions {
  std::optional<int> level; // zstd's default (3) when none
  unsigned threads = 1;
  // A frame ends at a member's start once it holds this much, and in any
  // case at this much.
  std::size_t min_frame = std::size_t{1} << 20;
  std::size_t max_frame = std::size_t{4} << 20;
  // The seek table records the low 32 bits of each frame's XXH64.
  bool checksums = true;
};

// nullptr with `*message` set when the options are refused. Throws
// std::bad_alloc.
std::unique_ptr<Encoder> make_seekable_encoder(const SeekableOptions &options,
                                               std::string *message);

struct SeekFrame {
  uint64_t compressed_offset;
  uint64_t decompressed_offset;
  uint32_t compressed_size;
  uint32_t decompressed_size;
  uint32_t checksum; // when the table has them
};

enum class SeekTableStatus {
  ok,
  no_table,        // no seekable footer at the end: a plain zstd stream
  bad_descriptor,  // reserved bits set
  bad_frame_count, // past the cap, or a table larger than the stream
  bad_header,      // the skippable frame around the table is not where it should be
  bad_entry,       // a frame too large, or of no bytes
  bad_sizes,       // the frames do not cover the stream before the table exactly
};

const char *seek_table_message(SeekTableStatus status);

// Reads a seek table from the end of a stream of known size: first its
// footer, then the table's bytes, in pieces of any size; any mismatch leaves
// it untrusted, and the stream is then read straight through. The frames
// live in memory only as the bytes that describe them arrive.
class SeekTableReader {
public:
  // The stream's last kSeekFooterSize bytes, of `stream_size`.
  SeekTableStatus read_footer(const uint8_t *footer, uint64_t stream_size);
  // Where the table starts in the stream, and its size (skippable frame
  // header, entries and footer): what to give add().
  [[nodiscard]] uint64_t table_offset() const { return stream_size_ - table_size_; }
  [[nodiscard]] uint64_t table_size() const { return table_size_; }
  // The table's bytes, from table_offset() on, in order.
  SeekTableStatus add(const uint8_t *data, std::size_t size);
  // After the last of them.
  SeekTableStatus finish();
  [[nodiscard]] const std::vector<SeekFrame> &frames() const { return frames_; }
  [[nodiscard]] bool checksums() const { return checksums_; }
  [[nodiscard]] uint64_t decompressed_size() const { return decompressed_; }

private:
  SeekTableStatus fail(SeekTableStatus status);
  SeekTableStatus add_entry(const uint8_t *entry);
  SeekTableStatus status_ = SeekTableStatus::no_table;
  uint64_t stream_size_ = 0;
  uint64_t table_size_ = 0;
  uint32_t frame_count_ = 0;
  bool checksums_ = false;
  std::size_t entry_size_ = 8;
  uint64_t received_ = 0;
  std::array<uint8_t, 12> partial_{};
  std::size_t partial_size_ = 0;
  uint64_t compressed_ = 0;
  uint64_t decompressed_ = 0;
  std::vector<SeekFrame> frames_;
};

// Whether the first bytes at `frame.compressed_offset` (up to
// kZstdFrameHeaderMax; fewer when the frame is shorter) start a zstd frame,
// or a skippable one where the table says 0 bytes come out, whose header's
// content size, when it records one, is the table's: what a reader checks
// before it trusts the table to seek to that frame.
bool seek_frame_matches(const uint8_t *head, std::size_t size, const SeekFrame &frame);

// The bytes from a zstd frame's start to the end of its first block, from
// its first bytes (up to kZstdFrameStartMax): what to read to decode that
// block alone, a member's headers in a frame it starts. 0 when the bytes do
// not tell.
std::size_t zstd_first_block_end(const uint8_t *head, std::size_t size);

// The frame holding the decompressed byte at `offset`; frames.size() past
// the end.
std::size_t find_seek_frame(const std::vector<SeekFrame> &frames, uint64_t offset);

class JobPipeline;

// The frames of a trusted seek table decoded on threads ahead of the
// reader, while it reads straight through: each frame from the file by its
// offset, whole, into a buffer of the size the table gives. How far ahead
// starts at one frame and doubles with each frame read whole, so that a
// reader that seeks soon after (a listing) decodes little it does not use.
class FrameReadAhead {
public:
  // The frames from `first` on, of the stream starting at `stream_start`
  // in `fd` (`frames` must outlive the object); nullptr when the table's
  // frames are too large to hold several at once, or for one thread.
  static std::unique_ptr<FrameReadAhead> make(int fd, int64_t stream_start,
                                              const std::vector<SeekFrame> &frames,
                                              bool table_checksums, std::size_t first,
                                              unsigned threads, unsigned window_log_max);
  ~FrameReadAhead();
  FrameReadAhead(const FrameReadAhead &) = delete;
  FrameReadAhead &operator=(const FrameReadAhead &) = delete;

  enum class Result {
    data,     // `*got` bytes, at least one when `length` is not 0
    end,      // after the last frame
    mismatch, // a frame is not what the table says
    failed,   // a frame could not be read or decoded
  };
  Result read(uint8_t *data, std::size_t length, std::size_t *got);
  // The frame read from, or to read again from, straight, after a mismatch
  // or failure: the frames before it were what the table says.
  [[nodiscard]] std::size_t frame() const { return next_out_; }

private:
  FrameReadAhead(int fd, int64_t stream_start, const std::vector<SeekFrame> &frames,
                 bool table_checksums, std::size_t first, unsigned threads, unsigned window_log_max,
                 std::size_t most_ahead);
  bool submit_ahead();
  // Submits frames up to how far ahead it reads: false when the next frame
  // to give out cannot be read.
  bool fill_ahead();
  int fd_;
  int64_t stream_start_;
  const std::vector<SeekFrame> &frames_;
  std::size_t next_in_;  // the next frame to submit
  std::size_t next_out_; // the frame being given out
  std::size_t output_pos_ = 0;
  std::size_t ahead_ = 1;
  std::size_t most_ahead_;
  std::unique_ptr<JobPipeline> pipeline_;
};

} // namespace ze_tar

#endif
