// SPDX-License-Identifier: MIT
// Driving the codecs in pieces of chosen sizes, test data, and the formats'
// own programs run over files made at test time.
#ifndef ZEMBRA_TESTS_CODEC_SUPPORT_H
#define ZEMBRA_TESTS_CODEC_SUPPORT_H

#include "support/temp_dir.h"
#include "zembra_codec.h"
#include "zembra_seekable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace codec_test {

using ze_tar::CodecStatus;
using ze_tar::Compression;
using bytes = std::vector<uint8_t>;

inline bytes random_bytes(std::size_t size, uint64_t seed) {
  bytes out(size);
  std::mt19937_64 random(seed);
  for (uint8_t &b : out) {
    b = static_cast<uint8_t>(random());
  }
  return out;
}

// Runs of zeros and of random bytes in turn, as a tar of a disk image holds.
inline bytes zeros_and_random(std::size_t size, std::size_t run, uint64_t seed) {
  bytes out(size, 0);
  std::mt19937_64 random(seed);
  for (std::size_t at = run; at < size; at += 2 * run) {
    for (std::size_t i = at; i < std::min(size, at + run); ++i) {
      out[i] = static_cast<uint8_t>(random());
    }
  }
  return out;
}

inline std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

// Piece sizes from 1 byte to `largest`, drawn from a seed.
class Pieces {
public:
  Pieces(uint64_t seed, std::size_t largest) : random_(seed), largest_(largest) {}
  std::size_t next() { return 1 + static_cast<std::size_t>(random_() % largest_); }

private:
  std::mt19937_64 random_;
  std::size_t largest_;
};

struct Decoded {
  CodecStatus status;
  bytes data;
  std::string message;
};

// Feeds `in` in pieces, takes the output in pieces, until the decoder ends,
// fails, or (for a stream that would not stop) `limit` bytes came out.
inline Decoded decode_in_pieces(ze_tar::Decoder &decoder, const bytes &in, uint64_t seed,
                                std::size_t largest = 70000,
                                std::size_t limit = std::size_t{1} << 30) {
  Decoded result{CodecStatus::ok, {}, {}};
  Pieces pieces(seed, largest);
  std::size_t fed = 0;
  bytes room;
  for (int idle = 0; idle < 1000;) {
    const std::size_t piece = std::min(pieces.next(), in.size() - fed);
    ze_tar::InBuffer input{in.data() + fed, piece, 0};
    room.resize(pieces.next());
    ze_tar::OutBuffer output{room.data(), room.size(), 0};
    const bool ended = fed + piece == in.size();
    result.status = decoder.decode(input, output, ended);
    fed += input.pos;
    result.data.insert(result.data.end(), room.begin(),
                       room.begin() + static_cast<std::ptrdiff_t>(output.pos));
    idle = input.pos == 0 && output.pos == 0 ? idle + 1 : 0;
    if (result.status != CodecStatus::ok || result.data.size() > limit) {
      break;
    }
  }
  result.message = decoder.message();
  return result;
}

inline Decoded decode(Compression compression, const bytes &in, uint64_t seed = 1,
                      const ze_tar::DecoderOptions &options = {}) {
  const auto decoder = ze_tar::make_decoder(compression, options);
  return decode_in_pieces(*decoder, in, seed);
}

// Encodes `in`, telling the encoder of a member's start at each of `members`
// (ascending offsets).
inline bytes encode_in_pieces(ze_tar::Encoder &encoder, const bytes &in, uint64_t seed,
                              const std::vector<std::size_t> &members = {},
                              std::size_t largest = 300000) {
  bytes out;
  Pieces pieces(seed, largest);
  std::size_t fed = 0;
  std::size_t next_member = 0;
  bool finishing = false;
  bytes room;
  for (;;) {
    // Once it was told the input ends, the encoder gets all the rest.
    std::size_t piece = finishing ? in.size() - fed : std::min(pieces.next(), in.size() - fed);
    while (next_member < members.size() && members[next_member] <= fed) {
      if (members[next_member] == fed) {
        encoder.member_starts();
      }
      ++next_member;
    }
    if (next_member < members.size()) {
      piece = std::min(piece, members[next_member] - fed);
    }
    ze_tar::InBuffer input{in.data() + fed, piece, 0};
    room.resize(pieces.next());
    ze_tar::OutBuffer output{room.data(), room.size(), 0};
    finishing = fed + piece == in.size();
    const CodecStatus status = encoder.encode(input, output, finishing);
    fed += input.pos;
    out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(output.pos));
    if (status == CodecStatus::end) {
      return out;
    }
    if (status != CodecStatus::ok) {
      ADD_FAILURE() << "encoder failed: " << encoder.message();
      return out;
    }
  }
}

inline bytes encode(Compression compression, const bytes &in, unsigned threads = 1,
                    uint64_t seed = 1) {
  std::string message;
  ze_tar::EncoderOptions options;
  options.threads = threads;
  const auto encoder = ze_tar::make_encoder(compression, options, &message);
  if (!encoder) {
    ADD_FAILURE() << message;
    return {};
  }
  return encode_in_pieces(*encoder, in, seed);
}

// A directory of the test's own, removed with what it holds.
class Scratch {
public:
  std::string path(const std::string &name) const { return dir_.path + "/" + name; }
  void write(const std::string &name, const bytes &data) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  bytes read(const std::string &name) const {
    std::ifstream file(path(name), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Runs a shell command in the directory; its exit status.
  int run(const std::string &command) const {
    const int status = std::system(("cd '" + dir_.path + "' && " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // `command` with `input` on its standard input; its standard output.
  bytes filter(const std::string &command, const bytes &input, int *status = nullptr) const {
    write("filter-in", input);
    const int rc = run("(" + command + ") < filter-in > filter-out");
    if (status != nullptr) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << command;
    }
    return read("filter-out");
  }

private:
  zembra_test::TempDir dir_{"codec"};
};

inline const char *program(Compression compression) {
  switch (compression) {
  case Compression::gzip:
    return "gzip";
  case Compression::bzip2:
    return "bzip2";
  case Compression::xz:
    return "xz";
  default:
    return "zstd";
  }
}

} // namespace codec_test

#endif
