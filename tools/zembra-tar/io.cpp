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

// One byte as GNU tar escapes it: by its C name where it has one.
void escape_byte(std::string &out, unsigned char c) {
  const char *named = nullptr;
  switch (c) {
  case '\a':
    named = "\\a";
    break;
  case '\b':
    named = "\\b";
    break;
  case '\f':
    named = "\\f";
    break;
  case '\n':
    named = "\\n";
    break;
  case '\r':
    named = "\\r";
    break;
  case '\t':
    named = "\\t";
    break;
  case '\v':
    named = "\\v";
    break;
  default:
    break;
  }
  char octal[5];
  if (named == nullptr) {
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    named = octal;
  }
  out += named;
}

// The character at `at`: how many bytes it takes, and whether the locale
// shows it. A byte that starts no valid character is one unprintable byte;
// a character cut short by the end takes the rest.
std::size_t character_at(const std::string &text, std::size_t at, bool *shown) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (MB_CUR_MAX == 1) {
    *shown = std::isprint(c) != 0;
    return 1;
  }
  std::mbstate_t state{};
  wchar_t wide = 0;
  const std::size_t n = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
  if (n == static_cast<std::size_t>(-1) || n == 0) {
    *shown = false;
    return 1;
  }
  if (n == static_cast<std::size_t>(-2)) {
    *shown = false;
    return text.size() - at;
  }
  *shown = std::iswprint(static_cast<wint_t>(wide)) != 0;
  return n;
}

// GNU tar's escaping of names: what the locale (LC_CTYPE) cannot show goes
// as octal or C escapes, byte by byte, and a backslash is doubled. In
// messages, a colon is escaped too, so that the name cannot be mistaken
// for the message's own "NAME: " prefix.
std::string escaped(const std::string &name, bool colon) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    bool shown = false;
    const std::size_t length = character_at(name, at, &shown);
    const auto c = static_cast<unsigned char>(name[at]);
    if (!shown) {
      for (std::size_t i = at; i < at + length; ++i) {
        escape_byte(out, static_cast<unsigned char>(name[i]));
      }
    } else if (length == 1 && (c == '\\' || (colon && c == ':'))) {
      out += '\\';
      out += name[at];
    } else {
      out.append(name, at, length);
    }
    at += length;
  }
  return out;
}

} // namespace

void set_quiet(bool on) { quiet = on; }

void warn(const std::string &name, const std::string &reason) {
  if (quiet) {
    return;
  }
  if (reason.empty()) {
    std::fprintf(stderr, "zembra-tar: %s\n", name.c_str());
  } else {
    std::fprintf(stderr, "zembra-tar: %s: %s\n", escaped(name, true).c_str(), reason.c_str());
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

int exit_status() { return failed ? 2 : differed ? 1 : 0; }

void set_command_for_stdin(const std::string &command) { rerun_command = command; }

const std::string &command_for_stdin() { return rerun_command; }

std::string printable(const std::string &name) { return escaped(name, false); }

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

int64_t read_full(int fd, void *data, std::size_t length) {
  auto *p = static_cast<unsigned char *>(data);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int64_t>(done);
}

Input::Input(int fd) : fd_(fd), buffer_(kBufferSize) {
  struct stat info {};
  seekable_ = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// One read: on a pipe it returns what has arrived, so that a member is
// handled as soon as its bytes are there rather than once a buffer is full.
bool Input::fill() {
  begin_ = 0;
  end_ = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    return false;
  }
  end_ = static_cast<std::size_t>(n);
  return n > 0;
}

bool Input::read(void *data, std::size_t length) {
  auto *out = static_cast<unsigned char *>(data);
  while (length > 0) {
    if (begin_ == end_) {
      // Large reads go straight to the caller's memory.
      if (length >= buffer_.size()) {
        const int64_t n = read_full(fd_, out, length);
        if (n < 0) {
          error_ = errno;
        }
        return n == static_cast<int64_t>(length);
      }
      if (!fill()) {
        return false;
      }
    }
    const std::size_t n = std::min(length, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, n);
    begin_ += n;
    out += n;
    length -= n;
  }
  return true;
}

bool Input::skip(uint64_t length) {
  const uint64_t buffered = std::min<uint64_t>(length, end_ - begin_);
  begin_ += static_cast<std::size_t>(buffered);
  length -= buffered;
  if (length == 0) {
    return true;
  }
  if (seekable_) {
    const off_t here = lseek(fd_, 0, SEEK_CUR);
    struct stat info {};
    if (here >= 0 && fstat(fd_, &info) == 0 &&
        length <= static_cast<uint64_t>(info.st_size - here)) {
      return lseek(fd_, static_cast<off_t>(length), SEEK_CUR) >= 0;
    }
  }
  while (length > 0) {
    if (!fill()) {
      return false;
    }
    const uint64_t n = std::min<uint64_t>(length, end_);
    begin_ = static_cast<std::size_t>(n);
    length -= n;
  }
  return true;
}

int64_t Input::tell() const {
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<int64_t>(at) - static_cast<int64_t>(end_ - begin_);
}

bool Input::seek(int64_t position) {
  begin_ = end_ = 0;
  return lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
}

bool Input::write_out(int out, const unsigned char *data, std::size_t length, int64_t *out_offset) {
  while (length > 0) {
    const ssize_t n = pwrite(out, data, length, static_cast<off_t>(*out_offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      write_error_ = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
    *out_offset += n;
  }
  return true;
}

namespace {
// copy_file_range refuses some pairs of files (other filesystems on old
// kernels, special files); those go through memory from then on.
bool refused_by_kernel(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF || error == ETXTBSY || error == EPERM;
}
struct KernelCopy {
  uint64_t copied;
  bool refused; // the kernel does not copy between these two files
  int error;    // another failure; 0 when the input ended
};

// Up to `length` bytes with copy_file_range, without passing through memory.
KernelCopy copy_in_kernel(int in, off_t *in_offset, int out, off_t *out_offset, uint64_t length) {
  KernelCopy result{0, false, 0};
  while (result.copied < length) {
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(length - result.copied, 1 << 30));
    const ssize_t n = copy_file_range(in, in_offset, out, out_offset, want, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result.refused = refused_by_kernel(errno);
      result.error = result.refused ? 0 : errno;
      break;
    }
    if (n == 0) {
      break;
    }
    result.copied += static_cast<uint64_t>(n);
  }
  return result;
}
} // namespace

bool Input::copy_to(int out, int64_t out_offset, uint64_t length) {
  write_error_ = 0;
  // The file failed, not the archive: the rest of the data is passed over,
  // unless the archive fails too, which then comes first.
  const auto skip_after_write_error = [this](uint64_t left) {
    const int error = write_error_;
    write_error_ = skip(left) ? error : 0;
    return false;
  };
  const std::size_t buffered = static_cast<std::size_t>(std::min<uint64_t>(length, end_ - begin_));
  if (!write_out(out, buffer_.data() + begin_, buffered, &out_offset)) {
    return skip_after_write_error(length);
  }
  begin_ += buffered;
  length -= buffered;
  if (length > 0 && seekable_ && kernel_copy_) {
    off_t in_offset = lseek(fd_, 0, SEEK_CUR);
    auto to = static_cast<off_t>(out_offset);
    const KernelCopy copy = copy_in_kernel(fd_, &in_offset, out, &to, length);
    length -= copy.copied;
    out_offset = to;
    if (lseek(fd_, in_offset, SEEK_SET) < 0) {
      error_ = errno;
      return false;
    }
    // Any other failure, or the end of the archive, shows again below,
    // where reading and writing are apart and tell which side failed.
    kernel_copy_ = !copy.refused;
  }
  while (length > 0) {
    if (!fill()) {
      return false;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(length, end_));
    if (!write_out(out, buffer_.data(), n, &out_offset)) {
      return skip_after_write_error(length);
    }
    begin_ = n;
    length -= n;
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
    const KernelCopy copy = copy_in_kernel(in, &from, fd_, nullptr, static_cast<uint64_t>(length));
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
