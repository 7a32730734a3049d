/* SPDX-License-Identifier: MIT */
// What the command line asked for; filled by main.cpp, used by the rest.
#ifndef ZEMBRA_TAR_OPTIONS_H
#define ZEMBRA_TAR_OPTIONS_H

#include <string>
#include <vector>

namespace ztar {

enum class Mode { none, create, extract, list, sparsify, desparsify };

// A path operand and the directory (-C) in force where it was given.
struct Operand {
  std::string directory; // empty: the starting directory
  std::string path;
};

// A -C as the user gave it, and the path it stands for after the ones
// before it (each is relative to the last, as in GNU tar).
struct DirectoryChange {
  std::string given;
  std::string path;
};

struct Options {
  Mode mode = Mode::none;
  std::string archive = "-"; // "-": standard input or output
  bool verbose = false;
  bool show_map = false;
  bool numeric_owner = false;               // owners by their ids alone, never by name
  std::string directory;                    // the last -C, for extraction
  std::vector<DirectoryChange> directories; // every -C, in order
  std::vector<Operand> operands;
};

int create_archive(const Options &options);
int list_archive(const Options &options);
int extract_archive(const Options &options);
// --sparsify and --desparsify: the archive rewritten to standard output.
int convert_archive(const Options &options);

} // namespace ztar

#endif
