/* SPDX-License-Identifier: MIT */
// How many threads a pool of file work gets: create's read-ahead and
// extraction's writers. Internal to the library; never installed.
#ifndef ZEMBRA_WORKERS_H
#define ZEMBRA_WORKERS_H

#include <algorithm>
#include <sched.h>

namespace ze_tar {

// For the option `threads`: 1 asks for none, the caller's thread alone; 0
// for one a core up to four, and none on one core, where they would only
// take turns with the caller's. Past four they mostly wait on the
// directory's lock in the kernel.
inline unsigned file_workers(unsigned threads) {
  constexpr unsigned kAutomatic = 4;
  if (threads != 0) {
    return threads > 1 ? threads : 0;
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return cores < 2 ? 0 : std::min(static_cast<unsigned>(cores), kAutomatic);
}

} // namespace ze_tar

#endif
