// SPDX-License-Identifier: MIT
// The old GNU decoder on any header and extension blocks. Input: a byte for
// the limit, then the blocks (the last one padded with NULs).
#include "sparse_decoder_checks.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t live_before = test_heap::counts().live_blocks;
  const int64_t limit = in.ConsumeIntegralInRange<int64_t>(1, 128);
  std::string blocks = in.ConsumeRemainingBytesAsString();
  blocks.resize((blocks.size() + 511) / 512 * 512, '\0');
  {
    auto decoder = sparse_codec::make_decoder();
    zembra::entry_ptr entry = zembra::make_entry();
    zembra_sparse_decoder_set_limit(decoder.get(), limit);
    zembra_sparse_decoder_start(decoder.get(), entry.get());
    int status = 1;
    for (std::size_t at = 0; status == 1 && at < blocks.size(); at += 512) {
      status = zembra_sparse_decoder_gnu_block(
          decoder.get(), reinterpret_cast<const unsigned char *>(blocks.data() + at));
    }
    fuzz_checks::expect_sound(zembra_sparse_decoder_finish(decoder.get()), entry.get());
  }
  fuzz_checks::expect_no_blocks(live_before);
  return 0;
}
