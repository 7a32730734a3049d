// SPDX-License-Identifier: MIT
// Small tar archives made by hand, for tests that need headers no archiver
// writes: ustar blocks, pax records, the end blocks.
#ifndef ZEMBRA_TEST_TAR_BUILDER_H
#define ZEMBRA_TEST_TAR_BUILDER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tar_builder {

// Zeros up to the next 512-byte boundary.
inline std::string padded(std::string data) {
  data.append((512 - data.size() % 512) % 512, '\0');
  return data;
}

struct Header {
  std::string name;
  uint64_t size = 0;
  char type = '0';
  std::string mode = "0000644"; // as the field holds it, 7 characters
  std::string uid = "0001750";
  std::string linkname; // of a link ('1', '2')
};

inline std::string header(const Header &h) {
  std::string block(512, '\0');
  const auto put = [&block](std::size_t at, const std::string &text) {
    block.replace(at, text.size(), text);
  };
  put(0, h.name.substr(0, 100));
  put(100, h.mode);
  put(108, h.uid);
  put(116, "0001750");
  char size[16];
  std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(h.size));
  put(124, size);
  put(136, "14000000000");
  block[156] = h.type;
  put(157, h.linkname.substr(0, 100));
  put(257, std::string("ustar\0"
                       "00",
                       8));
  put(148, "        ");
  unsigned sum = 0;
  for (const char c : block) {
    sum += static_cast<unsigned char>(c);
  }
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, std::string(checksum, 7));
  return block;
}

// A member: its header and its data, padded.
inline std::string member(const std::string &name, const std::string &data, char type = '0') {
  Header h;
  h.name = name;
  h.size = data.size();
  h.type = type;
  return header(h) + padded(data);
}

// A member of any type, with a link's target and a mode; data only where the
// type is a regular file's ('0').
inline std::string entry(const std::string &name, const std::string &data = "", char type = '0',
                         const std::string &link = "", const std::string &mode = "0000644") {
  Header h;
  h.name = name;
  h.size = type == '0' ? data.size() : 0;
  h.type = type;
  h.linkname = link;
  h.mode = mode;
  return header(h) + padded(type == '0' ? data : "");
}

// "LEN KEY=VALUE\n", LEN counting itself.
inline std::string pax_record(const std::string &key, const std::string &value) {
  const std::size_t body = key.size() + value.size() + 3;
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) {
    ++length;
  }
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

using Records = std::vector<std::pair<std::string, std::string>>;

// An extended ('x') or global ('g') header holding `records`.
inline std::string pax_header(const Records &records, char type = 'x') {
  std::string text;
  for (const auto &[key, value] : records) {
    text += pax_record(key, value);
  }
  return member("PaxHeaders/x", text, type);
}

inline std::string end_blocks() { return std::string(1024, '\0'); }

} // namespace tar_builder

#endif
