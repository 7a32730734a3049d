// SPDX-License-Identifier: MIT
#include "compression.h"
#include "io.h"
#include "progress.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ztar {

namespace {

struct Settings {
  int compression = -1;
  bool auto_compress = false;
  int level = 0;
  int threads = 0;
  std::string program;
  std::string archive;
};

Settings settings;
pid_t program_pid = -1;
int program_pipe = -1;
bool program_writes_to_us = false;

int compression_named(const std::string &name) {
  if (name == "z" || name == "gzip" || name == "gunzip" || name == "ungzip") {
    return ZEMBRA_COMPRESSION_GZIP;
  }
  if (name == "j" || name == "bzip2") {
    return ZEMBRA_COMPRESSION_BZIP2;
  }
  if (name == "J" || name == "xz") {
    return ZEMBRA_COMPRESSION_XZ;
  }
  if (name == "zstd") {
    return ZEMBRA_COMPRESSION_ZSTD;
  }
  return -1;
}

// A whole decimal number, optionally negative, within [low, high].
bool parse_number(const std::string &text, long low, long high, int *value) {
  if (text.empty() || text.size() > 12) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < low || n > high || std::isspace(text[0]) != 0 ||
      text[0] == '+') {
    return false;
  }
  *value = static_cast<int>(n);
  return true;
}

bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// -a: GNU tar's suffixes, for the formats the library writes.
int compression_of_suffix(const std::string &archive) {
  static const struct {
    const char *suffix;
    int compression;
  } kSuffixes[] = {
      {".gz", ZEMBRA_COMPRESSION_GZIP},   {".tgz", ZEMBRA_COMPRESSION_GZIP},
      {".taz", ZEMBRA_COMPRESSION_GZIP},  {".bz2", ZEMBRA_COMPRESSION_BZIP2},
      {".tbz", ZEMBRA_COMPRESSION_BZIP2}, {".tbz2", ZEMBRA_COMPRESSION_BZIP2},
      {".tz2", ZEMBRA_COMPRESSION_BZIP2}, {".xz", ZEMBRA_COMPRESSION_XZ},
      {".txz", ZEMBRA_COMPRESSION_XZ},    {".zst", ZEMBRA_COMPRESSION_ZSTD},
      {".tzst", ZEMBRA_COMPRESSION_ZSTD},
  };
  for (const auto &entry : kSuffixes) {
    if (ends_with(archive, entry.suffix)) {
      return entry.compression;
    }
  }
  return ZEMBRA_COMPRESSION_NONE;
}

// Runs `command` with /bin/sh, as GNU tar runs -I's program, its standard
// input and output the two descriptors given.
pid_t run_program(const std::string &command, int in, int out) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Ignored here for our own writes; the program gets the usual signal.
    std::signal(SIGPIPE, SIG_DFL);
    if ((in != STDIN_FILENO && dup2(in, STDIN_FILENO) < 0) ||
        (out != STDOUT_FILENO && dup2(out, STDOUT_FILENO) < 0)) {
      _exit(127);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

// A pipe whose one end is the program's, the other (returned) ours.
int start_program(const std::string &command, int archive, bool writing) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    report_fatal(command, std::string("Cannot run: ") + std::strerror(errno));
    return -1;
  }
  const int theirs = writing ? ends[0] : ends[1];
  const int ours = writing ? ends[1] : ends[0];
  // A program that stops early shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  program_pid =
      writing ? run_program(command, theirs, archive) : run_program(command, archive, theirs);
  close(theirs);
  if (program_pid < 0) {
    close(ours);
    report_fatal(command, std::string("Cannot fork: ") + std::strerror(errno));
    return -1;
  }
  program_pipe = ours;
  program_writes_to_us = !writing;
  return ours;
}

} // namespace

OptionUse compression_option(Options &o, const std::string &name, const std::string &value,
                             std::string *error) {
  const int named = compression_named(name);
  if (named >= 0) {
    if (o.compression >= 0 && o.compression != named) {
      *error = "Conflicting compression options";
      return OptionUse::refused;
    }
    o.compression = named;
  } else if (name == "a" || name == "auto-compress") {
    o.auto_compress = true;
  } else if (name == "level") {
    if (!parse_number(value, -131072, 22, &o.level)) {
      *error = "Invalid compression level: '" + value + "'";
      return OptionUse::refused;
    }
  } else if (name == "threads") {
    if (!parse_number(value, 0, 1024, &o.threads)) {
      *error = "Invalid thread count: '" + value + "' (0 to 1024; 0: one per core)";
      return OptionUse::refused;
    }
  } else if (name == "I" || name == "use-compress-program") {
    o.compress_program = value;
  } else {
    return OptionUse::not_mine;
  }
  return OptionUse::taken;
}

std::string compression_conflict(const Options &o) {
  if (!o.compress_program.empty() && o.compression >= 0) {
    return "Conflicting compression options";
  }
  return "";
}

bool compresses(const Options &o) {
  return o.compression > ZEMBRA_COMPRESSION_NONE || !o.compress_program.empty() ||
         (o.auto_compress && compression_of_suffix(o.archive) != ZEMBRA_COMPRESSION_NONE);
}

void set_compression(const Options &o) {
  settings =
      Settings{o.compression, o.auto_compress, o.level, o.threads, o.compress_program, o.archive};
}

int compressed_output(int archive) {
  return settings.program.empty() ? archive : start_program(settings.program, archive, true);
}

bool set_writer_compression(zembra_writer *writer, const std::string &archive) {
  int compression = settings.compression;
  if (!settings.program.empty()) {
    compression = ZEMBRA_COMPRESSION_NONE;
  } else if (compression < 0) {
    compression = settings.auto_compress ? compression_of_suffix(archive) : ZEMBRA_COMPRESSION_NONE;
  }
  if (compression == ZEMBRA_COMPRESSION_NONE) {
    return true;
  }
  // The compression last: it makes the encoder, with the level and threads.
  if (zembra_writer_set_option(writer, ZEMBRA_WRITE_LEVEL, settings.level) != 0 ||
      zembra_writer_set_option(writer, ZEMBRA_WRITE_THREADS, settings.threads) != 0 ||
      zembra_writer_set_option(writer, ZEMBRA_WRITE_COMPRESSION, compression) != 0) {
    report_fatal(archive, zembra_writer_message(writer));
    return false;
  }
  count_tar_stream(writer);
  return true;
}

int decompressed_input(int archive) {
  return settings.program.empty() || archive < 0
             ? archive
             : start_program(settings.program + " -d", archive, false);
}

// What the reader says of the archive as a whole, a seek table it could
// not use, is a warning: nothing of the archive is lost for it.
extern "C" void warn_about_archive(void * /*user_data*/, int /*status*/, const char * /*name*/,
                                   const char *message) {
  warn(settings.archive, message);
}

zembra::reader_ptr open_archive_reader(int fd) {
  zembra::reader_ptr reader = open_counted_reader(fd);
  if (!reader) {
    return reader;
  }
  if (settings.compression >= 0 && settings.program.empty()) {
    zembra_reader_set_option(reader.get(), ZEMBRA_READ_COMPRESSION, settings.compression);
  }
  zembra_reader_set_option(reader.get(), ZEMBRA_READ_THREADS, settings.threads);
  zembra_reader_set_report(reader.get(), warn_about_archive, nullptr);
  return reader;
}

bool finish_program() {
  if (program_pid < 0) {
    return true;
  }
  // The reader stops at the end blocks; the program may still have the
  // record's padding to write, and would fail on a closed pipe.
  if (program_writes_to_us) {
    char rest[65536];
    ssize_t got = 0;
    while ((got = read(program_pipe, rest, sizeof rest)) > 0 || (got < 0 && errno == EINTR)) {
    }
  }
  close(program_pipe);
  program_pipe = -1;
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(program_pid, &status, 0)) < 0 && errno == EINTR) {
  }
  program_pid = -1;
  if (waited < 0) {
    report(settings.program, std::strerror(errno));
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    report("Child returned status " + std::to_string(WEXITSTATUS(status)), "");
    return false;
  }
  // A reader that stops at the archive's end may leave the program to a
  // broken pipe: that is no failure.
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE) {
    report("Child died with signal " + std::to_string(WTERMSIG(status)), "");
    return false;
  }
  return true;
}

void close_archive(int fd) {
  if (fd != STDIN_FILENO && fd != program_pipe) {
    close(fd);
  }
}

} // namespace ztar
