/* SPDX-License-Identifier: MIT */
// The C reader's insides, for the extraction's and the writer's C entry
// points, which read a member's data (or copy it as read) through the C++
// reader itself. Internal; never installed.
#ifndef ZEMBRA_READER_ACCESS_H
#define ZEMBRA_READER_ACCESS_H

#include "zembra_archive.h"
#include "zembra_reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace ze_tar {

Reader &reader_of(zembra_reader *reader);
// The member, when it is the one the reader last gave and none of its data
// has been read; nullptr otherwise.
const Member *unread_member(const zembra_reader *reader, const zembra_member *member);
// The member's data was read (or passed over) by the C++ reader.
void data_taken(zembra_reader *reader);
// The archive ended or failed inside the data: the status that now ends
// the reading, recorded. `told` says whether the reader had words of its
// own for it (its message), as it has when the archive ends early.
int data_failed(zembra_reader *reader, bool *told) noexcept;
// Memory ran out while the C++ reader read: where it stands is not known.
void out_of_memory(zembra_reader *reader) noexcept;

// What the writer takes from a reader to copy its current member as read.
struct MemberAsRead {
  const zembra_member *member = nullptr;
  const std::string *headers = nullptr; // every byte of them, as read
  uint64_t stored = 0;                  // the data after them, padding left out
  bool untouched = false;               // none of the data given out yet
  // The global records in force, when the headers hold a global header.
  const std::map<std::string, std::string> *globals = nullptr;
};

// 0 with `*as_read` set; ZEMBRA_EINVAL without a member, ZEMBRA_EREFUSED for
// a refused one, or the status that ended the reading. The reader's
// message says why.
int member_as_read(zembra_reader *reader, MemberAsRead *as_read) noexcept;

// The rest of the member's data and its padding, as stored, to `write`: 0,
// ZEMBRA_EIO when `write` returns false, or the status that ends the
// reading. What `write` throws goes through.
int copy_rest_as_read(zembra_reader *reader,
                      const std::function<bool(const void *, std::size_t)> &write);

} // namespace ze_tar

#endif
