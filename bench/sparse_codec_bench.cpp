// SPDX-License-Identifier: MIT
// The codecs at a million regions: decoding a 1.0 map against the adds it
// makes, encoding one, and the heap a decoded map holds per region.
#include "zembra_entry.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <malloc.h>
#include <string>

namespace {

// Measures a sparse map of a million equal regions in three ways: adding the regions directly,
// decoding them from the text form of the map, and encoding them back to text. The region
// constants define one layout, used both by the direct adds and by map_text, so the first two
// timings cover the same regions. The decode path announces the format through pax records, then
// feeds the text in pieces and finishes. Clearing the map between passes is kept off the clock.
constexpr int64_t kRegions = 1000000;
constexpr int64_t kStep = 8192; // 4 KiB of data, then 4 KiB of hole
// 8192000000, beyond 32 bits. The last region ends at 8191995904, so the file closes with a 4 KiB
// hole.
constexpr int64_t kSize = kRegions * kStep;
constexpr std::size_t kPiece = 64 * 1024; // what an archive reader hands over at a time

std::string map_text() {
  std::string text = std::to_string(kRegions) + "\n";
  for (int64_t i = 0; i < kRegions; ++i) {
    text += std::to_string(i * kStep) + "\n4096\n";
  }
  // Rounds up to whole 512-byte tar blocks, padded with NULs: 1000 bytes would become 1024, and
  // 1024 would stay as it is.
  text.resize((text.size() + 511) / 512 * 512, '\0');
  return text;
}

// The records must come before any map text, as they tell the decoder the version and the real
// size of the file.
void start_pax1(zembra_sparse_decoder *decoder, zembra_entry *entry) {
  zembra_sparse_decoder_start(decoder, entry);
  const std::string real_size = std::to_string(kSize);
  const std::pair<std::string, std::string> records[] = {
      {"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", real_size}};
  for (const auto &r : records) {
    zembra_sparse_decoder_pax_record(decoder, r.first.data(), r.first.size(), r.second.data(),
                                     r.second.size());
  }
}

int decode(zembra_sparse_decoder *decoder, zembra_entry *entry, const std::string &text) {
  start_pax1(decoder, entry);
  std::size_t at = 0;
  int status = 1;
  // Status 1 asks for more of the map; any other value ends the feeding, and finish gives the
  // verdict.
  while (status == 1 && at < text.size()) {
    std::size_t used = 0;
    const std::size_t n = text.size() - at < kPiece ? text.size() - at : kPiece;
    status = zembra_sparse_decoder_map(decoder, text.data() + at, n, &used);
    // Moves on by what was consumed, not by what was offered, so leftover bytes are offered again.
    at += used;
  }
  return zembra_sparse_decoder_finish(decoder);
}

// The adds a decode of the map makes, alone: the floor the decoder is held to.
void adds_of_the_map(benchmark::State &state) {
  zembra_entry *entry = zembra_entry_new();
  zembra_entry_set_size(entry, kSize);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRegions; ++i) {
      // Each region starts 4 KiB after the end of the one before, so no two touch and none can
      // merge.
      benchmark::DoNotOptimize(zembra_entry_sparse_add_checked(entry, i * kStep, 4096));
    }
    state.PauseTiming();
    // The next pass adds from offset 0 again, so it has to start with an empty map.
    zembra_entry_sparse_clear(entry);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRegions);
  zembra_entry_free(entry);
}

void decode_pax1_map(benchmark::State &state) {
  const std::string text = map_text();
  zembra_sparse_decoder *decoder = zembra_sparse_decoder_new();
  zembra_entry *entry = zembra_entry_new();
  for (auto _ : state) {
    if (decode(decoder, entry, text) != 0) {
      state.SkipWithError("decode failed");
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      break;
    }
    state.PauseTiming();
    zembra_entry_sparse_clear(entry);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRegions);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // Heap held by a decoded map, per region.
  const std::size_t before = mallinfo2().uordblks;
  // The entry was cleared at the end of the last pass, so the growth in heap use is what this
  // decode leaves allocated. It runs after the loop and is not timed.
  decode(decoder, entry, text);
  const std::size_t after = mallinfo2().uordblks;
  state.counters["bytes_per_region"] =
      static_cast<double>(after - before) / static_cast<double>(kRegions);
  zembra_entry_free(entry);
  zembra_sparse_decoder_free(decoder);
}

void encode_pax1_map(benchmark::State &state) {
  const std::string text = map_text();
  zembra_sparse_decoder *decoder = zembra_sparse_decoder_new();
  zembra_entry *entry = zembra_entry_new();
  decode(decoder, entry, text);
  std::size_t length = 0;
  // With no buffer the call only reports the length needed, which sizes the output once, outside
  // the timing.
  zembra_entry_sparse_encode_pax1(entry, nullptr, 0, &length);
  std::string out(length, '\0');
  for (auto _ : state) {
    // The sizing call is repeated inside the loop, so the time covers both steps: asking for the
    // length, then writing.
    zembra_entry_sparse_encode_pax1(entry, nullptr, 0, &length);
    if (zembra_entry_sparse_encode_pax1(entry, out.data(), out.size(), &length) != 0) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRegions);
  zembra_entry_free(entry);
  zembra_sparse_decoder_free(decoder);
}

} // namespace

BENCHMARK(adds_of_the_map)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_pax1_map)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_pax1_map)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
