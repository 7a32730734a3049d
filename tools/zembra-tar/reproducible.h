/* SPDX-License-Identifier: MIT */
// The options that make -c give the same archive wherever and whenever it
// runs (--sort, --mtime, --owner, --group, --mode, --pax-option), read as
// GNU tar reads them. The library's writer applies them.
#ifndef ZEMBRA_TAR_REPRODUCIBLE_H
#define ZEMBRA_TAR_REPRODUCIBLE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ztar {

// One clause of a chmod mode, as gnulib's mode changes hold it.
struct ModeChange {
  enum class Kind { ordinary, copy_existing, execute_if_any };
  char op = '=';          // '+', '-' or '='
  uint32_t affected = 0;  // the bits of the users named; 0: none named (the umask applies)
  uint32_t value = 0;     // the bits given
  uint32_t mentioned = 0; // the bits the clause speaks of
  Kind kind = Kind::ordinary;
};

// An --owner or --group: the name stored (when named) and the id (-1: the file's).
struct Owner {
  bool given = false;
  bool named = false;
  std::string name;
  int64_t id = -1;
};

struct Reproducible {
  int sort = 0; // a ZEMBRA_SORT_ value
  bool mtime_given = false;
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  bool clamp_mtime = false;
  Owner owner;
  Owner group;
  bool mode_given = false;
  std::vector<ModeChange> mode;
  std::vector<std::pair<std::string, std::string>> pax; // keyword, value
};

// --sort's argument, whole or abbreviated; false with GNU's lines otherwise.
bool parse_sort(const std::string &text, int &sort, std::string &error);

// --mtime's argument: "@SECONDS[.FRACTION]", "YYYY-MM-DD[ HH:MM[:SS]]" (a 'T' may stand
// for the space; local time unless " UTC" or "Z" ends it), or, starting
// with '/' or '.', a file whose modification time it is. false with the
// report's lines otherwise (`sample_missing` for a file not found).
bool parse_date(const std::string &text, int64_t &seconds, uint32_t &nanoseconds,
                std::string &error, bool &sample_missing);

// --owner=NAME[:ID] or --group=NAME[:ID]; false with the id that is no id.
bool parse_owner(const std::string &text, bool group, Owner &owner, std::string &bad_id);

// A chmod mode, octal or symbolic; false for what is neither.
bool compile_mode(const std::string &text, std::vector<ModeChange> &changes);

// The mode `changes` make of `mode`, as chmod with the umask `mask`.
uint32_t adjust_mode(const std::vector<ModeChange> &changes, uint32_t mode, bool is_directory,
                     uint32_t mask);

// --pax-option's KEYWORD=VALUE list, split at commas; false with the
// keyword that zembra-tar does not know.
bool parse_pax_options(const std::string &text,
                       std::vector<std::pair<std::string, std::string>> &options,
                       std::string &bad_keyword);

} // namespace ztar

#endif
