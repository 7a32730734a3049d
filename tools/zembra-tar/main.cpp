// SPDX-License-Identifier: MIT
// zembra-tar: option parsing; the work is in create.cpp, extract.cpp and
// list.cpp.
#include "compression.h"
#include "extract.h"
#include "io.h"
#include "options.h"
#include "progress.h"
#include "select.h"

#include "zembra_entry.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// In GNU tar's groups, in its order; a group holds its options in GNU's
// order too, and zembra-tar's own options go last in theirs.
const char kUsage[] =
    "Usage: zembra-tar -c [-v] [-f ARCHIVE] [-C DIR] [OPTION...] PATH...\n"
    "       zembra-tar -x [-v] [-f ARCHIVE] [-C DIR] [OPTION...] [MEMBER...]\n"
    "       zembra-tar -t [-v] [-f ARCHIVE] [--show-map] [OPTION...] [MEMBER...]\n"
    "       zembra-tar -d [-v] [-f ARCHIVE] [-C DIR] [OPTION...] [MEMBER...]\n"
    "       zembra-tar -r|-u -f ARCHIVE [-C DIR] [OPTION...] PATH...\n"
    "       zembra-tar --delete [-f ARCHIVE] [OPTION...] MEMBER...\n"
    "       zembra-tar --sparsify|--desparsify [-f ARCHIVE] > OUT.tar\n"
    "       zembra-tar cvf ARCHIVE PATH..., xf ARCHIVE, tvf ARCHIVE (GNU's old style)\n"
    "Stores and restores sparse files exactly; refuses hostile archives.\n"
    "\n"
    " Main operation mode:\n"
    "  -c, --create          write a POSIX pax archive of the PATHs\n"
    "  -d, --diff, --compare  find differences between the archive and the files\n"
    "      --delete          delete the MEMBERs from an uncompressed archive\n"
    "  -r, --append          append the PATHs to the end of an uncompressed archive\n"
    "  -t, --list            list the members\n"
    "  -u, --update          append only the PATHs newer than their copy in the archive\n"
    "  -x, --extract         extract the archive (only the MEMBERs named, if any)\n"
    "      --sparsify        rewrite plain members with zero blocks as sparse ones\n"
    "      --desparsify      rewrite sparse members as plain ones, holes as zeros\n"
    "\n"
    " Operation modifiers:\n"
    "      --sparse-version=MAJOR[.MINOR]  accepted; sparse files are stored in\n"
    "                        format 1.0 in pax, as 'S' members in gnu\n"
    "  -S, --sparse          accepted: files with holes are always stored sparse\n"
    "                        (whole in ustar and v7, which refuse -S)\n"
    "\n"
    " Local file name selection:\n"
    "  -C, --directory=DIR   work in DIR: for -c, the PATHs after it are relative to it\n"
    "      --exclude=PATTERN  leave out the files and members PATTERN matches\n"
    "      --exclude-caches  leave out what directories with a CACHEDIR.TAG hold,\n"
    "                        the tag kept\n"
    "      --exclude-caches-all    leave out such directories whole\n"
    "      --exclude-caches-under  the same, the tag left out too\n"
    "      --exclude-vcs     leave out version control systems' files and directories\n"
    "      --no-null         -T reads names ended by newlines (the default)\n"
    "      --null            -T reads names ended by NUL bytes\n"
    "  -T, --files-from=FILE  the PATHs or MEMBERs, one a line in FILE (\"-\": stdin)\n"
    "  -X, --exclude-from=FILE  the patterns to leave out, one a line in FILE\n"
    "\n"
    " File name matching options (affect both exclude and include patterns):\n"
    "      --no-wildcards    the patterns after it are plain names\n"
    "      --wildcards       the patterns after it, MEMBERs too, are shell patterns\n"
    "\n"
    " Overwrite control:\n"
    "      --keep-directory-symlink  keep symlinks to directories beneath the target\n"
    "  -k, --keep-old-files  don't replace existing files; report them as errors\n"
    "      --no-overwrite-dir  keep the metadata of existing directories\n"
    "      --overwrite       write over existing files, in their own inode\n"
    "      --skip-old-files  don't replace existing files; pass them over silently\n"
    "  -W, --verify          with -c to a file, compare the archive with the files\n"
    "                        after writing it\n"
    "\n"
    " Select output stream:\n"
    "  -O, --to-stdout       extract files' data to standard output, holes as zeros\n"
    "\n"
    " Handling of file attributes:\n"
    "      --clamp-mtime     with --mtime, replace only the times later than DATE\n"
    "      --group=NAME[:GID]  with -c, store NAME (and GID) as every file's group\n"
    "      --mode=CHANGES    with -c, store the modes as chmod CHANGES makes them\n"
    "      --mtime=DATE-OR-FILE  with -c, store DATE (@SECONDS, YYYY-MM-DD[ HH:MM[:SS]],\n"
    "                        or the time of a FILE starting with / or .) as every time\n"
    "  -m, --touch           don't extract the modification times\n"
    "      --no-same-owner   files owned by the user extracting (users' default)\n"
    "      --no-same-permissions  the umask applied, no set-id bits (users' default)\n"
    "      --numeric-owner   owners by their numbers alone, not by their names\n"
    "      --owner=NAME[:UID]  with -c, store NAME (and UID) as every file's owner\n"
    "  -p, --same-permissions, --preserve-permissions\n"
    "                        the archive's modes, umask ignored (root's default)\n"
    "      --same-owner      the archive's owners (root's default)\n"
    "      --sort=ORDER      with -c, a directory's contents by name (the default),\n"
    "                        none (the directory's order) or inode\n"
    "\n"
    " Handling of extended file attributes:\n"
    "      --acls            store and extract POSIX ACLs\n"
    "      --no-acls         no POSIX ACLs (the default)\n"
    "      --no-selinux      no SELinux contexts (the default)\n"
    "      --no-xattrs       no extended attributes (the default)\n"
    "      --selinux         store and extract SELinux contexts\n"
    "      --xattrs          store and extract extended attributes (extracting: only\n"
    "                        user.* unless --xattrs-include is given)\n"
    "      --xattrs-exclude=MASK  the extended attributes to leave out (implies --xattrs)\n"
    "      --xattrs-include=MASK  the extended attributes to store or extract (implies\n"
    "                        --xattrs)\n"
    "\n"
    " Device selection and switching:\n"
    "  -f, --file=ARCHIVE    the archive; \"-\" (the default) is standard input or output\n"
    "\n"
    " Archive format selection:\n"
    "  -H, --format=FORMAT   with -c, the format written: pax (posix, the default),\n"
    "                        gnu, oldgnu, ustar or v7\n"
    "      --pax-option=delete=PATTERN,exthdr.name=TEMPLATE\n"
    "                        with -c, leave out the extended header records whose\n"
    "                        keys match PATTERN; name the headers after TEMPLATE\n"
    "                        (%d directory, %f file name, %p process id, %n 0)\n"
    "\n"
    " Compression options:\n"
    "  -a, --auto-compress   with -c, compress as the archive's suffix says\n"
    "  -I, --use-compress-program=PROG\n"
    "                        compress through PROG, run by /bin/sh (PROG -d reading)\n"
    "  -j, --bzip2, -J, --xz, --zstd\n"
    "  -z, --gzip            compress with gzip (-j bzip2, -J xz, --zstd a seekable\n"
    "                        zstd); reading, the archive must be so compressed\n"
    "      --level=N         the compressor's level (its own default otherwise)\n"
    "      --threads=N       threads compressing (0, the default: one per core)\n"
    "\n"
    " Local file selection:\n"
    "  -h, --dereference     store what symlinks lead to, not the links\n"
    "      --one-file-system  don't go into directories on other file systems\n"
    "\n"
    " File name transformations:\n"
    "      --strip-components=N  with -x, leave out the first N components of names\n"
    "\n"
    " Informative output:\n"
    "      --checkpoint[=N]  a message every N records of 10240 bytes (default 10)\n"
    "      --checkpoint-action=ACTION  at each checkpoint: dot (a '.'), echo (the\n"
    "                        message, the default), echo=TEXT (%u its number, %s\n"
    "                        read or write), totals; several are done in order\n"
    "      --totals[=SIGNAL]  the bytes read or written, after the work; with\n"
    "                        SIGNAL (SIGHUP, SIGQUIT, SIGINT, SIGUSR1 or SIGUSR2,\n"
    "                        SIG or not), whenever it comes, and not at the end\n"
    "                        unless a --totals without one is given too\n"
    "  -v, --verbose         name each member; with -t, the long listing\n"
    "      --progress        on a terminal, a line of the bytes done, the rate and\n"
    "                        the time left, once the work takes more than a second\n"
    "      --show-map        with -t, each sparse member's data regions\n"
    "\n"
    " Other options:\n"
    "      --help            this text\n"
    "      --version         the program's and the library's versions\n";

// Printed straight after kUsage. The statuses named here have to agree with ztar::exit_status and
// with the two constants below.
const char kUsageEnd[] = "Long options may be shortened to any prefix that fits no other.\n"
                         "\n"
                         "Exit status: 0 all well, 1 a file changed while it was read,\n"
                         "2 an error, 64 an option that cannot be parsed.\n";

// GNU tar's statuses: 64 for an option it cannot parse, 2 for options that
// do not go together (and for every other error).
constexpr int kBadOption = 64;
constexpr int kFailure = 2;

// GNU's layout. The library's version is the one loaded, which a shared
// build can update without the program.
void print_version() {
  std::printf("zembra-tar (zembra) %s\nlibzembra %s\n", ZEMBRA_VERSION_STRING,
              zembra_version_string());
  std::fputs("Copyright (C) 2026 the zembra authors\n"
             "License MIT: <https://opensource.org/licenses/MIT>.\n"
             "This is free software: you are free to change and redistribute it.\n"
             "There is NO WARRANTY, to the extent permitted by law.\n",
             stdout);
}

// Hands back the status it was given, so that a caller can print the message and return in one
// statement.
int usage_error(const std::string &what, int status) {
  std::fprintf(stderr, "zembra-tar: %s\nTry 'zembra-tar --help' for more information.\n",
               what.c_str());
  return status;
}

// The spelling serves the messages of conflict and the command main builds for hints. main tells a
// short option from a long one by the length of this text, so a short one must stay two characters
// long.
const char *mode_option(ztar::Mode mode) {
  switch (mode) {
  case ztar::Mode::create:
    return "-c";
  case ztar::Mode::extract:
    return "-x";
  case ztar::Mode::list:
    return "-t";
  case ztar::Mode::append:
    return "-r";
  case ztar::Mode::update:
    return "-u";
  case ztar::Mode::delete_members:
    return "--delete";
  case ztar::Mode::sparsify:
    return "--sparsify";
  case ztar::Mode::desparsify:
    return "--desparsify";
  case ztar::Mode::compare:
    return "-d";
  default:
    return "";
  }
}

struct LongOption {
  const char *name;
  // False also for the options whose value is optional: long_option asks takes_optional_value
  // about those before it looks at this field.
  bool takes_value;
};

// The order matters only for the candidates listed in an ambiguity message. A new name can make
// abbreviations ambiguous that were accepted before. Each name needs a branch in apply or in a
// function it calls, because apply returns true for a name nothing handles, and the option would
// then be taken without effect.
const LongOption kLongOptions[] = {
    {"acls", false},
    {"append", false},
    {"clamp-mtime", false},
    {"compare", false},
    {"create", false},
    {"delete", false},
    {"dereference", false},
    {"desparsify", false},
    {"diff", false},
    {"directory", true},
    {"exclude", true},
    {"exclude-caches", false},
    {"exclude-caches-all", false},
    {"exclude-caches-under", false},
    {"exclude-from", true},
    {"exclude-vcs", false},
    {"extract", false},
    {"file", true},
    {"files-from", true},
    {"format", true},
    {"get", false},
    {"group", true},
    {"help", false},
    {"keep-directory-symlink", false},
    {"keep-old-files", false},
    {"list", false},
    {"no-acls", false},
    {"mode", true},
    {"mtime", true},
    {"no-null", false},
    {"no-overwrite-dir", false},
    {"no-same-owner", false},
    {"no-same-permissions", false},
    {"no-selinux", false},
    {"no-wildcards", false},
    {"no-xattrs", false},
    {"null", false},
    {"numeric-owner", false},
    {"one-file-system", false},
    {"overwrite", false},
    {"owner", true},
    {"pax-option", true},
    {"preserve-permissions", false},
    {"same-owner", false},
    {"same-permissions", false},
    {"selinux", false},
    {"show-map", false},
    {"skip-old-files", false},
    {"sort", true},
    {"sparse", false},
    {"sparse-version", true},
    {"sparsify", false},
    {"strip-components", true},
    {"to-stdout", false},
    {"touch", false},
    {"update", false},
    {"verbose", false},
    {"verify", false},
    {"version", false},
    {"wildcards", false},
    {"xattrs", false},
    {"xattrs-exclude", true},
    {"xattrs-include", true},
    // Compression (compression.cpp).
    {"auto-compress", false},
    {"bzip2", false},
    {"gunzip", false},
    {"gzip", false},
    {"level", true},
    {"threads", true},
    {"ungzip", false},
    {"use-compress-program", true},
    {"xz", false},
    {"zstd", false},
    // Progress and totals (progress.cpp); "checkpoint" and "totals" take
    // their value after '=' alone.
    {"checkpoint", false},
    {"checkpoint-action", true},
    {"progress", false},
    {"totals", false},
};

// The short options that stand for a long one, and whether they take a value.
struct ShortOption {
  char letter;
  // Passed to apply as it is, without a lookup in kLongOptions, so it must be spelled in full.
  const char *name;
  // Must agree with the long option's entry, since the short forms consult this field alone.
  bool takes_value;
};

const ShortOption kShortOptions[] = {
    {'C', "directory", true},
    {'O', "to-stdout", false},
    {'T', "files-from", true},
    {'W', "verify", false},
    {'X', "exclude-from", true},
    {'c', "create", false},
    {'d', "diff", false},
    {'f', "file", true},
    {'h', "dereference", false},
    {'k', "keep-old-files", false},
    {'m', "touch", false},
    {'p', "same-permissions", false},
    {'r', "append", false},
    {'t', "list", false},
    {'u', "update", false},
    {'v', "verbose", false},
    {'x', "extract", false},
    // Archive format selection and sparse files (apply_format).
    {'H', "format", true},
    {'S', "sparse", false},
    // Compression (compression.cpp).
    {'I', "use-compress-program", true},
    {'J', "xz", false},
    {'a', "auto-compress", false},
    {'j', "bzip2", false},
    {'z', "gzip", false},
};

const ShortOption *find_short_option(char letter) {
  for (const ShortOption &option : kShortOptions) {
    if (option.letter == letter) {
      return &option;
    }
  }
  return nullptr;
}

// A long option by its name or by an abbreviation that fits no other, as
// getopt_long takes them; nullptr with the reason otherwise.
const LongOption *find_long_option(const std::string &name, const std::string &arg,
                                   std::string &error) {
  // An exact name returns at once, even when longer names begin with it: "--exclude" is taken
  // although "exclude-from" exists. Otherwise the prefix must fit one entry. "--verb" fits only
  // "verbose", while "--exclude-c" fits the three exclude-caches options and is refused with all
  // three listed. An empty name, as in "--=x", fits every entry.
  std::vector<const LongOption *> candidates;
  for (const LongOption &option : kLongOptions) {
    if (name == option.name) {
      return &option;
    }
    if (std::strncmp(option.name, name.c_str(), name.size()) == 0) {
      candidates.push_back(&option);
    }
  }
  if (candidates.size() == 1) {
    return candidates.front();
  }
  if (candidates.empty()) {
    error = "unrecognized option '" + arg + "'";
  } else {
    error = "option '" + arg + "' is ambiguous; possibilities:";
    for (const LongOption *option : candidates) {
      error += std::string(" '--") + option->name + "'";
    }
  }
  return nullptr;
}

// Anything but run stops the parsing loop, so the arguments after --help or --version are not
// read.
enum class Action { run, help, version };

// Reads the options and operands in order, so that each -C applies to the
// operands after it.
class CommandLine {
public:
  CommandLine(int argc, char **argv) : argc_(argc), argv_(argv) {}
  // false at the first bad option, with `error()` and `status()` set.
  bool parse(ztar::Options &o);
  Action action() const { return action_; }
  const std::string &error() const { return error_; }
  int status() const { return status_; }

private:
  bool long_option(ztar::Options &o, const std::string &arg);
  bool short_options(ztar::Options &o, const std::string &arg);
  bool old_style_options(ztar::Options &o);
  bool apply(ztar::Options &o, const std::string &name, const std::string &value);
  bool set_mode(ztar::Options &o, ztar::Mode mode);
  bool next_argument(std::string &into);
  // Returns false so that callers can write "return fail(...)". An empty error means that the
  // message has already been printed, and main then returns the status without adding a line.
  bool fail(const std::string &error, int status) {
    error_ = error;
    status_ = status;
    return false;
  }

  int argc_;
  char **argv_;
  // The argument being read, starting after the program's name. next_argument moves it onto the
  // value it takes, and the loop in parse then steps past that value.
  int at_ = 1;
  Action action_ = Action::run;
  std::string error_;
  int status_ = 0;
};

// Takes whatever comes next, even if it starts with a dash: "-f -v" names an archive "-v". For "-f
// a.tar" at index 1, at_ becomes 2 here and 3 in the parsing loop. With no argument left, neither
// at_ nor `into` changes.
bool CommandLine::next_argument(std::string &into) {
  if (at_ + 1 >= argc_) {
    return false;
  }
  into = argv_[++at_];
  return true;
}

bool CommandLine::set_mode(ztar::Options &o, ztar::Mode mode) {
  // Giving the same mode twice is accepted, as in "-c --create"; only a second, different one is
  // an error. Because the mode is checked as it is set, later code can rely on there being just
  // one.
  if (o.mode != ztar::Mode::none && o.mode != mode) {
    return fail("You may not specify more than one of '-c', '-x', '-t', '-d', '-r', '-u', "
                "'--delete', '--sparsify' and '--desparsify'",
                kFailure);
  }
  o.mode = mode;
  return true;
}

// -C is relative to the one before it, as in GNU tar.
void change_directory(ztar::Options &o, const std::string &dir) {
  // "-C a -C b" gives "a" and then "a/b"; a following "-C /c" starts afresh at "/c". Only the text
  // is joined here, and the process does not change directory. The list keeps both forms: the
  // joined path is what directories_usable opens, the given one is what its message shows.
  o.directory = dir.empty() || dir[0] == '/' || o.directory.empty() ? dir : o.directory + "/" + dir;
  o.directories.push_back({dir, o.directory});
}

// GNU's parse of a count: decimal digits, nothing else.
bool parse_count(const std::string &text, int64_t &count) {
  // At most nine digits, so the largest count is 999999999 and std::stoll can neither overflow nor
  // meet a character it cannot read. Signs and spaces are refused. On failure `count` is left as
  // it was.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  count = std::stoll(text);
  return true;
}

// The options of -x; false for a name that is none of them.
bool apply_extraction(ztar::Options &o, const std::string &name) {
  // The three choices for existing files share one field, so the last one given wins. Returning
  // false leaves the options untouched, which lets apply try the next group with the same name.
  if (name == "to-stdout") {
    o.to_stdout = true;
  } else if (name == "keep-old-files") {
    o.old_files = ztar::OldFiles::keep;
  } else if (name == "skip-old-files") {
    o.old_files = ztar::OldFiles::skip;
  } else if (name == "overwrite") {
    o.old_files = ztar::OldFiles::overwrite;
  } else if (name == "keep-directory-symlink") {
    o.keep_directory_symlink = true;
  } else if (name == "same-permissions" || name == "preserve-permissions") {
    o.same_permissions = 1;
  } else if (name == "no-same-permissions") {
    o.same_permissions = 0;
  } else if (name == "same-owner" || name == "no-same-owner") {
    o.same_owner = name == "same-owner" ? 1 : 0;
  } else if (name == "touch") {
    o.touch = true;
  } else if (name == "no-overwrite-dir") {
    o.no_overwrite_dir = true;
  } else {
    return false;
  }
  return true;
}

// The options of selection that take no value; false for others.
bool apply_selection(ztar::Options &o, const std::string &name) {
  // The exclude-caches forms share one field too, and the last one given wins.
  if (name == "exclude-vcs") {
    o.exclude_vcs = true;
  } else if (name == "exclude-caches") {
    o.caches = ztar::Caches::tag_kept;
  } else if (name == "exclude-caches-under") {
    o.caches = ztar::Caches::directory_kept;
  } else if (name == "exclude-caches-all") {
    o.caches = ztar::Caches::left_out;
  } else if (name == "null" || name == "no-null") {
    // One setting for the whole command line: unlike `wildcards`, it is not recorded with each -T
    // operand.
    o.null_lists = name == "null";
  } else if (name == "wildcards" || name == "no-wildcards") {
    // Whether either option was given is kept apart from which one, because --exclude takes
    // patterns by default: only an explicit --no-wildcards before it makes it a plain name.
    o.wildcards_given = true;
    o.wildcards = name == "wildcards";
  } else if (name == "one-file-system") {
    o.one_file_system = true;
  } else if (name == "dereference") {
    o.dereference = true;
  } else {
    return false;
  }
  return true;
}

// The options of extended attributes, ACLs and SELinux contexts; false
// for others. A pattern turns --xattrs on, as in GNU tar.
bool apply_metadata(ztar::Options &o, const std::string &name, const std::string &value) {
  if (name == "xattrs" || name == "no-xattrs") {
    o.xattrs = name == "xattrs";
  } else if (name == "xattrs-include" || name == "xattrs-exclude") {
    // The conditional below picks the list itself, not a copy, so the pattern is added to the
    // include or the exclude list in the options.
    o.xattrs = true;
    (name == "xattrs-include" ? o.xattr_include : o.xattr_exclude).push_back(value);
  } else if (name == "acls" || name == "no-acls") {
    o.acls = name == "acls";
  } else if (name == "selinux" || name == "no-selinux") {
    o.selinux = name == "selinux";
  } else {
    return false;
  }
  // As GNU tar, they choose pax over a --format before them (and --no-
  // forms do not choose back); a --format after them is refused.
  if (name.compare(0, 3, "no-") != 0) {
    // "--format=gnu --xattrs" therefore ends as pax. "--xattrs --format=gnu" ends as gnu, and with
    // -c pax_only_option finds the clash and conflict refuses it. format_given is left alone, as
    // no --format was given.
    o.format = "pax";
  }
  return true;
}

// The options of reproducible archives: 1 for a name that is none of
// them, 0 when taken, or the exit status of a bad argument (reported).
int apply_reproducible(ztar::Options &o, const std::string &name, const std::string &value) {
  ztar::Reproducible &r = o.reproducible;
  std::string error;
  if (name == "sort") {
    // The error text is a whole message, so it goes in the name's place with no reason after it.
    if (!ztar::parse_sort(value, r.sort, error)) {
      ztar::report(error, "");
      return kFailure;
    }
  } else if (name == "mtime") {
    // A missing sample file gives two messages: the one parse_date made, reported first, and then
    // the general one with the usage hint. Any other bad date gives only the usage error.
    bool sample_missing = false;
    if (!ztar::parse_date(value, r.mtime, r.mtime_nsec, error, sample_missing)) {
      if (sample_missing) {
        ztar::report(error, "");
        error = "Date sample file not found";
      }
      return usage_error(error, kFailure);
    }
    // Kept apart from the time because no value of the time could mean "not given". conflict
    // relies on it to refuse --clamp-mtime without a date.
    r.mtime_given = true;
  } else if (name == "clamp-mtime") {
    r.clamp_mtime = true;
  } else if (name == "owner" || name == "group") {
    // The second argument tells parse_owner whether it reads a group, and the third is the field
    // it fills, so both options share this branch.
    if (!ztar::parse_owner(value, name == "group", name == "group" ? r.group : r.owner, error)) {
      ztar::report_fatal(error, "Invalid owner or group ID");
      return kFailure;
    }
  } else if (name == "mode") {
    if (!ztar::compile_mode(value, r.mode)) {
      ztar::report_fatal("Invalid mode given on option", "");
      return kFailure;
    }
    r.mode_given = true;
  } else if (name == "pax-option") {
    if (!ztar::parse_pax_options(value, r.pax, error)) {
      // On failure `error` holds the text that belongs in the middle of this sentence, not a whole
      // message.
      return usage_error("Keyword " + error + " is unknown or not yet implemented", kFailure);
    }
  } else {
    // 1 is free to mean "not mine" because a taken option returns 0 and a bad argument kFailure,
    // which is 2. An error status of 1 here would make apply pass the name on as unknown.
    return 1;
  }
  return 0;
}

// --format, -S and --sparse-version: 1 for a name that is none of them, 0
// when taken, or the exit status of a bad argument (reported). Sparse
// files are always stored sparse where the format can (pax 1.0, GNU 'S').
int apply_format(ztar::Options &o, const std::string &name, const std::string &value) {
  if (name == "format") {
    static const char *const kFormats[] = {"gnu", "oldgnu", "pax", "posix", "ustar", "v7"};
    // Format names must match in full, unlike the names of long options.
    if (std::none_of(std::begin(kFormats), std::end(kFormats),
                     [&value](const char *known) { return value == known; })) {
      return usage_error(value + ": Invalid archive format", kFailure);
    }
    o.format_given = true;
    // "posix" is stored as "pax", so that the tests elsewhere, such as the one in pax_only_option,
    // have one spelling to compare with.
    o.format = value == "posix" ? "pax" : value;
  } else if (name == "sparse-version") {
    // "1.0" splits into "1" and "0", and "1" alone gets the minor "0". "1." leaves an empty minor,
    // which parse_count refuses. The numbers are only checked for form and then dropped.
    const std::size_t dot = value.find('.');
    const std::string major = value.substr(0, dot);
    const std::string minor = dot == std::string::npos ? "0" : value.substr(dot + 1);
    int64_t ignored = 0;
    if (!parse_count(major, ignored) || !parse_count(minor, ignored)) {
      return usage_error("Invalid sparse version value", kFailure);
    }
    // Counts as -S does, so conflict refuses it with ustar and v7 as well.
    o.sparse_asked = true;
  } else if (name == "sparse") {
    o.sparse_asked = true;
  } else {
    return 1;
  }
  return 0;
}

// One option by its long name ("create", "file").
bool CommandLine::apply(ztar::Options &o, const std::string &name, const std::string &value) {
  // The compression options are offered the name first and answer in three ways: taken ends the
  // work, refused brings a message with it, and not_mine lets the name go on to the tests below.
  std::string compression_error;
  switch (ztar::compression_option(o, name, value, &compression_error)) {
  case ztar::OptionUse::taken:
    return true;
  case ztar::OptionUse::refused:
    return fail(compression_error, kFailure);
  case ztar::OptionUse::not_mine:
    break;
  }
  if (name == "create") {
    return set_mode(o, ztar::Mode::create);
  }
  if (name == "extract" || name == "get") {
    return set_mode(o, ztar::Mode::extract);
  }
  if (name == "list") {
    return set_mode(o, ztar::Mode::list);
  }
  if (name == "diff" || name == "compare") {
    return set_mode(o, ztar::Mode::compare);
  }
  if (name == "verify") {
    // Not a mode but an addition to -c, so it sets a flag and leaves the mode alone; conflict
    // checks afterwards that the mode is create.
    o.verify = true;
    return true;
  }
  if (name == "append" || name == "update" || name == "delete") {
    return set_mode(o, name == "append"   ? ztar::Mode::append
                       : name == "update" ? ztar::Mode::update
                                          : ztar::Mode::delete_members);
  }
  if (name == "sparsify" || name == "desparsify") {
    return set_mode(o, name == "sparsify" ? ztar::Mode::sparsify : ztar::Mode::desparsify);
  }
  // Each of these returns false only when it has changed nothing, so trying them one after another
  // is harmless, and the first that knows the name ends the search.
  if (apply_extraction(o, name) || apply_selection(o, name) || apply_metadata(o, name, value)) {
    return true;
  }
  if (const int status = apply_format(o, name, value); status != 1) {
    // The function has printed its own message, so the error passed on is empty and only the
    // status travels to main.
    return status == 0 || fail("", status);
  }
  if (const int status = apply_reproducible(o, name, value); status != 1) {
    return status == 0 || fail("", status);
  }
  if (name == "checkpoint-action" || name == "progress") {
    return ztar::apply_progress_option(o, name, &value) == 0 || fail("", kFailure);
  }
  if (name == "strip-components") {
    if (!parse_count(value, o.strip_components)) {
      return fail(value + ": Invalid number of elements", kFailure);
    }
  } else if (name == "exclude") {
    // Whether it is a pattern is fixed now, for this exclusion alone: true if neither wildcard
    // option came before it, and otherwise as the latest of them says. "--exclude=a --no-wildcards
    // --exclude=b" makes "a" a pattern and "b" a plain name.
    o.excludes.push_back({value, !o.wildcards_given || o.wildcards});
  } else if (name == "exclude-from") {
    if (!ztar::read_exclude_file(o, value)) {
      return fail("", kFailure);
    }
  } else if (name == "files-from") {
    // The list takes its place among the operands, with the directory and wildcard setting in
    // force here; the final true marks it as a file of names rather than a name. main has the
    // lists expanded once parsing is done.
    o.operands.push_back({o.directory, value, o.wildcards, true});
    // Lets conflict accept -c with a list, without asking whether the list holds any names.
    o.lists_given = true;
  } else if (name == "file") {
    // A later -f replaces an earlier one.
    o.archive = value;
  } else if (name == "directory") {
    change_directory(o, value);
  } else if (name == "verbose") {
    o.verbose = true;
  } else if (name == "show-map") {
    o.show_map = true;
  } else if (name == "numeric-owner") {
    o.numeric_owner = true;
  } else if (name == "help") {
    // Only recorded here; main prints the text after parse returns. A bad option before it still
    // ends the run with an error, while one after it is not reached.
    action_ = Action::help;
  } else if (name == "version") {
    action_ = Action::version;
  }
  return true;
}

// --NAME, --NAME=VALUE or --NAME VALUE, NAME abbreviated or not.
bool CommandLine::long_option(ztar::Options &o, const std::string &arg) {
  // The first '=' ends the name, so later ones belong to the value. In "--file=a=b" it is at 6,
  // the name is the 4 characters from 2, "file", and the value is "a=b".
  const std::size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  std::string error;
  const LongOption *option = find_long_option(name, arg, error);
  if (option == nullptr) {
    return fail(error, kBadOption);
  }
  const std::string full = std::string("--") + option->name;
  std::string value;
  // An optional value comes only after '='; the next argument is never taken for it. A null
  // pointer says that no value was given, which differs from the pointer to an empty string that
  // "--checkpoint=" passes.
  if (ztar::takes_optional_value(option->name)) {
    value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    const int status =
        ztar::apply_progress_option(o, option->name, eq == std::string::npos ? nullptr : &value);
    return status == 0 || fail("", status);
  }
  if (!option->takes_value) {
    if (eq != std::string::npos) {
      return fail("option '" + full + "' doesn't allow an argument", kBadOption);
    }
  } else if (eq != std::string::npos) {
    // An empty text after '=' is a value too, so "--file=" does not go on to take the next
    // argument.
    value = arg.substr(eq + 1);
  } else if (!next_argument(value)) {
    return fail("option '" + full + "' requires an argument", kBadOption);
  }
  // The name from the table goes on, not the one typed, so apply never sees an abbreviation.
  return apply(o, option->name, value);
}

// A bundle of short options, such as -cvf; f and C take the rest of the
// bundle or the next argument.
bool CommandLine::short_options(ztar::Options &o, const std::string &arg) {
  // Starts after the dash. In "-cvf a.tar" c and v are applied in turn, then f finds nothing left
  // in the bundle and takes "a.tar". In "-fcv" f takes "cv" as the archive's name, and no c or v
  // option is applied.
  for (std::size_t k = 1; k < arg.size(); ++k) {
    const std::string c(1, arg[k]);
    const ShortOption *option = find_short_option(arg[k]);
    if (option == nullptr) {
      return fail("invalid option -- '" + c + "'", kBadOption);
    }
    if (option->takes_value) {
      std::string value = arg.substr(k + 1);
      if (value.empty() && !next_argument(value)) {
        return fail("option requires an argument -- '" + c + "'", kBadOption);
      }
      // The value has used up the rest of the bundle, so no letters remain to be read.
      return apply(o, option->name, value);
    }
    if (!apply(o, option->name, "")) {
      return false;
    }
  }
  return true;
}

// GNU tar's old style: a first argument without a dash is a bundle of
// letters, and those that take a value take the arguments after it, one
// each, in order ("cfC a.tar dir").
bool CommandLine::old_style_options(ztar::Options &o) {
  // A copy of the bundle is walked while at_ moves over the values. For "cfC a.tar dir", c takes
  // nothing, f moves at_ from 1 to 2 and C from 2 to 3.
  const std::string letters = argv_[at_];
  for (const char letter : letters) {
    const std::string c(1, letter);
    const ShortOption *option = find_short_option(letter);
    if (option == nullptr) {
      return fail("invalid option -- '" + c + "'", kBadOption);
    }
    std::string value;
    if (option->takes_value && !next_argument(value)) {
      return fail("Old option '" + c + "' requires an argument.", kFailure);
    }
    if (!apply(o, option->name, value)) {
      return false;
    }
  }
  // at_ is on the last value taken, or still on the bundle if none was; one step more is where
  // parse goes on.
  ++at_;
  return true;
}

bool CommandLine::parse(ztar::Options &o) {
  // Only the first argument can be an old-style bundle. An empty one is not taken as such and
  // becomes an operand in the loop below.
  if (argc_ > 1 && argv_[1][0] != '-' && argv_[1][0] != '\0' && !old_style_options(o)) {
    return false;
  }
  bool options_done = false;
  for (; at_ < argc_ && action_ == Action::run; ++at_) {
    const std::string arg = argv_[at_];
    bool ok = true;
    // Everything after "--" is an operand, and so are an empty argument and a lone "-", both
    // shorter than two characters.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      // The directory and the wildcard setting are stored with each operand, so options that come
      // later do not change those already read.
      o.operands.push_back({o.directory, arg, o.wildcards, false});
    } else if (arg == "--") {
      options_done = true;
    } else if (arg.compare(0, 2, "--") == 0) {
      ok = long_option(o, arg);
    } else {
      ok = short_options(o, arg);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The first option given to -c that needs extended headers, when the
// format has none; "" otherwise.
std::string pax_only_option(const ztar::Options &o) {
  if (o.mode != ztar::Mode::create || o.format == "pax") {
    return "";
  }
  // The order of these tests, not that of the command line, decides which option is named when
  // several were given.
  return o.xattrs                      ? "--xattrs"
         : o.acls                      ? "--acls"
         : o.selinux                   ? "--selinux"
         : !o.reproducible.pax.empty() ? "--pax-option"
                                       : "";
}

// Options that parse but do not go together; "" when all is well.
std::string conflict(const ztar::Options &o) {
  // The tests run in order and the first that fails gives the message. This one has to stay first,
  // because the next ones put the mode's option into their text and there is none to show without
  // a mode.
  if (o.mode == ztar::Mode::none) {
    return "You must specify one of the '-c', '-x', '-t', '-d', '-r', '-u', '--delete', "
           "'--sparsify' or '--desparsify' options";
  }
  if (o.show_map && o.mode != ztar::Mode::list) {
    return std::string("'--show-map' cannot be used with '") + mode_option(o.mode) + "'";
  }
  if (o.verify && o.mode != ztar::Mode::create) {
    return std::string("'--verify' cannot be used with '") + mode_option(o.mode) + "'";
  }
  if (o.verify && ztar::compresses(o)) {
    return "Cannot verify compressed archives";
  }
  // Reached before any list is read, so a -T is enough here even if its file turns out to be
  // empty.
  if (o.mode == ztar::Mode::create && o.operands.empty() && !o.lists_given) {
    return "Cowardly refusing to create an empty archive";
  }
  if (o.sparse_asked && (o.format == "ustar" || o.format == "v7")) {
    return "GNU features wanted on incompatible archive format";
  }
  if (const std::string pax_only = pax_only_option(o); !pax_only.empty()) {
    return pax_only + " can be used only on POSIX archives";
  }
  if (o.reproducible.clamp_mtime && !o.reproducible.mtime_given) {
    return "--clamp-mtime needs a date specified using --mtime";
  }
  if ((o.mode == ztar::Mode::sparsify || o.mode == ztar::Mode::desparsify) && !o.operands.empty()) {
    return "--sparsify and --desparsify take no operands";
  }
  // modify_conflict and compression_conflict follow the same convention as this function: the
  // message, or an empty string when there is nothing to object to.
  if (const std::string modifying = ztar::modify_conflict(o); !modifying.empty()) {
    return modifying;
  }
  return ztar::compression_conflict(o);
}

// An archive is bytes no one wants on a screen, and one typed at a terminal
// is never meant: GNU tar refuses both when -f is left out, and so do we.
// --sparsify and --desparsify always write standard output.
bool refuse_terminal(const ztar::Options &o) {
  // These two are tested whatever -f says, since the archive named there is their input and not
  // their output.
  const bool converts = o.mode == ztar::Mode::sparsify || o.mode == ztar::Mode::desparsify;
  const bool writes_stdout =
      converts ||
      ((o.mode == ztar::Mode::create || o.mode == ztar::Mode::delete_members) && o.archive == "-");
  if (writes_stdout && isatty(STDOUT_FILENO) == 1) {
    ztar::report_fatal("Refusing to write archive contents to terminal (missing -f option?)", "");
    return true;
  }
  // Every mode but create reads an archive, so --delete with "-" passes both tests: neither its
  // output nor its input may be a terminal.
  if (o.mode != ztar::Mode::create && o.archive == "-" && isatty(STDIN_FILENO) == 1) {
    ztar::report_fatal("Refusing to read archive contents from terminal (missing -f option?)", "");
    return true;
  }
  return false;
}

// Every -C must be a directory that can be opened, the last one too, even
// when no operand follows it: a typo there would otherwise go unnoticed.
bool directories_usable(const ztar::Options &o) {
  for (const ztar::DirectoryChange &change : o.directories) {
    // O_DIRECTORY makes the open fail for anything that is not a directory. The descriptor only
    // proves that the path can be opened and is closed again at once.
    const int fd = open(change.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // The message shows the -C as it was typed, not the joined path that was opened.
      ztar::report_fatal(change.given, std::string("Cannot open: ") + std::strerror(errno));
      return false;
    }
    close(fd);
  }
  return true;
}

int run(const ztar::Options &o) {
  switch (o.mode) {
  case ztar::Mode::create: {
    const int status = ztar::create_archive(o);
    return o.verify ? ztar::verify_archive(o) : status;
  }
  case ztar::Mode::extract:
    return ztar::extract_archive(o);
  case ztar::Mode::list:
    return ztar::list_archive(o);
  case ztar::Mode::compare:
    return ztar::compare_archive(o);
  case ztar::Mode::append:
  case ztar::Mode::update:
    return ztar::append_members(o);
  case ztar::Mode::delete_members:
    return ztar::delete_members(o);
  // Only sparsify and desparsify are left: conflict has already refused a command line without a
  // mode.
  default:
    return ztar::convert_archive(o);
  }
}

} // namespace

// Parses the command line, checks the options against each other and against the terminal and
// directories, sets up compression and progress, and then runs the chosen mode. Each stage returns
// early on failure, so run is entered only with options that passed every check.
int main(int argc, char **argv) {
  // Names are shown as the user's locale can show them; the rest (numbers,
  // times, messages) stays in the C locale.
  std::setlocale(LC_CTYPE, "");
  ztar::Options o;
  CommandLine command_line(argc, argv);
  if (!command_line.parse(o)) {
    // An empty error has had its report.
    return command_line.error().empty() ? command_line.status()
                                        : usage_error(command_line.error(), command_line.status());
  }
  // Help and version come before conflict, which would otherwise demand a mode.
  if (command_line.action() == Action::help) {
    std::fputs(kUsage, stdout);
    std::fputs(kUsageEnd, stdout);
    return 0;
  }
  if (command_line.action() == Action::version) {
    print_version();
    return 0;
  }
  const std::string error = conflict(o);
  if (!error.empty()) {
    return usage_error(error, kFailure);
  }
  // The first failure skips the checks after it, so the name lists, which may come from standard
  // input, are not read when the terminal or a directory is refused.
  if (refuse_terminal(o) || !directories_usable(o) || !ztar::expand_name_lists(o)) {
    return kFailure;
  }
  const std::string mode = mode_option(o.mode);
  // A two-character mode is joined with f, giving "zembra-tar -tf -"; a long one needs the option
  // apart, as in "zembra-tar --delete -f -".
  ztar::set_command_for_stdin("zembra-tar " + mode + (mode.size() == 2 ? "f -" : " -f -"));
  // Both of these and the hint above must be set before run, because the work starts there.
  ztar::set_compression(o);
  ztar::set_progress(o);
  try {
    const int status = run(o);
    ztar::finish_progress();
    // finish_program can still fail after the mode has succeeded, and then even a status of 0
    // becomes 2.
    return ztar::finish_program() ? status : kFailure;
  } catch (const std::bad_alloc &) {
    // The temporary file goes first and the report follows, neither depending on memory being
    // available. Only exhaustion after parsing and checking is caught here, as the try block
    // begins at run.
    ztar::remove_pending_temporary();
    ztar::report_memory_exhausted();
    return kFailure;
  }
}
