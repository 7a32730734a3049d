/* SPDX-License-Identifier: MIT */
// Test helpers for the codecs: an independent statement of the encoder's
// widening, pax record and 1.0 map builders, and a decoder driver that
// returns the status and the map it left.
#ifndef ZEMBRA_TEST_SPARSE_CODEC_H
#define ZEMBRA_TEST_SPARSE_CODEC_H

#include "record.h"
#include "sparse_model.h"
#include "zembra_entry_private.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sparse_codec {

struct decoder_deleter {
  void operator()(zembra_sparse_decoder *d) const noexcept { zembra_sparse_decoder_free(d); }
};
using decoder_ptr = std::unique_ptr<zembra_sparse_decoder, decoder_deleter>;

inline decoder_ptr make_decoder() { return decoder_ptr(zembra_sparse_decoder_new()); }

// The list as it stands, read without a count, whose whole-data rule would
// drop a map of one region over all the data.
inline Regions walk(const zembra_entry *entry) {
  Regions regions;
  for (const ze_sparse *r = entry->sparse_head; r != nullptr; r = r->next) {
    regions.push_back({r->offset, r->length});
  }
  return regions;
}

// What the encoder must leave: regions widened to 512-byte boundaries within
// the size, merged where they meet, zero-length ones dropped, and (size, 0)
// last when the data ends before the size. Written with plain vectors.
inline Regions widened(const Regions &map, int64_t size) {
  Regions out;
  for (const region &r : map) {
    if (r.length == 0 || r.offset >= size) {
      continue;
    }
    const int64_t start = r.offset / 512 * 512;
    const sparse_model::wide up =
        (static_cast<sparse_model::wide>(std::min(size, r.offset + r.length)) + 511) / 512 * 512;
    const auto end = static_cast<int64_t>(std::min<sparse_model::wide>(size, up));
    if (!out.empty() && out.back().offset + out.back().length >= start) {
      out.back().length = end - out.back().offset;
    } else {
      out.push_back({start, end - start});
    }
  }
  if (out.empty() || out.back().offset + out.back().length < size) {
    out.push_back({size, 0});
  }
  return out;
}

// The 1.0 map text for `regions`, padded to 512 bytes.
inline std::string pax1_text(const Regions &regions) {
  std::string text = std::to_string(regions.size()) + "\n";
  for (const region &r : regions) {
    text += std::to_string(r.offset) + "\n" + std::to_string(r.length) + "\n";
  }
  text.resize((text.size() + 511) / 512 * 512, '\0');
  return text;
}

struct Outcome {
  int status;
  Regions map;
};

using Record = std::pair<std::string, std::string>;

// Starts a member, feeds pax records and then, when given, the 1.0 map text
// in pieces of `piece` bytes; finishes, and reports the first status that was
// not 0 or 1. The second form uses a new decoder with the given limit.
inline Outcome decode_pax(zembra_sparse_decoder *d, zembra_entry *entry,
                          const std::vector<Record> &records, const std::string &data = "",
                          std::size_t piece = 4096) {
  zembra_sparse_decoder_start(d, entry);
  int status = 0;
  for (const Record &r : records) {
    status = zembra_sparse_decoder_pax_record(d, r.first.data(), r.first.size(), r.second.data(),
                                              r.second.size());
    if (status != 0) {
      break;
    }
  }
  std::size_t at = 0;
  while (status == 0 && at < data.size()) {
    std::size_t used = 0;
    const std::size_t n = std::min(piece, data.size() - at);
    status = zembra_sparse_decoder_map(d, data.data() + at, n, &used);
    at += used;
    if (status == 1) {
      status = 0;
    } else if (status == 0) {
      break;
    }
  }
  if (status == 0) {
    status = zembra_sparse_decoder_finish(d);
  }
  return {status, walk(entry)};
}

inline Outcome decode_pax(int64_t limit, const std::vector<Record> &records,
                          const std::string &data = "", std::size_t piece = 4096) {
  decoder_ptr d = make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_set_limit(d.get(), limit);
  return decode_pax(d.get(), entry.get(), records, data, piece);
}

// An old GNU 'S' header and its extension blocks, from raw 12-byte fields.
struct GnuBlocks {
  std::vector<std::string> blocks;

  static std::string octal(int64_t value) {
    char field[13];
    std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(value));
    return std::string(field, 12); // eleven digits and a NUL
  }
  static std::string base256(int64_t value) {
    std::string field(12, '\0');
    field[0] = static_cast<char>(0x80);
    for (int i = 11; i >= 4; --i) {
      field[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
      value >>= 8;
    }
    return field;
  }
  static std::string number(int64_t value) {
    return value < (int64_t{1} << 33) && value >= 0 ? octal(value) : base256(value);
  }

  // Lays out `pairs` (12-byte fields each) over a header and as many
  // extension blocks as they need.
  static GnuBlocks of(const std::string &real_size, const std::vector<std::string> &fields) {
    GnuBlocks g;
    std::string header(512, '\0');
    header.replace(483, 12, real_size);
    g.blocks.push_back(header);
    std::size_t slot = 0;
    std::size_t block = 0;
    for (std::size_t i = 0; i < fields.size(); i += 2) {
      const std::size_t slots = block == 0 ? 4 : 21;
      if (slot == slots) {
        g.blocks[block][block == 0 ? 482 : 504] = 1;
        g.blocks.emplace_back(512, '\0');
        ++block;
        slot = 0;
      }
      const std::size_t at = (block == 0 ? 386 : 0) + slot * 24;
      g.blocks[block].replace(at, 12, fields[i]);
      if (i + 1 < fields.size()) {
        g.blocks[block].replace(at + 12, 12, fields[i + 1]);
      }
      ++slot;
    }
    return g;
  }
  static GnuBlocks of_map(int64_t size, const Regions &map) {
    std::vector<std::string> fields;
    for (const region &r : map) {
      fields.push_back(number(r.offset));
      fields.push_back(number(r.length));
    }
    return of(number(size), fields);
  }
};

// Feeds the blocks while the decoder asks for more; a decoder that asks for
// a block beyond them meets the finish instead.
inline Outcome decode_gnu(zembra_sparse_decoder *d, zembra_entry *entry, const GnuBlocks &g) {
  zembra_sparse_decoder_start(d, entry);
  int status = 1;
  for (std::size_t i = 0; i < g.blocks.size() && status == 1; ++i) {
    status = zembra_sparse_decoder_gnu_block(
        d, reinterpret_cast<const unsigned char *>(g.blocks[i].data()));
  }
  if (status >= 0) {
    status = zembra_sparse_decoder_finish(d);
  }
  return {status, walk(entry)};
}

inline Outcome decode_gnu(int64_t limit, const GnuBlocks &g) {
  decoder_ptr d = make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_set_limit(d.get(), limit);
  return decode_gnu(d.get(), entry.get(), g);
}

} // namespace sparse_codec

#endif
