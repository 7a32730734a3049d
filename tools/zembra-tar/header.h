/* SPDX-License-Identifier: MIT */
// Building the headers zembra-tar writes: ustar blocks, and pax extended
// headers for what ustar cannot hold.
#ifndef ZEMBRA_TAR_HEADER_H
#define ZEMBRA_TAR_HEADER_H

#include "io.h"

#include "zembra_entry.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ztar {

struct HeaderFields : Metadata {
  int64_t size = 0; // the data bytes that follow
  uint32_t devmajor = 0;
  uint32_t devminor = 0;
  // The name stands in for one given elsewhere (GNU.sparse.name): when it
  // does not fit ustar it is cut short rather than repeated in a pax record,
  // which readers would take over the real name.
  bool placeholder_name = false;
};

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// "LEN KEY=VALUE\n", LEN counting itself.
std::string pax_record(const std::string &key, const std::string &value);

// Makes `fields` the header of a GNU sparse 1.0 member of `real_size`
// bytes: the records that give its real name and size, before the others,
// and the name DIR/GNUSparseFile.0/BASE in its place (always 0, so that the
// same files give the same archive).
PaxRecords as_sparse_1_0(HeaderFields &fields, int64_t real_size, PaxRecords others);

// The 1.0 map text of `map`, which the encoder first rewrites into the form
// it stores (see zembra_entry_sparse_encode_pax1); 0 or its status.
int sparse_map_text(zembra_entry *map, std::string &text);
// The bytes of data a map's regions hold.
int64_t map_data_bytes(zembra_entry *map);

// Writes the member's headers: a pax extended header first when `extra`
// is not empty or a field does not fit ustar, then the ustar header.
bool write_headers(Output &out, const HeaderFields &fields, const PaxRecords &extra);

} // namespace ztar

#endif
