/* SPDX-License-Identifier: MIT */
// Which members and files the command line wants, by GNU tar's rules: a
// member operand is the member's name, or a leading part of it (with
// --wildcards, a shell pattern of one); an --exclude pattern may match the
// name from any component on, and its wildcards match '/' too. Operands
// that matched nothing are reported.
#ifndef ZEMBRA_TAR_SELECT_H
#define ZEMBRA_TAR_SELECT_H

#include "options.h"

#include <string>
#include <vector>

namespace ztar {

class Selection {
public:
  explicit Selection(const Options &options);
  // Neither excluded nor outside the operands given.
  bool wants(const std::string &name);
  void report_missing() const;

private:
  std::vector<Operand> operands_; // their paths normalized
  std::vector<bool> matched_;
  const Options &options_;
};

// The name without leading slashes, "./" components or a trailing slash.
std::string normalized(const std::string &name);

// An --exclude, --exclude-from or --exclude-vcs pattern matches `name`.
bool excluded(const Options &options, const std::string &name);

// The names of a -T file (one a line, or NUL-terminated with --null) put
// in its place among the operands; false after a report when one cannot
// be read.
bool expand_name_lists(Options &options);

// The lines of an --exclude-from file as patterns; false after a report.
bool read_exclude_file(Options &options, const std::string &file);

} // namespace ztar

#endif
