// SPDX-License-Identifier: MIT
// zembra-tar: option parsing; the work is in create.cpp, extract.cpp and
// list.cpp.
#include "io.h"
#include "options.h"

#include "zembra_entry.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char kUsage[] =
    "Usage: zembra-tar -c [-v] [-f ARCHIVE] [-C DIR] PATH...\n"
    "       zembra-tar -x [-v] [-f ARCHIVE] [-C DIR] [MEMBER...]\n"
    "       zembra-tar -t [-v] [-f ARCHIVE] [--show-map] [MEMBER...]\n"
    "       zembra-tar --sparsify|--desparsify [-f ARCHIVE] > OUT.tar\n"
    "Stores and restores sparse files exactly; refuses hostile archives.\n"
    "\n"
    "  -c, --create          write a POSIX pax archive of the PATHs\n"
    "  -x, --extract         extract the archive (only the MEMBERs named, if any)\n"
    "  -t, --list            list the members\n"
    "  -f, --file=ARCHIVE    the archive; \"-\" (the default) is standard input or output\n"
    "  -C, --directory=DIR   work in DIR: for -c, the PATHs after it are relative to it\n"
    "  -v, --verbose         name each member; with -t, the long listing\n"
    "      --show-map        with -t, each sparse member's data regions\n"
    "      --numeric-owner   owners by their numbers alone, not by their names\n"
    "      --sparsify        rewrite plain members with zero blocks as sparse ones\n"
    "      --desparsify      rewrite sparse members as plain ones, holes as zeros\n"
    "      --help            this text\n"
    "      --version         the program's and the library's versions\n";

int usage_error(const std::string &what) {
  std::fprintf(stderr, "zembra-tar: %s\nTry 'zembra-tar --help' for more information.\n",
               what.c_str());
  return 2;
}

bool set_mode(ztar::Options &o, ztar::Mode mode) {
  if (o.mode != ztar::Mode::none && o.mode != mode) {
    return false;
  }
  o.mode = mode;
  return true;
}

// -C is relative to the one before it, as in GNU tar.
void change_directory(ztar::Options &o, const std::string &dir) {
  o.directory = dir.empty() || dir[0] == '/' || o.directory.empty() ? dir : o.directory + "/" + dir;
}

// A long option; `next` supplies a separate value. Returns "" or an error.
std::string long_option(ztar::Options &o, const std::string &arg, int &i, int argc, char **argv) {
  const std::size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const auto value = [&](std::string &into) -> bool {
    if (eq != std::string::npos) {
      into = arg.substr(eq + 1);
      return true;
    }
    if (i + 1 >= argc) {
      return false;
    }
    into = argv[++i];
    return true;
  };
  std::string v;
  if (name == "create" || name == "extract" || name == "get" || name == "list") {
    const ztar::Mode m = name == "create" ? ztar::Mode::create
                         : name == "list" ? ztar::Mode::list
                                          : ztar::Mode::extract;
    return set_mode(o, m) ? "" : "You may not specify more than one of -c, -x and -t";
  }
  if (name == "sparsify" || name == "desparsify") {
    return set_mode(o, name == "sparsify" ? ztar::Mode::sparsify : ztar::Mode::desparsify)
               ? ""
               : "You may not specify more than one mode";
  }
  if (name == "file") {
    return value(o.archive) ? "" : "option '--file' requires an argument";
  }
  if (name == "directory") {
    if (!value(v)) {
      return "option '--directory' requires an argument";
    }
    change_directory(o, v);
    return "";
  }
  if (name == "verbose") {
    o.verbose = true;
    return "";
  }
  if (name == "show-map") {
    o.show_map = true;
    return "";
  }
  if (name == "numeric-owner") {
    o.numeric_owner = true;
    return "";
  }
  return "unrecognized option '" + arg + "'";
}

// A bundle of short options, such as -cvf; f and C take the rest of the
// bundle or the next argument.
std::string short_options(ztar::Options &o, const std::string &arg, int &i, int argc, char **argv) {
  for (std::size_t k = 1; k < arg.size(); ++k) {
    const char c = arg[k];
    if (c == 'c' || c == 'x' || c == 't') {
      const ztar::Mode m = c == 'c'   ? ztar::Mode::create
                           : c == 'x' ? ztar::Mode::extract
                                      : ztar::Mode::list;
      if (!set_mode(o, m)) {
        return "You may not specify more than one of -c, -x and -t";
      }
    } else if (c == 'v') {
      o.verbose = true;
    } else if (c == 'f' || c == 'C') {
      std::string value = arg.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= argc) {
          return std::string("option requires an argument -- '") + c + "'";
        }
        value = argv[++i];
      }
      if (c == 'f') {
        o.archive = value;
      } else {
        change_directory(o, value);
      }
      return "";
    } else {
      return std::string("invalid option -- '") + c + "'";
    }
  }
  return "";
}

} // namespace

int main(int argc, char **argv) {
  // Names are shown as the user's locale can show them; the rest (numbers,
  // times, messages) stays in the C locale.
  std::setlocale(LC_CTYPE, "");
  ztar::Options o;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string error;
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      o.operands.push_back({o.directory, arg});
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("zembra-tar %d.%d.%d\n", ZEMBRA_VERSION_MAJOR, ZEMBRA_VERSION_MINOR,
                  ZEMBRA_VERSION_PATCH);
      return 0;
    } else if (arg.compare(0, 2, "--") == 0) {
      error = long_option(o, arg, i, argc, argv);
    } else {
      error = short_options(o, arg, i, argc, argv);
    }
    if (!error.empty()) {
      return usage_error(error);
    }
  }
  switch (o.mode) {
  case ztar::Mode::create:
    return ztar::create_archive(o);
  case ztar::Mode::extract:
    return ztar::extract_archive(o);
  case ztar::Mode::list:
    return ztar::list_archive(o);
  case ztar::Mode::sparsify:
  case ztar::Mode::desparsify:
    if (!o.operands.empty()) {
      return usage_error("--sparsify and --desparsify take no operands");
    }
    return ztar::convert_archive(o);
  default:
    return usage_error("You must specify one of the '-c', '-x' or '-t' options");
  }
}
