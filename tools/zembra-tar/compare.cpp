// SPDX-License-Identifier: MIT
// -d, and -W after -c: the library's comparison of each member with the
// file at its name, its reports printed as GNU tar prints them (the
// differences on standard output, what is missing as a warning).
#include "compression.h"
#include "io.h"
#include "options.h"
#include "reading.h"
#include "select.h"

#include "zembra_archive.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace ztar {

namespace {

extern "C" void print_difference(void * /*user_data*/, int status, const char *name,
                                 const char *message) {
  const std::string about(name);
  const std::string reason = reason_after(message, printable(about));
  if (status == ZEMBRA_CHANGED) {
    std::printf("%s\n", message);
    note_difference();
    return;
  }
  std::fflush(stdout);
  if (status == ZEMBRA_EMISSING) {
    warn(about, "Warning: " + reason);
    note_difference();
  } else if (status < 0) {
    report(about, reason);
  }
}

// GNU tar's notices, once each, that names are compared without their
// leading slashes.
class SlashNotices {
public:
  void check(const zembra_member *member) {
    tell(zembra::member_name(member), names_, "member names");
    if (zembra_member_type(member) == '1') {
      tell(zembra::member_linkname(member), links_, "hard link targets");
    }
  }

private:
  static void tell(std::string_view name, bool &told, const char *what) {
    if (!told && !name.empty() && name[0] == '/') {
      std::fflush(stdout);
      warn(std::string("Removing leading `/' from ") + what, "");
      told = true;
    }
  }
  bool names_ = false;
  bool links_ = false;
};

// Each member compared, with -v named first ("Verify NAME" for -W); false
// when the archive could not be read to its end. The member operands
// select for -d; -W compares every member.
bool compare_members(zembra_reader *reader, int root, const Options &options, bool verifying) {
  Selection selection(options);
  SlashNotices notices;
  const int flags = options.numeric_owner ? ZEMBRA_COMPARE_NUMERIC_OWNER : 0;
  const int64_t strip = verifying ? 0 : options.strip_components;
  for (;;) {
    zembra_member *member = nullptr;
    int status = zembra_reader_next(reader, &member);
    if (status == ZEMBRA_END) {
      break;
    }
    if (status != 0 && status != ZEMBRA_EREFUSED) {
      if (!report_status(status, reader, member, options.archive)) {
        return false;
      }
      continue;
    }
    const std::string name(zembra::member_name(member));
    if (!verifying && !selection.wants(name)) {
      continue;
    }
    if (options.verbose) {
      std::printf("%s%s\n", verifying ? "Verify " : "", printable(name).c_str());
    }
    if (status == ZEMBRA_EREFUSED) {
      std::fflush(stdout);
      report(name, reason_after(zembra_reader_message(reader), name));
      continue;
    }
    notices.check(member);
    status = zembra_compare_member(reader, member, root, strip, flags, print_difference, nullptr);
    if (status == ZEMBRA_ENOMEM) {
      report_memory_exhausted();
      return false;
    }
    if (status == ZEMBRA_EBROKEN || status == ZEMBRA_EIO) {
      std::fflush(stdout);
      report(options.archive, zembra_reader_message(reader));
      return false;
    }
  }
  std::fflush(stdout);
  if (!verifying) {
    selection.report_missing();
  }
  return true;
}

// The archive on `fd` compared beneath the last -C; the exit status.
int compare_from(int fd, const Options &options, bool verifying) {
  const std::string target = options.directory.empty() ? "." : options.directory;
  const int root = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    report(target, std::strerror(errno));
    close_archive(fd);
    return 2;
  }
  bool read_to_end = false;
  {
    const zembra::reader_ptr reader = open_archive_reader(fd);
    if (!reader) {
      report_memory_exhausted();
    } else {
      read_to_end = compare_members(reader.get(), root, options, verifying);
    }
  }
  close(root);
  close_archive(fd);
  return read_to_end ? exit_status() : 2;
}

} // namespace

int compare_archive(const Options &options) {
  const int fd = open_archive_for_reading(options.archive);
  return fd < 0 ? 2 : compare_from(fd, options, false);
}

int verify_archive(const Options &options) {
  if (options.archive == "-") {
    report_fatal("Cannot verify stdin/stdout archive", "");
    return 2;
  }
  const int fd = open(options.archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    report(options.archive, std::string("Cannot open: ") + std::strerror(errno));
    return 2;
  }
  struct stat info {};
  if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
    // Reading a device again would not read what was written.
    warn(options.archive, "Cannot verify: not a regular file");
    close(fd);
    return exit_status();
  }
  return compare_from(fd, options, true);
}

} // namespace ztar
