// SPDX-License-Identifier: MIT
// Extended attributes through the C API, written by add_path and restored
// by the extractor; the ACL codec between the kernel's binary form and GNU
// tar's text, on good and broken input; and which names the patterns pick.
#include "support/temp_dir.h"
#include "zembra_archive.hpp"
#include "zembra_xattr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using ze_tar::acl_binary_of;
using ze_tar::acl_text_of;

// The id carried by entries that name no one. It is the largest 32-bit value, so little() writes
// it as four 0xff bytes, and RefusesBrokenTexts expects the same number, 4294967295, to be refused
// as a user id.
constexpr uint32_t kNoId = UINT32_MAX;

// Kept apart from the encoded form: binary() writes each field on its own as 2 + 2 + 4 bytes, so
// padding and host byte order never reach the expected strings.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// Shifts the lowest byte out first, so the result is the same on any host: 4000000000 is
// 0xee6b2800 and becomes 00 28 6b ee.
std::string little(uint32_t value, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) {
    s.push_back(static_cast<char>((value >> (8 * i)) & 0xffU));
  }
  return s;
}

// A four-byte version and then eight bytes an entry, in the order given and without sorting;
// kNamed's seven entries make 4 + 7 * 8 = 60 bytes. The version is a parameter so that a test can
// build a header to be refused.
std::string binary(const std::vector<AclEntry> &entries, uint32_t version = 2) {
  std::string s = little(version, 4);
  for (const AclEntry &e : entries) {
    s += little(e.tag, 2) + little(e.perm, 2) + little(e.id, 4);
  }
  return s;
}

// Entry by entry the same list as kNamedText, so the two must change together. The order is part
// of the expectation: tags ascend, and the two 0x02 entries ascend by id. Permissions are the
// usual octal digits, 6 for rw- and 5 for r-x.
const std::vector<AclEntry> kNamed = {
    {0x01, 6, kNoId}, {0x02, 4, 0},     {0x02, 5, 4000000000U}, {0x04, 4, kNoId},
    {0x08, 7, 0},     {0x10, 5, kNoId}, {0x20, 0, kNoId},
};
const char kNamedText[] = "user::rw-\nuser:root:r--\nuser:4000000000:r-x\ngroup::r--\n"
                          "group:root:rwx\nmask::r-x\nother::---\n";

// Relies on the host's accounts: id 0 must be called root as user and as group, and 4000000000
// must have no user name, so that it stays a number.
TEST(AclCodec, BinaryToTextNamesKnownIdsAndNumbersOthers) {
  std::string text;
  ASSERT_TRUE(acl_text_of(binary(kNamed), text));
  EXPECT_EQ(text, kNamedText);
}

TEST(AclCodec, TextToBinarySortsAsTheKernelWants) {
  std::string out;
  ASSERT_TRUE(acl_binary_of(kNamedText, out));
  EXPECT_EQ(out, binary(kNamed));
  // Another order, short tags, commas, numbers and comments give the same.
  ASSERT_TRUE(acl_binary_of("o::---,m::r-x,g:0:rwx\n  u:4000000000:r-x  # a comment\n"
                            "group::r--\nuser:0:r--\nuser::rw-\n",
                            out));
  // `out` still held the first result before the second call, so this also fails if the codec
  // appends instead of replacing.
  EXPECT_EQ(out, binary(kNamed));
}

TEST(AclCodec, RefusesBrokenBinaries) {
  // The last one is 4 + 8 + 7 = 19 bytes: a good header and entry, then a tail one byte short of
  // another entry.
  const std::string refused[] = {
      "",
      "\x02\x00\x00",
      binary({{0x01, 6, kNoId}}, 1),
      binary({{0x40, 6, kNoId}}),
      binary({{0x01, 6, kNoId}}) + "1234567",
  };
  for (const std::string &b : refused) {
    std::string text = "untouched";
    EXPECT_FALSE(acl_text_of(b, text)) << b.size();
  }
}

TEST(AclCodec, RefusesBrokenTexts) {
  // Of the ids, 4294967295 is kNoId and 99999999999 does not fit in 32 bits. Mask and other take
  // no name or number, and the last two lack a field and the permissions.
  const char *refused[] = {
      "",
      "\n\n",
      "user::rwz\n",
      "bogus::r--\n",
      "user:no-such-user-zembra:r--\n",
      "group:no-such-group-zembra:r--\n",
      "mask:root:r--\n",
      "other:0:r--\n",
      "user:4294967295:r--\n",
      "user:99999999999:r--\n",
      "user:r--\n",
      "user::\n",
  };
  for (const char *text : refused) {
    std::string out;
    EXPECT_FALSE(acl_binary_of(text, out)) << text;
  }
}

TEST(XattrPatterns, PickAsGnuTar) {
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    const char *name;
    bool stored;
    bool restored;
  };
  // Without include patterns all three names are stored, but only the user. one is restored. An
  // include list replaces that default in both directions, so "*" brings security.capability back.
  // An exclude match wins over an include match, as user.b shows.
  const Case cases[] = {
      {{}, {}, "user.a", true, true},
      {{}, {}, "trusted.a", true, false},
      {{}, {}, "security.capability", true, false},
      {{"*"}, {}, "security.capability", true, true},
      {{}, {"user.a"}, "user.a", false, false},
      {{}, {"user.a"}, "user.b", true, true},
      {{"user.*"}, {"user.b"}, "user.b", false, false},
      {{"user.*"}, {"user.b"}, "trusted.b", false, false},
      {{"trusted.*", "user.a"}, {}, "trusted.b", true, true},
      {{"trusted.*", "user.a"}, {}, "user.b", false, false},
  };
  for (const Case &c : cases) {
    ze_tar::MetadataChoice choice;
    choice.include = c.include;
    choice.exclude = c.exclude;
    EXPECT_EQ(choice.selected(c.name, false), c.stored) << c.name;
    EXPECT_EQ(choice.selected(c.name, true), c.restored) << c.name;
  }
}

// Each test's own directory, named for this file.
struct TempDir : zembra_test::TempDir {
  TempDir() : zembra_test::TempDir("xattr") {}
};

// The length is spelled out because the NUL would otherwise end the string after "v". Newline and
// '=' are the delimiters of a pax record, so the value survives only if it is read by its length.
const std::string kAwkward("v\0\xff\n=x", 6);

// The SCHILY.xattr. records of the one member archived at `fd`.
std::map<std::string, std::string> xattr_records(int fd) {
  // The descriptor is shared with the writer and with restored(), so its offset is wherever the
  // last user left it.
  lseek(fd, 0, SEEK_SET);
  const zembra::reader_ptr r = zembra::open_reader(fd);
  zembra_member *m = nullptr;
  std::map<std::string, std::string> found;
  if (!r || zembra_reader_next(r.get(), &m) != 0) {
    return found;
  }
  for (size_t i = 0; i < zembra_member_pax_count(m); ++i) {
    const char *key = nullptr;
    const char *value = nullptr;
    size_t length = 0;
    // The value is taken with its length since it may hold a NUL; the key is read as a C string.
    zembra_member_pax_record(m, i, &key, nullptr, &value, &length);
    // rfind with position 0 can match only at the start, which makes it a prefix test. The prefix
    // stays in the map's keys.
    if (std::string(key).rfind("SCHILY.xattr.", 0) == 0) {
      found[key] = std::string(value, length);
    }
  }
  return found;
}

// Archives "f" to `archive` with the options and include patterns given.
int archive_file(const std::string &dir, const std::string &archive, bool xattrs,
                 const char *const *include) {
  // Opened for reading too, because the caller gets this descriptor back to read the archive and
  // must close it. O_TRUNC matters as the test writes the same path three times.
  const int fd = open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const zembra::writer_ptr w = zembra::open_writer(fd);
  zembra_writer_set_option(w.get(), ZEMBRA_WRITE_XATTRS, xattrs ? 1 : 0);
  EXPECT_EQ(zembra_writer_set_xattr_filter(w.get(), include, nullptr), 0);
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "f", nullptr), 0);
  EXPECT_EQ(zembra_writer_close(w.get()), 0);
  close(dirfd);
  return fd;
}

// What extracting `fd` restores on "f", with the patterns given.
std::map<std::string, std::string> restored(int fd, const std::string &into, bool xattrs,
                                            const char *const *include,
                                            const char *const *exclude) {
  lseek(fd, 0, SEEK_SET);
  mkdir(into.c_str(), 0700);
  const int dirfd = open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const zembra::reader_ptr r = zembra::open_reader(fd);
  const zembra::extractor_ptr x = zembra::new_extractor(dirfd);
  EXPECT_EQ(zembra_extractor_set_option(x.get(), ZEMBRA_EXTRACT_XATTRS, xattrs ? 1 : 0), 0);
  EXPECT_EQ(zembra_extractor_set_xattr_filter(x.get(), include, exclude), 0);
  zembra_member *m = nullptr;
  EXPECT_EQ(zembra_reader_next(r.get(), &m), 0);
  EXPECT_EQ(zembra_extractor_extract(x.get(), r.get(), m), 0);
  EXPECT_EQ(zembra_extractor_finish(x.get()), 0);
  close(dirfd);
  std::map<std::string, std::string> found;
  const std::string file = into + "/f";
  // Only the two names the test sets are asked for, so attributes the system adds itself cannot
  // upset the comparison. A missing one is left out of the map; 64 bytes are ample for the six of
  // kAwkward.
  for (const char *name : {"user.a", "user.b"}) {
    std::string value(64, '\0');
    const ssize_t n = getxattr(file.c_str(), name, value.data(), value.size());
    if (n >= 0) {
      found[name] = value.substr(0, static_cast<size_t>(n));
    }
  }
  return found;
}

TEST(XattrRoundTrip, StoredAndRestoredAsThePatternsSay) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/f";
  // The temporary stream is destroyed at the end of this statement, so the data is written and the
  // file closed before attributes are set.
  std::ofstream(file) << "data";
  if (setxattr(file.c_str(), "user.a", kAwkward.data(), kAwkward.size(), 0) != 0 ||
      setxattr(file.c_str(), "user.b", "b", 1, 0) != 0) {
    GTEST_SKIP() << dir.path << ": no user attributes on this file system";
  }
  const std::string archive = dir.path + "/a.tar";
  const std::map<std::string, std::string> both = {{"SCHILY.xattr.user.a", kAwkward},
                                                   {"SCHILY.xattr.user.b", "b"}};
  const char *const only_a[] = {"user.a", nullptr};
  const char *const only_b[] = {"user.b", nullptr};
  {
    const int fd = archive_file(dir.path, archive, false, nullptr);
    EXPECT_TRUE(xattr_records(fd).empty());
    close(fd);
  }
  {
    const int fd = archive_file(dir.path, archive, true, only_a);
    EXPECT_EQ(xattr_records(fd),
              (std::map<std::string, std::string>{{"SCHILY.xattr.user.a", kAwkward}}));
    close(fd);
  }
  // This archive holds both attributes and serves all the extractions below, each into a fresh
  // directory so that nothing restored earlier can be found again.
  const int fd = archive_file(dir.path, archive, true, nullptr);
  EXPECT_EQ(xattr_records(fd), both);
  const std::map<std::string, std::string> all = {{"user.a", kAwkward}, {"user.b", "b"}};
  EXPECT_EQ(restored(fd, dir.path + "/x1", true, nullptr, nullptr), all);
  EXPECT_TRUE(restored(fd, dir.path + "/x2", false, nullptr, nullptr).empty());
  EXPECT_EQ(restored(fd, dir.path + "/x3", true, nullptr, only_a),
            (std::map<std::string, std::string>{{"user.b", "b"}}));
  EXPECT_EQ(restored(fd, dir.path + "/x4", true, only_a, nullptr),
            (std::map<std::string, std::string>{{"user.a", kAwkward}}));
  // user.b is both included and excluded, and user.a is not included, so nothing is left.
  EXPECT_EQ(restored(fd, dir.path + "/x5", true, only_b, only_b).size(), 0U);
  close(fd);
}

} // namespace
