// SPDX-License-Identifier: MIT
// The codecs on threads, through the library's C API: a 256 MiB archive
// (64 members of 4 MiB, half random bytes and half zeros in 32 KiB runs,
// the other half of the random bytes drawn from 16 values) read straight
// from a seekable zstd file, and written with bzip2, on 1 and on 4
// threads.
//   codec_thread_bench --benchmark_repetitions=3
#include "zembra_archive.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Times reading and writing a whole archive at a thread count taken from the benchmark argument.
// Both directions share one 4 MiB block of generated data, which write_archive stores as the body
// of each member. The read side needs a real file, so seekable_archive builds one on first use,
// before the timed loop, and each pass then opens and reads it from the start. The write side
// sends its output to a callback that drops it, so no disk time enters the result.
constexpr int kMembers = 64;
constexpr std::size_t kMemberSize = std::size_t{4} << 20;

// Each 64 KiB round holds 16 KiB of full random bytes, 16 KiB of bytes from 0 to 15, and 32 KiB
// left at zero from the vector's construction. 4 MiB makes 64 such rounds. The fixed seed gives
// the same bytes on every run.
const std::vector<char> &member_data() {
  static const std::vector<char> data = [] {
    std::vector<char> out(kMemberSize, 0);
    std::mt19937_64 random(20261225);
    for (std::size_t at = 0; at < out.size(); at += 65536) {
      for (std::size_t i = 0; i < 32768; ++i) {
        const uint64_t r = random();
        out[at + i] = static_cast<char>(i < 16384 ? r : r & 15);
      }
    }
    return out;
  }();
  return data;
}

// user_data must point to an open descriptor that outlives the writing. The result of write goes
// back unchanged, so a short count or -1 reaches the library.
std::ptrdiff_t to_fd(void *user_data, const void *data, std::size_t length) {
  return write(*static_cast<int *>(user_data), data, length);
}

// Claims the full length as written, so the writer carries on as if the output had succeeded.
std::ptrdiff_t discard(void * /*user_data*/, const void * /*data*/, std::size_t length) {
  return static_cast<std::ptrdiff_t>(length);
}

void write_archive(zembra_writer *writer) {
  for (int i = 0; i < kMembers; ++i) {
    const std::string name = "m" + std::to_string(i);
    const zembra::member_ptr m(zembra_member_new());
    zembra_member_set_name(m.get(), name.c_str(), name.size());
    zembra_member_set_size(m.get(), static_cast<int64_t>(kMemberSize));
    if (zembra_writer_write_header(writer, m.get()) != 0 ||
        zembra_writer_write_data(writer, member_data().data(), kMemberSize) != 0) {
      throw std::runtime_error(zembra_writer_message(writer));
    }
  }
  // Closing can fail too, as the end of the output is still to be written, so its status is
  // checked like the others.
  if (zembra_writer_close(writer) != 0) {
    throw std::runtime_error(zembra_writer_message(writer));
  }
}

// The seekable archive, made once, in TMPDIR (or /tmp).
const std::string &seekable_archive() {
  static const std::string path = [] {
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr ? dir : "/tmp") + "/zembra-bench-XXXXXX";
    // mkstemp replaces the X's in place, so from here on name holds the real path that is
    // returned.
    int fd = mkstemp(name.data());
    if (fd < 0) {
      throw std::runtime_error("cannot make " + name);
    }
    const zembra::writer_ptr writer = zembra::open_writer(to_fd, &fd);
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, ZEMBRA_COMPRESSION_ZSTD);
    write_archive(writer.get());
    // The writer reaches fd through to_fd, so fd is closed only after write_archive has closed the
    // writer.
    close(fd);
    return name;
  }();
  return path;
}

void read_seekable_zstd(benchmark::State &state) {
  const std::string &path = seekable_archive();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const zembra::reader_ptr reader = zembra::open_reader(fd);
    zembra_reader_set_option(reader.get(), ZEMBRA_READ_THREADS, state.range(0));
    zembra_member *m = nullptr;
    int64_t total = 0;
    while (zembra_reader_next(reader.get(), &m) == 0) {
      std::size_t length = 0;
      while (zembra_reader_read(reader.get(), buffer.data(), buffer.size(), &length) == 0) {
        total += static_cast<int64_t>(length);
      }
    }
    close(fd);
    // Both loops stop on any nonzero status, be it the end or an error. The byte total tells them
    // apart: a full read gives 64 * 4194304 = 268435456.
    if (total != int64_t{kMembers} * static_cast<int64_t>(kMemberSize)) {
      state.SkipWithError("the archive did not read back whole");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMembers *
                          static_cast<int64_t>(kMemberSize));
}

void write_bzip2(benchmark::State &state) {
  for (auto _ : state) {
    const zembra::writer_ptr writer = zembra::open_writer(discard, nullptr);
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_THREADS, state.range(0));
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, ZEMBRA_COMPRESSION_BZIP2);
    write_archive(writer.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMembers *
                          static_cast<int64_t>(kMemberSize));
}

// Wall time is what shows the gain from threads; by default the harness goes by the CPU time of
// the main thread, which leaves out work done on others.
BENCHMARK(read_seekable_zstd)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(write_bzip2)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
