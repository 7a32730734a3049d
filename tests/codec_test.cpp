// SPDX-License-Identifier: MIT
// The compression layer on one thread: detection, round trips at several
// sizes, the formats' own programs reading what it writes and the other way
// round, and streams damaged in each way a hostile or broken archive is.
#include "support/codec_support.h"

#include "zembra_xxhash.h"

#include <cstring>

namespace {

using namespace codec_test;
using ze_tar::DecoderOptions;
using ze_tar::detect_compression;

// Drives the round-trip suite and the loops over damaged streams. Compression::none is left out
// because it has no encoder or program to test against.
const Compression kAll[] = {Compression::gzip, Compression::bzip2, Compression::xz,
                            Compression::zstd};

// Takes ints so that character and hex literals can stand in one list; each value is cut to its
// low 8 bits.
bytes of(std::initializer_list<int> values) {
  bytes out;
  for (int v : values) {
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

TEST(CodecDetect, MagicNumbers) {
  struct Case {
    const char *name;
    bytes start;
    Compression expected;
  };
  // The first four bytes, "BZh9", look like a bzip2 header, but what follows is not the start of a
  // block. Detection therefore has to look past the block-size digit, or a tar whose first member
  // has such a name would be taken for bzip2.
  bytes tar_header(512, 0);
  std::memcpy(tar_header.data(), "BZh9-is-a-file-name", 19);
  const Case cases[] = {
      {"gzip", of({0x1f, 0x8b, 8, 0}), Compression::gzip},
      {"gzip, not deflate", of({0x1f, 0x8b, 7, 0}), Compression::none},
      {"bzip2 block", of({'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}),
       Compression::bzip2},
      {"bzip2 of nothing", of({'B', 'Z', 'h', '1', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90}),
       Compression::bzip2},
      {"a tar member named BZh9...", tar_header, Compression::none},
      {"bzip2 with block size 0", of({'B', 'Z', 'h', '0'}), Compression::none},
      {"xz", of({0xfd, '7', 'z', 'X', 'Z', 0}), Compression::xz},
      {"xz, cut short", of({0xfd, '7', 'z', 'X', 'Z'}), Compression::none},
      {"zstd frame", of({0x28, 0xb5, 0x2f, 0xfd}), Compression::zstd},
      {"skippable frame first", of({0x5e, 0x2a, 0x4d, 0x18, 0, 0, 0, 0}), Compression::zstd},
      {"lowest skippable magic", of({0x50, 0x2a, 0x4d, 0x18}), Compression::zstd},
      {"not a skippable magic", of({0x4f, 0x2a, 0x4d, 0x18}), Compression::none},
      {"nothing", bytes(), Compression::none},
      {"a plain tar", bytes(512, 0), Compression::none},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(detect_compression(c.start.data(), c.start.size()), c.expected) << c.name;
  }
}

// Ties detection to the encoders: a stream whose start detect_compression did not recognise could
// not be opened without naming its format.
TEST(CodecDetect, WhatTheEncodersWrite) {
  const bytes data = random_bytes(1000, 3);
  for (Compression c : kAll) {
    const bytes packed = encode(c, data);
    EXPECT_EQ(detect_compression(packed.data(), packed.size()), c) << ze_tar::compression_name(c);
  }
}

struct Size {
  const char *name;
  bytes data;
};

// The list is built once, on first use, and shared by the tests, so the 40 MiB entry is not
// generated again for each format. Callers get a const reference and must not change it.
const std::vector<Size> &sizes() {
  static const std::vector<Size> all = {
      {"empty", {}},
      {"1 byte", {0x42}},
      {"1 MiB random", random_bytes(1 << 20, 7)},
      {"40 MiB of zeros and random in pieces", zeros_and_random(40u << 20, 3u << 20, 8)},
  };
  return all;
}

class CodecRoundTrip : public ::testing::TestWithParam<Compression> {};

// Writes on one thread with seed 11 and reads with seed 12, so the two sides do not share a seed.
// The name in each message tells which size failed.
TEST_P(CodecRoundTrip, EverySizeInPieces) {
  for (const Size &size : sizes()) {
    const bytes packed = encode(GetParam(), size.data, 1, 11);
    const Decoded back = decode(GetParam(), packed, 12);
    EXPECT_EQ(back.status, CodecStatus::end) << size.name << ": " << back.message;
    EXPECT_TRUE(back.data == size.data) << size.name;
  }
}

// What the encoders write, the formats' own programs read, and the other way
// round.
TEST_P(CodecRoundTrip, AgainstTheProgram) {
  Scratch scratch;
  const std::string name = program(GetParam());
  for (const Size &size : sizes()) {
    if (size.data.size() > (2u << 20) &&
        (GetParam() == Compression::bzip2 || GetParam() == Compression::xz)) {
      continue; // slow; EverySizeInPieces has it, and the 1 MiB case here
    }
    // The two directions are checked apart, because an encoder and decoder with the same mistake
    // would still agree with each other.
    EXPECT_TRUE(scratch.filter(name + " -dc", encode(GetParam(), size.data)) == size.data)
        << size.name;
    const bytes theirs = scratch.filter(name + " -c", size.data);
    const Decoded back = decode(GetParam(), theirs, 5);
    EXPECT_EQ(back.status, CodecStatus::end) << size.name << ": " << back.message;
    EXPECT_TRUE(back.data == size.data) << size.name;
  }
}

// Streams joined are read whole, zeros after them are padding.
TEST_P(CodecRoundTrip, ConcatenatedStreamsAndTrailingZeros) {
  Scratch scratch;
  const bytes a = random_bytes(5000, 1);
  const bytes b = zeros_and_random(300000, 1000, 2);
  // The first stream comes from the format's program and the second from the encoder here, so the
  // join is also one between two writers. A decoder that stopped at the first end would return
  // only the 5000 bytes of a.
  bytes joined = scratch.filter(std::string(program(GetParam())) + " -c", a);
  const bytes second = encode(GetParam(), b);
  joined.insert(joined.end(), second.begin(), second.end());
  bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  Decoded back = decode(GetParam(), joined, 3);
  EXPECT_EQ(back.status, CodecStatus::end) << back.message;
  EXPECT_TRUE(back.data == expected);
  // The 1024 added zeros must neither change the output nor turn the status into trailing garbage.
  joined.resize(joined.size() + 1024, 0);
  back = decode(GetParam(), joined, 4);
  EXPECT_EQ(back.status, CodecStatus::end) << back.message;
  EXPECT_TRUE(back.data == expected);
  // Reading in 1-byte pieces crosses every boundary inside the magic.
  const auto decoder = ze_tar::make_decoder(GetParam(), {});
  back = decode_in_pieces(*decoder, joined, 5, 1);
  EXPECT_EQ(back.status, CodecStatus::end) << back.message;
  EXPECT_TRUE(back.data == expected);
}

TEST_P(CodecRoundTrip, LevelsOutOfRangeAreRefused) {
  ze_tar::EncoderOptions options;
  // Level 10 is one above the highest level of gzip, bzip2 and xz. zstd has levels beyond it, so
  // the refusal is not expected there.
  options.level = 10;
  std::string message;
  if (GetParam() != Compression::zstd) {
    EXPECT_EQ(ze_tar::make_encoder(GetParam(), options, &message), nullptr);
    EXPECT_FALSE(message.empty());
  }
  options.level = 1;
  EXPECT_NE(ze_tar::make_encoder(GetParam(), options, &message), nullptr);
}

// The lambda makes the format's name the suffix of each test's name. GoogleTest accepts only
// letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Formats, CodecRoundTrip, ::testing::ValuesIn(kAll),
                         [](const auto &param_info) {
                           return ze_tar::compression_name(param_info.param);
                         });

TEST(CodecPrograms, GzipTestAndPythonReadTheEncoder) {
  Scratch scratch;
  const bytes data = zeros_and_random(3u << 20, 100000, 4);
  scratch.write("data.gz", encode(Compression::gzip, data));
  EXPECT_EQ(scratch.run("gzip -t data.gz"), 0);
  scratch.write("data", data);
  // sys.exit gets the result of !=, so equal contents give False, which is exit status 0, and a
  // difference gives 1.
  EXPECT_EQ(scratch.run("/usr/bin/python3 -c \"import gzip,sys; "
                        "sys.exit(gzip.open('data.gz').read() != open('data','rb').read())\""),
            0);
}

TEST(CodecPrograms, ZstdSkippableFramesAreSkipped) {
  // The four bytes after the magic are the payload length, low byte first: 3, for "abc". A decoder
  // that read the length wrongly would look for the next frame in the wrong place.
  bytes stream = of({0x50, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'});
  const bytes data = random_bytes(1000, 9);
  const bytes frame = encode(Compression::zstd, data);
  stream.insert(stream.end(), frame.begin(), frame.end());
  // A second skippable frame, with the highest such magic and no payload, follows the data. It
  // must count as part of the stream and not as trailing garbage.
  stream.insert(stream.end(), {0x5f, 0x2a, 0x4d, 0x18, 0, 0, 0, 0});
  const Decoded back = decode(Compression::zstd, stream);
  EXPECT_EQ(back.status, CodecStatus::end) << back.message;
  EXPECT_TRUE(back.data == data);
}

// A frame asking for a 2 GiB window: one raw block of a single byte.
bytes oversize_window_frame() {
  // The window byte holds 31 - 10 = 21 in its upper five bits, which stands for 2 to the power 10
  // + 21, or 2 GiB. The block header 9 is 1 for the last block plus 1 << 3 for a size of one byte.
  return of({0x28, 0xb5, 0x2f, 0xfd, 0x00, (31 - 10) << 3, 0x09, 0x00, 0x00, 'a'});
}

// A case that gives four values gets or_else equal to expected through the default initializer, so
// only one status passes. A fifth value allows a second one.
struct BadStream {
  std::string name;
  Compression compression;
  bytes stream;
  CodecStatus expected;
  // Damage inside the data may decode to other data that its checksum
  // catches, or break the format before.
  CodecStatus or_else = expected;
};

// The stream is taken by value, as in flip and append, so one good stream can serve many cases.
// keep must not exceed the size, or resize would lengthen the stream with zeros.
bytes cut(bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}
// XOR with a non-zero value is sure to change the byte, whatever it was. at must lie inside the
// stream.
bytes flip(bytes b, std::size_t at) {
  b[at] ^= 0x55;
  return b;
}
bytes append(bytes b, const bytes &more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

// Builds damaged streams from what the formats' own programs write, so the expected statuses do
// not depend on the encoders here.
std::vector<BadStream> bad_streams() {
  Scratch scratch;
  const bytes data = zeros_and_random(200000, 5000, 6);
  std::vector<BadStream> cases;
  for (Compression c : kAll) {
    const std::string name = ze_tar::compression_name(c);
    // zstd is asked for a checksum because damage inside stored data can still decode, and then
    // nothing else would reveal it.
    const bytes good = scratch.filter(
        std::string(program(c)) + (c == Compression::zstd ? " --check -c" : " -c"), data);
    // The cuts fall at nothing at all, inside the magic, early on, in the middle and near the end.
    // Even an empty input has to be reported as truncated and not as a finished stream. The size_t
    // casts give the braced list one element type.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{7}, good.size() / 2,
                             good.size() - 5, good.size() - 1}) {
      cases.push_back(
          {name + " cut to " + std::to_string(keep), c, cut(good, keep), CodecStatus::truncated});
    }
    cases.push_back({name + " trailing garbage", c,
                     append(good, of({'x', 'y', 'z', 'w', 'v', 'u', 't'})),
                     CodecStatus::trailing_garbage});
    // Zeros alone would be padding; the byte after them must still be noticed.
    cases.push_back({name + " zeros, then garbage", c, append(good, of({0, 0, 0, 0, 'x'})),
                     CodecStatus::trailing_garbage});
    // One byte is shorter than any of the magics, yet it must be called garbage, not the cut-off
    // start of another stream.
    cases.push_back(
        {name + " a stray byte after it", c, append(good, of({1})), CodecStatus::trailing_garbage});
    cases.push_back({name + " damaged in the middle", c, flip(good, good.size() / 2),
                     CodecStatus::corrupt, CodecStatus::bad_checksum});
  }
  const bytes gz = scratch.filter("gzip -c", data);
  // A gzip member ends in 8 bytes, the CRC-32 and then the length, four bytes each. Size - 8 is
  // the first byte of the CRC, and size - 2 in the next case falls in the length.
  cases.push_back({"gzip CRC-32 flipped", Compression::gzip, flip(gz, gz.size() - 8),
                   CodecStatus::bad_checksum});
  cases.push_back({"gzip length flipped", Compression::gzip, flip(gz, gz.size() - 2),
                   CodecStatus::bad_checksum});
  // The method byte 8 becomes 0x5d. The decoder is chosen by the case and not by detection, so it
  // meets the bad header itself.
  cases.push_back({"gzip header's method", Compression::gzip, flip(gz, 2), CodecStatus::corrupt});
  const bytes zst = scratch.filter("zstd --check -c", data);
  // With --check the frame ends in its four checksum bytes, so the last byte belongs to the
  // checksum and the data before it is intact.
  cases.push_back({"zstd checksum flipped", Compression::zstd, flip(zst, zst.size() - 1),
                   CodecStatus::bad_checksum});
  cases.push_back({"zstd 2 GiB window, crafted", Compression::zstd, oversize_window_frame(),
                   CodecStatus::memory_limit});
  // Through cat, zstd cannot learn the input's length and shrink the window to fit, so the frame
  // asks for 2 GiB although it holds only 200000 bytes.
  cases.push_back({"zstd --long=31 from a pipe", Compression::zstd,
                   scratch.filter("cat | zstd --long=31 -c", data), CodecStatus::memory_limit});
  const bytes xz = scratch.filter("xz -c", data);
  // The stream footer's flags, which its CRC-32 covers.
  cases.push_back({"xz stream flags in the footer", Compression::xz, flip(xz, xz.size() - 4),
                   CodecStatus::corrupt});
  return cases;
}

TEST(CodecBadStreams, EachGivesItsStatus) {
  for (const BadStream &c : bad_streams()) {
    // Each stream is decoded with two seeds, since the status must not depend on how the input and
    // output are cut up.
    for (uint64_t seed : {1u, 2u}) {
      const Decoded back = decode(c.compression, c.stream, seed);
      EXPECT_TRUE(back.status == c.expected || back.status == c.or_else)
          << c.name << " (seed " << seed << "): " << back.message;
      EXPECT_FALSE(back.message.empty()) << c.name;
    }
  }
}

TEST(CodecBadStreams, ErrorsStay) {
  const auto decoder = ze_tar::make_decoder(Compression::zstd, {});
  const bytes frame = oversize_window_frame();
  ze_tar::InBuffer in{frame.data(), frame.size(), 0};
  // Room enough for the frame's single byte, so the refusal comes from the window it asks for and
  // not from a full output.
  uint8_t room[16];
  ze_tar::OutBuffer out{room, sizeof room, 0};
  EXPECT_EQ(decoder->decode(in, out, true), CodecStatus::memory_limit);
  EXPECT_EQ(decoder->message(), "frame needs more memory than the limit");
  // The same buffers are passed again: a failed decoder has to repeat its error and not carry on
  // from where it stopped.
  EXPECT_EQ(decoder->decode(in, out, true), CodecStatus::memory_limit);
}

TEST(CodecBadStreams, TruncationMessage) {
  const bytes packed = encode(Compression::gzip, random_bytes(1000, 1));
  // Three bytes less cuts only into the length at the end of the trailer. All the compressed data
  // is there, and the stream must still count as truncated.
  const Decoded back = decode(Compression::gzip, cut(packed, packed.size() - 3));
  EXPECT_EQ(back.status, CodecStatus::truncated);
  EXPECT_EQ(back.message, "unexpected end of compressed data");
}

TEST(CodecLimits, XzMemoryLimit) {
  Scratch scratch;
  // The data is just 1000 bytes: the limit applies to the dictionary the stream declares, not to
  // what it holds.
  const bytes packed = scratch.filter("xz -9 -c", random_bytes(1000, 2));
  DecoderOptions options;
  options.xz_memory_limit = 1 << 20; // -9 wants 64 MiB of dictionary
  const Decoded back = decode(Compression::xz, packed, 1, options);
  EXPECT_EQ(back.status, CodecStatus::memory_limit) << back.message;
}

TEST(CodecLimits, ZstdWindowWithinTheCapIsRead) {
  Scratch scratch;
  const bytes data = random_bytes(3000, 4);
  DecoderOptions options;
  // The same kind of stream is refused under the default options in bad_streams. A cap of 31
  // admits a window of exactly 2 GiB.
  options.zstd_window_log_max = 31;
  const Decoded back =
      decode(Compression::zstd, scratch.filter("cat | zstd --long=31 -c", data), 1, options);
  EXPECT_EQ(back.status, CodecStatus::end) << back.message;
  EXPECT_TRUE(back.data == data);
}

// Test vectors from xxhsum -H64, and zstd's own frame checksums, which are
// the low 32 bits of the same hash.
TEST(Xxh64, KnownValues) {
  // XXH64 works in stripes of 32 bytes, so 100 bytes make three stripes and a tail of 4, while the
  // shorter inputs never fill a stripe.
  const std::string x100(100, 'x');
  EXPECT_EQ(ze_tar::xxh64(nullptr, 0), 0xef46db3751d8e999u);
  EXPECT_EQ(ze_tar::xxh64(reinterpret_cast<const uint8_t *>("a"), 1), 0xd24ec4f1a98c6e5bu);
  EXPECT_EQ(ze_tar::xxh64(reinterpret_cast<const uint8_t *>(x100.data()), 100),
            0x92f0de5a88a3c094u);
}

TEST(Xxh64, AgainstXxhsumAndZstd) {
  Scratch scratch;
  // 31, 32 and 33 lie on either side of one stripe, where the hash changes from the short path to
  // the striped one. The size also serves as the seed.
  for (std::size_t size : std::vector<std::size_t>{0, 3, 31, 32, 33, 64, 1000, 100003}) {
    const bytes data = random_bytes(size, size);
    const bytes printed = scratch.filter("xxhsum -H64 | cut -c1-16", data);
    const uint64_t hash = ze_tar::xxh64(data.data(), data.size());
    char expected[17];
    // The padding to 16 digits matters: xxhsum prints leading zeros, and a hash that starts with
    // one would otherwise not match. The 17th char is for the terminator.
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(hash));
    EXPECT_EQ(text(printed).substr(0, 16), expected) << size;
    const bytes frame = scratch.filter("zstd --check -c", data);
    uint32_t stored = 0;
    // The checksum is stored low byte first in the frame's last four bytes, so byte i is shifted
    // by 8 * i.
    for (int i = 0; i < 4; ++i) {
      stored |= static_cast<uint32_t>(frame[frame.size() - 4 + static_cast<std::size_t>(i)])
                << (8 * i);
    }
    EXPECT_EQ(stored, static_cast<uint32_t>(hash)) << size;
    // In pieces of every size.
    for (std::size_t piece : std::vector<std::size_t>{1, 7, 32, 33}) {
      ze_tar::Xxh64 h;
      // For size 0 the loop does not run, so the digest of an untouched hasher must equal the
      // one-call result.
      for (std::size_t at = 0; at < size; at += piece) {
        h.update(data.data() + at, std::min(piece, size - at));
      }
      EXPECT_EQ(h.digest(), hash) << size << " in pieces of " << piece;
    }
  }
}

} // namespace
