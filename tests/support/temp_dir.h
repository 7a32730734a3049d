// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace zembra_test {

// A directory of the test's own under $TMPDIR (or /tmp), removed with what
// it holds; `path` is empty when it could not be made.
struct TempDir {
  explicit TempDir(const std::string &tag) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/zembra-" + tag + "-XXXXXX";
    path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    if (!path.empty()) {
      (void)!std::system(("rm -rf '" + path + "'").c_str());
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;
};

} // namespace zembra_test
