// SPDX-License-Identifier: MIT
// The pax record decoder (formats 0.0 and 0.1, and the records of 1.0) on
// any sequence of records. Input: a byte for the limit, then lines of
// "KEY=VALUE"; a key of one character stands for a GNU.sparse key.
#include "sparse_decoder_checks.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// Splits the input into lines, passes each as a key and value to one decoder, and checks the
// finished map and the heap. Short keys are expanded through this table by index, so changing its
// order or length changes what existing inputs mean.
const char *const kKeys[] = {"size", "realsize", "numblocks", "offset", "numbytes",
                             "map",  "major",    "minor",     "name"};

std::string expand_key(const std::string &key) {
  if (key.size() == 1) {
    // The key "a" is 97, and 97 % 9 = 7 selects "minor".
    const auto index = static_cast<unsigned char>(key[0]) % (sizeof kKeys / sizeof kKeys[0]);
    return std::string("GNU.sparse.") + kKeys[index];
  }
  return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t live_before = test_heap::counts().live_blocks;
  const int64_t limit = in.ConsumeIntegralInRange<int64_t>(1, 64);
  const std::string records = in.ConsumeRemainingBytesAsString();
  {
    auto decoder = sparse_codec::make_decoder();
    zembra::entry_ptr entry = zembra::make_entry();
    zembra_sparse_decoder_set_limit(decoder.get(), limit);
    zembra_sparse_decoder_start(decoder.get(), entry.get());
    std::size_t at = 0;
    while (at < records.size()) {
      std::size_t end = records.find('\n', at);
      end = end == std::string::npos ? records.size() : end;
      const std::string line = records.substr(at, end - at);
      const std::size_t equals = line.find('=');
      const std::string key = expand_key(line.substr(0, equals));
      // A line without '=' becomes a key with an empty value.
      const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
      // The result is not looked at: later records still go in, and finish gives the verdict.
      zembra_sparse_decoder_pax_record(decoder.get(), key.data(), key.size(), value.data(),
                                       value.size());
      at = end + 1;
    }
    // Format 1.0 keeps its map in the member's data, so a minimal one is supplied: one region,
    // offset 0, length 0.
    if (zembra_sparse_decoder_format(decoder.get()) == ZEMBRA_SPARSE_PAX_10) {
      std::size_t used = 0;
      zembra_sparse_decoder_map(decoder.get(), "1\n0\n0\n", 6, &used);
    }
    fuzz_checks::expect_sound(zembra_sparse_decoder_finish(decoder.get()), entry.get());
  }
  // The decoder and the entry went out of scope above, so their blocks must be gone by now.
  fuzz_checks::expect_no_blocks(live_before);
  return 0;
}
