/* SPDX-License-Identifier: MIT */
// The MEMBER operands of -x and -t: a member is wanted when its name is one
// of them or lies beneath one. Operands that matched nothing are reported.
#ifndef ZEMBRA_TAR_SELECT_H
#define ZEMBRA_TAR_SELECT_H

#include "options.h"

#include <string>
#include <vector>

namespace ztar {

class Selection {
public:
  explicit Selection(const std::vector<Operand> &operands);
  bool wants(const std::string &name);
  void report_missing() const;

private:
  std::vector<std::string> names_;
  std::vector<bool> matched_;
};

// The name without leading slashes, "./" components or a trailing slash.
std::string normalized(const std::string &name);

} // namespace ztar

#endif
