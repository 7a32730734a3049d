// SPDX-License-Identifier: MIT
#include "progress.h"
#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace ztar {

namespace {

// GNU tar's record, in which it counts what it reads and writes.
constexpr uint64_t kRecord = 10240;
constexpr int kDefaultCheckpoint = 10;
// The progress line waits this long before it shows, and is redrawn no
// more often than this.
constexpr double kProgressDelay = 1.0;
constexpr double kProgressInterval = 0.25;

volatile std::sig_atomic_t totals_asked = 0;

extern "C" void ask_for_totals(int /*signal*/) { totals_asked = 1; }

double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// GNU's human-readable amounts: powers of 1024, rounded up, one decimal
// below 10 ("3.0KiB", "1.1MiB", "140KiB", "512B").
std::string human(long double amount) {
  static const char kUnits[] = "KMGTPEZY";
  if (amount < 1024) {
    return std::to_string(static_cast<uint64_t>(std::ceil(amount))) + "B";
  }
  std::size_t unit = 0;
  amount /= 1024;
  while (amount >= 1024 && unit + 1 < sizeof kUnits - 1) {
    amount /= 1024;
    ++unit;
  }
  char text[32];
  const long double tenths = std::ceil(amount * 10);
  const long double whole = std::ceil(amount);
  if (tenths < 100) {
    std::snprintf(text, sizeof text, "%.1Lf", tenths / 10);
  } else if (whole >= 1024 && unit + 1 < sizeof kUnits - 1) {
    ++unit;
    std::snprintf(text, sizeof text, "1.0");
  } else {
    std::snprintf(text, sizeof text, "%.0Lf", whole);
  }
  return std::string(text) + kUnits[unit] + "iB";
}

std::string duration(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

// The bytes of the archive as they pass, and what the options print of them.
class Meter {
public:
  // The dots go where -v lists the names, as GNU's do.
  void configure(const Progress &options, std::FILE *dots) {
    options_ = options;
    dots_ = dots;
    if (options_.checkpoint == 0 && !options_.checkpoint_actions.empty()) {
      options_.checkpoint = kDefaultCheckpoint;
    }
    if (options_.checkpoint > 0 && options_.checkpoint_actions.empty()) {
      options_.checkpoint_actions.emplace_back("echo");
    }
    draws_ = options_.progress && isatty(STDERR_FILENO) == 1;
    // From the start, as GNU tar: the signal may come while the archive
    // is still being opened.
    if (options_.totals_signal != 0) {
      struct sigaction action {};
      action.sa_handler = ask_for_totals;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(options_.totals_signal, &action, nullptr);
    }
  }
  bool wanted() const {
    return options_.totals || options_.totals_signal != 0 || options_.checkpoint > 0 || draws_;
  }
  // A second archive stream (-W reading back what -c wrote) goes on with
  // the checkpoints' numbers, and the totals stay those of the first, as
  // GNU's do.
  void start(int fd, bool writing) {
    if (started_ && !first_kept_) {
      first_kept_ = true;
      first_bytes_ = counted();
      first_writing_ = writing_;
    }
    fd_ = fd;
    writing_ = writing;
    reader_ = nullptr;
    writer_ = nullptr;
    raw_ = 0;
    stream_start_ = bytes_;
    if (!started_) {
      start_time_ = seconds_now();
    }
    started_ = true;
    struct stat st {};
    known_total_ = !writing && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  }
  int fd() const { return fd_; }
  // Where the library compresses or decompresses, the tar stream is
  // counted, as GNU counts it, rather than the bytes that pass here.
  void follow(const zembra_reader *reader) { reader_ = reader; }
  void follow(const zembra_writer *writer) { writer_ = writer; }
  // What the next read may take: no more than the rest of the record, so
  // that the records counted are the ones the reading needed.
  std::size_t readable(std::size_t capacity) const {
    return static_cast<std::size_t>(std::min<uint64_t>(capacity, kRecord - raw_ % kRecord));
  }
  void passed(std::size_t count) {
    if (totals_asked != 0) {
      totals_asked = 0;
      print_totals();
    }
    raw_ += count;
    const uint64_t before = bytes_;
    const int64_t tar_stream = writer_ != nullptr   ? zembra_writer_archive_bytes(writer_)
                               : reader_ != nullptr ? zembra_reader_archive_bytes(reader_)
                                                    : -1;
    // Before its magic is read a compressed archive is counted as it
    // comes; the count never goes back for it.
    bytes_ = tar_stream < 0 ? bytes_ + count
                            : std::max(bytes_, stream_start_ + static_cast<uint64_t>(tar_stream));
    if (bytes_ == before) {
      return;
    }
    const uint64_t records_before = (before + kRecord - 1) / kRecord;
    const uint64_t records = (bytes_ + kRecord - 1) / kRecord;
    if (options_.checkpoint > 0) {
      const auto every = static_cast<uint64_t>(options_.checkpoint);
      for (uint64_t r = records_before / every + 1; r * every <= records; ++r) {
        checkpoint(r * every);
      }
    }
    if (draws_) {
      draw(false);
    }
  }
  void clear_line() {
    if (drawn_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      drawn_ = false;
    }
  }
  void finish() {
    clear_line();
    draws_ = false;
    if (started_ && options_.totals) {
      print_totals();
    }
  }

private:
  // GNU's count: reading, the records begun, the first one even when the
  // archive is empty; writing, every byte, the last record filled.
  uint64_t counted() const {
    if (writing_) {
      return bytes_;
    }
    return std::max<uint64_t>(1, (bytes_ + kRecord - 1) / kRecord) * kRecord;
  }
  void print_totals() const {
    first_kept_ ? print_totals(first_bytes_, first_writing_) : print_totals(counted(), writing_);
  }
  void print_totals(uint64_t bytes, bool writing) const {
    const double elapsed = std::max(seconds_now() - start_time_, 1e-9);
    std::fprintf(stderr, "Total bytes %s: %llu (%s, %s/s)\n", writing ? "written" : "read",
                 static_cast<unsigned long long>(bytes),
                 human(static_cast<long double>(bytes)).c_str(),
                 human(static_cast<long double>(bytes) / elapsed).c_str());
  }
  // The checkpoint at the start of record `number`: its totals are those
  // of the records before it.
  void checkpoint(uint64_t number) {
    clear_line();
    const char *direction = writing_ ? "write" : "read";
    for (const std::string &action : options_.checkpoint_actions) {
      if (action == "dot" || action == ".") {
        std::fputc('.', dots_);
        std::fflush(dots_);
      } else if (action == "echo") {
        std::fprintf(stderr, "zembra-tar: %s checkpoint %llu\n", writing_ ? "Write" : "Read",
                     static_cast<unsigned long long>(number));
      } else if (action == "totals") {
        print_totals((number - 1) * kRecord, writing_);
      } else {
        std::string text;
        for (std::size_t k = 5; k < action.size(); ++k) {
          if (action[k] == '%' && k + 1 < action.size() && action[k + 1] == 'u') {
            text += std::to_string(number);
            ++k;
          } else if (action[k] == '%' && k + 1 < action.size() && action[k + 1] == 's') {
            text += direction;
            ++k;
          } else {
            text += action[k];
          }
        }
        std::fprintf(stderr, "zembra-tar: %s\n", text.c_str());
      }
    }
    std::fflush(stderr);
  }
  void draw(bool force) {
    const double now = seconds_now();
    const double elapsed = now - start_time_;
    if (!force && (elapsed < kProgressDelay || now - drawn_at_ < kProgressInterval)) {
      return;
    }
    drawn_at_ = now;
    const uint64_t bytes = bytes_ - stream_start_;
    const double rate = static_cast<double>(bytes) / std::max(elapsed, 1e-9);
    std::string line = human(static_cast<long double>(bytes));
    if (known_total_ > 0) {
      const auto total = static_cast<uint64_t>(known_total_);
      const uint64_t done = std::min(bytes, total);
      line += " of " + human(static_cast<long double>(total)) + " (" +
              std::to_string(done * 100 / total) + "%), " + human(static_cast<long double>(rate)) +
              "/s, " + duration(static_cast<double>(total - done) / std::max(rate, 1.0)) + " left";
    } else {
      line += (writing_ ? " written, " : " read, ") + human(static_cast<long double>(rate)) +
              "/s, " + duration(elapsed);
    }
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  Progress options_;
  std::FILE *dots_ = stdout;
  bool draws_ = false;
  bool drawn_ = false;
  bool started_ = false;
  bool writing_ = false;
  int fd_ = -1;
  const zembra_reader *reader_ = nullptr;
  const zembra_writer *writer_ = nullptr;
  uint64_t raw_ = 0;          // of the current stream, as the descriptor took or gave them
  uint64_t bytes_ = 0;        // as GNU counts them, over all the streams
  uint64_t stream_start_ = 0; // bytes_ when the current stream was opened
  bool first_kept_ = false;
  uint64_t first_bytes_ = 0;
  bool first_writing_ = false;
  int64_t known_total_ = -1;
  double start_time_ = 0;
  double drawn_at_ = 0;
};

Meter meter;

extern "C" std::ptrdiff_t counted_read(void *user_data, void *buffer, std::size_t capacity) {
  auto *m = static_cast<Meter *>(user_data);
  const ssize_t got = read(m->fd(), buffer, m->readable(capacity));
  // The reader goes by errno (EINTR: again), which printing may change.
  const int error = errno;
  m->passed(got > 0 ? static_cast<std::size_t>(got) : 0);
  errno = error;
  return got;
}

extern "C" std::ptrdiff_t counted_write(void *user_data, const void *data, std::size_t length) {
  auto *m = static_cast<Meter *>(user_data);
  const ssize_t wrote = write(m->fd(), data, length);
  const int error = errno;
  m->passed(wrote > 0 ? static_cast<std::size_t>(wrote) : 0);
  errno = error;
  return wrote;
}

// GNU's names of the signals --totals waits for, SIG or not.
int signal_named(const std::string &name) {
  static const struct {
    const char *name;
    int number;
  } kSignals[] = {{"SIGHUP", SIGHUP},
                  {"SIGQUIT", SIGQUIT},
                  {"SIGINT", SIGINT},
                  {"SIGUSR1", SIGUSR1},
                  {"SIGUSR2", SIGUSR2}};
  for (const auto &signal : kSignals) {
    if (name == signal.name || name == signal.name + 3) {
      return signal.number;
    }
  }
  return 0;
}

bool known_checkpoint_action(const std::string &action) {
  return action == "dot" || action == "." || action == "echo" || action == "totals" ||
         action.compare(0, 5, "echo=") == 0;
}

} // namespace

bool takes_optional_value(const std::string &name) {
  return name == "totals" || name == "checkpoint";
}

int apply_progress_option(Options &o, const std::string &name, const std::string *value) {
  Progress &p = o.progress;
  if (name == "totals") {
    // As GNU's: a --totals without a signal prints them at the end too.
    if (value == nullptr) {
      p.totals = true;
      return 0;
    }
    p.totals_signal = signal_named(*value);
    if (p.totals_signal == 0) {
      report_fatal("Unknown signal name: " + *value, "");
      return 2;
    }
  } else if (name == "checkpoint") {
    p.checkpoint = kDefaultCheckpoint;
    if (value != nullptr) {
      // GNU's: a number, none for 0 and below.
      const std::string digits = value->substr(!value->empty() && (*value)[0] == '-' ? 1 : 0);
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 12) {
        report_fatal("--checkpoint value is not an integer", "");
        return 2;
      }
      p.checkpoint = digits.empty() || (*value)[0] == '-' ? 0 : std::stoll(digits);
    }
  } else if (name == "checkpoint-action") {
    if (!known_checkpoint_action(*value)) {
      report_fatal(*value + ": unknown checkpoint action", "");
      return 2;
    }
    p.checkpoint_actions.push_back(*value);
  } else if (name == "progress") {
    p.progress = true;
  } else {
    return 1;
  }
  return 0;
}

void set_progress(const Options &o) {
  const bool data_on_stdout = o.to_stdout || o.mode == Mode::sparsify ||
                              o.mode == Mode::desparsify ||
                              (o.mode == Mode::create && o.archive == "-");
  meter.configure(o.progress, data_on_stdout ? stderr : stdout);
}

zembra::reader_ptr open_counted_reader(int fd) {
  if (!meter.wanted()) {
    return zembra::open_reader(fd);
  }
  meter.start(fd, false);
  zembra::reader_ptr reader = zembra::open_reader(counted_read, &meter);
  meter.follow(reader.get());
  return reader;
}

zembra::writer_ptr open_counted_writer(int fd) {
  if (!meter.wanted()) {
    return zembra::open_writer(fd);
  }
  meter.start(fd, true);
  return zembra::open_writer(counted_write, &meter);
}

void count_tar_stream(const zembra_writer *writer) {
  if (meter.wanted()) {
    meter.follow(writer);
  }
}

void clear_progress_line() { meter.clear_line(); }

void finish_progress() { meter.finish(); }

} // namespace ztar
