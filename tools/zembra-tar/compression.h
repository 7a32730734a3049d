/* SPDX-License-Identifier: MIT */
// The compression options: the archive compressed by the library, or by
// a program (-I) that zembra-tar runs between itself and the archive.
#ifndef ZEMBRA_TAR_COMPRESSION_H
#define ZEMBRA_TAR_COMPRESSION_H

#include "options.h"

#include "zembra_archive.hpp"

#include <string>

namespace ztar {

enum class OptionUse { not_mine, taken, refused };

// A compression option by its full name ("z", "gzip", "level"); refused
// with `*error` set for a value that cannot be used.
OptionUse compression_option(Options &o, const std::string &name, const std::string &value,
                             std::string *error);
// The options that cannot go together; "" when all is well.
std::string compression_conflict(const Options &o);
// -c compresses the archive (-z and the like, -a with a suffix, -I).
bool compresses(const Options &o);
// What the reading and writing below follow, once the options are read.
void set_compression(const Options &o);

// The descriptor the writer writes to: `archive` itself, or the pipe into
// the -I program writing `archive`; -1 after a report.
int compressed_output(int archive);
// Applies the compression to a new writer; false after a report.
bool set_writer_compression(zembra_writer *writer, const std::string &archive);
// The descriptor the reader reads: `archive` itself, or the pipe out of the
// -I program reading it; -1 after a report.
int decompressed_input(int archive);
// A reader of `fd`, checking the compression given, if any.
zembra::reader_ptr open_archive_reader(int fd);
// Closes the pipe to or from the -I program and waits for it; a failure
// is reported. True when there is none.
bool finish_program();
// Closes the archive read from `fd`, unless it is standard input or the
// -I program's pipe, which finish_program() drains and closes.
void close_archive(int fd);

} // namespace ztar

#endif
