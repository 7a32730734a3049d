/* SPDX-License-Identifier: MIT */
// XXH64, the hash whose low 32 bits zstd frames and seek tables record.
// Internal to the library; never installed.
#ifndef ZEMBRA_XXHASH_H
#define ZEMBRA_XXHASH_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace ze_tar {

// The hash of data given in pieces of any size.
class Xxh64 {
public:
  explicit Xxh64(uint64_t seed = 0);
  void update(const uint8_t *data, std::size_t size);
  [[nodiscard]] uint64_t digest() const;

private:
  void consume_stripe(const uint8_t *stripe);
  std::array<uint64_t, 4> lanes_;
  uint64_t seed_;
  uint64_t total_ = 0;
  std::array<uint8_t, 32> stripe_{};
  std::size_t stripe_size_ = 0;
};

uint64_t xxh64(const uint8_t *data, std::size_t size, uint64_t seed = 0);

} // namespace ze_tar

#endif
