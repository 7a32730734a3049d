// SPDX-License-Identifier: MIT
// Seek tables that lie or are damaged: each is refused with its status, so
// that the reader goes through the stream instead of trusting it.
#include "support/codec_support.h"
#include "zembra_stream.h"

#include <fcntl.h>
#include <zstd.h>

namespace {

using namespace codec_test;
using ze_tar::SeekTableStatus;

// Stores the low byte first, so 0x8000001 becomes 01 00 00 08. It overwrites four bytes that must
// already exist and never changes the length, which keeps the footer at the end of the stream.
void put32(bytes &b, std::size_t at, uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The inverse of put32. Each byte is widened before the shift, since a byte of 0x80 or more moved
// up by 24 bits would not fit in a signed int.
uint32_t get32(const bytes &b, std::size_t at) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  }
  return value;
}

// Three frames of a few KiB, cut at members, with checksums or without.
bytes three_frames(bool checksums) {
  // With members at 0, 5000 and 10000, each of the first two spans is over the minimum and becomes
  // a frame. The last span of 10000 bytes exceeds the maximum, so it is cut into 8192 and 1808
  // bytes: four frames in all.
  ze_tar::SeekableOptions options;
  options.min_frame = 4096;
  options.max_frame = 8192;
  options.checksums = checksums;
  std::string message;
  const auto encoder = ze_tar::make_seekable_encoder(options, &message);
  const bytes data = zeros_and_random(20000, 1000, 3);
  return encode_in_pieces(*encoder, data, 1, {0, 5000, 10000});
}

// Drives a reader in the order it needs: the footer first, which tells where the table starts,
// then the table's bytes in order, then the final check. The first status other than ok ends the
// work and is returned. The stream must be at least as long as the footer.
SeekTableStatus read_in_pieces(const bytes &stream, std::size_t piece,
                               ze_tar::SeekTableReader *out = nullptr) {
  ze_tar::SeekTableReader reader;
  SeekTableStatus status =
      reader.read_footer(stream.data() + stream.size() - ze_tar::kSeekFooterSize, stream.size());
  // A refused footer keeps the loop from starting, so the offset is not used then.
  for (uint64_t at = reader.table_offset(); status == SeekTableStatus::ok && at < stream.size();
       at += piece) {
    // The last piece is cut to what is left of the stream.
    const std::size_t n =
        std::min<std::size_t>(piece, stream.size() - static_cast<std::size_t>(at));
    status = reader.add(stream.data() + at, n);
  }
  if (status == SeekTableStatus::ok) {
    status = reader.finish();
  }
  // Copied after a refusal too, so that a test can look at what a failed reader still holds.
  if (out != nullptr) {
    *out = reader;
  }
  return status;
}

TEST(SeekTable, WhatTheWriterWritesReadsBack) {
  for (bool checksums : {false, true}) {
    const bytes stream = three_frames(checksums);
    // Pieces of 1 and 5 bytes split the fields and entries across calls, 12 is the size of one
    // entry with a checksum, and 1000 takes the whole table at once.
    for (std::size_t piece : std::vector<std::size_t>{1, 5, 12, 1000}) {
      ze_tar::SeekTableReader reader;
      EXPECT_EQ(read_in_pieces(stream, piece, &reader), SeekTableStatus::ok) << piece;
      EXPECT_EQ(reader.checksums(), checksums);
      ASSERT_EQ(reader.frames().size(), 4u); // 0-5000, 5000-10000, 10000-18192, the rest
      // The third frame is the one cut by max_frame and not by a member.
      EXPECT_EQ(reader.frames()[2].decompressed_size, 8192u);
      EXPECT_EQ(reader.decompressed_size(), 20000u);
    }
  }
}

// One way to spoil a good stream and the status it must give. The damage edits bytes in place and
// keeps the length, because footer fields are addressed from the end and entries from the table's
// start.
struct BadTable {
  const char *name;
  void (*damage)(bytes &stream, std::size_t table);
  SeekTableStatus expected;
};

// `table` is where the skippable frame starts; entries of 12 bytes follow
// its 8-byte header.
const BadTable kBadTables[] = {
    {"footer magic", [](bytes &s, std::size_t) { s[s.size() - 1] ^= 1; },
     SeekTableStatus::no_table},
    {"reserved bit 2", [](bytes &s, std::size_t) { s[s.size() - 5] |= 0x04; },
     SeekTableStatus::bad_descriptor},
    {"reserved bit 6", [](bytes &s, std::size_t) { s[s.size() - 5] |= 0x40; },
     SeekTableStatus::bad_descriptor},
    {"count past the cap", [](bytes &s, std::size_t) { put32(s, s.size() - 9, 0x8000001); },
     SeekTableStatus::bad_frame_count},
    {"count larger than the stream", [](bytes &s, std::size_t) { put32(s, s.size() - 9, 100000); },
     SeekTableStatus::bad_frame_count},
    {"count one short",
     [](bytes &s, std::size_t) { put32(s, s.size() - 9, get32(s, s.size() - 9) - 1); },
     SeekTableStatus::bad_header},
    {"count one more",
     [](bytes &s, std::size_t) { put32(s, s.size() - 9, get32(s, s.size() - 9) + 1); },
     SeekTableStatus::bad_header},
    {"checksum flag cleared", [](bytes &s, std::size_t) { s[s.size() - 5] = 0; },
     SeekTableStatus::bad_header},
    {"skippable magic", [](bytes &s, std::size_t t) { s[t] ^= 1; }, SeekTableStatus::bad_header},
    {"skippable frame size", [](bytes &s, std::size_t t) { put32(s, t + 4, get32(s, t + 4) + 12); },
     SeekTableStatus::bad_header},
    {"a frame one byte longer",
     [](bytes &s, std::size_t t) { put32(s, t + 8, get32(s, t + 8) + 1); },
     SeekTableStatus::bad_sizes},
    {"a frame one byte shorter",
     [](bytes &s, std::size_t t) { put32(s, t + 8, get32(s, t + 8) - 1); },
     SeekTableStatus::bad_sizes},
    {"a frame of no bytes", [](bytes &s, std::size_t t) { put32(s, t + 20, 0); },
     SeekTableStatus::bad_entry},
    {"compressed sizes that overflow",
     [](bytes &s, std::size_t t) {
       // These are the compressed sizes of the first two entries, 12 bytes apart. Added in 32 bits
       // they would wrap to 0xFFFFFFFE, so the sum has to be kept in a wider type to be seen as
       // too large.
       put32(s, t + 8, 0xFFFFFFFF);
       put32(s, t + 20, 0xFFFFFFFF);
     },
     SeekTableStatus::bad_sizes},
    {"a frame of more than 1 GiB",
     [](bytes &s, std::size_t t) { put32(s, t + 12, (1u << 30) + 1); }, SeekTableStatus::bad_entry},
};

TEST(SeekTable, BadTablesAreRefused) {
  const bytes good = three_frames(true);
  // An 8-byte header, four entries of 12 bytes with checksums and a 9-byte footer make 65 bytes.
  // The magic checked next proves that this lands on the table, which the damage functions rely
  // on.
  const std::size_t table = good.size() - (8 + 4 * 12 + 9);
  ASSERT_EQ(get32(good, table), ze_tar::kSeekTableMagic);
  for (const BadTable &c : kBadTables) {
    // Each case starts from a fresh copy, so damage does not add up.
    bytes stream = good;
    c.damage(stream, table);
    for (std::size_t piece : std::vector<std::size_t>{1, 7, 4096}) {
      ze_tar::SeekTableReader reader;
      EXPECT_EQ(read_in_pieces(stream, piece, &reader), c.expected)
          << c.name << ", pieces of " << piece;
      // A refused table must leave no frames behind that a caller could seek by.
      EXPECT_TRUE(reader.frames().empty()) << c.name;
    }
  }
}

TEST(SeekTable, TooShortOrPlainStreams) {
  ze_tar::SeekTableReader reader;
  // Exactly as long as a footer, but without its magic.
  const bytes tiny(9, 0);
  EXPECT_EQ(reader.read_footer(tiny.data(), tiny.size()), SeekTableStatus::no_table);
  const bytes plain = encode(Compression::zstd, random_bytes(5000, 1));
  EXPECT_EQ(reader.read_footer(plain.data() + plain.size() - 9, plain.size()),
            SeekTableStatus::no_table);
  // The table alone, with no frame before it but one listed.
  bytes lone = three_frames(false);
  // Keeps only the last 49 bytes; without checksums an entry takes 8 bytes. The table still lists
  // four frames, but no bytes come before it to hold them.
  lone.erase(lone.begin(), lone.end() - (8 + 4 * 8 + 9));
  EXPECT_EQ(read_in_pieces(lone, 3), SeekTableStatus::bad_sizes);
  // More bytes than the table holds.
  EXPECT_EQ(reader.read_footer(lone.data() + lone.size() - 9, lone.size()), SeekTableStatus::ok);
  // One byte more than the footer announced. The result of add is dropped here, so finish itself
  // must still report the failure.
  bytes longer = lone;
  longer.push_back(0);
  reader.add(longer.data(), longer.size());
  EXPECT_NE(reader.finish(), SeekTableStatus::ok);
}

// The lazy check a reader makes before seeking to a frame.
TEST(SeekTable, FrameHeadersAgainstTheTable) {
  const bytes stream = three_frames(false);
  ze_tar::SeekTableReader reader;
  ASSERT_EQ(read_in_pieces(stream, 100, &reader), SeekTableStatus::ok);
  for (const ze_tar::SeekFrame &f : reader.frames()) {
    const uint8_t *head = stream.data() + f.compressed_offset;
    EXPECT_TRUE(ze_tar::seek_frame_matches(head, ze_tar::kZstdFrameHeaderMax, f));
    // Only the decompressed size is off by one, so the frame header's own record of it must be
    // compared and not just the magic.
    ze_tar::SeekFrame lying = f;
    lying.decompressed_size += 1;
    EXPECT_FALSE(ze_tar::seek_frame_matches(head, ze_tar::kZstdFrameHeaderMax, lying));
    EXPECT_FALSE(ze_tar::seek_frame_matches(head + 1, ze_tar::kZstdFrameHeaderMax, f));
    // Three bytes cannot even hold the four-byte magic, so too little input counts as no match.
    EXPECT_FALSE(ze_tar::seek_frame_matches(head, 3, f));
  }
  // A zstd skippable frame with a content length of 0, 8 bytes in all. It yields no data, so it
  // matches an entry that decompresses to 0 bytes and not one that claims 1.
  const uint8_t skippable[8] = {0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0};
  EXPECT_TRUE(ze_tar::seek_frame_matches(skippable, 8, {0, 0, 8, 0, 0}));
  EXPECT_FALSE(ze_tar::seek_frame_matches(skippable, 8, {0, 0, 8, 1, 0}));
}

// Frames over 4,000,000 bytes, cut at a member every 100,000: of 81,920
// bytes and 18,080 in turn, frame 2n starting at byte 100,000n.
bytes many_frames(const bytes &plain) {
  ze_tar::SeekableOptions options;
  // The 18,080 bytes left after a full frame are above this minimum, so the next member can start
  // a new frame. With a larger minimum the frames would no longer line up with the members.
  options.min_frame = 16384;
  options.max_frame = 81920;
  std::string message;
  const auto encoder = ze_tar::make_seekable_encoder(options, &message);
  std::vector<std::size_t> members;
  for (std::size_t at = 0; at < plain.size(); at += 100000) {
    members.push_back(at);
  }
  return encode_in_pieces(*encoder, plain, 2, members);
}

// Unlike the damage in BadTable, this gets the offset of the first entry, past the 8-byte header.
// An entry holds the compressed size at 0 and the decompressed size at 4.
struct TableLie {
  const char *name;
  // The table's entries start at `entries`, 12 bytes each.
  void (*damage)(bytes &stream, std::size_t entries);
  const char *warning; // nullptr: none, the table is used
};

const TableLie kTableLies[] = {
    {"none", [](bytes &, std::size_t) {}, nullptr},
    // Frame 30 holds byte 1,500,000, the first seek's target.
    {"frame 29 longer, frame 30 as much shorter",
     [](bytes &s, std::size_t e) {
       // The sum stays the same, so the table's own checks pass. Frame 30 now seems to start 50
       // bytes late, which shows only when the bytes there are compared with the entry.
       put32(s, e + 29 * 12, get32(s, e + 29 * 12) + 50);
       put32(s, e + 30 * 12, get32(s, e + 30 * 12) - 50);
     },
     "seek table does not match the frames: reading straight through"},
    {"frame 29 decompresses to more, frame 30 to less",
     [](bytes &s, std::size_t e) {
       // Here the compressed offsets stay right and the total is unchanged, but frame 30 seems to
       // start at plain byte 1,500,512. The size recorded in its frame header gives the lie away.
       put32(s, e + 29 * 12 + 4, get32(s, e + 29 * 12 + 4) + 512);
       put32(s, e + 30 * 12 + 4, get32(s, e + 30 * 12 + 4) - 512);
     },
     "seek table does not match the frames: reading straight through"},
    {"reserved bits", [](bytes &s, std::size_t) { s[s.size() - 5] |= 0x10; },
     "seek table refused (seek table descriptor with reserved bits set): reading straight "
     "through"},
};

// The stream as a file, read by the archive's input: a skip far into it
// seeks to a frame when the table holds, and reads on when it does not;
// the bytes after it are the same either way, and a table not used is
// told once.
TEST(SeekTable, InputChecksTheTableAgainstTheFrames) {
  const bytes plain = zeros_and_random(4000000, 700, 4);
  const bytes good = many_frames(plain);
  // The frame count is the first field of the 9-byte footer. 4,000,000 bytes make 40 members of
  // two frames each, hence 80.
  const uint32_t frames = get32(good, good.size() - 9);
  ASSERT_EQ(frames, 80u);
  const std::size_t entries = good.size() - 9 - frames * 12;
  Scratch scratch;
  for (const TableLie &c : kTableLies) {
    bytes stream = good;
    c.damage(stream, entries);
    scratch.write("seekable.zst", stream);
    const int fd = open(scratch.path("seekable.zst").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> warnings;
    {
      // The input lives in its own block so that it is gone before its descriptor is closed. The
      // warnings are declared outside, since the callback refers to them and they are checked
      // afterwards.
      ze_tar::Input input(fd);
      input.set_warn([&warnings](const std::string &text) { warnings.push_back(text); });
      bytes got(1000);
      ASSERT_TRUE(input.read(got.data(), got.size())) << c.name;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << c.name;
      std::size_t position = got.size();
      // The first target is the exact start of frame 30. The second lies 100 bytes inside frame
      // 60, so after a seek those 100 bytes must still be decoded and dropped.
      for (const std::size_t at : {std::size_t{1500000}, std::size_t{3000100}}) {
        // A skip counts from the current position, which is why the position is tracked after each
        // read.
        ASSERT_TRUE(input.skip(at - position)) << c.name;
        ASSERT_TRUE(input.read(got.data(), got.size())) << c.name;
        position = at + got.size();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + static_cast<long>(at)))
            << c.name << " at " << at;
      }
      EXPECT_TRUE(input.drain()) << c.name << ": " << input.decode_error();
      EXPECT_EQ(input.take_warning(), "") << c.name;
    }
    close(fd);
    if (c.warning == nullptr) {
      // The message is evaluated only when the expectation fails, and then there is a first
      // element to print.
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
    } else {
      // Comparing the whole list also fails if the same warning comes twice.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    }
  }
}

// A member starting a frame: its headers, then its data, as the writer
// gives them, told or not where the headers end.
bytes member_frame(const bytes &member, std::size_t headers, bool headers_told) {
  // Feeds the encoder in the order it expects: the member's start, the headers, optionally the
  // mark where they end, then the data with the finishing flag set until the encoder reports the
  // end.
  std::string message;
  const auto encoder = ze_tar::make_seekable_encoder({}, &message);
  // The output never grows, so it has room for the whole member plus 4096 bytes for framing and
  // the seek table.
  bytes out(member.size() + 4096);
  ze_tar::OutBuffer output{out.data(), out.size(), 0};
  encoder->member_starts();
  ze_tar::InBuffer head{member.data(), headers, 0};
  while (head.pos < head.size) {
    EXPECT_EQ(encoder->encode(head, output, false), CodecStatus::ok);
  }
  if (headers_told) {
    // This must fall between the headers and the data, as it marks the point the encoder has
    // reached.
    encoder->headers_end();
  }
  ze_tar::InBuffer rest{member.data() + headers, member.size() - headers, 0};
  CodecStatus status = CodecStatus::ok;
  while (status == CodecStatus::ok) {
    status = encoder->encode(rest, output, true);
  }
  EXPECT_EQ(status, CodecStatus::end) << encoder->message();
  // Drops the unused room, so that the footer is at the very end, where a reader looks for it.
  out.resize(output.pos);
  return out;
}

// A listing that seeks to the frame reads its first block alone, and
// decodes the headers without the data.
TEST(SeekTable, AMembersHeadersEndTheFirstBlockOfItsFrame) {
  struct Case {
    std::size_t headers;
    bool told;
    std::size_t first_block; // plain bytes
  };
  constexpr std::size_t kZstdBlock = std::size_t{128} << 10;
  const bytes member = zeros_and_random(600000, 1000, 4);
  // When told, the first block ends with the headers, at 512, 1536 or 3584 bytes. The last case
  // keeps the mark back and gets a full block of 131,072 bytes instead.
  for (const Case &c : {Case{512, true, 512}, Case{1536, true, 1536}, Case{3584, true, 3584},
                        Case{1536, false, kZstdBlock}}) {
    const bytes stream = member_frame(member, c.headers, c.told);
    const Decoded whole = decode(Compression::zstd, stream);
    EXPECT_EQ(whole.status, CodecStatus::end) << c.headers;
    EXPECT_TRUE(whole.data == member) << c.headers;
    const std::size_t end = ze_tar::zstd_first_block_end(stream.data(), ze_tar::kZstdFrameStartMax);
    ASSERT_GT(end, 0u) << c.headers;
    ASSERT_LT(end, stream.size()) << c.headers;
    const auto decoder = ze_tar::make_decoder(Compression::zstd, {});
    // Large enough for the whole member, so if decoding stops early it is for lack of input and
    // not of room.
    bytes first(member.size());
    ze_tar::InBuffer in{stream.data(), end, 0};
    ze_tar::OutBuffer out{first.data(), first.size(), 0};
    // The status is ok and not end, because the frame has more blocks after the first.
    EXPECT_EQ(decoder->decode(in, out, false), CodecStatus::ok);
    EXPECT_EQ(in.pos, end) << c.headers;
    EXPECT_EQ(out.pos, c.first_block) << c.headers;
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(out.pos),
                           member.begin()))
        << c.headers;
    // The frame header still records the frame's size.
    ze_tar::SeekTableReader table;
    EXPECT_EQ(read_in_pieces(stream, 1000, &table), SeekTableStatus::ok);
    ASSERT_EQ(table.frames().size(), 1u);
    EXPECT_TRUE(
        ze_tar::seek_frame_matches(stream.data(), ze_tar::kZstdFrameHeaderMax, table.frames()[0]));
  }
  // The start of a zstd magic, cut short: a result of 0 means that no block end could be found.
  const std::array<uint8_t, 3> short_head = {0x28, 0xB5, 0x2F};
  EXPECT_EQ(ze_tar::zstd_first_block_end(short_head.data(), short_head.size()), 0u);
}

TEST(SeekTable, OptionsOutOfRange) {
  std::string message;
  ze_tar::SeekableOptions options;
  // Each refusal breaks one rule alone, so the options are reset in between. Here the minimum is
  // one above the maximum.
  options.min_frame = options.max_frame + 1;
  EXPECT_EQ(ze_tar::make_seekable_encoder(options, &message), nullptr);
  options = {};
  // One byte over 1 GiB, the same edge at which the reader refuses an entry in kBadTables.
  options.max_frame = (std::size_t{1} << 30) + 1;
  EXPECT_EQ(ze_tar::make_seekable_encoder(options, &message), nullptr);
  options = {};
  options.level = 0;
  EXPECT_EQ(ze_tar::make_seekable_encoder(options, &message), nullptr);
}

} // namespace
