// SPDX-License-Identifier: MIT
// The encoders and decoders that use threads: parallel gzip blocks, xz's and
// zstd's multithreaded coders, and the seekable zstd writer (run under TSan
// in CI).
#include "support/codec_support.h"

#include "zembra_stream.h"
#include "zembra_xxhash.h"

#include <fcntl.h>

namespace {

using namespace codec_test;

struct Threaded {
  Compression compression;
  unsigned threads;
};

class CodecThreads : public ::testing::TestWithParam<Threaded> {};

TEST_P(CodecThreads, RoundTripAndTheProgramReadsIt) {
  Scratch scratch;
  const bytes data = zeros_and_random(9u << 20, 700000, 21);
  for (uint64_t seed : {1u, 2u}) {
    const bytes packed = encode(GetParam().compression, data, GetParam().threads, seed);
    ze_tar::DecoderOptions options;
    options.threads = GetParam().threads;
    const Decoded back = decode(GetParam().compression, packed, seed, options);
    EXPECT_EQ(back.status, CodecStatus::end) << back.message;
    EXPECT_TRUE(back.data == data);
    EXPECT_TRUE(scratch.filter(std::string(program(GetParam().compression)) + " -dc", packed) ==
                data);
  }
}

TEST_P(CodecThreads, SmallInputs) {
  for (const bytes &data : {bytes(), bytes(1, 7), random_bytes(200000, 3)}) {
    const bytes packed = encode(GetParam().compression, data, GetParam().threads);
    const Decoded back = decode(GetParam().compression, packed);
    EXPECT_EQ(back.status, CodecStatus::end) << back.message;
    EXPECT_TRUE(back.data == data);
  }
}

// An archive given up half-way: the blocks still waiting for a thread are
// dropped, and nothing is left running or leaked.
TEST_P(CodecThreads, EncoderGivenUpHalfWay) {
  const bytes data = random_bytes(5u << 20, 4);
  ze_tar::EncoderOptions options;
  options.threads = GetParam().threads;
  std::string message;
  auto encoder = ze_tar::make_encoder(GetParam().compression, options, &message);
  ASSERT_NE(encoder, nullptr) << message;
  bytes room(1000);
  ze_tar::InBuffer in{data.data(), data.size(), 0};
  for (int i = 0; i < 50 && in.pos < in.size; ++i) {
    ze_tar::OutBuffer out{room.data(), room.size(), 0};
    EXPECT_EQ(encoder->encode(in, out, false), CodecStatus::ok);
  }
  EXPECT_GT(in.pos, 0u);
  encoder.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, CodecThreads,
    ::testing::Values(Threaded{Compression::gzip, 4}, Threaded{Compression::gzip, 1},
                      Threaded{Compression::bzip2, 4}, Threaded{Compression::xz, 4},
                      Threaded{Compression::zstd, 4}),
    [](const auto &param_info) {
      return std::string(ze_tar::compression_name(param_info.param.compression)) + "_" +
             std::to_string(param_info.param.threads);
    });

TEST(CodecThreadsGzip, BlocksMakeOneMemberThatGzipAndPythonCheck) {
  Scratch scratch;
  const bytes data = zeros_and_random(5u << 20, 50000, 5);
  scratch.write("data", data);
  scratch.write("data.gz", encode(Compression::gzip, data, 6));
  EXPECT_EQ(scratch.run("gzip -t data.gz"), 0);
  // One member: gzip -l reads the trailer of the last, which holds the
  // length of all of it.
  EXPECT_EQ(scratch.run("test \"$(gzip -l data.gz | awk 'NR==2 {print $2}')\" = " +
                        std::to_string(data.size())),
            0);
  EXPECT_EQ(scratch.run("/usr/bin/python3 -c \"import gzip,sys; "
                        "sys.exit(gzip.open('data.gz').read() != open('data','rb').read())\""),
            0);
}

// xz -T writes blocks with their sizes: the multithreaded decoder shares them
// out; joined streams as well.
// A stream for each 900 kB of input, joined: bzip2 itself reads them as
// one file, and tells them as streams by their headers.
TEST(CodecThreadsBzip2, StreamsForBlocksJoined) {
  Scratch scratch;
  const bytes data = zeros_and_random(3u << 20, 30000, 6);
  const bytes packed = encode(Compression::bzip2, data, 4);
  const std::string header = "BZh91AY&SY";
  std::size_t streams = 0;
  for (auto at = packed.begin();
       (at = std::search(at, packed.end(), header.begin(), header.end())) != packed.end(); ++at) {
    ++streams;
  }
  EXPECT_EQ(streams, 4u); // 3,145,728 bytes in 900,000s
  scratch.write("data.bz2", packed);
  EXPECT_EQ(scratch.run("bzip2 -t data.bz2"), 0);
  EXPECT_TRUE(scratch.filter("bzip2 -dc", packed) == data);
  EXPECT_TRUE(encode(Compression::bzip2, bytes(), 4) == encode(Compression::bzip2, bytes(), 1));
}

TEST(CodecThreadsXz, MultiBlockStreamsFromTheProgram) {
  Scratch scratch;
  const bytes data = zeros_and_random(6u << 20, 300000, 6);
  bytes packed = scratch.filter("xz -T4 --block-size=1MiB -c", data);
  const bytes second = scratch.filter("xz -T0 -c", data);
  packed.insert(packed.end(), second.begin(), second.end());
  bytes expected = data;
  expected.insert(expected.end(), data.begin(), data.end());
  for (unsigned threads : {1u, 4u}) {
    ze_tar::DecoderOptions options;
    options.threads = threads;
    const Decoded back = decode(Compression::xz, packed, threads, options);
    EXPECT_EQ(back.status, CodecStatus::end) << back.message;
    EXPECT_TRUE(back.data == expected) << threads;
  }
}

TEST(CodecThreadsXz, TruncatedMultiBlockStream) {
  Scratch scratch;
  const bytes packed = scratch.filter("xz -T4 --block-size=256KiB -c", random_bytes(2u << 20, 7));
  for (std::size_t keep : {packed.size() / 3, packed.size() - 30, packed.size() - 1}) {
    ze_tar::DecoderOptions options;
    options.threads = 4;
    const Decoded back = decode(
        Compression::xz, bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep)),
        1, options);
    EXPECT_NE(back.status, CodecStatus::end) << keep;
    EXPECT_NE(back.status, CodecStatus::ok) << keep;
  }
}

// Members of `sizes` bytes, one after another, and where each starts.
struct Members {
  bytes data;
  std::vector<std::size_t> starts;
};

Members members(const std::vector<std::size_t> &sizes, uint64_t seed) {
  Members m;
  for (std::size_t size : sizes) {
    m.starts.push_back(m.data.size());
    const bytes member = zeros_and_random(size, 4096, seed++);
    m.data.insert(m.data.end(), member.begin(), member.end());
  }
  return m;
}

// `before.first` members of `before.second` bytes, one of `big`, and
// `after.first` of `after.second`.
Members small_big_small(std::pair<std::size_t, std::size_t> before, std::size_t big,
                        std::pair<std::size_t, std::size_t> after, uint64_t seed) {
  std::vector<std::size_t> sizes(before.first, before.second);
  sizes.push_back(big);
  sizes.insert(sizes.end(), after.first, after.second);
  return members(sizes, seed);
}

std::vector<ze_tar::SeekFrame> read_table(const bytes &stream, ze_tar::SeekTableStatus *status,
                                          std::size_t piece) {
  ze_tar::SeekTableReader reader;
  *status =
      reader.read_footer(stream.data() + stream.size() - ze_tar::kSeekFooterSize, stream.size());
  if (*status != ze_tar::SeekTableStatus::ok) {
    return {};
  }
  const std::size_t start = static_cast<std::size_t>(reader.table_offset());
  for (std::size_t at = start; at < stream.size() && *status == ze_tar::SeekTableStatus::ok;
       at += piece) {
    *status = reader.add(stream.data() + at, std::min(piece, stream.size() - at));
  }
  if (*status == ze_tar::SeekTableStatus::ok) {
    *status = reader.finish();
  }
  return reader.frames();
}

bytes seekable(const Members &m, unsigned threads, bool checksums = true) {
  ze_tar::SeekableOptions options;
  options.threads = threads;
  options.checksums = checksums;
  std::string message;
  const auto encoder = ze_tar::make_seekable_encoder(options, &message);
  EXPECT_NE(encoder, nullptr) << message;
  return encoder ? encode_in_pieces(*encoder, m.data, threads, m.starts) : bytes();
}

class Seekable : public ::testing::TestWithParam<unsigned> {};

TEST_P(Seekable, FramesStartAtMembersAndTheTableReadsBack) {
  Scratch scratch;
  // Small members grouped to at least 1 MiB, one of 8 MB cut in 4 MiB
  // frames, its last 300 KB in a frame alone, small ones again.
  const Members m = small_big_small({40, 100000}, 8000000, {30, 70001}, 30);
  const bytes stream = seekable(m, GetParam());
  EXPECT_TRUE(scratch.filter("zstd -dc", stream) == m.data);
  const Decoded back = decode(Compression::zstd, stream);
  EXPECT_EQ(back.status, CodecStatus::end) << back.message;
  EXPECT_TRUE(back.data == m.data);

  ze_tar::SeekTableStatus status{};
  const std::vector<ze_tar::SeekFrame> frames = read_table(stream, &status, 1000);
  ASSERT_EQ(status, ze_tar::SeekTableStatus::ok) << ze_tar::seek_table_message(status);
  ASSERT_GT(frames.size(), 6u);
  uint64_t end = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const ze_tar::SeekFrame &f = frames[i];
    EXPECT_EQ(f.decompressed_offset, end);
    end += f.decompressed_size;
    const bool at_member =
        std::binary_search(m.starts.begin(), m.starts.end(), f.decompressed_offset);
    // A frame starts at a member, or where the one before it reached 4 MiB.
    EXPECT_TRUE(at_member || (i > 0 && frames[i - 1].decompressed_size == (4u << 20))) << i;
    EXPECT_LE(f.decompressed_size, 4u << 20);
    if (i + 1 < frames.size() && at_member) {
      EXPECT_GE(f.decompressed_size, 1u << 20) << i;
    }
    // One that starts inside a member's data holds no member's start: a
    // listing that seeks to the next member finds its headers first.
    if (!at_member) {
      const auto next = std::upper_bound(m.starts.begin(), m.starts.end(), f.decompressed_offset);
      EXPECT_TRUE(next == m.starts.end() || *next >= end) << i;
    }
    // Each frame alone decodes to its slice, which its checksum covers.
    const bytes frame(stream.begin() + static_cast<std::ptrdiff_t>(f.compressed_offset),
                      stream.begin() +
                          static_cast<std::ptrdiff_t>(f.compressed_offset + f.compressed_size));
    EXPECT_TRUE(
        ze_tar::seek_frame_matches(frame.data(), std::min<std::size_t>(frame.size(), 18), f));
    const Decoded one = decode(Compression::zstd, frame);
    EXPECT_EQ(one.status, CodecStatus::end);
    const bytes slice(m.data.begin() + static_cast<std::ptrdiff_t>(f.decompressed_offset),
                      m.data.begin() + static_cast<std::ptrdiff_t>(end));
    EXPECT_TRUE(one.data == slice) << i;
    EXPECT_EQ(f.checksum, static_cast<uint32_t>(ze_tar::xxh64(slice.data(), slice.size())));
    EXPECT_EQ(ze_tar::find_seek_frame(frames, f.decompressed_offset), i);
    EXPECT_EQ(ze_tar::find_seek_frame(frames, end - 1), i);
  }
  EXPECT_EQ(end, m.data.size());
  EXPECT_EQ(ze_tar::find_seek_frame(frames, end), frames.size());
}

TEST_P(Seekable, EmptyAndTinyStreams) {
  Scratch scratch;
  for (const Members &m : {members({}, 1), members({1}, 2), members({0, 5, 0}, 3)}) {
    const bytes stream = seekable(m, GetParam(), false);
    EXPECT_TRUE(scratch.filter("zstd -dc", stream) == m.data);
    ze_tar::SeekTableStatus status{};
    const auto frames = read_table(stream, &status, 1);
    EXPECT_EQ(status, ze_tar::SeekTableStatus::ok) << ze_tar::seek_table_message(status);
    EXPECT_EQ(frames.size(), m.data.empty() ? 0u : 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, Seekable, ::testing::Values(1u, 4u));

// At most `piece` bytes a read, from `data`: a file that ends early.
class MemorySource final : public ze_tar::InSource {
public:
  MemorySource(const bytes &data, std::size_t piece) : data_(data), piece_(piece) {}
  std::ptrdiff_t read(uint8_t *to, std::size_t length) override {
    const std::size_t n = std::min({length, piece_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, to);
    at_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

private:
  const bytes &data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// The encoders that read in place, from a source that ends 1 MiB short of
// what the caller asked, then bytes given as usual: the stream holds what
// was read and given, no more.
TEST(ReadInPlace, ASourceThatEndsEarly) {
  ze_tar::EncoderOptions parallel;
  parallel.threads = 4;
  ze_tar::SeekableOptions small_frames;
  small_frames.min_frame = 100000;
  small_frames.max_frame = 300000;
  std::string message;
  struct Case {
    const char *name;
    Compression decoded_as;
    std::unique_ptr<ze_tar::Encoder> encoder;
  };
  Case cases[] = {
      {"gzip", Compression::gzip, ze_tar::make_encoder(Compression::gzip, parallel, &message)},
      {"bzip2", Compression::bzip2, ze_tar::make_encoder(Compression::bzip2, parallel, &message)},
      {"seekable", Compression::zstd, ze_tar::make_seekable_encoder(small_frames, &message)},
  };
  const bytes data = zeros_and_random(2u << 20, 70000, 5);
  const bytes given = random_bytes(1000, 6);
  for (Case &c : cases) {
    ASSERT_NE(c.encoder, nullptr) << c.name << ": " << message;
    ASSERT_TRUE(c.encoder->reads_in_place()) << c.name;
    MemorySource source(data, 5000);
    ze_tar::InBuffer in{nullptr, data.size() + (1u << 20), 0, &source};
    bytes stream;
    bytes room(70000);
    const auto take_output = [&](const ze_tar::OutBuffer &out) {
      stream.insert(stream.end(), room.begin(),
                    room.begin() + static_cast<std::ptrdiff_t>(out.pos));
    };
    while (in.pos < in.size) {
      ze_tar::OutBuffer out{room.data(), room.size(), 0};
      ASSERT_EQ(c.encoder->encode(in, out, false), CodecStatus::ok) << c.name;
      take_output(out);
    }
    EXPECT_EQ(in.pos, data.size()) << c.name;
    EXPECT_EQ(in.size, data.size()) << c.name;
    ze_tar::InBuffer rest{given.data(), given.size(), 0};
    for (CodecStatus status = CodecStatus::ok; status != CodecStatus::end;) {
      ze_tar::OutBuffer out{room.data(), room.size(), 0};
      status = c.encoder->encode(rest, out, true);
      ASSERT_TRUE(status == CodecStatus::ok || status == CodecStatus::end) << c.name;
      take_output(out);
    }
    bytes expected = data;
    expected.insert(expected.end(), given.begin(), given.end());
    const Decoded back = decode(c.decoded_as, stream);
    EXPECT_EQ(back.status, CodecStatus::end) << c.name << ": " << back.message;
    EXPECT_TRUE(back.data == expected) << c.name;
  }
}

// A compressed file of `total` plain bytes read through the archive's
// input, as the reader reads it: `piece` bytes at a time, past `skip` bytes
// at `skip_at` when there are some, then to its end. The plain bytes, and
// why the decoding failed, if it did.
struct Read {
  bytes data;
  std::string error;
  std::vector<std::string> warnings;
};

Read read_input(const std::string &path, std::size_t total, unsigned threads, std::size_t piece,
                std::size_t skip_at = 0, std::size_t skip = 0) {
  Read result;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  {
    ze_tar::Input input(fd);
    input.set_threads(threads);
    input.set_warn([&result](const std::string &text) { result.warnings.push_back(text); });
    bytes room(piece);
    for (;;) {
      if (skip > 0 && result.data.size() == skip_at) {
        if (!input.skip(skip)) {
          break;
        }
        result.data.resize(result.data.size() + skip); // zeros, not compared
        skip = 0;
      }
      const std::size_t end = skip > 0 ? skip_at : total;
      const std::size_t want = std::min(piece, end - result.data.size());
      if (want == 0 || !input.read(room.data(), want)) {
        break;
      }
      result.data.insert(result.data.end(), room.begin(),
                         room.begin() + static_cast<std::ptrdiff_t>(want));
    }
    if (result.data.size() == total) {
      input.drain();
    }
    result.error = input.decode_error();
  }
  close(fd);
  return result;
}

// Every codec's stream read on one thread and on four: the same bytes, the
// same errors. A seekable stream's frames are decoded ahead on threads, an
// xz stream of several blocks by liblzma's threaded decoder.
TEST(InputThreads, SameAsOnOneThread) {
  Scratch scratch;
  const Members m = small_big_small({20, 100000}, 5u << 20, {10, 150001}, 40);
  ze_tar::SeekableOptions small_frames;
  small_frames.min_frame = 128 << 10;
  small_frames.max_frame = 256 << 10;
  small_frames.threads = 4;
  std::string message;
  const auto seekable_encoder = ze_tar::make_seekable_encoder(small_frames, &message);
  const std::vector<std::pair<std::string, bytes>> streams = {
      {"gzip", encode(Compression::gzip, m.data, 4)},
      {"bzip2", encode(Compression::bzip2, m.data)},
      {"xz", encode(Compression::xz, m.data, 4)},
      // Blocks that record their sizes, which liblzma decodes on threads.
      {"xz blocks", scratch.filter("xz -T4 --block-size=1MiB -c", m.data)},
      {"zstd", encode(Compression::zstd, m.data, 4)},
      {"seekable", encode_in_pieces(*seekable_encoder, m.data, 3, m.starts)},
  };
  const std::size_t piece = 512 * 20; // a tar record
  for (const auto &[name, stream] : streams) {
    scratch.write(name, stream);
    // The plain data whole, and with the big member passed over.
    for (const std::size_t skip : {std::size_t{0}, std::size_t{5u << 20}}) {
      const std::size_t skip_at = m.starts[20];
      const Read serial = read_input(scratch.path(name), m.data.size(), 1, piece, skip_at, skip);
      const Read threaded = read_input(scratch.path(name), m.data.size(), 4, piece, skip_at, skip);
      EXPECT_EQ(serial.error, "") << name;
      EXPECT_EQ(threaded.error, "") << name;
      EXPECT_TRUE(threaded.warnings.empty()) << name << ": " << threaded.warnings.front();
      ASSERT_EQ(threaded.data.size(), m.data.size()) << name << " skip " << skip;
      ASSERT_EQ(serial.data.size(), m.data.size()) << name << " skip " << skip;
      for (const Read *r : {&serial, &threaded}) {
        EXPECT_TRUE(std::equal(r->data.begin(), r->data.begin() + static_cast<long>(skip_at),
                               m.data.begin()))
            << name;
        EXPECT_TRUE(std::equal(r->data.begin() + static_cast<long>(skip_at + skip), r->data.end(),
                               m.data.begin() + static_cast<long>(skip_at + skip)))
            << name;
      }
    }
    // A byte flipped in the middle: the same error either way (data from
    // before the error is found may be wrong: a frame's checksum comes at
    // its end).
    bytes damaged = stream;
    damaged[damaged.size() / 2] ^= 0x40;
    scratch.write(name + ".bad", damaged);
    const Read serial = read_input(scratch.path(name + ".bad"), m.data.size(), 1, piece);
    const Read threaded = read_input(scratch.path(name + ".bad"), m.data.size(), 4, piece);
    EXPECT_NE(serial.error, "") << name;
    EXPECT_EQ(threaded.error, serial.error) << name;
  }
}

} // namespace
