// SPDX-License-Identifier: MIT
// The decoders on any bytes, fed and drained in pieces whose sizes the input
// itself decides: whatever the stream, a status and no fault, within a
// bounded output.
#include "zembra_codec.h"
#include "zembra_xxhash.h"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Chooses a decoder from the input, then calls it in a loop, advancing fed and made by what each
// call reports. A position past its buffer, an error without a message, or a final status that a
// further call does not repeat aborts the run. The loop ends on a final status, after 100 idle
// calls in a row, or once the output passes this limit.
constexpr std::size_t kMostOutput = std::size_t{64} << 20;

ze_tar::Compression format_of(const uint8_t *data, std::size_t size) {
  const ze_tar::Compression found = ze_tar::detect_compression(data, size);
  // Unrecognised bytes still reach a decoder: a first byte of 6 gives 6 % 4 = 2, which is xz.
  // Empty input has no first byte to read and gets gzip.
  if (found != ze_tar::Compression::none || size == 0) {
    return found == ze_tar::Compression::none ? ze_tar::Compression::gzip : found;
  }
  static const ze_tar::Compression all[] = {ze_tar::Compression::gzip, ze_tar::Compression::bzip2,
                                            ze_tar::Compression::xz, ze_tar::Compression::zstd};
  return all[data[0] % 4];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  ze_tar::DecoderOptions options;
  options.zstd_window_log_max = 24;
  options.xz_memory_limit = std::size_t{64} << 20;
  const auto decoder = ze_tar::make_decoder(format_of(data, size), options);
  std::mt19937_64 pieces(ze_tar::xxh64(data, size));
  std::vector<uint8_t> room;
  std::size_t fed = 0;
  std::size_t made = 0;
  for (int idle = 0; idle < 100;) {
    // Becomes 0 once everything is fed, so later calls only drain output.
    const std::size_t piece = std::min<std::size_t>(1 + pieces() % 5000, size - fed);
    ze_tar::InBuffer in{data + fed, piece, 0};
    room.resize(1 + pieces() % 70000);
    ze_tar::OutBuffer out{room.data(), room.size(), 0};
    const ze_tar::CodecStatus status = decoder->decode(in, out, fed + piece == size);
    if (in.pos > in.size || out.pos > out.size) {
      std::abort();
    }
    fed += in.pos;
    made += out.pos;
    idle = in.pos == 0 && out.pos == 0 ? idle + 1 : 0;
    if (status != ze_tar::CodecStatus::ok) {
      // An error stays, and says what it is.
      if (status != ze_tar::CodecStatus::end && decoder->message().empty()) {
        std::abort();
      }
      ze_tar::InBuffer again{data, size, 0};
      if (decoder->decode(again, out, true) != status) {
        std::abort();
      }
      break;
    }
    if (made > kMostOutput) {
      break;
    }
  }
  return 0;
}
