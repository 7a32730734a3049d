/* SPDX-License-Identifier: MIT */
// Paths beneath the extraction directory, never through a symlink: member
// names checked and split, and directories opened with openat2's
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one component at a time with
// O_NOFOLLOW where openat2 is missing.
#ifndef ZEMBRA_TAR_BENEATH_H
#define ZEMBRA_TAR_BENEATH_H

#include <string>
#include <vector>

namespace ztar {

// The components of a member name, without leading slashes or "."; false
// with the reason for a name that has a ".." component or is empty.
// `had_slash` tells whether a leading slash was removed.
bool split_member_name(const std::string &name, std::vector<std::string> &parts, bool *had_slash,
                       std::string &why);

// Opens the directory made of the first `count` parts beneath `root`;
// missing ones are created (mode 0777 less the umask) when `create` is set.
// -1 with the reason otherwise.
int open_directory_beneath(int root, const std::vector<std::string> &parts, std::size_t count,
                           bool create, std::string &why);

} // namespace ztar

#endif
