/* SPDX-License-Identifier: MIT */
// The writing of -c, shared with -r and -u, which write into an archive
// that is there.
#ifndef ZEMBRA_TAR_CREATE_H
#define ZEMBRA_TAR_CREATE_H

#include "options.h"

#include "zembra_archive.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ztar {

struct Appending {
  // The bytes of the archive's last record before the new members.
  int64_t record_filled = 0;
  // -u: how one operand is stored, its status as zembra_writer_add_path's;
  // empty stores it whole.
  std::function<int(zembra_writer *writer, int dirfd, const Operand &operand)> add;
  // -u: what is stored after the operands, its status as add's.
  std::function<int(zembra_writer *writer)> after;
};

// The operands as members written to `out` from where it stands, and the
// end of the archive; failures reported.
void write_members(const Options &options, int out, const Appending &appending);

} // namespace ztar

#endif
