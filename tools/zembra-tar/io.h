/* SPDX-License-Identifier: MIT */
// File descriptor I/O for zembra-tar: whole reads and writes that retry on
// EINTR, a buffered archive input that works on pipes, and the one-line
// error reports.
#ifndef ZEMBRA_TAR_IO_H
#define ZEMBRA_TAR_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ztar {

// Prints "zembra-tar: NAME: reason" to standard error and remembers that
// something failed, for the exit status.
void report(const std::string &name, const std::string &reason);
// The same line, without counting as a failure.
void warn(const std::string &name, const std::string &reason);
bool anything_failed();
// The same line for a file that changed while it was read: exit status 1,
// unless something failed.
void report_difference(const std::string &name, const std::string &reason);
// The report after which nothing goes on, and GNU tar's closing line.
void report_fatal(const std::string &name, const std::string &reason);
// "memory exhausted", written without allocating; counts as a failure.
void report_memory_exhausted();
// 0 all well, 1 a file changed while read, 2 anything failed.
int exit_status();
// The command that was run, as it would read the archive from standard
// input ("zembra-tar -tf -"), for hints that tell how to run it again.
void set_command_for_stdin(const std::string &command);
const std::string &command_for_stdin();
// No report or warning is printed (the fuzz target's choice).
void set_quiet(bool quiet);

// The name as GNU tar prints it: backslashes, and whatever the locale's
// LC_CTYPE does not show (controls; in the C locale every byte from 0x80 on;
// in UTF-8 invalid bytes and C1 controls), escaped.
std::string printable(const std::string &name);

// Opens the archive for reading (standard input for "-"); -1 after a report.
int open_archive_for_reading(const std::string &archive);

// Writes all of `data`; false with errno set otherwise.
bool write_all(int fd, const void *data, std::size_t length);
// Reads until `length` bytes or the end; the count, or -1 with errno set.
int64_t read_full(int fd, void *data, std::size_t length);

// The archive being read, from a file or a pipe: reads exactly, skips by
// seeking where it can and by reading where it cannot.
class Input {
public:
  explicit Input(int fd);
  // Exactly `length` bytes, or false at the end of the input or on error
  // (`error()` tells which).
  bool read(void *data, std::size_t length);
  bool skip(uint64_t length);
  // Exactly `length` bytes into the file `out` from `out_offset`: in the
  // kernel (copy_file_range) where both are regular files, through memory
  // otherwise. When `out` cannot be written, the rest of the `length`
  // bytes is skipped, so that the archive keeps its place, and
  // `write_error()` tells why.
  bool copy_to(int out, int64_t out_offset, uint64_t length);
  int error() const { return error_; }
  int write_error() const { return write_error_; }
  int fd() const { return fd_; }
  bool seekable() const { return seekable_; }
  // Where the next byte comes from, and going back there: regular files only.
  int64_t tell() const;
  bool seek(int64_t position);

private:
  bool fill();
  bool write_out(int out, const unsigned char *data, std::size_t length, int64_t *out_offset);
  int fd_;
  bool seekable_;
  bool kernel_copy_ = true;
  int error_ = 0;
  int write_error_ = 0;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The archive being written, in 512-byte blocks, padded as GNU tar pads.
class Output {
public:
  explicit Output(int fd);
  bool write(const void *data, std::size_t length);
  // `length` bytes of the file `in` from `offset`, in the kernel where the
  // archive is a regular file. false only when the archive cannot be
  // written; `*copied` falls short when `in` ended (errno 0) or failed.
  bool copy_from(int in, int64_t offset, int64_t length, int64_t *copied);
  bool write_zeros(uint64_t length);
  // Zeros up to the next 512-byte boundary.
  bool pad_block();
  // The two zero blocks and the padding of the last 10240-byte record.
  bool finish();
  uint64_t written() const { return written_; }
  int fd() const { return fd_; }
  // The errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

private:
  bool flush();
  bool write_through(const void *data, std::size_t length);
  int fd_;
  bool kernel_copy_;
  int error_ = 0;
  uint64_t written_ = 0;
  std::vector<unsigned char> buffer_;
};

} // namespace ztar

#endif
