// SPDX-License-Identifier: MIT
#include "zembra_escape.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

namespace ze_tar {

namespace {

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
  std::array<char, 5> octal{};
  if (named == nullptr) {
    (void)std::snprintf(octal.data(), octal.size(), "\\%03o", c);
    named = octal.data();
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

// How many bytes from `at` stand for themselves, quoted or not: printable
// ASCII does in every locale the C library offers, and it is nearly every
// byte of a name, so the locale is asked only about the rest.
std::size_t plain_run(const std::string &text, std::size_t at, bool colon) {
  std::size_t end = at;
  for (; end < text.size(); ++end) {
    const auto c = static_cast<unsigned char>(text[end]);
    if (c < 0x20 || c >= 0x7f || c == '\\' || (colon && c == ':')) {
      break;
    }
  }
  return end - at;
}

} // namespace

std::string escaped(const std::string &name, bool colon) {
  std::string out;
  out.reserve(name.size());
  append_escaped(out, name, colon);
  return out;
}

void append_escaped(std::string &out, const std::string &name, bool colon) {
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t plain = plain_run(name, at, colon);
    if (plain > 0) {
      out.append(name, at, plain);
      at += plain;
      continue;
    }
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
}

} // namespace ze_tar
