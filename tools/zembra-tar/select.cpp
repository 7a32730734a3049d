// SPDX-License-Identifier: MIT
#include "select.h"

#include "io.h"

#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <fstream>
#include <iostream>
#include <iterator>

namespace ztar {

namespace {

// What --exclude-vcs leaves out, as GNU tar: the directories and files the
// version control systems keep beside the work.
const char *const kVcsNames[] = {
    "CVS",
    ".cvsignore",
    "RCS",
    "SCCS",
    ".git",
    ".gitignore",
    ".gitattributes",
    ".gitmodules",
    ".arch-ids",
    "{arch}",
    "=RELEASE-ID",
    "=meta-update",
    "=update",
    ".bzr",
    ".bzrignore",
    ".bzrtags",
    ".hg",
    ".hgignore",
    ".hgtags",
    "_darcs",
};

// `name` is `literal` or lies beneath it.
bool leads_with(const std::string &name, const std::string &literal) {
  return name.compare(0, literal.size(), literal) == 0 &&
         (name.size() == literal.size() || name[literal.size()] == '/');
}

// Anchored at the start of `name`; what comes after a whole match, past a
// '/', is what lies beneath it.
bool matches_from_start(const std::string &pattern, bool wildcards, const std::string &name) {
  if (!wildcards) {
    return leads_with(name, pattern);
  }
  return fnmatch(pattern.c_str(), name.c_str(), FNM_LEADING_DIR) == 0;
}

bool has_wildcards(const std::string &text) {
  return text.find_first_of("*?[\\") != std::string::npos;
}

// The text of `in` cut at each `separator`; the empty pieces dropped.
std::vector<std::string> pieces(std::istream &in, char separator) {
  std::vector<std::string> out;
  std::string piece;
  while (std::getline(in, piece, separator)) {
    if (!piece.empty()) {
      out.push_back(piece);
    }
  }
  return out;
}

// The pieces of `file` ("-" standard input); false after GNU's report,
// `failure` before the reason.
bool read_pieces(const std::string &file, char separator, std::vector<std::string> &out,
                 const char *failure) {
  if (file == "-") {
    out = pieces(std::cin, separator);
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    report_fatal(file, failure + std::string(std::strerror(errno)));
    return false;
  }
  out = pieces(in, separator);
  return true;
}

} // namespace

std::string normalized(const std::string &name) {
  std::string out;
  out.reserve(name.size()); // every member's name comes here: one allocation
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    slash = slash == std::string::npos ? name.size() : slash;
    const std::size_t length = slash - at;
    if (length > 0 && !(length == 1 && name[at] == '.')) {
      if (!out.empty()) {
        out += '/';
      }
      out.append(name, at, length);
    }
    at = slash + 1;
  }
  return out;
}

bool excluded(const Options &options, const std::string &name) {
  const auto any_start = [&](const std::string &pattern, bool wildcards) {
    for (std::size_t at = 0; at < name.size(); at = name.find('/', at) + 1) {
      if (matches_from_start(pattern, wildcards, name.substr(at))) {
        return true;
      }
      if (name.find('/', at) == std::string::npos) {
        break;
      }
    }
    return false;
  };
  for (const Pattern &p : options.excludes) {
    if (any_start(p.text, p.wildcards)) {
      return true;
    }
  }
  if (options.exclude_vcs) {
    // These are names of the last component alone: on create, what lies
    // beneath is left out with the directory; in a listing GNU tar shows it.
    const std::size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const char *vcs : kVcsNames) {
      if (last == vcs) {
        return true;
      }
    }
  }
  return false;
}

Selection::Selection(const Options &options) : operands_(options.operands), options_(options) {
  for (Operand &o : operands_) {
    o.path = normalized(o.path);
  }
  matched_.assign(operands_.size(), false);
}

bool Selection::wants(const std::string &name) {
  // Nothing to pick or leave out, most often: every member's name is then
  // not worth the copy.
  if (operands_.empty() && options_.excludes.empty() && !options_.exclude_vcs) {
    return true;
  }
  const std::string n = normalized(name);
  if (excluded(options_, n)) {
    return false;
  }
  if (operands_.empty()) {
    return true;
  }
  // The first operand that matches has the member, as in GNU tar: another
  // that would match it too counts as not found unless it finds its own.
  for (std::size_t i = 0; i < operands_.size(); ++i) {
    if (matches_from_start(operands_[i].path, operands_[i].wildcards, n)) {
      matched_[i] = true;
      return true;
    }
  }
  return false;
}

void Selection::report_missing() const {
  for (std::size_t i = 0; i < operands_.size(); ++i) {
    if (matched_[i]) {
      continue;
    }
    const Operand &o = operands_[i];
    // GNU tar's hint, for a name that looks like a pattern and was taken
    // as a name because nothing said which it is; before the report, as
    // GNU's, since scripts compare these lines.
    if (!o.wildcards && !options_.wildcards_given && has_wildcards(o.path)) {
      warn("Pattern matching characters used in file names", "");
      warn("Use --wildcards to enable pattern matching, or --no-wildcards to suppress this "
           "warning",
           "");
    }
    report(o.path, "Not found in archive");
  }
}

bool expand_name_lists(Options &options) {
  std::vector<Operand> expanded;
  for (const Operand &o : options.operands) {
    if (!o.list) {
      expanded.push_back(o);
      continue;
    }
    std::vector<std::string> names;
    if (!read_pieces(o.path, options.null_lists ? '\0' : '\n', names, "Cannot stat: ")) {
      return false;
    }
    for (const std::string &name : names) {
      Operand named = o;
      named.list = false;
      named.path = name;
      expanded.push_back(named);
    }
  }
  options.operands = std::move(expanded);
  return true;
}

bool read_exclude_file(Options &options, const std::string &file) {
  std::vector<std::string> lines;
  if (!read_pieces(file, '\n', lines, "")) {
    return false;
  }
  for (const std::string &line : lines) {
    options.excludes.push_back({line, !options.wildcards_given || options.wildcards});
  }
  return true;
}

} // namespace ztar
