// SPDX-License-Identifier: MIT
#include "select.h"

#include "io.h"

namespace ztar {

std::string normalized(const std::string &name) {
  std::string out;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    slash = slash == std::string::npos ? name.size() : slash;
    const std::string part = name.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      out += out.empty() ? part : "/" + part;
    }
    at = slash + 1;
  }
  return out;
}

Selection::Selection(const std::vector<Operand> &operands) {
  for (const Operand &o : operands) {
    names_.push_back(normalized(o.path));
  }
  matched_.assign(names_.size(), false);
}

bool Selection::wants(const std::string &name) {
  if (names_.empty()) {
    return true;
  }
  const std::string n = normalized(name);
  bool wanted = false;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::string &want = names_[i];
    if (n == want ||
        (n.size() > want.size() && n.compare(0, want.size(), want) == 0 && n[want.size()] == '/')) {
      matched_[i] = true;
      wanted = true;
    }
  }
  return wanted;
}

void Selection::report_missing() const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!matched_[i]) {
      report(names_[i], "Not found in archive");
    }
  }
}

} // namespace ztar
