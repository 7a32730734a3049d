/* SPDX-License-Identifier: MIT */
// What extraction leaves to others: the removal of the temporary file being
// written, for the signal handlers and for errors that end the program.
#ifndef ZEMBRA_TAR_EXTRACT_H
#define ZEMBRA_TAR_EXTRACT_H

namespace ztar {

// Removes the temporary file or link being made, if any. Async-signal-safe.
void remove_pending_temporary();

} // namespace ztar

#endif
