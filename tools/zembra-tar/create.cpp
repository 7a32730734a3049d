// SPDX-License-Identifier: MIT
// -c: the operands into a POSIX pax archive, through the library's writer;
// here only where the archive goes, the -C directories, and the reports as
// zembra-tar prints them.
#include "io.h"
#include "options.h"

#include "zembra_archive.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ztar {

namespace {

struct Reporting {
  bool verbose;
  std::FILE *names; // where -v lists the members
};

// The writer's reports as zembra-tar's lines; their statuses decide the
// exit status.
void print_report(void *user_data, int status, const char * /*name*/, const char *message) {
  const auto *reporting = static_cast<const Reporting *>(user_data);
  switch (status) {
  case ZEMBRA_ADDED:
    if (reporting->verbose) {
      std::fprintf(reporting->names, "%s\n", message);
    }
    break;
  case ZEMBRA_NOTICE:
    warn(message, "");
    break;
  case ZEMBRA_CHANGED:
    report_difference(message, "");
    break;
  default:
    report(message, "");
    break;
  }
}

// Each operand from its -C directory; false when the writing cannot go on.
bool add_operands(zembra_writer *writer, const Options &options) {
  for (const Operand &operand : options.operands) {
    int dirfd = AT_FDCWD;
    if (!operand.directory.empty()) {
      dirfd = open(operand.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd < 0) {
        report_fatal(operand.directory, std::string("Cannot open: ") + std::strerror(errno));
        return false;
      }
    }
    const int status = zembra_writer_add_path(writer, dirfd, operand.path.c_str(), nullptr);
    if (dirfd != AT_FDCWD) {
      close(dirfd);
    }
    if (status == ZEMBRA_ENOMEM) {
      report_memory_exhausted();
      return false;
    }
    if (status == ZEMBRA_EIO) {
      report(options.archive, zembra_writer_message(writer));
      return false;
    }
  }
  return true;
}

} // namespace

int create_archive(const Options &options) {
  const bool to_stdout = options.archive == "-";
  const int fd = to_stdout ? STDOUT_FILENO
                           : open(options.archive.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    report_fatal(options.archive, std::string("Cannot open: ") + std::strerror(errno));
    return 2;
  }
  const zembra::writer_ptr writer = zembra::open_writer(fd);
  Reporting reporting{options.verbose, to_stdout ? stderr : stdout};
  if (!writer) {
    report_memory_exhausted();
  } else {
    zembra_writer_set_report(writer.get(), print_report, &reporting);
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_NUMERIC_OWNER,
                             options.numeric_owner ? 1 : 0);
    if (add_operands(writer.get(), options)) {
      const int closed = zembra_writer_close(writer.get());
      if (closed == ZEMBRA_ENOMEM) {
        report_memory_exhausted();
      } else if (closed != 0) {
        report(options.archive, zembra_writer_message(writer.get()));
      }
    }
  }
  if (!to_stdout && close(fd) != 0) {
    report(options.archive, std::strerror(errno));
  }
  return exit_status();
}

} // namespace ztar
