// SPDX-License-Identifier: MIT
#include "zembra_xxhash.h"

#include <cstring>

namespace ze_tar {
namespace {

// Hashes bytes in 32-byte stripes spread over four 64-bit lanes. update() feeds whole stripes to
// the lanes and holds back a tail of under 32 bytes in stripe_. digest() mixes the lanes and that
// tail into a local value, so it may be called midway and updating can go on. The arithmetic
// relies on unsigned values wrapping modulo 2^64.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87U;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FU;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9U;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63U;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5U;

// `bits` must be 1 to 63, since shifting by 64 is undefined.
uint64_t rotate_left(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Little-endian whatever the machine, as the hash is defined.
uint64_t load64(const uint8_t *p) {
  // Starting at p[7] leaves p[0] in the lowest byte; going bytewise, p needs no alignment.
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

uint32_t load32(const uint8_t *p) {
  // Widened before shifting: as an int, p[3] << 24 could reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t round(uint64_t lane, uint64_t input) {
  lane += input * kPrime2;
  return rotate_left(lane, 31) * kPrime1;
}

uint64_t merge_lane(uint64_t hash, uint64_t lane) {
  hash ^= round(0, lane);
  return hash * kPrime1 + kPrime4;
}

} // namespace

Xxh64::Xxh64(uint64_t seed)
    : lanes_{{seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1}}, seed_(seed) {}

void Xxh64::consume_stripe(const uint8_t *stripe) {
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    lanes_[i] = round(lanes_[i], load64(stripe + 8 * i));
  }
}

void Xxh64::update(const uint8_t *data, std::size_t size) {
  if (size == 0) {
    return; // data may be null then
  }
  total_ += size;
  if (stripe_size_ > 0) {
    // With 20 bytes held and 50 given, take is 12; the loop below then eats 32 and 6 stay held.
    const std::size_t take = size < 32 - stripe_size_ ? size : 32 - stripe_size_;
    std::memcpy(stripe_.data() + stripe_size_, data, take);
    stripe_size_ += take;
    data += take;
    size -= take;
    if (stripe_size_ < 32) {
      return;
    }
    consume_stripe(stripe_.data());
    stripe_size_ = 0;
  }
  for (; size >= 32; data += 32, size -= 32) {
    consume_stripe(data);
  }
  std::memcpy(stripe_.data(), data, size);
  stripe_size_ = size;
}

uint64_t Xxh64::digest() const {
  uint64_t hash = 0;
  // Under 32 bytes no stripe has reached the lanes, so the seed alone starts the hash.
  if (total_ >= 32) {
    hash = rotate_left(lanes_[0], 1) + rotate_left(lanes_[1], 7) + rotate_left(lanes_[2], 12) +
           rotate_left(lanes_[3], 18);
    for (uint64_t lane : lanes_) {
      hash = merge_lane(hash, lane);
    }
  } else {
    hash = seed_ + kPrime5;
  }
  hash += total_;
  const uint8_t *p = stripe_.data();
  std::size_t left = stripe_size_;
  // A tail of 15 bytes goes in as one 8, one 4 and three single bytes.
  for (; left >= 8; p += 8, left -= 8) {
    hash ^= round(0, load64(p));
    hash = rotate_left(hash, 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    hash ^= static_cast<uint64_t>(load32(p)) * kPrime1;
    hash = rotate_left(hash, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) {
    hash ^= static_cast<uint64_t>(*p) * kPrime5;
    hash = rotate_left(hash, 11) * kPrime1;
  }
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

uint64_t xxh64(const uint8_t *data, std::size_t size, uint64_t seed) {
  Xxh64 hash(seed);
  hash.update(data, size);
  return hash.digest();
}

} // namespace ze_tar
