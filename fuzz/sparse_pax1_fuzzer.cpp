// SPDX-License-Identifier: MIT
// The 1.0 map decoder on any text, delivered in pieces of any size. Input:
// a byte for the limit, a byte for the piece size, eight for the real size,
// then the member's data.
#include "sparse_decoder_checks.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t live_before = test_heap::counts().live_blocks;
  const int64_t limit = in.ConsumeIntegralInRange<int64_t>(1, 64);
  const auto piece = in.ConsumeIntegralInRange<std::size_t>(1, 600);
  const std::string real_size = std::to_string(in.ConsumeIntegral<uint64_t>() >> 1);
  const std::string text = in.ConsumeRemainingBytesAsString();
  {
    auto decoder = sparse_codec::make_decoder();
    zembra::entry_ptr entry = zembra::make_entry();
    zembra_sparse_decoder_set_limit(decoder.get(), limit);
    zembra_sparse_decoder_start(decoder.get(), entry.get());
    for (const char *key : {"GNU.sparse.major", "GNU.sparse.minor"}) {
      const char *value = key[11] == 'm' && key[12] == 'a' ? "1" : "0";
      zembra_sparse_decoder_pax_record(decoder.get(), key, std::strlen(key), value, 1);
    }
    const std::string key = "GNU.sparse.realsize";
    zembra_sparse_decoder_pax_record(decoder.get(), key.data(), key.size(), real_size.data(),
                                     real_size.size());
    std::size_t at = 0;
    int status = 1;
    while (status == 1 && at < text.size()) {
      std::size_t used = 0;
      const std::size_t n = std::min(piece, text.size() - at);
      status = zembra_sparse_decoder_map(decoder.get(), text.data() + at, n, &used);
      if (used > n) {
        fuzz_checks::fail("used more than it was given");
      }
      at += used;
    }
    status = zembra_sparse_decoder_finish(decoder.get());
    fuzz_checks::expect_sound(status, entry.get());
  }
  fuzz_checks::expect_no_blocks(live_before);
  return 0;
}
