// SPDX-License-Identifier: MIT
#include "reading.h"
#include "io.h"

#include "zembra_archive.hpp"

namespace ztar {

// Skips the name's length plus two characters without comparing them: with the name "a/b", "a/b:
// bad header" gives "bad header". A message too short for that comes back whole.
std::string reason_after(const std::string &message, const std::string &name) {
  return message.size() >= name.size() + 2 ? message.substr(name.size() + 2) : message;
}

bool report_status(int status, const zembra_reader *reader, const zembra_member *member,
                   const std::string &archive) {
  const std::string message = zembra_reader_message(reader);
  switch (status) {
  case ZEMBRA_NOTICE:
    if (member != nullptr) {
      const std::string name(zembra::member_name(member));
      report(name, reason_after(message, name));
    } else {
      report(archive, message);
    }
    return true;
  case ZEMBRA_ECOMPRESSED: {
    // The program to suggest is the message's last word; without a space, npos + 1 wraps to 0 and
    // the whole message is taken.
    const std::string program = message.substr(message.rfind(' ') + 1);
    report(archive, message + "; decompress it first, e.g. " + program + " -dc ARCHIVE | " +
                        command_for_stdin());
    return false;
  }
  case ZEMBRA_ENOMEM:
    report_memory_exhausted();
    return false;
  default:
    report(archive, message);
    return false;
  }
}

} // namespace ztar
