// SPDX-License-Identifier: MIT
// The seek-table reader on any stream, its table given in pieces: either it
// refuses the table or the frames it returns cover the stream before the
// table exactly, one after another, each within the limits. A stream whose
// table it takes is then read as a file, straight and with its frames
// decoded ahead on threads: where neither fails, both give the same bytes.
#include "zembra_seekable.h"
#include "zembra_stream.h"
#include "zembra_xxhash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

struct Straight {
  std::vector<unsigned char> data;
  bool failed;
};

// At most 16 MiB of it: a small stream may hold much more.
Straight read_through(int fd, unsigned threads) {
  lseek(fd, 0, SEEK_SET);
  ze_tar::Input input(fd);
  input.set_threads(threads);
  input.set_warn([](const std::string &) {});
  Straight out{{}, false};
  std::vector<unsigned char> piece(65536);
  while (out.data.size() < (std::size_t{16} << 20)) {
    if (!input.read(piece.data(), piece.size())) {
      // What a short last piece held is not told: compare whole pieces.
      out.failed = input.failed();
      break;
    }
    out.data.insert(out.data.end(), piece.begin(), piece.end());
  }
  return out;
}

void read_both_ways(const uint8_t *data, std::size_t size) {
  const int fd = memfd_create("seekable", MFD_CLOEXEC);
  if (fd < 0) {
    return;
  }
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const Straight serial = read_through(fd, 1);
    const Straight threaded = read_through(fd, 2);
    if (!serial.failed && !threaded.failed && serial.data != threaded.data) {
      std::abort();
    }
  }
  close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < ze_tar::kSeekFooterSize) {
    return 0;
  }
  ze_tar::SeekTableReader reader;
  ze_tar::SeekTableStatus status = reader.read_footer(data + size - ze_tar::kSeekFooterSize, size);
  std::mt19937_64 pieces(ze_tar::xxh64(data, size));
  for (uint64_t at = reader.table_offset(); status == ze_tar::SeekTableStatus::ok && at < size;) {
    const std::size_t piece = std::min<std::size_t>(1 + pieces() % 64, size - at);
    status = reader.add(data + at, piece);
    at += piece;
  }
  if (status == ze_tar::SeekTableStatus::ok) {
    status = reader.finish();
  }
  if (status != ze_tar::SeekTableStatus::ok) {
    return reader.frames().empty() ? 0 : (std::abort(), 0);
  }
  uint64_t compressed = 0;
  uint64_t decompressed = 0;
  for (const ze_tar::SeekFrame &frame : reader.frames()) {
    if (frame.compressed_offset != compressed || frame.decompressed_offset != decompressed ||
        frame.compressed_size == 0 || frame.decompressed_size > ze_tar::kSeekMaxFrameSize) {
      std::abort();
    }
    compressed += frame.compressed_size;
    decompressed += frame.decompressed_size;
    const std::size_t head =
        std::min<std::size_t>(frame.compressed_size, ze_tar::kZstdFrameHeaderMax);
    (void)ze_tar::seek_frame_matches(data + frame.compressed_offset, head, frame);
  }
  if (compressed != reader.table_offset() || decompressed != reader.decompressed_size()) {
    std::abort();
  }
  const std::size_t found = ze_tar::find_seek_frame(reader.frames(), pieces() % (decompressed + 1));
  if (found > reader.frames().size()) {
    std::abort();
  }
  read_both_ways(data, size);
  return 0;
}
