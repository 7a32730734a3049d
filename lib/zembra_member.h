/* SPDX-License-Identifier: MIT */
// The member record behind the C interface: one the reader hands out, or
// one a caller made to write. Internal; never installed.
#ifndef ZEMBRA_MEMBER_H
#define ZEMBRA_MEMBER_H

#include "zembra_entry.h"
#include "zembra_reader.h"

#include <string>
#include <utility>
#include <vector>

struct zembra_member {
  zembra_member() = default;
  ~zembra_member() {
    if (made) {
      zembra_entry_free(m.map);
    }
  }
  zembra_member(const zembra_member &) = delete;
  zembra_member &operator=(const zembra_member &) = delete;
  zembra_member(zembra_member &&) = delete;
  zembra_member &operator=(zembra_member &&) = delete;

  ze_tar::Member m;
  const std::vector<std::pair<std::string, std::string>> *records = nullptr;
  // A member made for writing owns its records and its map.
  bool made = false;
  std::vector<std::pair<std::string, std::string>> own_records;
};

#endif
