/* SPDX-License-Identifier: MIT */
// zembra-tar's one-line error reports and the archive it reads. The archive
// input and output and the name quoting are the library's.
#ifndef ZEMBRA_TAR_IO_H
#define ZEMBRA_TAR_IO_H

#include "zembra_escape.h"

#include <string>
#include <vector>

namespace ztar {

// Prints "zembra-tar: NAME: reason" to standard error and remembers that
// something failed, for the exit status.
void report(const std::string &name, const std::string &reason);
// The same line, without counting as a failure.
void warn(const std::string &name, const std::string &reason);
bool anything_failed();
// The same line for a file that changed while it was read: exit status 1,
// unless something failed.
void report_difference(const std::string &name, const std::string &reason);
// Exit status 1, unless something failed, for a difference -d printed.
void note_difference();
// The report after which nothing goes on, and GNU tar's closing line.
void report_fatal(const std::string &name, const std::string &reason);
// "memory exhausted", written without allocating; counts as a failure.
void report_memory_exhausted();
// 0 all well, 1 a file changed while read, 2 anything failed.
int exit_status();
// The command that was run, as it would read the archive from standard
// input ("zembra-tar -tf -"), for hints that tell how to run it again.
void set_command_for_stdin(const std::string &command);
const std::string &command_for_stdin();
// No report or warning is printed (the fuzz target's choice).
void set_quiet(bool quiet);

using ze_tar::printable;

// The strings' pointers and a NULL after them, for the C API's lists;
// valid while `strings` is.
std::vector<const char *> null_terminated(const std::vector<std::string> &strings);

// Opens the archive for reading (standard input for "-"); -1 after a report.
int open_archive_for_reading(const std::string &archive);

} // namespace ztar

#endif
