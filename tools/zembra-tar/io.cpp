// SPDX-License-Identifier: MIT
#include "io.h"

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
bool failed = false;
bool differed = false;
bool quiet = false;
std::string rerun_command = "zembra-tar -xf -";
constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::size_t kRecord = 10240;

} // namespace

void set_quiet(bool on) { quiet = on; }

void warn(const std::string &name, const std::string &reason) {
  if (quiet) {
    return;
  }
  if (reason.empty()) {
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

void report_fatal(const std::string &name, const std::string &reason) {
  report(name, reason);
  warn("Error is not recoverable: exiting now", "");
}

void report_memory_exhausted() {
  failed = true;
  if (!quiet) {
    static const char message[] = "zembra-tar: memory exhausted\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
  }
}

ze_tar::Notify reporting_to(const std::string &archive) {
  return [archive](const ze_tar::Notice &notice) {
    using Kind = ze_tar::Notice::Kind;
    switch (notice.kind) {
    case Kind::compressed:
      report(archive, notice.text + "; decompress it first, e.g. " + notice.program +
                          " -dc ARCHIVE | " + command_for_stdin());
      break;
    case Kind::member:
      report(notice.name, notice.text);
      break;
    case Kind::broken:
    case Kind::global_header:
      report(archive, notice.text);
      break;
    }
  };
}

int exit_status() { return failed ? 2 : differed ? 1 : 0; }

void set_command_for_stdin(const std::string &command) { rerun_command = command; }

const std::string &command_for_stdin() { return rerun_command; }

int open_archive_for_reading(const std::string &archive) {
  if (archive == "-") {
    return STDIN_FILENO;
  }
  const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    report_fatal(archive, std::string("Cannot open: ") + std::strerror(errno));
  }
  return fd;
}

bool write_all(int fd, const void *data, std::size_t length) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

Output::Output(int fd) : fd_(fd) {
  struct stat info {};
  kernel_copy_ = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  buffer_.reserve(kBufferSize);
}

bool Output::copy_from(int in, int64_t offset, int64_t length, int64_t *copied) {
  *copied = 0;
  if (kernel_copy_ && length > 0) {
    if (!flush()) {
      return false;
    }
    auto from = static_cast<off_t>(offset);
    const ze_tar::KernelCopy copy =
        ze_tar::copy_in_kernel(in, &from, fd_, nullptr, static_cast<uint64_t>(length));
    const auto n = static_cast<int64_t>(copy.copied);
    *copied += n;
    written_ += copy.copied;
    offset += n;
    length -= n;
    if (!copy.refused && length > 0) {
      errno = copy.error;
      return true; // the file ended or failed: the caller sees it in *copied
    }
    kernel_copy_ = !copy.refused;
  }
  std::vector<unsigned char> chunk(
      static_cast<std::size_t>(std::min<int64_t>(std::max<int64_t>(length, 0), kBufferSize)));
  while (length > 0) {
    const ssize_t n = pread(in, chunk.data(),
                            std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(length)),
                            static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      errno = n == 0 ? 0 : errno;
      return true;
    }
    if (!write(chunk.data(), static_cast<std::size_t>(n))) {
      return false;
    }
    *copied += n;
    offset += n;
    length -= n;
  }
  return true;
}

bool Output::write_zeros(uint64_t length) {
  static const unsigned char zeros[64 * 1024] = {};
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(length, sizeof zeros));
    if (!write(zeros, n)) {
      return false;
    }
    length -= n;
  }
  return true;
}

bool Output::write_through(const void *data, std::size_t length) {
  if (!write_all(fd_, data, length)) {
    error_ = error_ != 0 ? error_ : errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool Output::flush() {
  const bool ok = write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

bool Output::write(const void *data, std::size_t length) {
  written_ += length;
  if (buffer_.size() + length > kBufferSize) {
    if (!flush()) {
      return false;
    }
    if (length >= kBufferSize) {
      return write_through(data, length);
    }
  }
  const auto *p = static_cast<const unsigned char *>(data);
  buffer_.insert(buffer_.end(), p, p + length);
  return true;
}

bool Output::pad_block() {
  static const unsigned char zeros[512] = {};
  const std::size_t rest = static_cast<std::size_t>(written_ % 512);
  return rest == 0 || write(zeros, 512 - rest);
}

bool Output::finish() {
  static const unsigned char zeros[kRecord] = {};
  if (!pad_block() || !write(zeros, 1024)) {
    return false;
  }
  const std::size_t rest = static_cast<std::size_t>(written_ % kRecord);
  return (rest == 0 || write(zeros, kRecord - rest)) && flush();
}

} // namespace ztar
