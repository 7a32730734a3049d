// SPDX-License-Identifier: MIT
// What a member's header says of it, the same whether read or written.
// Internal; never installed.
#ifndef ZEMBRA_TAR_METADATA_H
#define ZEMBRA_TAR_METADATA_H

#include <cstdint>
#include <string>

namespace ze_tar {

struct Metadata {
  std::string name;
  std::string linkname;
  char type = '0'; // '0' file, '1' hard link, '2' symlink, '3'/'4' device, '5' dir, '6' FIFO
  uint32_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
};

} // namespace ze_tar

#endif
