// SPDX-License-Identifier: MIT
// The pax 1.0 map text and the old GNU 'S' map blocks, from a map first put
// into the form that GNU tar and Python's tarfile both read back exactly
// (see zembra_entry.h).
#include "zembra_entry_private.h"
#include "zembra_writer.h"

#include <cstring>
#include <new>

namespace {

constexpr int64_t kBlock = 512;

int64_t region_end(const ze_sparse *region) { return region->offset + region->length; }

// Up to the next 512-byte boundary, but never past the size; `end` <= `size`.
int64_t round_up_within(int64_t end, int64_t size) {
  const int64_t rest = end % kBlock;
  if (rest == 0) {
    return end;
  }
  const int64_t step = kBlock - rest;
  return size - end < step ? size : end + step;
}

bool is_size_marker(const ze_sparse *region, int64_t size) {
  return region->length == 0 && region->offset == size;
}

// Widens the regions to block boundaries and merges those that then meet;
// drops zero-length regions but a last one at the size that follows a hole,
// and data a lowered size has left behind. Frees what it drops, needs no
// memory, and returns the last region kept.
ze_sparse *widen(zembra_entry *entry) {
  const int64_t size = entry->size;
  ze_sparse *kept = nullptr;
  ze_sparse **link = &entry->sparse_head;
  ze_sparse *region = entry->sparse_head;
  while (region != nullptr) {
    ze_sparse *following = region->next;
    bool keep = false;
    if (region->length == 0) {
      keep = following == nullptr && region->offset == size &&
             (kept == nullptr || region_end(kept) < size);
    } else if (region->offset < size) {
      const int64_t start = region->offset - region->offset % kBlock;
      const int64_t end = region_end(region) < size ? region_end(region) : size;
      const int64_t stop = round_up_within(end, size);
      if (kept != nullptr && region_end(kept) >= start) {
        kept->length = stop - kept->offset;
      } else {
        region->offset = start;
        region->length = stop - start;
        keep = true;
      }
    }
    if (keep) {
      *link = region;
      link = &region->next;
      kept = region;
    } else {
      ze_heap_free(region);
    }
    region = following;
  }
  *link = nullptr;
  entry->sparse_tail = kept;
  entry->sparse_p = nullptr;
  return kept;
}

std::size_t decimal_digits(uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

char *put_line(char *out, uint64_t value) {
  const std::size_t digits = decimal_digits(value);
  for (std::size_t i = digits; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out[digits] = '\n';
  return out + digits + 1;
}

// The (size, 0) line the text ends with, unless the map already ends so.
bool needs_final_line(const zembra_entry *entry) {
  return entry->sparse_tail == nullptr || !is_size_marker(entry->sparse_tail, entry->size);
}

uint64_t written_regions(const zembra_entry *entry) {
  uint64_t regions = needs_final_line(entry) ? 1 : 0;
  for (const ze_sparse *r = entry->sparse_head; r != nullptr; r = r->next) {
    ++regions;
  }
  return regions;
}

std::size_t text_length(const zembra_entry *entry, uint64_t regions) {
  const auto size = static_cast<uint64_t>(entry->size);
  std::size_t length = decimal_digits(regions) + 1;
  for (const ze_sparse *r = entry->sparse_head; r != nullptr; r = r->next) {
    length += decimal_digits(static_cast<uint64_t>(r->offset)) +
              decimal_digits(static_cast<uint64_t>(r->length)) + 2;
  }
  if (needs_final_line(entry)) {
    length += decimal_digits(size) + 3;
  }
  return (length + kBlock - 1) / kBlock * kBlock;
}

void write_text(const zembra_entry *entry, uint64_t regions, char *buffer, std::size_t padded) {
  char *out = put_line(buffer, regions);
  for (const ze_sparse *r = entry->sparse_head; r != nullptr; r = r->next) {
    out = put_line(out, static_cast<uint64_t>(r->offset));
    out = put_line(out, static_cast<uint64_t>(r->length));
  }
  if (needs_final_line(entry)) {
    out = put_line(out, static_cast<uint64_t>(entry->size));
    out = put_line(out, 0);
  }
  std::memset(out, 0, padded - static_cast<std::size_t>(out - buffer));
}

} // namespace

int zembra_entry_sparse_encode_pax1(zembra_entry *entry, char *buffer, std::size_t capacity,
                                    std::size_t *length) noexcept {
  *length = 0;
  if (entry->sparse_head == nullptr) {
    return ZEMBRA_SPARSE_EMISSING;
  }
  // Allocated before anything changes, so that running out of memory leaves
  // the map as it was; released again when the widened map needs no marker.
  void *marker = ze_heap_alloc(sizeof(ze_sparse));
  if (marker == nullptr) {
    return ZEMBRA_SPARSE_ENOMEM;
  }
  ze_sparse *last = widen(entry);
  if (last != nullptr && region_end(last) < entry->size) {
    auto *region = new (marker) ze_sparse{nullptr, entry->size, 0};
    last->next = region;
    entry->sparse_tail = region;
  } else if (last == nullptr) {
    auto *region = new (marker) ze_sparse{nullptr, entry->size, 0};
    entry->sparse_head = region;
    entry->sparse_tail = region;
  } else {
    ze_heap_free(marker);
  }
  const uint64_t regions = written_regions(entry);
  *length = text_length(entry, regions);
  if (buffer == nullptr || capacity < *length) {
    return ZEMBRA_SPARSE_ENOSPACE;
  }
  write_text(entry, regions, buffer, *length);
  return 0;
}

namespace {

// Where an old GNU block keeps its regions: the header four from byte 386
// with its extension flag at 482, an extension block 21 from byte 0 with
// its flag at 504; each number 12 bytes.
constexpr std::size_t kGnuBlock = 512;
constexpr std::size_t kGnuField = 12;
constexpr std::size_t kHeaderFirst = 386;
constexpr std::size_t kHeaderRegions = 4;
constexpr std::size_t kHeaderExtended = 482;
constexpr std::size_t kHeaderRealSize = 483;
constexpr std::size_t kExtensionRegions = 21;
constexpr std::size_t kExtensionExtended = 504;

void put_region(std::string &blocks, std::size_t at, int64_t offset, int64_t length) {
  auto *field = reinterpret_cast<unsigned char *>(&blocks[at]);
  ze_tar::put_gnu_number(field, kGnuField, offset);
  ze_tar::put_gnu_number(field + kGnuField, kGnuField, length);
}

} // namespace

int ze_tar::gnu_sparse_map(zembra_entry *map, std::string &blocks) {
  std::size_t text_length = 0;
  // The pax 1.0 encoder's rewriting, whose text is not wanted.
  const int widened = zembra_entry_sparse_encode_pax1(map, nullptr, 0, &text_length);
  if (widened != ZEMBRA_SPARSE_ENOSPACE) {
    return widened;
  }
  std::size_t regions = needs_final_line(map) ? 1 : 0;
  for (const ze_sparse *r = map->sparse_head; r != nullptr; r = r->next) {
    ++regions;
  }
  const std::size_t extensions =
      regions <= kHeaderRegions
          ? 0
          : (regions - kHeaderRegions + kExtensionRegions - 1) / kExtensionRegions;
  blocks.assign((1 + extensions) * kGnuBlock, '\0');
  put_gnu_number(reinterpret_cast<unsigned char *>(&blocks[kHeaderRealSize]), kGnuField, map->size);
  std::size_t index = 0;
  const auto place = [&](int64_t offset, int64_t length) {
    std::size_t at = 0;
    if (index < kHeaderRegions) {
      at = kHeaderFirst + index * 2 * kGnuField;
    } else {
      const std::size_t in_extensions = index - kHeaderRegions;
      const std::size_t block = 1 + in_extensions / kExtensionRegions;
      at = block * kGnuBlock + in_extensions % kExtensionRegions * 2 * kGnuField;
    }
    put_region(blocks, at, offset, length);
    ++index;
  };
  for (const ze_sparse *r = map->sparse_head; r != nullptr; r = r->next) {
    place(r->offset, r->length);
  }
  if (needs_final_line(map)) {
    place(map->size, 0);
  }
  if (extensions > 0) {
    blocks[kHeaderExtended] = 1;
    for (std::size_t block = 1; block < extensions; ++block) {
      blocks[block * kGnuBlock + kExtensionExtended] = 1;
    }
  }
  return 0;
}
