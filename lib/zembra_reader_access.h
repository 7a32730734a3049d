/* SPDX-License-Identifier: MIT */
// The C reader's insides, for the extraction's C entry points, which read
// a member's data through the C++ reader itself. Internal; never installed.
#ifndef ZEMBRA_READER_ACCESS_H
#define ZEMBRA_READER_ACCESS_H

#include "zembra_archive.h"
#include "zembra_reader.h"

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

} // namespace ze_tar

#endif
