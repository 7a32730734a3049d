// SPDX-License-Identifier: MIT
// The C interface of the extraction. Every entry point catches what the
// C++ code below may throw (only memory running out, in practice): no
// exception reaches a C caller, and the file being made is removed first.
#include "zembra_archive.h"

#include "zembra_extractor.h"
#include "zembra_reader_access.h"

#include <csignal>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>

namespace {

// A literal, so that zembra_extractor_message() has words to return without allocating.
constexpr const char *kOutOfMemory = "out of memory";
constexpr int64_t kMostThreads = 256; // more only wait on the directories' locks

} // namespace

// What a C handle points to. Reports from the Extractor come through take(), which keeps the words
// and passes them to the caller's callback; a refused call only keeps its words and returns
// ZEMBRA_EINVAL, without the callback. A call that succeeds does not clear an earlier message.
struct zembra_extractor {
  // The lambda holds `this`, so the object must stay at its address.
  explicit zembra_extractor(int dirfd)
      : extractor(dirfd, [this](int status, const std::string &name, const std::string &text) {
          take(status, name, text);
        }) {}

  void take(int status, const std::string &name, const std::string &text);
  int set_option(int which, int64_t value);
  int set_threads(int64_t value);
  int extract(zembra_reader *reader, const zembra_member *member);

  int refuse(const char *text) {
    set_message(text);
    return ZEMBRA_EINVAL;
  }
  void set_message(const std::string &text) {
    // The flag must be cleared here, or zembra_extractor_message() would go on giving the
    // out-of-memory words instead of these.
    message = text;
    out_of_memory_text = false;
  }
  // The out-of-memory status, with its words even when there is no memory
  // to copy them.
  int out_of_memory() noexcept {
    // clear() needs no memory, which lets this run from the handlers below.
    message.clear();
    out_of_memory_text = true;
    return ZEMBRA_ENOMEM;
  }

  // Declared first, so it is built before the members take() uses and destroyed after them: it
  // must not report from its constructor or destructor.
  ze_tar::Extractor extractor;
  zembra_report_function report = nullptr;
  void *user_data = nullptr;
  std::string message;
  bool out_of_memory_text = false;
  // Set by zembra_extractor_abandon(), possibly in a signal handler, hence the type. Nothing sets
  // it back.
  volatile sig_atomic_t abandoned = 0;
};

// ZEMBRA_ADDED is progress and leaves the last message alone. Otherwise name "a/b" and text "x"
// are kept as "a/b: x". The callback gets a pointer into `message`, which the next message
// overwrites, so it must copy what it keeps.
void zembra_extractor::take(int status, const std::string &name, const std::string &text) {
  if (status != ZEMBRA_ADDED) {
    set_message(name.empty() ? text : name + ": " + text);
  }
  if (report != nullptr) {
    report(user_data, status, name.c_str(),
           status == ZEMBRA_ADDED ? name.c_str() : message.c_str());
  }
}

namespace {

bool is_flag(int64_t value) { return value == 0 || value == 1; }

} // namespace

int zembra_extractor::set_option(int which, int64_t value) {
  ze_tar::ExtractOptions &o = extractor.options();
  // The plain switches only choose their field here; the check and the store after the switch
  // serve them all. Every other case returns by itself, so `flag` is set whenever the switch is
  // left.
  bool *flag = nullptr;
  switch (which) {
  case ZEMBRA_EXTRACT_NUMERIC_OWNER:
    flag = &o.numeric_owner;
    break;
  case ZEMBRA_EXTRACT_SAME_OWNER:
    flag = &o.same_owner;
    break;
  case ZEMBRA_EXTRACT_SAME_PERMISSIONS:
    flag = &o.same_permissions;
    break;
  case ZEMBRA_EXTRACT_NO_OVERWRITE_DIR:
    flag = &o.no_overwrite_dir;
    break;
  case ZEMBRA_EXTRACT_TOUCH:
    flag = &o.touch;
    break;
  case ZEMBRA_EXTRACT_IN_PLACE:
    flag = &o.in_place;
    break;
  case ZEMBRA_EXTRACT_XATTRS:
    flag = &o.metadata.xattrs;
    break;
  case ZEMBRA_EXTRACT_ACLS:
    flag = &o.metadata.acls;
    break;
  case ZEMBRA_EXTRACT_SELINUX:
    flag = &o.metadata.selinux;
    break;
  case ZEMBRA_EXTRACT_FOLLOW_DIRECTORY_SYMLINKS:
    // This case returns before the common check, so it needs its own.
    if (!is_flag(value)) {
      return refuse("the option takes 0 or 1");
    }
    return extractor.follow_directory_symlinks(value == 1)
               ? 0
               : refuse("symlinks cannot be followed safely here: no openat2");
  case ZEMBRA_EXTRACT_OLD_FILES:
    // The range check relies on REPLACE being the lowest constant and OVERWRITE the highest.
    if (value < ZEMBRA_OLD_FILES_REPLACE || value > ZEMBRA_OLD_FILES_OVERWRITE) {
      return refuse("no such policy for old files");
    }
    o.old_files = value == ZEMBRA_OLD_FILES_KEEP        ? ze_tar::OldFiles::keep
                  : value == ZEMBRA_OLD_FILES_SKIP      ? ze_tar::OldFiles::skip
                  : value == ZEMBRA_OLD_FILES_OVERWRITE ? ze_tar::OldFiles::overwrite
                                                        : ze_tar::OldFiles::replace;
    return 0;
  case ZEMBRA_EXTRACT_STRIP_COMPONENTS:
    if (value < 0 || value > INT32_MAX) {
      return refuse("the count of components to strip is out of range");
    }
    o.strip_components = value;
    return 0;
  case ZEMBRA_EXTRACT_THREADS:
    return set_threads(value);
  case ZEMBRA_EXTRACT_TO_FD:
    // -1 goes back to making files and skips the descriptor check. Any other value must be open
    // now; the number is stored without duplicating it, so the caller keeps it open while
    // extracting.
    if (value < -1 || value > INT32_MAX ||
        (value >= 0 && fcntl(static_cast<int>(value), F_GETFD) < 0)) {
      return refuse("not an open descriptor");
    }
    o.to_fd = static_cast<int>(value);
    return 0;
  default:
    return refuse("no such option");
  }
  if (!is_flag(value)) {
    return refuse("the option takes 0 or 1");
  }
  *flag = value == 1;
  return 0;
}

int zembra_extractor::set_threads(int64_t value) {
  // Checked before the cast, which would turn -1 into a huge count. 256 is accepted, 257 refused.
  if (value < 0 || value > kMostThreads) {
    return refuse("the count of threads is out of range");
  }
  extractor.set_threads(static_cast<unsigned>(value));
  return 0;
}

int zembra_extractor::extract(zembra_reader *reader, const zembra_member *member) {
  // Returns before `taken` exists, so the member's data is not marked as taken.
  if (abandoned != 0) {
    return refuse("the extraction was abandoned");
  }
  const ze_tar::Member *m = ze_tar::unread_member(reader, member);
  if (m == nullptr) {
    return refuse("not the reader's member, or its data was read");
  }
  // Lives on this frame, so the Extractor must not call it after extract() returns. The words are
  // reported only when data_failed() sets `told`, and without a name, as they concern the archive.
  const std::function<int()> ended = [&] {
    bool told = false;
    const int status = ze_tar::data_failed(reader, &told);
    if (told) {
      take(status, "", zembra_reader_message(reader));
    }
    return status;
  };
  // Marks the data as taken on every way out from here, an exception included; that happens during
  // unwinding, before the caller's handler runs. A refused member never gets this far.
  struct Taken {
    zembra_reader *reader;
    ~Taken() { ze_tar::data_taken(reader); }
  } taken{reader};
  return extractor.extract(ze_tar::reader_of(reader), *m, ended);
}

// Null is the only sign of failure, as there is no handle yet to hold a message.
zembra_extractor *zembra_extractor_new(int dirfd) noexcept {
  try {
    return new zembra_extractor(dirfd);
  } catch (...) {
    return nullptr;
  }
}

void zembra_extractor_set_report(zembra_extractor *extractor, zembra_report_function report,
                                 void *user_data) noexcept {
  // With a null callback, take() still keeps the message.
  extractor->report = report;
  extractor->user_data = user_data;
}

int zembra_extractor_set_option(zembra_extractor *extractor, int which, int64_t value) noexcept {
  try {
    return extractor->set_option(which, value);
  } catch (...) {
    return extractor->out_of_memory();
  }
}

int zembra_extractor_set_xattr_filter(zembra_extractor *extractor, const char *const *include,
                                      const char *const *exclude) noexcept {
  try {
    ze_tar::set_patterns(extractor->extractor.options().metadata, include, exclude);
    return 0;
  } catch (...) {
    return extractor->out_of_memory();
  }
}

int zembra_extractor_extract(zembra_extractor *extractor, zembra_reader *reader,
                             const zembra_member *member) noexcept {
  try {
    return extractor->extract(reader, member);
  } catch (...) {
    // Files already handed to the threads are finished first, so none is still being written when
    // the caller gets ZEMBRA_ENOMEM.
    extractor->extractor.settle();
    ze_tar::out_of_memory(reader);
    return extractor->out_of_memory();
  }
}

int zembra_extractor_finish(zembra_extractor *extractor) noexcept {
  try {
    return extractor->extractor.finish();
  } catch (...) {
    extractor->extractor.settle();
    return extractor->out_of_memory();
  }
}

void zembra_extractor_abandon(zembra_extractor *extractor) noexcept {
  // Set first, so that any later extract() is refused; a call already past that check is not
  // stopped by the flag.
  extractor->abandoned = 1;
  extractor->extractor.abandon();
}

// Null is accepted here, as delete ignores it; the other functions taking a handle dereference it.
void zembra_extractor_free(zembra_extractor *extractor) noexcept { delete extractor; }

// The pointer is good until the next message is set or the handle is freed. Before any message it
// is an empty string, never null.
const char *zembra_extractor_message(const zembra_extractor *extractor) noexcept {
  return extractor->out_of_memory_text ? kOutOfMemory : extractor->message.c_str();
}
