// SPDX-License-Identifier: MIT
// zlib against ISA-L's igzip, both streaming gzip, at their default levels
// (zlib 6, igzip 1; igzip 3 beside them for its best ratio): compression and
// decompression speed and the ratio, on a plain tar of /usr/include and on
// 64 MiB of random data and zeros in turn.
#include <benchmark/benchmark.h>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
// Both compressors and both decompressors take their input in pieces of this size, so the
// libraries are compared on the same call pattern. The decompressors also use it as the size of
// their output buffer.
constexpr std::size_t kPiece = 128 * 1024; // what a stream layer hands over at a time

bytes usr_include_tar() {
  bytes out;
  FILE *tar = popen("tar -cf - -C /usr include 2>/dev/null", "r");
  if (tar == nullptr) {
    throw std::runtime_error("cannot run tar");
  }
  uint8_t piece[65536];
  std::size_t n = 0;
  // fread returns 0 at the end of the pipe; a short last piece is still appended, since only n
  // bytes are copied.
  while ((n = fread(piece, 1, sizeof piece, tar)) > 0) {
    out.insert(out.end(), piece, piece + n);
  }
  pclose(tar);
  return out;
}

// 32 KiB of random bytes, then 32 KiB of zeros, and so on: a disk image's
// data as a plain tar of it holds it.
bytes random_and_zeros() {
  // The buffer starts as zeros, so only the first half of each 64 KiB round has to be written. 64
  // MiB makes 1024 rounds.
  bytes out(64u << 20, 0);
  std::mt19937_64 random(20261225);
  for (std::size_t at = 0; at < out.size(); at += 65536) {
    for (std::size_t i = 0; i < 32768; i += 8) {
      const uint64_t word = random();
      for (std::size_t b = 0; b < 8; ++b) {
        // Taking the low byte first by shifting makes the data the same whatever the byte order of
        // the machine.
        out[at + i + b] = static_cast<uint8_t>(word >> (8 * b));
      }
    }
  }
  return out;
}

// The first call builds both inputs, whichever one is asked for. The benchmarks call this before
// their timed loops, so the cost stays out of the results.
const bytes &data(int which) {
  static const bytes tar = usr_include_tar();
  static const bytes mix = random_and_zeros();
  return which == 0 ? tar : mix;
}

// The whole output goes into one buffer sized by deflateBound, so the loop never has to drain it.
// The returned vector is cut to the bytes really produced.
bytes zlib_compress(const bytes &in, int level) {
  z_stream z{};
  // 15 asks for the largest window, 32 KiB, and adding 16 selects the gzip wrapper instead of the
  // zlib one.
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  bytes out(deflateBound(&z, in.size()));
  std::size_t at = 0;
  int rc = Z_OK;
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  while (rc != Z_STREAM_END) {
    const std::size_t n = std::min(kPiece, in.size() - at);
    // Pointing next_in at a new piece relies on deflate having taken all of the last one, which it
    // does as long as output space remains.
    z.next_in = const_cast<uint8_t *>(in.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // at already counts this piece, so the last piece itself carries Z_FINISH. For the 64 MiB
    // input that is the 512th call.
    rc = deflate(&z, at == in.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decompresses into one small buffer that is overwritten on each pass; only the number of bytes is
// kept.
std::size_t zlib_decompress(const bytes &in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::vector<uint8_t> piece(kPiece);
  std::size_t total = 0;
  std::size_t at = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Input is refilled only once it is used up. A piece of compressed data can expand to more
    // than the output buffer holds, and then the next pass must go on with what is left of it.
    if (z.avail_in == 0) {
      const std::size_t n = std::min(kPiece, in.size() - at);
      z.next_in = const_cast<uint8_t *>(in.data() + at);
      z.avail_in = static_cast<uInt>(n);
      at += n;
    }
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      throw std::runtime_error("zlib inflate failed");
    }
    // avail_out is the unused part of the buffer, so the difference is what this call produced.
    total += piece.size() - z.avail_out;
  }
  inflateEnd(&z);
  return total;
}

// Levels 1 to 3 need working memory supplied by the caller; level 0 needs none, hence the 0.
uint32_t isal_level_buffer(uint32_t level) {
  switch (level) {
  case 1:
    return ISAL_DEF_LVL1_DEFAULT;
  case 2:
    return ISAL_DEF_LVL2_DEFAULT;
  case 3:
    return ISAL_DEF_LVL3_DEFAULT;
  default:
    return 0;
  }
}

bytes isal_compress(const bytes &in, uint32_t level) {
  isal_zstream z{};
  isal_deflate_init(&z);
  // The stream keeps a bare pointer into this vector, so it must live until the compression loop
  // is done.
  std::vector<uint8_t> level_buf(isal_level_buffer(level));
  z.level = level;
  z.level_buf = level_buf.data();
  z.level_buf_size = static_cast<uint32_t>(level_buf.size());
  // Set after isal_deflate_init, which resets the stream's fields, as are the level settings
  // above.
  z.gzip_flag = IGZIP_GZIP;
  // Room for data that does not shrink: the input, an eighth more, and 64 KiB. For 64 MiB that is
  // 67108864 + 8388608 + 65536 = 75563008 bytes.
  bytes out(in.size() + in.size() / 8 + 65536);
  z.next_out = out.data();
  z.avail_out = static_cast<uint32_t>(out.size());
  std::size_t at = 0;
  while (z.internal_state.state != ZSTATE_END) {
    const std::size_t n = std::min(kPiece, in.size() - at);
    z.next_in = const_cast<uint8_t *>(in.data() + at);
    z.avail_in = static_cast<uint32_t>(n);
    at += n;
    // Raised with the last piece, so that the stream is finished and the state can reach
    // ZSTATE_END, which ends the loop.
    z.end_of_stream = at == in.size() ? 1 : 0;
    if (isal_deflate(&z) != COMP_OK) {
      throw std::runtime_error("isal_deflate failed");
    }
  }
  out.resize(z.total_out);
  return out;
}

std::size_t isal_decompress(const bytes &in) {
  inflate_state s{};
  isal_inflate_init(&s);
  // Makes the decoder expect a gzip header and trailer around the deflate data; it has to follow
  // the init, which clears it.
  s.crc_flag = ISAL_GZIP;
  std::vector<uint8_t> piece(kPiece);
  std::size_t total = 0;
  std::size_t at = 0;
  while (s.block_state != ISAL_BLOCK_FINISH) {
    if (s.avail_in == 0) {
      const std::size_t n = std::min(kPiece, in.size() - at);
      s.next_in = const_cast<uint8_t *>(in.data() + at);
      s.avail_in = static_cast<uint32_t>(n);
      at += n;
    }
    s.next_out = piece.data();
    s.avail_out = static_cast<uint32_t>(piece.size());
    if (isal_inflate(&s) < 0) {
      throw std::runtime_error("isal_inflate failed");
    }
    total += piece.size() - s.avail_out;
  }
  return total;
}

// Indexed by the first benchmark argument, so the order must match the choice made in data().
const char *kData[] = {"usr_include_tar", "random_and_zeros_64MiB"};

// Speed is counted in uncompressed bytes for both directions, which keeps the figures comparable.
// The ratio is compressed over original, so smaller is better; half of the mixed input is random
// and cannot shrink, which keeps its ratio near 0.5 at best.
void report(benchmark::State &state, const bytes &in, std::size_t compressed) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(in.size());
  state.SetLabel(kData[state.range(0)]);
}

void compress_zlib(benchmark::State &state) {
  const bytes &in = data(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    size = zlib_compress(in, Z_DEFAULT_COMPRESSION).size();
  }
  report(state, in, size);
}

void compress_isal(benchmark::State &state) {
  const bytes &in = data(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    size = isal_compress(in, static_cast<uint32_t>(state.range(1))).size();
  }
  report(state, in, size);
}

// Both decoders read the same zlib-made stream, the one most archives found
// in the wild are.
void decompress_zlib(benchmark::State &state) {
  const bytes &in = data(static_cast<int>(state.range(0)));
  const bytes packed = zlib_compress(in, Z_DEFAULT_COMPRESSION);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zlib_decompress(packed));
  }
  report(state, in, packed.size());
}

void decompress_isal(benchmark::State &state) {
  const bytes &in = data(static_cast<int>(state.range(0)));
  const bytes packed = zlib_compress(in, Z_DEFAULT_COMPRESSION);
  for (auto _ : state) {
    // The size check also uses the result, so the call cannot be optimized away.
    if (isal_decompress(packed) != in.size()) {
      state.SkipWithError("isal_inflate lost bytes");
    }
  }
  report(state, in, packed.size());
}

} // namespace

BENCHMARK(compress_zlib)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The first argument picks the data and the second the igzip level: {1, 3} is the mixed data at
// level 3.
BENCHMARK(compress_isal)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(decompress_zlib)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decompress_isal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
