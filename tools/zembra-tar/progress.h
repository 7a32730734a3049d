/* SPDX-License-Identifier: MIT */
// --totals, --checkpoint and --progress: the archive's bytes counted as
// they pass, through the library's callback reader and writer, which are
// used only when one of these options asks for it; where the library
// compresses, the tar stream's bytes, which it counts.
#ifndef ZEMBRA_TAR_PROGRESS_H
#define ZEMBRA_TAR_PROGRESS_H

#include "options.h"

#include "zembra_archive.hpp"

#include <string>

namespace ztar {

// One of these options by its long name, `value` nullptr when none was
// given: 1 for a name that is none of them, 0 when taken, or the exit
// status of a bad value (reported).
int apply_progress_option(Options &o, const std::string &name, const std::string *value);
// The options whose value is optional, given after '=' only.
bool takes_optional_value(const std::string &name);
// What the reading and writing below follow, once the options are read.
void set_progress(const Options &o);
// A reader or writer of `fd`, counting the bytes when an option asks for
// it; the descriptor's own otherwise.
zembra::reader_ptr open_counted_reader(int fd);
zembra::writer_ptr open_counted_writer(int fd);
// The writer compresses: the tar stream is counted, before compression.
void count_tar_stream(const zembra_writer *writer);
// Erases the --progress line, before anything else is written to the
// terminal; it is drawn again as the work goes on.
void clear_progress_line();
// After the work: the progress line erased, and --totals' line.
void finish_progress();

} // namespace ztar

#endif
