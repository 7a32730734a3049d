// SPDX-License-Identifier: MIT
#include "io.h"
#include "compression.h"
#include "progress.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ztar {

namespace {
// Keeps the program's outcome in two flags that nothing here clears, and prints its one-line
// messages on standard error. report and report_difference print through warn and then set their
// flag, so quiet hides the text but leaves the exit status as it would have been. exit_status
// reads both flags, a failure outranking a difference. The archive opener reports through the same
// functions.
bool failed = false;
bool differed = false;
bool quiet = false;
std::string rerun_command = "zembra-tar -xf -";

} // namespace

void set_quiet(bool on) { quiet = on; }

void warn(const std::string &name, const std::string &reason) {
  if (quiet) {
    return;
  }
  clear_progress_line();
  if (reason.empty()) {
    // With no reason, the name is itself the whole message and is printed as it stands; only a
    // name followed by a reason is escaped.
    std::fprintf(stderr, "zembra-tar: %s\n", name.c_str());
  } else {
    std::fprintf(stderr, "zembra-tar: %s: %s\n", ze_tar::escaped(name, true).c_str(),
                 reason.c_str());
  }
}

void report(const std::string &name, const std::string &reason) {
  warn(name, reason);
  failed = true;
}

bool anything_failed() { return failed; }

void report_difference(const std::string &name, const std::string &reason) {
  warn(name, reason);
  differed = true;
}

void note_difference() { differed = true; }

void report_fatal(const std::string &name, const std::string &reason) {
  report(name, reason);
  warn("Error is not recoverable: exiting now", "");
}

void report_memory_exhausted() {
  failed = true;
  if (!quiet) {
    // The size less one leaves out the terminating NUL. The negation and the cast discard write's
    // result, since nothing more can be done if it fails.
    static const char message[] = "zembra-tar: memory exhausted\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
  }
}

int exit_status() { return failed ? 2 : differed ? 1 : 0; }

void set_command_for_stdin(const std::string &command) { rerun_command = command; }

const std::string &command_for_stdin() { return rerun_command; }

int open_archive_for_reading(const std::string &archive) {
  if (archive == "-") {
    return decompressed_input(STDIN_FILENO);
  }
  // O_NOCTTY keeps a terminal device named as the archive from becoming the controlling terminal.
  const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    report_fatal(archive, std::string("Cannot open: ") + std::strerror(errno));
  }
  return decompressed_input(fd);
}

std::vector<const char *> null_terminated(const std::vector<std::string> &strings) {
  std::vector<const char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string &s : strings) {
    pointers.push_back(s.c_str());
  }
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace ztar
