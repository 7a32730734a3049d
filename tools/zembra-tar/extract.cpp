// SPDX-License-Identifier: MIT
// -x: the library's extraction, through its C API, its reports printed as
// GNU tar prints them; the signal handlers remove the file being made.
#include "extract.h"
#include "compression.h"
#include "io.h"
#include "options.h"
#include "progress.h"
#include "reading.h"
#include "select.h"

#include "zembra_archive.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace ztar {

namespace {

zembra_extractor *volatile current = nullptr;

constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

extern "C" void remove_pending_and_die(int signal_number) {
  remove_pending_temporary();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = remove_pending_and_die;
  sigemptyset(&action.sa_mask);
  for (const int s : kCleanupSignals) {
    sigaddset(&action.sa_mask, s);
  }
  for (const int s : kCleanupSignals) {
    struct sigaction before {};
    // A signal ignored from the start (nohup, a background job) stays so,
    // and one that --totals waits for prints them.
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_DFL) {
      sigaction(s, &action, nullptr);
    }
  }
  // Past RLIMIT_FSIZE a write then fails with EFBIG and costs that member
  // alone, where the signal would end the program and leave the temporary.
  std::signal(SIGXFSZ, SIG_IGN);
}

// A report of the extraction: a notice is a warning, a failure counts; a
// report about no member is about the archive.
extern "C" void print_report(void *user_data, int status, const char *name, const char *message) {
  const std::string &archive = *static_cast<const std::string *>(user_data);
  const std::string about(name);
  if (status == ZEMBRA_NOTICE) {
    about.empty() ? warn(message, "") : warn(about, reason_after(message, about));
  } else if (status < 0) {
    report(about.empty() ? archive : about, about.empty() ? message : reason_after(message, about));
  }
}

struct extractor_deleter {
  void operator()(zembra_extractor *extractor) const noexcept {
    current = nullptr;
    zembra_extractor_free(extractor);
  }
};

// A name that --strip-components leaves something of: only those are
// extracted, and listed, as GNU tar lists them.
bool outlives_strip(const std::string &name, int64_t strip) {
  if (strip == 0) {
    return true; // "./" too
  }
  const std::string n = normalized(name);
  int64_t components = n.empty() ? 0 : 1;
  for (const char c : n) {
    components += c == '/' ? 1 : 0;
  }
  return components > strip;
}

// The members, each extracted when selected; false when the archive could
// not be read to its end.
bool extract_members(zembra_reader *reader, zembra_extractor *extractor, const Options &options) {
  Selection selection(options);
  bool read_to_end = true;
  for (;;) {
    zembra_member *member = nullptr;
    int status = zembra_reader_next(reader, &member);
    if (status == ZEMBRA_END) {
      break;
    }
    if (status != 0 && status != ZEMBRA_EREFUSED) {
      if (!report_status(status, reader, member, options.archive)) {
        read_to_end = false;
        break;
      }
      continue;
    }
    const std::string name(zembra::member_name(member));
    if (!selection.wants(name)) {
      continue;
    }
    if (options.verbose && outlives_strip(name, options.strip_components)) {
      // With -O the data is on standard output, and the names go beside it.
      std::FILE *names = options.to_stdout ? stderr : stdout;
      clear_progress_line();
      std::fprintf(names, "%s\n", printable(name).c_str());
      std::fflush(names);
    }
    status = zembra_extractor_extract(extractor, reader, member);
    if (status == ZEMBRA_ENOMEM) {
      report_memory_exhausted();
      return false;
    }
    if (status == ZEMBRA_EBROKEN || status == ZEMBRA_EIO) {
      read_to_end = false;
      break;
    }
  }
  if (zembra_extractor_finish(extractor) == ZEMBRA_ENOMEM) {
    report_memory_exhausted();
  }
  selection.report_missing();
  return read_to_end;
}

int64_t old_files_policy(OldFiles old_files) {
  switch (old_files) {
  case OldFiles::keep:
    return ZEMBRA_OLD_FILES_KEEP;
  case OldFiles::skip:
    return ZEMBRA_OLD_FILES_SKIP;
  case OldFiles::overwrite:
    return ZEMBRA_OLD_FILES_OVERWRITE;
  default:
    return ZEMBRA_OLD_FILES_REPLACE;
  }
}

// The command line's choices as the extractor's options; false after a
// report when one cannot be had.
bool set_options(zembra_extractor *extractor, const Options &options) {
  struct Setting {
    int which;
    int64_t value;
  };
  std::vector<Setting> settings = {
      {ZEMBRA_EXTRACT_NUMERIC_OWNER, options.numeric_owner ? 1 : 0},
      {ZEMBRA_EXTRACT_OLD_FILES, old_files_policy(options.old_files)},
      {ZEMBRA_EXTRACT_NO_OVERWRITE_DIR, options.no_overwrite_dir ? 1 : 0},
      {ZEMBRA_EXTRACT_TOUCH, options.touch ? 1 : 0},
      {ZEMBRA_EXTRACT_STRIP_COMPONENTS, options.strip_components},
  };
  if (options.same_owner >= 0) {
    settings.push_back({ZEMBRA_EXTRACT_SAME_OWNER, options.same_owner});
  }
  if (options.same_permissions >= 0) {
    settings.push_back({ZEMBRA_EXTRACT_SAME_PERMISSIONS, options.same_permissions});
  }
  if (options.keep_directory_symlink) {
    settings.push_back({ZEMBRA_EXTRACT_FOLLOW_DIRECTORY_SYMLINKS, 1});
  }
  if (options.to_stdout) {
    settings.push_back({ZEMBRA_EXTRACT_TO_FD, STDOUT_FILENO});
  }
  settings.push_back({ZEMBRA_EXTRACT_XATTRS, options.xattrs ? 1 : 0});
  settings.push_back({ZEMBRA_EXTRACT_ACLS, options.acls ? 1 : 0});
  settings.push_back({ZEMBRA_EXTRACT_SELINUX, options.selinux ? 1 : 0});
  // Small files written on threads, one per core up to a few; --threads
  // is the compressors'.
  settings.push_back({ZEMBRA_EXTRACT_THREADS, 0});
  for (const Setting &setting : settings) {
    if (zembra_extractor_set_option(extractor, setting.which, setting.value) != 0) {
      report_fatal(zembra_extractor_message(extractor), "");
      return false;
    }
  }
  const std::vector<const char *> include = null_terminated(options.xattr_include);
  const std::vector<const char *> exclude = null_terminated(options.xattr_exclude);
  if (zembra_extractor_set_xattr_filter(extractor, include.data(), exclude.data()) != 0) {
    report_memory_exhausted();
    return false;
  }
  return true;
}

} // namespace

void remove_pending_temporary() {
  zembra_extractor *extractor = current;
  if (extractor != nullptr) {
    zembra_extractor_abandon(extractor);
  }
}

int extract_archive(const Options &options) {
  const int fd = open_archive_for_reading(options.archive);
  if (fd < 0) {
    return 2;
  }
  const std::string target = options.directory.empty() ? "." : options.directory;
  const int root = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    report(target, std::strerror(errno));
    return 2;
  }
  install_signal_handlers();
  bool read_to_end = false;
  {
    const zembra::reader_ptr reader = open_archive_reader(fd);
    const std::unique_ptr<zembra_extractor, extractor_deleter> extractor(
        zembra_extractor_new(root));
    if (!reader || !extractor) {
      report_memory_exhausted();
    } else {
      zembra_extractor_set_report(extractor.get(), print_report,
                                  const_cast<std::string *>(&options.archive));
      current = extractor.get();
      read_to_end = set_options(extractor.get(), options) &&
                    extract_members(reader.get(), extractor.get(), options);
    }
  }
  close(root);
  close_archive(fd);
  return anything_failed() || !read_to_end ? 2 : 0;
}

} // namespace ztar
