/* SPDX-License-Identifier: MIT */
// Names as GNU tar prints them in listings and messages. Internal to the
// library and zembra-tar; never installed.
#ifndef ZEMBRA_ESCAPE_H
#define ZEMBRA_ESCAPE_H

#include <string>

namespace ze_tar {

// What the locale's LC_CTYPE does not show (controls; in the C locale every
// byte from 0x80 on; in UTF-8 invalid bytes and C1 controls) goes as octal
// or C escapes, byte by byte, and a backslash is doubled. With `colon`, a
// colon is escaped too, so that a name in a message cannot be mistaken for
// the message's own "NAME: " prefix.
std::string escaped(const std::string &name, bool colon);
// The same onto the end of `out`: a listing builds its lines in one string.
void append_escaped(std::string &out, const std::string &name, bool colon);

// The name as GNU tar lists it.
inline std::string printable(const std::string &name) { return escaped(name, false); }

} // namespace ze_tar

#endif
