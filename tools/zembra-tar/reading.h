/* SPDX-License-Identifier: MIT */
// The statuses of the library's reader as zembra-tar reports them, for -t,
// -x and the conversions.
#ifndef ZEMBRA_TAR_READING_H
#define ZEMBRA_TAR_READING_H

#include "zembra_archive.h"

#include <string>

namespace ztar {

// The reason in a message about a member, without the name before it.
std::string reason_after(const std::string &message, const std::string &name);

// Reports a status of the reader that is not a member; false when it ends
// the reading.
bool report_status(int status, const zembra_reader *reader, const zembra_member *member,
                   const std::string &archive);

} // namespace ztar

#endif
