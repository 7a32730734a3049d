// SPDX-License-Identifier: MIT
// -c: the operands into an archive (pax unless --format says otherwise),
// through the library's writer; here only where the archive goes, the -C
// directories, and the reports as zembra-tar prints them.
#include "create.h"
#include "compression.h"
#include "io.h"
#include "options.h"
#include "progress.h"
#include "select.h"

#include "zembra_archive.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
      clear_progress_line();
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

// What --exclude and its kin leave out of the archive, asked by the
// writer about each file before it is stored.
class Filter {
public:
  explicit Filter(const Options &options) : options_(options) {}
  void set_directory(int dirfd) {
    dirfd_ = dirfd;
    tagged_.clear();
  }
  bool wants(const std::string &path, const std::string &name) {
    if (excluded(options_, normalized(name))) {
      return false;
    }
    if (options_.caches == Caches::all_stored) {
      return true;
    }
    if (options_.caches == Caches::left_out) {
      return !tagged(path, " directory not dumped");
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || !tagged(path.substr(0, slash), " contents not dumped")) {
      return true;
    }
    return options_.caches == Caches::tag_kept &&
           path.compare(slash + 1, std::string::npos, kTag) == 0;
  }

private:
  static constexpr const char *kTag = "CACHEDIR.TAG";
  // The directory `dir` holds a cache tag: a file that starts with the
  // signature of the Cache Directory Tagging convention. Told once, with -v.
  bool tagged(const std::string &dir, const char *what) {
    const auto known = tagged_.find(dir);
    if (known != tagged_.end()) {
      return known->second;
    }
    static const char kSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";
    char start[sizeof kSignature - 1] = {};
    const int fd =
        openat(dirfd_, (dir + "/" + kTag).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool is_tagged = false;
    if (fd >= 0) {
      is_tagged = read(fd, start, sizeof start) == static_cast<ssize_t>(sizeof start) &&
                  std::memcmp(start, kSignature, sizeof start) == 0;
      close(fd);
    }
    tagged_.emplace(dir, is_tagged);
    if (is_tagged && options_.verbose) {
      const std::string shown = dir.back() == '/' ? dir : dir + "/";
      warn(shown, std::string("contains a cache directory tag ") + kTag + ";" + what);
    }
    return is_tagged;
  }

  const Options &options_;
  int dirfd_ = AT_FDCWD;
  std::map<std::string, bool> tagged_;
};

extern "C" int filter_path(void *user_data, const char *path, const char *name) {
  try {
    return static_cast<Filter *>(user_data)->wants(path, name) ? 1 : 0;
  } catch (...) {
    return 1; // memory ran out: better stored than lost
  }
}

struct ModeChanges {
  const std::vector<ModeChange> *changes;
  uint32_t umask;
};

extern "C" uint32_t change_mode(void *user_data, uint32_t mode, int is_directory) {
  const auto *m = static_cast<const ModeChanges *>(user_data);
  return adjust_mode(*m->changes, mode, is_directory != 0, m->umask);
}

uint32_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<uint32_t>(mask);
}

// What --sort, --mtime, --owner, --group, --mode and --pax-option ask of the
// writer; false when memory ran out.
bool set_reproducible(zembra_writer *writer, const Reproducible &r, ModeChanges &mode) {
  int status = zembra_writer_set_option(writer, ZEMBRA_WRITE_SORT, r.sort);
  if (r.mtime_given) {
    zembra_writer_set_option(writer, ZEMBRA_WRITE_MTIME, r.mtime);
    zembra_writer_set_option(writer, ZEMBRA_WRITE_MTIME_NSEC, r.mtime_nsec);
    zembra_writer_set_option(writer, ZEMBRA_WRITE_CLAMP_MTIME, r.clamp_mtime ? 1 : 0);
  }
  if (r.owner.given && status == 0) {
    status = zembra_writer_set_owner(writer, r.owner.name.c_str(), r.owner.id);
  }
  if (r.group.given && status == 0) {
    status = zembra_writer_set_group(writer, r.group.name.c_str(), r.group.id);
  }
  if (r.mode_given) {
    mode = {&r.mode, current_umask()};
    zembra_writer_set_mode_function(writer, change_mode, &mode);
  }
  for (const auto &[keyword, value] : r.pax) {
    if (status == 0) {
      status = zembra_writer_set_pax_option(writer, keyword.c_str(), value.c_str());
    }
  }
  return status == 0;
}

// Whether an add's status ends the writing: memory or the archive itself
// failed; a file that could not be read was reported and is left out.
bool ends_writing(int status, zembra_writer *writer, const Options &options) {
  if (status == ZEMBRA_ENOMEM) {
    report_memory_exhausted();
    return true;
  }
  if (status == ZEMBRA_EIO) {
    report(options.archive, zembra_writer_message(writer));
    return true;
  }
  return false;
}

// Each operand from its -C directory; false when the writing cannot go on.
bool add_operands(zembra_writer *writer, const Options &options, Filter &filter,
                  const Appending &appending) {
  for (const Operand &operand : options.operands) {
    int dirfd = AT_FDCWD;
    if (!operand.directory.empty()) {
      dirfd = open(operand.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd < 0) {
        report_fatal(operand.directory, std::string("Cannot open: ") + std::strerror(errno));
        return false;
      }
    }
    filter.set_directory(dirfd);
    const int status = appending.add
                           ? appending.add(writer, dirfd, operand)
                           : zembra_writer_add_path(writer, dirfd, operand.path.c_str(), nullptr);
    if (dirfd != AT_FDCWD) {
      close(dirfd);
    }
    if (ends_writing(status, writer, options)) {
      return false;
    }
  }
  if (appending.after) {
    filter.set_directory(AT_FDCWD);
    return !ends_writing(appending.after(writer), writer, options);
  }
  return true;
}

// --format's name as the writer's value; main() took only these.
int64_t format_value(const std::string &format) {
  return format == "gnu"      ? ZEMBRA_FORMAT_GNU
         : format == "oldgnu" ? ZEMBRA_FORMAT_OLDGNU
         : format == "ustar"  ? ZEMBRA_FORMAT_USTAR
         : format == "v7"     ? ZEMBRA_FORMAT_V7
                              : ZEMBRA_FORMAT_PAX;
}

// Extended attributes, ACLs and SELinux contexts, as the options ask.
void set_metadata_options(zembra_writer *writer, const Options &options) {
  zembra_writer_set_option(writer, ZEMBRA_WRITE_XATTRS, options.xattrs ? 1 : 0);
  zembra_writer_set_option(writer, ZEMBRA_WRITE_ACLS, options.acls ? 1 : 0);
  zembra_writer_set_option(writer, ZEMBRA_WRITE_SELINUX, options.selinux ? 1 : 0);
  const std::vector<const char *> include = null_terminated(options.xattr_include);
  const std::vector<const char *> exclude = null_terminated(options.xattr_exclude);
  if (zembra_writer_set_xattr_filter(writer, include.data(), exclude.data()) == ZEMBRA_ENOMEM) {
    report_memory_exhausted();
  }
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
  const int out = compressed_output(fd);
  if (out >= 0) {
    write_members(options, out, Appending{});
  }
  finish_program();
  if (!to_stdout && close(fd) != 0) {
    report(options.archive, std::strerror(errno));
  }
  return exit_status();
}

void write_members(const Options &options, int out, const Appending &appending) {
  const zembra::writer_ptr writer = open_counted_writer(out);
  Reporting reporting{options.verbose, options.archive == "-" ? stderr : stdout};
  if (!writer) {
    report_memory_exhausted();
  } else if (set_writer_compression(writer.get(), options.archive)) {
    zembra_writer_set_report(writer.get(), print_report, &reporting);
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_NUMERIC_OWNER,
                             options.numeric_owner ? 1 : 0);
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_ONE_FILE_SYSTEM,
                             options.one_file_system ? 1 : 0);
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_DEREFERENCE, options.dereference ? 1 : 0);
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_FORMAT, format_value(options.format));
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_RECORD_FILLED, appending.record_filled);
    // Small files read on threads, one per core up to a few, while the
    // members before them are written.
    zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_READ_THREADS, 0);
    set_metadata_options(writer.get(), options);
    Filter filter(options);
    zembra_writer_set_filter(writer.get(), filter_path, &filter);
    ModeChanges mode{nullptr, 0};
    if (!set_reproducible(writer.get(), options.reproducible, mode)) {
      report_memory_exhausted();
    } else if (add_operands(writer.get(), options, filter, appending)) {
      const int closed = zembra_writer_close(writer.get());
      if (closed == ZEMBRA_ENOMEM) {
        report_memory_exhausted();
      } else if (closed != 0) {
        report(options.archive, zembra_writer_message(writer.get()));
      }
    }
  }
}

} // namespace ztar
