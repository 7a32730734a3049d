// SPDX-License-Identifier: MIT
// -x: the library's extraction, its reports printed as GNU tar prints
// them, and the signal handlers that remove the file being made.
#include "extract.h"
#include "io.h"
#include "options.h"
#include "select.h"

#include "zembra_archive.h"
#include "zembra_extractor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ztar {

namespace {

ze_tar::Extractor *volatile current = nullptr;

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
    // A signal ignored from the start (nohup, a background job) stays so.
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(s, &action, nullptr);
    }
  }
  // Past RLIMIT_FSIZE a write then fails with EFBIG and costs that member
  // alone, where the signal would end the program and leave the temporary.
  std::signal(SIGXFSZ, SIG_IGN);
}

void print_report(int status, const std::string &name, const std::string &text) {
  if (status == ZEMBRA_NOTICE) {
    name.empty() ? warn(text, "") : warn(name, text);
  } else if (status < 0) {
    report(name, text);
  }
}

} // namespace

void remove_pending_temporary() {
  ze_tar::Extractor *extractor = current;
  if (extractor != nullptr) {
    extractor->abandon();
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
  Input in(fd);
  Reader reader(in, reporting_to(options.archive));
  int got = 0;
  {
    ze_tar::Extractor extractor(root, print_report);
    extractor.options().numeric_owner = options.numeric_owner;
    extractor.options().in_place = false;
    current = &extractor;
    Selection selection(options.operands);
    Member member;
    const std::function<int()> ended = [] { return ZEMBRA_EBROKEN; };
    while ((got = reader.next(member)) == 1) {
      if (!selection.wants(member.name)) {
        continue;
      }
      if (options.verbose) {
        std::printf("%s\n", printable(member.name).c_str());
        std::fflush(stdout);
      }
      const int status = extractor.extract(reader, member, ended);
      if (status == ZEMBRA_EBROKEN || status == ZEMBRA_EIO) {
        got = -1;
        break;
      }
    }
    extractor.finish();
    current = nullptr;
    selection.report_missing();
  }
  close(root);
  if (fd != STDIN_FILENO) {
    close(fd);
  }
  return anything_failed() || got < 0 ? 2 : 0;
}

} // namespace ztar
