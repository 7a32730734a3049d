/* SPDX-License-Identifier: MIT */
// What the command line asked for; filled by main.cpp, used by the rest.
#ifndef ZEMBRA_TAR_OPTIONS_H
#define ZEMBRA_TAR_OPTIONS_H

#include "reproducible.h"

#include <string>
#include <vector>

namespace ztar {

enum class Mode {
  none,
  create,
  extract,
  list,
  append,
  update,
  delete_members,
  sparsify,
  desparsify,
  compare
};

// A path operand and the directory (-C) in force where it was given.
struct Operand {
  std::string directory; // empty: the starting directory
  std::string path;
  bool wildcards = false; // as a member operand: a shell pattern
  bool list = false;      // a -T file, whose names take its place
};

// An --exclude pattern, and whether its wildcards are wildcards.
struct Pattern {
  std::string text;
  bool wildcards = true;
};

// What -x does with what is already at a member's name.
enum class OldFiles { replace, keep, skip, overwrite };

// --exclude-caches, -under and -all: what of a directory holding a cache
// tag is stored.
enum class Caches { all_stored, tag_kept, directory_kept, left_out };

// A -C as the user gave it, and the path it stands for after the ones
// before it (each is relative to the last, as in GNU tar).
struct DirectoryChange {
  std::string given;
  std::string path;
};

// --totals, --checkpoint and --progress.
struct Progress {
  bool totals = false;    // the totals after the work
  int totals_signal = 0;  // --totals=SIGNAL: the totals whenever it comes
  int64_t checkpoint = 0; // records between two checkpoints; 0: none
  // Each checkpoint's actions, in order: "dot", "echo", "echo=TEXT", "totals".
  std::vector<std::string> checkpoint_actions;
  bool progress = false; // a line redrawn on a terminal
};

struct Options {
  Mode mode = Mode::none;
  std::string archive = "-"; // "-": standard input or output
  bool verbose = false;
  bool show_map = false;
  bool numeric_owner = false; // owners by their ids alone, never by name
  bool verify = false;        // -W: -c reads the archive back and compares it
  // -x
  int64_t strip_components = 0;
  bool to_stdout = false;
  OldFiles old_files = OldFiles::replace;
  bool keep_directory_symlink = false;
  int same_permissions = -1; // -1: the library's default (on as root)
  int same_owner = -1;
  bool touch = false;
  bool no_overwrite_dir = false;
  // -c and -x: extended attributes, ACLs, SELinux contexts
  bool xattrs = false;
  bool acls = false;
  bool selinux = false;
  std::vector<std::string> xattr_include;
  std::vector<std::string> xattr_exclude;
  // Selection
  std::vector<Pattern> excludes;
  bool exclude_vcs = false;
  Caches caches = Caches::all_stored;
  bool null_lists = false;  // -T files hold NUL-terminated names
  bool lists_given = false; // a -T, even an empty one, gives -c its operands
  bool wildcards_given = false;
  bool wildcards = false; // the last --wildcards or --no-wildcards
  bool one_file_system = false;
  bool dereference = false;
  std::string directory;                    // the last -C, for extraction
  std::vector<DirectoryChange> directories; // every -C, in order
  std::vector<Operand> operands;
  // -z, -j, -J, --zstd: a ZEMBRA_COMPRESSION_ value, -1 when none was
  // given. -c writes it; reading checks the archive against it.
  int compression = -1;
  bool auto_compress = false;   // -a: -c compresses as the archive's suffix says
  int level = 0;                // --level; 0: the compressor's default
  int threads = 0;              // --threads; 0: one per core
  std::string compress_program; // -I: a command, run by /bin/sh
  // -c: what is stored in place of what the files say
  Reproducible reproducible;
  std::string format = "pax"; // --format, GNU's name for it ("posix" is "pax")
  bool format_given = false;  // -r and -u write the archive's own otherwise
  bool sparse_asked = false;  // -S or --sparse-version
  Progress progress;
};

int create_archive(const Options &options);
int list_archive(const Options &options);
int extract_archive(const Options &options);
// -d, and -W once -c has written the archive: differences are exit status 1.
int compare_archive(const Options &options);
int verify_archive(const Options &options);
// --sparsify and --desparsify: the archive rewritten to standard output.
int convert_archive(const Options &options);
// -r and -u (modify.cpp): the operands appended to the archive, -u's only
// where newer than their last member.
int append_members(const Options &options);
// --delete: the members named removed from the archive.
int delete_members(const Options &options);
// What -r, -u and --delete refuse to be given with; "" when all is well.
std::string modify_conflict(const Options &options);

} // namespace ztar

#endif
