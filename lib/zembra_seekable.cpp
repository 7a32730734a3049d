// SPDX-License-Identifier: MIT
#include "zembra_seekable.h"

#include "zembra_codec_private.h"
#include "zembra_thread_pool.h"
#include "zembra_xxhash.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace ze_tar {
namespace {

// Writes zstd streams as separate frames followed by a seek table, and reads such a table back to
// reach or decode frames by their offset. The encoder gathers input into a current job, cuts it at
// members' starts or at the largest size, and notes each frame's sizes as it goes out, so that the
// table can follow the last one. SeekTableReader takes the footer first, then the table's bytes,
// then finish(); after a failure it holds no frames. FrameReadAhead takes the resulting list,
// reads frames from the file in order, has threads decode them, and gives the bytes out in that
// same order.
uint32_t load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Appends the lowest byte first whatever the host's own order: 0x184D2A5E goes out as 5E 2A 4D 18,
// which load_le32 puts together again.
void store_le32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

constexpr uint8_t kChecksumFlag = 0x80;
// Bits 2 to 6 of the descriptor: a table with one of them set is refused by read_footer, while
// bits 0 and 1 are ignored.
constexpr uint8_t kReservedBits = 0x7c;

// One compression context per thread; each frame is compressed whole, so
// that its header records its size.
class FrameCompressor final : public BlockCompressor {
public:
  FrameCompressor(int level, bool checksums) : c_(ZSTD_createCCtx()), checksums_(checksums) {
    if (c_ == nullptr) {
      throw std::bad_alloc();
    }
    ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level);
    // Set whatever `checksums_` says: each frame carries its own checksum, and `checksums_` only
    // decides whether the table repeats it.
    ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1);
  }
  ~FrameCompressor() override { ZSTD_freeCCtx(c_); }
  FrameCompressor(const FrameCompressor &) = delete;
  FrameCompressor &operator=(const FrameCompressor &) = delete;

  // Split only where `block_end` falls strictly inside the input; at 0 or at the very end there is
  // nothing to divide, and one call does. A failure is left in the job's status and message, and
  // the job's check is then not set.
  void compress(Job &job) override {
    const std::size_t rc = job.block_end > 0 && job.block_end < job.input.size()
                               ? compress_in_two(job)
                               : compress_whole(job);
    if (ZSTD_isError(rc) != 0) {
      job.status = CodecStatus::failed;
      job.message = ZSTD_getErrorName(rc);
      return;
    }
    if (checksums_) {
      // The frame's own checksum, its last 4 bytes, is the one the table
      // records: zstd hashed the input already.
      job.check = load_le32(job.output.data() + job.output.size() - 4);
    }
  }

private:
  std::size_t compress_whole(Job &job) {
    // With room for the worst case, ZSTD_compress2 cannot run out of output, and one call is
    // enough; the buffer is cut to the real size afterwards.
    job.output.resize(ZSTD_compressBound(job.input.size()));
    const std::size_t rc = ZSTD_compress2(c_, job.output.data(), job.output.size(),
                                          job.input.data(), job.input.size());
    if (ZSTD_isError(rc) == 0) {
      job.output.resize(rc);
    }
    return rc;
  }

  // A block ends at `block_end`; the size pledged keeps it in the frame's
  // header, which readers check against the seek table.
  std::size_t compress_in_two(Job &job) {
    // A size can be pledged only before a frame begins, so the session is reset first; the level
    // and checksum parameters outlive this kind of reset.
    ZSTD_CCtx_reset(c_, ZSTD_reset_session_only);
    // Streaming does not know the total in advance, and without the pledge the header would leave
    // the content size out. zstd also fails the frame if the input does not add up to the pledged
    // size.
    std::size_t rc = ZSTD_CCtx_setPledgedSrcSize(c_, job.input.size());
    if (ZSTD_isError(rc) != 0) {
      return rc;
    }
    job.output.resize(ZSTD_compressBound(job.block_end) +
                      ZSTD_compressBound(job.input.size() - job.block_end));
    ZSTD_outBuffer out{job.output.data(), job.output.size(), 0};
    ZSTD_inBuffer in{job.input.data(), job.block_end, 0};
    // The flush closes the block at `block_end`, so a reader can decode the bytes before it
    // without the rest of the frame.
    rc = stream(job, in, out, ZSTD_e_flush);
    if (ZSTD_isError(rc) == 0) {
      // Only the end moves: `in.pos` already stands at `block_end`, so the second call goes on
      // from there in the same frame.
      in.size = job.input.size();
      rc = stream(job, in, out, ZSTD_e_end);
    }
    if (ZSTD_isError(rc) != 0) {
      // Drops the half-written frame, so that the context does not carry it into the next job.
      ZSTD_CCtx_reset(c_, ZSTD_reset_session_only);
      return rc;
    }
    job.output.resize(out.pos);
    return out.pos;
  }

  // Until zstd has all of `in` out, with more room whenever it asks.
  std::size_t stream(Job &job, ZSTD_inBuffer &in, ZSTD_outBuffer &out, ZSTD_EndDirective end) {
    for (;;) {
      // 0 means that this directive is complete: all flushed for ZSTD_e_flush, the frame closed
      // for ZSTD_e_end. A positive result means that there is more to put out, so the loop goes
      // round again.
      const std::size_t rc = ZSTD_compressStream2(c_, &out, &in, end);
      if (ZSTD_isError(rc) != 0 || rc == 0) {
        return rc;
      }
      if (out.pos == out.size) {
        job.output.resize(job.output.size() * 2);
        // Growing the vector may move it, so zstd needs the new address and size; `out.pos` stays,
        // as the bytes written so far are kept.
        out.dst = job.output.data();
        out.size = job.output.size();
      }
    }
  }

  ZSTD_CCtx *c_;
  bool checksums_;
};

// Decides where frames end and keeps the table's entries. The caller marks members through
// member_starts() and headers_end() between pieces of input; a cut is only noted there, and
// carried out by advance() when more input comes.
class SeekableEncoder final : public PipelineEncoder {
public:
  SeekableEncoder(const SeekableOptions &options, int level)
      : PipelineEncoder(options.threads,
                        [level, checksums = options.checksums] {
                          return std::make_unique<FrameCompressor>(level, checksums);
                        }),
        min_frame_(options.min_frame), max_frame_(options.max_frame),
        checksums_(options.checksums) {
    // The skippable frame's 8 byte header opens the entries, so that each entry can be appended
    // behind it; write_tail() fills in the size at bytes 4 to 7.
    store_le32(entries_, kSeekTableMagic);
    store_le32(entries_, 0); // the size, once known
  }

  // A frame that started inside a member's data ends at the next member:
  // a listing that seeks to that member's headers then finds them at the
  // frame's start, not after the rest of the data before them.
  void member_starts() override {
    // A frame with bytes but no member's start in it began inside a member's data, so it is cut
    // here however small it is. With the default 1 MiB minimum, a member starting 0.5 MiB into
    // such a frame cuts it, but 0.5 MiB into a frame that holds a start it does not.
    const bool continues_data = !current_->input.empty() && !holds_member_start_;
    cut_ = cut_ || current_->input.size() >= min_frame_ || continues_data;
    // True when this member's first byte will open a frame: the current one is about to end, or
    // has nothing in it yet.
    starts_frame_ = cut_ || current_->input.empty() || current_->input.size() == max_frame_;
    // Without a cut the member starts in the current frame. With one it belongs to the next, and
    // submit_frame() sets the flag for that.
    holds_member_start_ = holds_member_start_ || !cut_;
  }

  // Only the first member of a frame gets a block of its own for its headers: a reader that seeks
  // to the frame's start can decode them with that first block alone.
  void headers_end() override {
    if (starts_frame_ && current_->block_end == 0) {
      current_->block_end = current_->input.size();
    }
    starts_frame_ = false;
  }

private:
  // Takes input, or ends the stream once it is all in; waits for the oldest
  // frame where the pipeline has no room.
  void advance(InBuffer &in) override {
    if (in.pos < in.size) {
      // An empty frame is not ended, so a cut noted before any input does not put out a frame of
      // no bytes.
      const bool frame_ends =
          !current_->input.empty() && (cut_ || current_->input.size() == max_frame_);
      if (!frame_ends || submit_frame()) {
        take(in, max_frame_);
        return;
      }
    } else if (!ended_ && (current_->input.empty() || submit_frame())) {
      ended_ = true;
      return;
    }
    // Reached only when submit_frame() found no room; waiting for the oldest job lets the pipeline
    // move on.
    pipeline().front(true);
  }

  // Hands the current frame to the threads, and returns false only when the pipeline is full, with
  // the cut still noted for the next try. The refusal for too many frames returns true, since
  // waiting for room would not help.
  bool submit_frame() {
    if (submitted_ == kSeekMaxFrames) {
      // No table could list them: refuse rather than write a stream whose
      // table readers throw away.
      fail(CodecStatus::failed, "too many frames for a seek table");
      return true;
    }
    if (!submit_current()) {
      return false;
    }
    ++submitted_;
    // Cut at a member's start, the next frame starts with it; cut at its
    // largest, inside the data.
    holds_member_start_ = cut_;
    cut_ = false;
    return true;
  }

  // Adds the frame's entry: compressed size, plain size and, if asked for, checksum, 12 bytes or
  // 8. The plain size fits in 32 bits, since `max_frame_` is at most 1 GiB.
  void written(const Job &job) override {
    store_le32(entries_, static_cast<uint32_t>(job.output.size()));
    store_le32(entries_, static_cast<uint32_t>(job.input.size()));
    if (checksums_) {
      store_le32(entries_, job.check);
    }
    ++frames_;
  }

  // The entries go out after the skippable frame's header, whose size is
  // known once they are all in.
  void write_tail() override {
    std::vector<uint8_t> table = std::move(entries_);
    // The size in a skippable header counts what follows that header, footer included. Two frames
    // with checksums make 8 + 24 = 32 bytes here, so the size is 32 - 8 + 9 = 33.
    const auto size = static_cast<uint32_t>(table.size() - kSeekHeaderSize + kSeekFooterSize);
    for (std::size_t i = 0; i < 4; ++i) {
      table[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    // The footer's 9 bytes: the frame count, the descriptor, and the magic last, where a reader
    // looks first.
    store_le32(table, frames_);
    table.push_back(checksums_ ? kChecksumFlag : 0);
    store_le32(table, kSeekableMagic);
    set_pending(std::move(table));
  }

  std::size_t min_frame_;
  std::size_t max_frame_;
  bool checksums_;
  // Noted until submit_frame() carries it out.
  bool cut_ = false;
  bool starts_frame_ = false;       // the member whose headers are being taken
  bool holds_member_start_ = false; // the frame being filled
  // Counts frames handed to the threads, for the limit; `frames_` counts those whose entries are
  // in the table, and may lag behind.
  uint32_t submitted_ = 0;
  uint32_t frames_ = 0;
  std::vector<uint8_t> entries_; // the table's header and entries, as the frames go out
};

} // namespace

std::unique_ptr<Encoder> make_seekable_encoder(const SeekableOptions &options,
                                               std::string *message) {
  const int level = options.level.value_or(ZSTD_CLEVEL_DEFAULT);
  // Checked here because FrameCompressor does not look at what setting the level returns.
  if (!check_zstd_level(level, message)) {
    return nullptr;
  }
  // The upper bound is the one add_entry() enforces, so the tables written stay within what the
  // reader accepts.
  if (options.min_frame > options.max_frame || options.max_frame == 0 ||
      options.max_frame > kSeekMaxFrameSize) {
    *message = "seekable frames must hold 1 byte to 1 GiB, the least at most the most";
    return nullptr;
  }
  return std::make_unique<SeekableEncoder>(options, level);
}

const char *seek_table_message(SeekTableStatus status) {
  switch (status) {
  case SeekTableStatus::ok:
    return "seek table read";
  case SeekTableStatus::no_table:
    return "no seek table at the end of the stream";
  case SeekTableStatus::bad_descriptor:
    return "seek table descriptor with reserved bits set";
  case SeekTableStatus::bad_frame_count:
    return "seek table with more frames than it can hold";
  case SeekTableStatus::bad_header:
    return "seek table without its skippable frame header";
  case SeekTableStatus::bad_entry:
    return "seek table entry for a frame of no bytes or of more than 1 GiB";
  case SeekTableStatus::bad_sizes:
    return "seek table whose frames do not cover the stream";
  }
  return "seek table not read";
}

// Drops the frames gathered so far, so a caller cannot seek by half a table, and keeps the status:
// add() and finish() then return it at once. The running sums are not reset, so
// decompressed_size() counts only after finish() gave ok.
SeekTableStatus SeekTableReader::fail(SeekTableStatus status) {
  frames_.clear();
  frames_.shrink_to_fit();
  status_ = status;
  return status;
}

// Starts afresh, so one reader can serve several streams. `footer` must point to 9 bytes, unless
// the stream is shorter than the 17 of an empty table: then it is not looked at.
SeekTableStatus SeekTableReader::read_footer(const uint8_t *footer, uint64_t stream_size) {
  *this = SeekTableReader();
  stream_size_ = stream_size;
  if (stream_size < kSeekHeaderSize + kSeekFooterSize || load_le32(footer + 5) != kSeekableMagic) {
    return fail(SeekTableStatus::no_table);
  }
  const uint8_t descriptor = footer[4];
  if ((descriptor & kReservedBits) != 0) {
    return fail(SeekTableStatus::bad_descriptor);
  }
  frame_count_ = load_le32(footer);
  checksums_ = (descriptor & kChecksumFlag) != 0;
  entry_size_ = checksums_ ? 12 : 8;
  // Worked out in 64 bits, where no 32 bit count can overflow it. Three frames with checksums give
  // 8 + 3 * 12 + 9 = 53 bytes.
  table_size_ = kSeekHeaderSize + uint64_t{frame_count_} * entry_size_ + kSeekFooterSize;
  if (frame_count_ > kSeekMaxFrames || table_size_ > stream_size) {
    // Keeps table_offset() from wrapping below zero when the claimed table is larger than the
    // stream.
    table_size_ = 0;
    return fail(SeekTableStatus::bad_frame_count);
  }
  status_ = SeekTableStatus::ok;
  return status_;
}

// Pieces may split the table anywhere. With 8 byte entries, a first piece of 20 bytes gives the
// header, one whole entry, and 4 bytes that wait in `partial_` for the next call.
SeekTableStatus SeekTableReader::add(const uint8_t *data, std::size_t size) {
  if (status_ != SeekTableStatus::ok) {
    return status_;
  }
  const uint64_t entries_end = kSeekHeaderSize + uint64_t{frame_count_} * entry_size_;
  for (std::size_t i = 0; i < size;) {
    // More bytes than the footer announced.
    if (received_ >= table_size_) {
      return fail(SeekTableStatus::bad_sizes);
    }
    // The header, then each entry, gathered whole in partial_; the footer
    // was read already.
    const std::size_t want = received_ < kSeekHeaderSize ? kSeekHeaderSize
                             : received_ < entries_end   ? entry_size_
                                                         : kSeekFooterSize;
    const std::size_t n = std::min(want - partial_size_, size - i);
    std::memcpy(partial_.data() + partial_size_, data + i, n);
    partial_size_ += n;
    i += n;
    if (partial_size_ < want) {
      break;
    }
    const uint64_t at = received_;
    // Moves on by whole units only, so bytes waiting in `partial_` are not in it; finish()
    // therefore checks both.
    received_ += want;
    partial_size_ = 0;
    if (at == 0) {
      if (load_le32(partial_.data()) != kSeekTableMagic ||
          load_le32(partial_.data() + 4) != table_size_ - kSeekHeaderSize) {
        return fail(SeekTableStatus::bad_header);
      }
    } else if (at < entries_end && add_entry(partial_.data()) != SeekTableStatus::ok) {
      return status_;
    }
  }
  return status_;
}

// The table holds sizes only; offsets are the sums of the entries before. After entries of 100 and
// 50 compressed bytes holding 400 and 300, the next frame starts at 150 compressed and 700 plain.
SeekTableStatus SeekTableReader::add_entry(const uint8_t *entry) {
  SeekFrame frame{compressed_, decompressed_, load_le32(entry), load_le32(entry + 4),
                  checksums_ ? load_le32(entry + 8) : 0};
  // A frame of no plain bytes is allowed, as skippable frames yield none, but each takes up some
  // bytes in the stream.
  if (frame.compressed_size == 0 || frame.decompressed_size > kSeekMaxFrameSize) {
    return fail(SeekTableStatus::bad_entry);
  }
  compressed_ += frame.compressed_size;
  decompressed_ += frame.decompressed_size;
  // Stops at the first entry that runs into the table, instead of gathering the rest.
  if (compressed_ > table_offset()) {
    return fail(SeekTableStatus::bad_sizes);
  }
  frames_.push_back(frame);
  return status_;
}

SeekTableStatus SeekTableReader::finish() {
  if (status_ != SeekTableStatus::ok) {
    return status_;
  }
  // Equality is needed: the frames must end exactly where the table begins, or the offsets would
  // be wrong for some part of the stream.
  if (received_ != table_size_ || partial_size_ != 0 || compressed_ != table_offset()) {
    return fail(SeekTableStatus::bad_sizes);
  }
  return status_;
}

bool seek_frame_matches(const uint8_t *head, std::size_t size, const SeekFrame &frame) {
  if (size < 4) {
    return false;
  }
  const uint32_t magic = load_le32(head);
  // Sixteen magic numbers, 0x184D2A50 to 0x184D2A5F, mark skippable frames, so the low four bits
  // are left out.
  if ((magic & 0xFFFFFFF0U) == 0x184D2A50U) {
    return frame.decompressed_size == 0;
  }
  if (magic != ZSTD_MAGICNUMBER) {
    return false;
  }
  const unsigned long long content = ZSTD_getFrameContentSize(head, size);
  if (content == ZSTD_CONTENTSIZE_ERROR) {
    return false;
  }
  // A header may leave its content size out; that is no contradiction, and only decoding the frame
  // can then show a mismatch.
  return content == ZSTD_CONTENTSIZE_UNKNOWN || content == frame.decompressed_size;
}

// Walks the frame header by its descriptor, then reads the 3 byte block header. For descriptor
// 0xA4 the header takes 5 + 0 + 0 + 4 = 9 bytes; block bytes 45 01 00 give 0x145, so type 2 and
// length 40, and the block ends at 9 + 3 + 40 = 52.
std::size_t zstd_first_block_end(const uint8_t *head, std::size_t size) {
  constexpr std::size_t kBlockHeader = 3;
  if (size < 5 || load_le32(head) != ZSTD_MAGICNUMBER) {
    return 0;
  }
  // The frame header's descriptor gives its length.
  const uint8_t descriptor = head[4];
  const bool single_segment = (descriptor & 0x20) != 0;
  constexpr std::array<std::size_t, 4> kDictionaryIdSizes = {0, 1, 2, 4};
  constexpr std::array<std::size_t, 4> kContentSizeSizes = {0, 2, 4, 8};
  // Size code 0 means no content size field, except in a single segment frame, where it means one
  // of 1 byte.
  const std::size_t content_size_size =
      (descriptor >> 6) == 0 && single_segment ? 1 : kContentSizeSizes[descriptor >> 6];
  // Magic and descriptor take 5 bytes; the window byte is there only when the frame is not a
  // single segment.
  const std::size_t header =
      5 + (single_segment ? 0 : 1) + kDictionaryIdSizes[descriptor & 3] + content_size_size;
  if (header + kBlockHeader > size) {
    return 0;
  }
  const uint8_t *block = head + header;
  const uint32_t field = static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
                         static_cast<uint32_t>(block[2]) << 16;
  const uint32_t type = field >> 1 & 3;
  const uint32_t length = field >> 3;
  constexpr uint32_t kRawBlock = 0;
  constexpr uint32_t kRleBlock = 1;
  constexpr uint32_t kCompressedBlock = 2;
  // A run's length is how many bytes come out; only the one byte to repeat is stored.
  if (type == kRleBlock) {
    return header + kBlockHeader + 1;
  }
  if (type == kRawBlock || type == kCompressedBlock) {
    return header + kBlockHeader + length;
  }
  return 0;
}

// Binary search over the frames' ends, which never decrease. For frames of 400, 0 and 300 bytes
// the ends are 400, 400 and 700: offset 399 gives frame 0, 400 gives frame 2, and 700 gives 3,
// past the last.
std::size_t find_seek_frame(const std::vector<SeekFrame> &frames, uint64_t offset) {
  // The first frame ending past the offset; frames of no bytes end where
  // they start, and are passed over.
  const auto it = std::upper_bound(
      frames.begin(), frames.end(), offset, [](uint64_t value, const SeekFrame &frame) {
        return value < frame.decompressed_offset + frame.decompressed_size;
      });
  return static_cast<std::size_t>(it - frames.begin());
}

namespace {

// What the frames decoded ahead may hold together, input and output.
constexpr uint64_t kReadAheadMemory = uint64_t{256} << 20;
// A table's mismatch, told apart from damage the straight reading reports.
constexpr CodecStatus kTableMismatch = CodecStatus::failed;

// One decompression context per thread; a frame is decoded in one call,
// into a buffer of the size the table says it holds.
class FrameDecompressor {
public:
  FrameDecompressor(unsigned window_log_max, bool table_checksums)
      : d_(ZSTD_createDCtx()), table_checksums_(table_checksums) {
    if (d_ == nullptr) {
      throw std::bad_alloc();
    }
    ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, static_cast<int>(window_log_max));
  }
  ~FrameDecompressor() { ZSTD_freeDCtx(d_); }
  FrameDecompressor(const FrameDecompressor &) = delete;
  FrameDecompressor &operator=(const FrameDecompressor &) = delete;

  // job.expected is the plain size the table gives, job.check its checksum.
  void decompress(Job &job) {
    // The table's size must span exactly one frame: ZSTD_decompressDCtx would decode several in a
    // row as if they were one. Passing this also means that the magic and descriptor read below
    // are there.
    const std::size_t frame = ZSTD_findFrameCompressedSize(job.input.data(), job.input.size());
    if (ZSTD_isError(frame) != 0 || frame != job.input.size()) {
      job.status = kTableMismatch;
      return;
    }
    const uint32_t magic = load_le32(job.input.data());
    if ((magic & 0xFFFFFFF0U) == 0x184D2A50U) {
      // A skippable frame leaves the output empty, and read() passes over it.
      job.status = job.expected == 0 ? CodecStatus::ok : kTableMismatch;
      return;
    }
    const unsigned long long content = ZSTD_getFrameContentSize(job.input.data(), frame);
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != job.expected) {
      job.status = kTableMismatch;
      return;
    }
    // One byte more than the table says: a frame that holds more shows.
    job.output.resize(job.expected + 1);
    const std::size_t rc = ZSTD_decompressDCtx(d_, job.output.data(), job.output.size(),
                                               job.input.data(), job.input.size());
    if (ZSTD_isError(rc) != 0) {
      // Too little room means more data than the table promised, so the table is at fault; other
      // errors count as damage in the frame.
      job.status = ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall ? kTableMismatch
                                                                        : CodecStatus::corrupt;
      return;
    }
    job.output.resize(rc);
    // The frame header's descriptor: bit 2 says the frame carries a
    // checksum of its own, which libzstd checked.
    const bool own_checksum = (job.input[4] & 0x04) != 0;
    if (rc != job.expected) {
      // The table's checksum is used only where the frame has none of its own, which spares
      // hashing the output twice.
      job.status = kTableMismatch;
    } else if (table_checksums_ && !own_checksum &&
               static_cast<uint32_t>(xxh64(job.output.data(), rc)) != job.check) {
      job.status = CodecStatus::corrupt;
    }
  }

private:
  ZSTD_DCtx *d_;
  bool table_checksums_;
};

} // namespace

std::unique_ptr<FrameReadAhead> FrameReadAhead::make(int fd, int64_t stream_start,
                                                     const std::vector<SeekFrame> &frames,
                                                     bool table_checksums, std::size_t first,
                                                     unsigned threads, unsigned window_log_max) {
  // Starts at 1 so that an empty list, or frames of no size, cannot lead to a division by zero.
  uint64_t largest = 1;
  for (const SeekFrame &frame : frames) {
    largest =
        std::max<uint64_t>(largest, uint64_t{frame.compressed_size} + frame.decompressed_size);
  }
  // Judged by the largest frame, so the limit holds whichever frames are in flight. Frames of at
  // most 1 MiB compressed and 4 MiB plain give 256 / 5 = 51, which 4 threads bring down to 2 * 4 =
  // 8.
  const uint64_t fit = kReadAheadMemory / largest;
  if (fit < 2 || threads < 2) {
    return nullptr;
  }
  const std::size_t most =
      std::min<std::size_t>(static_cast<std::size_t>(fit), 2 * std::size_t{threads});
  return std::unique_ptr<FrameReadAhead>(new FrameReadAhead(
      fd, stream_start, frames, table_checksums, first, threads, window_log_max, most));
}

FrameReadAhead::FrameReadAhead(int fd, int64_t stream_start, const std::vector<SeekFrame> &frames,
                               bool table_checksums, std::size_t first, unsigned threads,
                               unsigned window_log_max, std::size_t most_ahead)
    : fd_(fd), stream_start_(stream_start), frames_(frames), next_in_(first), next_out_(first),
      most_ahead_(most_ahead) {
  // The pipeline must exist before it can say how many workers it has, so the list is shared with
  // its function and filled afterwards. It has to be complete before the first submit, as each
  // worker takes its decompressor by index.
  auto decompressors = std::make_shared<std::vector<std::unique_ptr<FrameDecompressor>>>();
  pipeline_ = std::make_unique<JobPipeline>(threads, [decompressors](Job &job, unsigned worker) {
    (*decompressors)[worker]->decompress(job);
  });
  for (unsigned i = 0; i < pipeline_->workers(); ++i) {
    decompressors->push_back(std::make_unique<FrameDecompressor>(window_log_max, table_checksums));
  }
}

// Defined here because the header only declares JobPipeline, and destroying it needs the whole
// type.
FrameReadAhead::~FrameReadAhead() = default;

// The next frame's compressed bytes, read here and decoded on a thread.
bool FrameReadAhead::submit_ahead() {
  const SeekFrame &frame = frames_[next_in_];
  std::unique_ptr<Job> job = JobPipeline::fresh(nullptr);
  job->input.resize(frame.compressed_size);
  job->expected = frame.decompressed_size;
  job->check = frame.checksum;
  std::size_t done = 0;
  while (done < job->input.size()) {
    // pread leaves the file's position alone, so reading ahead does not disturb other reads from
    // the same descriptor. It may return fewer bytes than asked for, hence the loop.
    const ssize_t n = pread(
        fd_, job->input.data() + done, job->input.size() - done,
        static_cast<off_t>(static_cast<uint64_t>(stream_start_) + frame.compressed_offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // An error or the file's end: the job is dropped and `next_in_` stays, so a later call tries
    // the same frame again.
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  pipeline_->submit(std::move(job));
  ++next_in_;
  return true;
}

bool FrameReadAhead::fill_ahead() {
  // The frame being given out counts as one of those ahead, so with `ahead_` at 1 the next is
  // submitted only once it is used up.
  while (next_in_ < frames_.size() && next_in_ - next_out_ < ahead_ && !pipeline_->full()) {
    if (!submit_ahead()) {
      // Cut short, most likely: the straight reading says so, once the
      // frames before are out.
      return next_in_ != next_out_;
    }
  }
  return true;
}

// Gives out at most the rest of one frame per call: for a frame of 400 bytes and a length of 300,
// first 300, then 100. No byte of a frame goes out before the whole of it was decoded and checked.
FrameReadAhead::Result FrameReadAhead::read(uint8_t *data, std::size_t length, std::size_t *got) {
  *got = 0;
  if (length == 0) {
    return next_out_ < frames_.size() ? Result::data : Result::end;
  }
  for (;;) {
    if (!fill_ahead()) {
      return Result::failed;
    }
    Job *job = pipeline_->front(true);
    // fill_ahead() succeeded and nothing is in flight, so no frames are left.
    if (job == nullptr) {
      return Result::end;
    }
    // The job is not popped, so frame() goes on naming it and the caller can resume there; none of
    // its bytes were given out.
    if (job->status != CodecStatus::ok) {
      return job->status == kTableMismatch ? Result::mismatch : Result::failed;
    }
    const std::size_t n = std::min(length, job->output.size() - output_pos_);
    if (n > 0) {
      std::memcpy(data, job->output.data() + output_pos_, n);
      output_pos_ += n;
      *got = n;
    }
    // Also true at once for a frame of no bytes, which is popped here before the loop turns to the
    // next.
    if (output_pos_ == job->output.size()) {
      pipeline_->pop();
      output_pos_ = 0;
      ++next_out_;
      // Grows 1, 2, 4, 8 with each frame used up, until `most_ahead_` holds it.
      ahead_ = std::min(ahead_ * 2, most_ahead_);
    }
    if (n > 0) {
      return Result::data;
    }
  }
}

} // namespace ze_tar
