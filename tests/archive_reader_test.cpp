// SPDX-License-Identifier: MIT
// The archive reader through its C API: GNU tar's four sparse encodings read
// back to the file that was archived, and hand-made hostile archives, where a
// refused member must leave the next one readable.
#include "support/memory_source.h"
#include "support/tar_builder.h"
#include "zembra_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using tar_builder::end_blocks;
using tar_builder::member;
using tar_builder::pax_header;
using zembra_test::from_memory;
using zembra_test::Memory;

// What next() gave: the status, the member's name (or "-" with none), the message.
struct Step {
  int status;
  std::string name;
  std::string message;
};

// The status that ends the loop is recorded before the return, so the result holds at least one
// step and its last entry is the final status. A refused member or a notice does not end the walk;
// 0, ZEMBRA_NOTICE and ZEMBRA_EREFUSED all lead to another call.
std::vector<Step> walk(zembra_reader *reader) {
  std::vector<Step> steps;
  for (;;) {
    // Reset before each call, so a step that hands out no member is recorded as "-" and does not
    // repeat the name of the member before it.
    zembra_member *m = nullptr;
    const int status = zembra_reader_next(reader, &m);
    steps.push_back({status, m != nullptr ? std::string(zembra::member_name(m)) : "-",
                     zembra_reader_message(reader)});
    if (status != 0 && status != ZEMBRA_NOTICE && status != ZEMBRA_EREFUSED) {
      return steps;
    }
  }
}

// One call of zembra_reader_set_limit(): the ZEMBRA_LIMIT_ constant and the value to give it.
struct Limit {
  int which;
  int64_t value;
};

struct HostileCase {
  // Also becomes the suffix of the gtest test name, so it must be unique among the cases and hold
  // only letters, digits and underscores.
  const char *name;
  std::string archive;
  std::vector<Limit> limits;
  // The statuses and names in order; a message that must hold `words`, at
  // the first step that is not 0.
  std::vector<std::pair<int, std::string>> steps;
  const char *words;
};

// gtest would print the case's bytes, padding and all.
void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name; }

// Carries its own end blocks, so in a case's archive it has to come last. Reaching "good" shows
// that the reader found its place again after whatever stood before.
const std::string kGood = member("good", "data") + end_blocks();

// Returns the header block alone, with no data after it, so whatever is appended is expected to be
// read as the next header. The cases expect this member to be refused, not the archive to be
// called broken.
std::string with_mode(const std::string &mode) {
  tar_builder::Header h;
  h.name = "bad";
  h.mode = mode;
  return tar_builder::header(h);
}

// A pax 0.1 sparse member of `size` bytes named "sparse", storing `data`.
std::string sparse01(int64_t size, const std::string &map, int count, const std::string &data) {
  // The map is a list of offset,length pairs: "0,512,1024,512" puts 512 bytes at 0 and 512 at
  // 1024. `data` holds just those regions back to back, 1024 bytes here, without the hole. `count`
  // is written as given and not checked against the map. The tests expect the name "sparse" from
  // the record, not the path in the member's own header.
  return pax_header({{"GNU.sparse.size", std::to_string(size)},
                     {"GNU.sparse.numblocks", std::to_string(count)},
                     {"GNU.sparse.map", map},
                     {"GNU.sparse.name", "sparse"}}) +
         member("GNUSparseFile.0/sparse", data);
}

// Larger than the reader's buffer: the skip past its data seeks, and what
// comes after is read in a small read first.
const std::string kBig = member("big", std::string(std::size_t{2} << 20, 'b'));

// A header for `name` (its bytes from 0x80 on count as negative in a
// signed sum) with its checksum as a signed sum, plus `off`.
std::string signed_checksum(const std::string &name, int off) {
  tar_builder::Header h;
  h.name = name;
  std::string block = tar_builder::header(h);
  // The checksum field is the 8 bytes at 148, and tar sums the header as if that field held
  // spaces. It must be blanked before the loop, or the old digits would be summed as well.
  block.replace(148, 8, "        ");
  int sum = 0;
  for (const char c : block) {
    // Plain char is signed on some platforms and unsigned on others. The cast makes the sum signed
    // everywhere: 0xe9 adds -23 here, where an unsigned sum would add 233.
    sum += static_cast<signed char>(c);
  }
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum + off);
  // Six octal digits and the terminating NUL are 7 bytes; the eighth byte of the field keeps the
  // space written above.
  block.replace(148, 7, checksum, 7);
  return block;
}

// Four of these bytes are 0x80 or above, and each counts 256 less in a signed sum than in an
// unsigned one. The two checksums of such a header are therefore 1024 apart, and one cannot pass
// for the other.
const std::string kHighBytes = "\xe9t\xe9-\xff\x80";

// Some sizes matter. "exact" takes 512 bytes of header and 7168 of data, so the header after it
// fills bytes 7680 to 8191 behind the seek and its data starts at 8192.
// CutShortInsideTheDataSkipped keeps 1.5 MiB of a member with 2 MiB of data. DataCutShort keeps
// 1024 bytes, the header and 512 of the 1000 data bytes. In MapPastSizeRefused the region ends at
// 200 in a member of 100 bytes.
std::vector<HostileCase> hostile_cases() {
  // Where a sound "first" precedes the damage, the input is already known as tar and the message
  // is about the checksum; without it the message is that this does not look like a tar archive.
  // In BrokenPaxRecordRefused the length 5 ends at the "b", while a pax length counts itself and
  // the newline, which makes 6. A fault in an extended or long name header is charged to the
  // member it describes: "p", "cut", "big".
  return {
      {"ChecksumsOfHighBytesSignedAndUnsigned",
       signed_checksum(kHighBytes, 0) + member(kHighBytes, "") + kGood,
       {},
       {{0, kHighBytes}, {0, kHighBytes}, {0, "good"}, {ZEMBRA_END, "-"}},
       ""},
      {"SignedChecksumOneOff",
       member("first", "") + signed_checksum(kHighBytes, 1),
       {},
       {{0, "first"}, {ZEMBRA_EBROKEN, "-"}},
       "header checksum does not match"},
      {"PaxHeaderLongerThanTheReadAfterASeek",
       kBig + pax_header({{"comment", std::string(9000, 'c')}, {"path", "named"}}) +
           member("x", "") + kGood,
       {},
       {{0, "big"}, {0, "named"}, {0, "good"}, {ZEMBRA_END, "-"}},
       ""},
      {"HeaderJustPastTheReadAfterASeek",
       kBig + member("exact", std::string(8192 - 1024, 'e')) + kGood,
       {},
       {{0, "big"}, {0, "exact"}, {0, "good"}, {ZEMBRA_END, "-"}},
       ""},
      {"EndRightAfterASeek", kBig, {}, {{0, "big"}, {ZEMBRA_END, "-"}}, ""},
      {"CutShortInsideTheDataSkipped",
       kBig.substr(0, std::size_t{3} << 19),
       {},
       {{0, "big"}, {ZEMBRA_EBROKEN, "-"}},
       "unexpected end of archive"},
      {"MalformedModeRefused",
       with_mode("zzzzzzz") + kGood,
       {},
       {{ZEMBRA_EREFUSED, "bad"}, {0, "good"}, {ZEMBRA_END, "-"}},
       "bad: malformed number"},
      {"EmptyExtendedHeader", pax_header({}) + kGood, {}, {{0, "good"}, {ZEMBRA_END, "-"}}, ""},
      {"BrokenPaxRecordRefused",
       member("PaxHeaders/x", "5 a=b\ngarbage", 'x') + member("p", "") + kGood,
       {},
       {{ZEMBRA_EREFUSED, "p"}, {0, "good"}, {ZEMBRA_END, "-"}},
       "p: malformed pax record"},
      {"MapPastSizeRefused",
       sparse01(100, "0,200", 1, std::string(200, 'x')) + kGood,
       {},
       {{ZEMBRA_EREFUSED, "sparse"}, {0, "good"}, {ZEMBRA_END, "-"}},
       "sparse: region ends past the member's size"},
      {"RegionLimit",
       sparse01(2048, "0,512,1024,512", 2, std::string(1024, 'x')) + kGood,
       {{ZEMBRA_LIMIT_REGIONS, 1}},
       {{ZEMBRA_EREFUSED, "sparse"}, {0, "good"}, {ZEMBRA_END, "-"}},
       "too many regions"},
      {"NameLengthLimit",
       member("a-rather-long-name", "x") + member("short", "y") + end_blocks(),
       {{ZEMBRA_LIMIT_NAME_LENGTH, 8}},
       {{ZEMBRA_EREFUSED, "a-rather-long-name"}, {0, "short"}, {ZEMBRA_END, "-"}},
       "longer than the limit of 8 bytes"},
      {"LongNameHeaderOverLimit",
       member("././@LongLink", std::string(40, 'n'), 'L') + member("cut", "") + kGood,
       {{ZEMBRA_LIMIT_NAME_LENGTH, 16}},
       {{ZEMBRA_EREFUSED, "cut"}, {0, "good"}, {ZEMBRA_END, "-"}},
       "long name of 40 bytes"},
      {"HeaderBytesLimit",
       pax_header({{"comment", std::string(600, 'c')}}) + member("big", "") + kGood,
       {{ZEMBRA_LIMIT_HEADER_BYTES, 1024}},
       {{ZEMBRA_EREFUSED, "big"}, {0, "good"}, {ZEMBRA_END, "-"}},
       "more than the limit of 1024 bytes"},
      {"OutOfRangeUidIsANotice",
       pax_header({{"uid", "99999999999999999"}}) + member("owned", "") + end_blocks(),
       {},
       {{ZEMBRA_NOTICE, "owned"}, {0, "owned"}, {ZEMBRA_END, "-"}},
       "owned: Extended header uid=99999999999999999 is out of range"},
      {"GlobalHeaderNotice",
       pax_header({{"mtime", "soon"}}, 'g') + kGood,
       {},
       {{ZEMBRA_NOTICE, "-"}, {0, "good"}, {ZEMBRA_END, "-"}},
       "global header: Malformed extended header: invalid mtime=soon"},
      {"DataCutShort",
       member("cut", std::string(1000, 'd')).substr(0, 1024),
       {},
       {{0, "cut"}, {ZEMBRA_EBROKEN, "-"}},
       "unexpected end of archive"},
      {"NotATarArchive",
       std::string(1024, 'x'),
       {},
       {{ZEMBRA_EBROKEN, "-"}},
       "does not look like a tar archive"},
      {"Empty", std::string(), {}, {{ZEMBRA_EBROKEN, "-"}}, "does not look like a tar archive"},
      {"CompressedDamaged",
       std::string("\x1f\x8b\x08") + std::string(1021, '\0'),
       {},
       {{ZEMBRA_EBROKEN, "-"}},
       "gzip: invalid deflate data"},
      {"BadChecksumLater",
       member("first", "") + std::string(512, 'x'),
       {},
       {{0, "first"}, {ZEMBRA_EBROKEN, "-"}},
       "header checksum does not match"},
  };
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Shared by both ways of opening the archive. A failed ASSERT returns from this function only, so
// the caller still runs its own cleanup. The reader may be a temporary: it lives until the
// caller's full statement ends.
void expect_steps(const HostileCase &c, const zembra::reader_ptr &reader) {
  ASSERT_TRUE(reader);
  for (const Limit &limit : c.limits) {
    // Limits are set before the first next(), so they already hold for the first header.
    ASSERT_EQ(zembra_reader_set_limit(reader.get(), limit.which, limit.value), 0);
  }
  const std::vector<Step> steps = walk(reader.get());
  // Has to be an ASSERT: the loop below indexes c.steps by the position in `steps`, and a longer
  // walk would run past its end.
  ASSERT_EQ(steps.size(), c.steps.size());
  bool worded = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].status, c.steps[i].first) << i << ": " << steps[i].message;
    EXPECT_EQ(steps[i].name, c.steps[i].second) << i;
    // Only the first step with a status other than 0 is held against `words`. In a case with a
    // refusal that is the refusal, and the ZEMBRA_END that follows is not compared.
    if (!worded && steps[i].status != 0) {
      worded = true;
      EXPECT_NE(steps[i].message.find(c.words), std::string::npos) << steps[i].message;
    }
  }
  // A status that ends the reading stays.
  zembra_member *m = nullptr;
  EXPECT_EQ(zembra_reader_next(reader.get(), &m), steps.back().status);
  EXPECT_EQ(m, nullptr);
}

TEST_P(Hostile, StatusesInOrder) {
  const HostileCase &c = GetParam();
  // Lives on the test's stack and so outlasts the reader, which is a temporary of the next
  // statement and reads through this pointer.
  Memory memory{c.archive};
  expect_steps(c, zembra::open_reader(from_memory, &memory));
}

// A regular file is read at offsets of the reader's own, from where the
// descriptor stood: after bytes that are not the archive's.
TEST_P(Hostile, TheSameFromAFile) {
  const HostileCase &c = GetParam();
  // Three whole blocks of 512 bytes. A reader that began at offset 0 and not at the descriptor's
  // position would meet these bytes first and not find a tar header.
  const std::string before(1536, 'j');
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string bytes = before + c.archive;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  // The descriptor is used directly from here on, and bytes still in the stdio buffer would not be
  // in the file yet.
  ASSERT_EQ(std::fflush(file), 0);
  // The descriptor belongs to `file`, and fclose() closes it. The reader is gone by then, since it
  // is destroyed at the end of the expect_steps() statement.
  const int fd = fileno(file);
  ASSERT_EQ(lseek(fd, static_cast<off_t>(before.size()), SEEK_SET),
            static_cast<off_t>(before.size()));
  expect_steps(c, zembra::open_reader(fd));
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Archives, Hostile, ::testing::ValuesIn(hostile_cases()),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(Reader, RefusedMemberHasNoData) {
  Memory memory{with_mode("zzzzzzz") + kGood};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &memory);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_EREFUSED);
  char buffer[8];
  // Starts at 1 so that the 0 checked below must have been written by the refused read.
  std::size_t length = 1;
  EXPECT_EQ(zembra_reader_read(reader.get(), buffer, sizeof buffer, &length), ZEMBRA_EREFUSED);
  EXPECT_EQ(length, 0U);
  // The refusal covers one member: the next one is handed out, and its data reads normally.
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  EXPECT_EQ(zembra_reader_read(reader.get(), buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "data");
}

TEST(Reader, NoMemberNoData) {
  Memory memory{kGood};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &memory);
  char buffer[8];
  std::size_t length = 0;
  // No next() has been called, so there is no current member to read from, and the reader answers
  // with ZEMBRA_EINVAL although the archive itself is sound.
  EXPECT_EQ(zembra_reader_read(reader.get(), buffer, sizeof buffer, &length), ZEMBRA_EINVAL);
}

TEST(Reader, PaxRecordsInArchiveOrderWithRepeats) {
  Memory memory{pax_header({{"comment", "one"},
                            {"path", "first"},
                            {"comment", "two"},
                            {"path", "named"},
                            {"ZEMBRA.own", "x=y"}}) +
                member("short", "") + end_blocks()};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &memory);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  // The last "path" record wins, over the earlier "first" and over "short" in the member's own
  // header. The list of records still keeps both paths.
  EXPECT_EQ(zembra::member_name(m), "named");
  std::vector<std::string> records;
  for (std::size_t i = 0; i < zembra_member_pax_count(m); ++i) {
    const char *key = nullptr;
    const char *value = nullptr;
    std::size_t key_length = 0;
    std::size_t value_length = 0;
    ASSERT_EQ(zembra_member_pax_record(m, i, &key, &key_length, &value, &value_length), 0);
    // Key and value are built from their lengths, not from a terminating NUL. The value "x=y"
    // holds an equals sign itself, so a record has to be split at its first one.
    records.push_back(std::string(key, key_length) + "=" + std::string(value, value_length));
  }
  const std::vector<std::string> expected = {"comment=one", "path=first", "comment=two",
                                             "path=named", "ZEMBRA.own=x=y"};
  EXPECT_EQ(records, expected);
  const char *key = nullptr;
  const char *value = nullptr;
  // Five records have the indexes 0 to 4, so 5 is the first one out of range.
  EXPECT_EQ(zembra_member_pax_record(m, 5, &key, nullptr, &value, nullptr), ZEMBRA_EINVAL);
}

TEST(Reader, SparsePiecesAndStream) {
  Memory memory{sparse01(2048, "0,512,1024,512", 2, std::string(512, 'a') + std::string(512, 'b')) +
                end_blocks()};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &memory);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  // The size is that of the expanded file. The member stores 1024 bytes, and the two holes, 512 to
  // 1023 and 1536 to 2047, make up the rest.
  EXPECT_EQ(zembra_member_size(m), 2048);
  const std::vector<zembra::region> map = zembra::sparse_regions(zembra_member_sparse_map(m));
  const std::vector<zembra::region> expected_map = {{0, 512}, {1024, 512}};
  EXPECT_EQ(map, expected_map);
  // One piece of the first region, then the plain stream: the hole as zeros.
  char buffer[700];
  // Starts at -1 so that the 0 expected below must come from the call.
  int64_t offset = -1;
  std::size_t length = 0;
  ASSERT_EQ(zembra_reader_read_piece(reader.get(), &offset, buffer, 100, &length), 0);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, 100U);
  std::string rest;
  int status = 0;
  while ((status = zembra_reader_read(reader.get(), buffer, sizeof buffer, &length)) == 0) {
    rest.append(buffer, length);
  }
  EXPECT_EQ(status, ZEMBRA_END);
  // The stream goes on where the piece stopped, at offset 100: 412 left of the first region, 512
  // of hole, 512 of the second region and 512 of trailing hole, 1948 bytes in all, which is 2048
  // less the 100 already read.
  EXPECT_EQ(rest, std::string(412, 'a') + std::string(512, '\0') + std::string(512, 'b') +
                      std::string(512, '\0'));
}

// A callback reports failure by returning -1 with errno set. The reader turns that into
// ZEMBRA_EIO, and its message is the system's text for that errno.
TEST(Reader, InputErrorEndsTheReading) {
  const auto failing = [](void *, void *, std::size_t) -> std::ptrdiff_t {
    errno = EACCES;
    return -1;
  };
  const zembra::reader_ptr reader = zembra::open_reader(failing, nullptr);
  zembra_member *m = nullptr;
  EXPECT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_EIO);
  EXPECT_EQ(std::string(zembra_reader_message(reader.get())), std::strerror(EACCES));
}

// GNU tar's four sparse encodings, of a file with data, a hole, data and a
// trailing hole.
struct Encoding {
  // Used as the test's name suffix, so it is kept to letters and digits.
  const char *name;
  // Pasted unquoted into the tar command line, so that the shell splits it into separate
  // arguments.
  const char *options;
  int format; // zembra_member_sparse_format()
};

const Encoding kEncodings[] = {
    {"gnu", "--format=gnu", ZEMBRA_SPARSE_GNU},
    {"pax00", "--format=pax --sparse-version=0.0", ZEMBRA_SPARSE_PAX_00},
    {"pax01", "--format=pax --sparse-version=0.1", ZEMBRA_SPARSE_PAX_01},
    {"pax10", "--format=pax --sparse-version=1.0", ZEMBRA_SPARSE_PAX_10},
};

// Gives each test a directory of its own under /tmp. dir_ is set only once the directory exists,
// and TearDown() goes by that.
class GnuTarSparse : public ::testing::TestWithParam<Encoding> {
protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but gtest still calls TearDown(), which finds
    // dir_ empty and removes nothing.
    if (std::system("tar --version > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "GNU tar is not installed";
    }
    // An array and not a pointer to a literal, because mkdtemp() writes the name it chose over the
    // X characters.
    char name[] = "/tmp/zembra-archive-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }
  std::string dir_;
};

TEST_P(GnuTarSparse, ReadsBackTheFile) {
  const std::string path = dir_ + "/file";
  // The file is 3 MiB: 5000 bytes of "a" at 0, 8192 bytes of "b" at 1 MiB, zeros elsewhere. This
  // copy in memory is what both readings are compared with.
  std::string content(3 << 20, '\0');
  content.replace(0, 5000, std::string(5000, 'a'));
  content.replace(1 << 20, 8192, std::string(8192, 'b'));
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Only the two data ranges are written, at their offsets. Writing the whole string would store
    // the zeros as data and leave no hole for tar to find.
    ASSERT_EQ(pwrite(fd, content.data(), 5000, 0), 5000);
    ASSERT_EQ(pwrite(fd, content.data() + (1 << 20), 8192, 1 << 20), 8192);
    // Extends the file from the end of the second range to 3 MiB without writing, which makes the
    // trailing hole.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
    close(fd);
  }
  const std::string archive = dir_ + "/archive.tar";
  const std::string command = std::string("tar --sparse ") + GetParam().options + " -cf '" +
                              archive + "' -C '" + dir_ + "' file";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // Twice: the stream with holes as zeros, and the pieces at their offsets.
  for (const bool pieces : {false, true}) {
    // Opened anew for each way of reading, because the reader starts where the descriptor stands
    // and the first round has moved on.
    const int fd = open(archive.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const zembra::reader_ptr reader = zembra::open_reader(fd);
    zembra_member *m = nullptr;
    ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0) << zembra_reader_message(reader.get());
    EXPECT_EQ(zembra::member_name(m), "file");
    EXPECT_EQ(zembra_member_size(m), static_cast<int64_t>(content.size()));
    EXPECT_EQ(zembra_member_sparse_format(m), GetParam().format);
    // Filled with zeros beforehand. Pieces cover data only, so in that round the holes keep these
    // zeros and must still equal the file.
    std::string got(content.size(), '\0');
    std::vector<char> buffer(100000);
    int64_t offset = 0;
    std::size_t length = 0;
    int64_t at = 0;
    int status = 0;
    while ((status = pieces ? zembra_reader_read_piece(reader.get(), &offset, buffer.data(),
                                                       buffer.size(), &length)
                            : zembra_reader_read(reader.get(), buffer.data(), buffer.size(),
                                                 &length)) == 0) {
      // A piece comes with its own offset; the plain stream gives none, so there the position is
      // the sum of the lengths read so far, kept in `at`.
      const int64_t where = pieces ? offset : at;
      // Stops the test before replace() could lengthen `got`, or throw when the offset lies past
      // its end.
      ASSERT_LE(where + static_cast<int64_t>(length), static_cast<int64_t>(got.size()));
      got.replace(static_cast<std::size_t>(where), length, buffer.data(), length);
      at = where + static_cast<int64_t>(length);
    }
    EXPECT_EQ(status, ZEMBRA_END);
    // Compared inside EXPECT_TRUE so that a failure prints which round it was and not two strings
    // of 3 MiB.
    EXPECT_TRUE(got == content) << (pieces ? "pieces" : "stream");
    if (zembra_member_sparse_map(m) != nullptr) {
      EXPECT_GT(zembra_entry_sparse_count(zembra_member_sparse_map(m)), 0);
    }
    EXPECT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_END);
    close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, GnuTarSparse, ::testing::ValuesIn(kEncodings),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace

namespace {

// A callback that hands out at most `chunk` bytes a call: the format's
// magic then arrives over several reads.
struct Trickle {
  std::string bytes;
  // Must not be 0: trickle() would then return 0 on its first call, which reads as the end of the
  // input.
  std::size_t chunk;
  std::size_t at = 0;
};

// Hands out the least of what fits, the chunk and what is left, so `at` never passes the end of
// `bytes`. Ten bytes with a chunk of 7 come as 7, then 3, then 0, and 0 marks the end.
std::ptrdiff_t trickle(void *user_data, void *buffer, std::size_t capacity) {
  auto *t = static_cast<Trickle *>(user_data);
  const std::size_t n = std::min({capacity, t->chunk, t->bytes.size() - t->at});
  std::memcpy(buffer, t->bytes.data() + t->at, n);
  t->at += n;
  return static_cast<std::ptrdiff_t>(n);
}

// `plain` through `program -c`, as its own program compresses it.
std::string compressed_by(const char *program, const std::string &plain) {
  // The checks in this function are EXPECTs because ASSERT needs a function that returns void.
  // When the program fails, the failure is recorded and the caller gets whatever the output file
  // holds, perhaps nothing.
  char path[] = "/tmp/zembra-compressed-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  close(fd);
  const std::string out = std::string(path) + ".out";
  // The program sees only standard input and output, so neither its file name rules nor its
  // removal of the source come into play.
  EXPECT_EQ(std::system((std::string(program) + " -c < " + path + " > " + out).c_str()), 0);
  std::string bytes;
  if (FILE *f = std::fopen(out.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
      bytes.append(buffer, n);
    }
    std::fclose(f);
  }
  unlink(path);
  unlink(out.c_str());
  return bytes;
}

// A status other than 0 appears as its zembra_strerror() text in place of a name. A sound archive
// thus ends with the text for ZEMBRA_END, and an error shows up in the comparison at the point
// where it happened.
std::vector<std::string> names_read(const std::string &bytes, std::size_t chunk) {
  Trickle source{bytes, chunk};
  const zembra::reader_ptr reader = zembra::open_reader(trickle, &source);
  std::vector<std::string> names;
  for (const Step &step : walk(reader.get())) {
    names.push_back(step.status == 0 ? step.name : zembra_strerror(step.status));
  }
  return names;
}

const std::string kTwoMembers =
    member("first", std::string(3000, 'a')) + member("second", "bb") + end_blocks();

TEST(CompressedArchives, ReadThroughACallbackFromEachProgram) {
  const std::vector<std::string> expected = {"first", "second", zembra_strerror(ZEMBRA_END)};
  for (const char *program : {"gzip", "bzip2", "xz", "zstd"}) {
    const std::string bytes = compressed_by(program, kTwoMembers);
    // With 1 and 7 bytes a call the reader has to collect its input over many calls. With 1 MiB
    // the chunk is larger than the archive, and only the reader's own capacity limits a call.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      EXPECT_EQ(names_read(bytes, chunk), expected) << program << " in pieces of " << chunk;
    }
  }
}

TEST(CompressedArchives, DamageEndsTheReadingWithItsCause) {
  const std::string gz = compressed_by("gzip", kTwoMembers);
  struct Damage {
    const char *name;
    std::string bytes;
    const char *words;
  };
  // A gzip file ends with an 8-byte trailer. Cutting 4 bytes leaves the deflate data whole, so
  // members may well be read before the damage shows; that is why the test looks at the last step
  // only.
  const Damage cases[] = {
      {"cut short", gz.substr(0, gz.size() - 4), "gzip: unexpected end of compressed data"},
      {"trailing garbage", gz + "garbage", "gzip: trailing garbage"},
  };
  for (const Damage &c : cases) {
    Trickle source{c.bytes, 1 << 20};
    const zembra::reader_ptr reader = zembra::open_reader(trickle, &source);
    const std::vector<Step> steps = walk(reader.get());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().status, ZEMBRA_EBROKEN) << c.name;
    EXPECT_NE(steps.back().message.find(c.words), std::string::npos)
        << c.name << ": " << steps.back().message;
  }
}

// Returns the full length, which tells the writer that the whole block was taken.
std::ptrdiff_t to_string(void *user_data, const void *data, std::size_t length) {
  static_cast<std::string *>(user_data)->append(static_cast<const char *>(data), length);
  return static_cast<std::ptrdiff_t>(length);
}

TEST(CompressedArchives, WrittenCompressedAndReadBack) {
  for (const int compression : {ZEMBRA_COMPRESSION_GZIP, ZEMBRA_COMPRESSION_BZIP2,
                                ZEMBRA_COMPRESSION_XZ, ZEMBRA_COMPRESSION_ZSTD}) {
    std::string bytes;
    {
      // The writer lives in an inner block, so it is closed and destroyed before `bytes` is read
      // back.
      const zembra::writer_ptr writer = zembra::open_writer(to_string, &bytes);
      ASSERT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_LEVEL, 1), 0);
      ASSERT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_THREADS, 2), 0);
      ASSERT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, compression), 0);
      for (const char *name : {"first", "second"}) {
        const zembra::member_ptr m(zembra_member_new());
        ASSERT_EQ(zembra_member_set_name(m.get(), name, std::strlen(name)), 0);
        ASSERT_EQ(zembra_member_set_size(m.get(), 2), 0);
        ASSERT_EQ(zembra_writer_write_header(writer.get(), m.get()), 0);
        // Two bytes, as the size set on the member says.
        ASSERT_EQ(zembra_writer_write_data(writer.get(), "xy", 2), 0);
      }
      // Once a member is out, the compression stays.
      EXPECT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, 0), ZEMBRA_EINVAL);
      ASSERT_EQ(zembra_writer_close(writer.get()), 0);
    }
    EXPECT_EQ(names_read(bytes, 1000),
              (std::vector<std::string>{"first", "second", zembra_strerror(ZEMBRA_END)}))
        << compression;
    // Read as the format it is, and refused as another.
    for (const int expected : {compression, ZEMBRA_COMPRESSION_NONE}) {
      // A new source for each reading, since `at` in the old one has already moved.
      Trickle source{bytes, 1 << 20};
      const zembra::reader_ptr reader = zembra::open_reader(trickle, &source);
      ASSERT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_COMPRESSION, expected), 0);
      zembra_member *m = nullptr;
      // Told that there is no compression, the reader takes the compressed bytes for tar blocks
      // and must call them broken; it does not fall back to detecting the format.
      EXPECT_EQ(zembra_reader_next(reader.get(), &m), expected == compression ? 0 : ZEMBRA_EBROKEN)
          << compression;
    }
  }
}

// The tar stream's bytes, which GNU tar's --totals counts: those written
// before the compression, those decompressed that the reading took.
TEST(CompressedArchives, TheTarStreamIsCountedOnBothSides) {
  for (const int compression :
       {ZEMBRA_COMPRESSION_NONE, ZEMBRA_COMPRESSION_GZIP, ZEMBRA_COMPRESSION_BZIP2,
        ZEMBRA_COMPRESSION_XZ, ZEMBRA_COMPRESSION_ZSTD}) {
    std::string bytes;
    {
      const zembra::writer_ptr writer = zembra::open_writer(to_string, &bytes);
      ASSERT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, compression), 0);
      // The counts go 0, then 512 for the header, then 3584: 3000 bytes of data fill six blocks,
      // 3072 bytes, after the header. Closing adds the end blocks and pads to a record of twenty
      // blocks, 10240. The figures are the same for each compression because they are taken before
      // it.
      EXPECT_EQ(zembra_writer_archive_bytes(writer.get()), 0);
      const zembra::member_ptr m(zembra_member_new());
      ASSERT_EQ(zembra_member_set_name(m.get(), "first", 5), 0);
      ASSERT_EQ(zembra_member_set_size(m.get(), 3000), 0);
      ASSERT_EQ(zembra_writer_write_header(writer.get(), m.get()), 0);
      EXPECT_EQ(zembra_writer_archive_bytes(writer.get()), 512) << compression;
      ASSERT_EQ(zembra_writer_write_data(writer.get(), std::string(3000, 'a').data(), 3000), 0);
      // The data's padding too, once the data is whole.
      EXPECT_EQ(zembra_writer_archive_bytes(writer.get()), 3584) << compression;
      ASSERT_EQ(zembra_writer_close(writer.get()), 0);
      EXPECT_EQ(zembra_writer_archive_bytes(writer.get()), 10240) << compression;
    }
    // Checks both directions: uncompressed output has exactly the counted size, compressed output
    // has another.
    EXPECT_EQ(bytes.size() == 10240, compression == ZEMBRA_COMPRESSION_NONE) << compression;
    Trickle source{bytes, 1000};
    const zembra::reader_ptr reader = zembra::open_reader(trickle, &source);
    // -1 means there is no count: before the first next() for each format, and throughout for an
    // archive that is not compressed.
    EXPECT_EQ(zembra_reader_archive_bytes(reader.get()), -1);
    const bool compressed = compression != ZEMBRA_COMPRESSION_NONE;
    zembra_member *m = nullptr;
    ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
    EXPECT_EQ(zembra_reader_archive_bytes(reader.get()), compressed ? 512 : -1) << compression;
    char data[1000];
    std::size_t length = 0;
    ASSERT_EQ(zembra_reader_read(reader.get(), data, sizeof data, &length), 0);
    // The 512 bytes of header and the 1000 just read. The count follows what the caller took, not
    // what has been decompressed ahead.
    EXPECT_EQ(zembra_reader_archive_bytes(reader.get()), compressed ? 1512 : -1) << compression;
    // To the end's first zero block, not the record's padding after it.
    ASSERT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_END);
    // 3584 bytes up to the end of the member's padding, and the first zero block of 512.
    EXPECT_EQ(zembra_reader_archive_bytes(reader.get()), compressed ? 4096 : -1) << compression;
  }
}

TEST(CompressedArchives, OptionsOutOfRangeAreRefused) {
  std::string bytes;
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &bytes);
  EXPECT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, 5), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_THREADS, -1), ZEMBRA_EINVAL);
  // The order matters: with no compression chosen the level 12 is accepted, and it is the choice
  // of gzip, whose levels stop at 9, that is refused afterwards.
  ASSERT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_LEVEL, 12),
            0); // nothing to refuse it yet
  EXPECT_EQ(
      zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, ZEMBRA_COMPRESSION_GZIP),
      ZEMBRA_EINVAL);
  EXPECT_STRNE(zembra_writer_message(writer.get()), "");
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, nullptr);
  EXPECT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_COMPRESSION, 5), ZEMBRA_EINVAL);
}

} // namespace

namespace {

// Bytes this process has read so far, pread included.
uint64_t bytes_read_so_far() {
  FILE *f = std::fopen("/proc/self/io", "r");
  unsigned long long rchar = 0;
  if (f != nullptr) {
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "rchar: %llu", &rchar) == 1) {
        break;
      }
    }
    std::fclose(f);
  }
  return rchar;
}

// The result of write() is passed on as it is, a short count or -1 included. `user_data` points at
// the descriptor, which must outlive the writer.
std::ptrdiff_t to_fd(void *user_data, const void *data, std::size_t length) {
  return write(*static_cast<int *>(user_data), data, length);
}

// Goes from the highest byte down, so the result does not depend on the machine's byte order: the
// bytes 100, 0, 0, 0 give 100.
uint32_t little_endian_32(const uint8_t *p) {
  uint32_t value = 0;
  for (int k = 3; k >= 0; --k) {
    value = value << 8 | p[k];
  }
  return value;
}

constexpr int kSeekMembers = 12;
constexpr std::size_t kSeekMemberSize = std::size_t{2} << 20;

// Data that does not compress, different in each member.
std::string noise(int seed) {
  std::string data(kSeekMemberSize, '\0');
  // The shifts below turn a state of 0 into 0 for good, which would make all the data zeros.
  // Adding 1 to the seed keeps the product from being 0 for seed 0. The same seed gives the same
  // bytes, so tests can build the expected data again and need not store it.
  uint64_t x = uint64_t{0x9E3779B97F4A7C15U} * (static_cast<unsigned>(seed) + 1U);
  for (char &c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return data;
}

// Each test gets a fresh archive of twelve 2 MiB members, about 24 MiB even when compressed, as
// the data is noise. The tests judge the reader by how much of those bytes it reads, so the
// members have to stay large next to their headers.
class SeekableZstd : public ::testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/zembra-seekable-XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    // The name goes at once and the file lives on through fd_ until TearDown() closes it. It
    // cannot be opened again by path, so the tests share one descriptor and its position.
    unlink(path);
    const zembra::writer_ptr writer = zembra::open_writer(to_fd, &fd_);
    ASSERT_EQ(zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_LEVEL, 1), 0);
    ASSERT_EQ(
        zembra_writer_set_option(writer.get(), ZEMBRA_WRITE_COMPRESSION, ZEMBRA_COMPRESSION_ZSTD),
        0);
    for (int i = 0; i < kSeekMembers; ++i) {
      const std::string name = "m" + std::to_string(i);
      const zembra::member_ptr m(zembra_member_new());
      ASSERT_EQ(zembra_member_set_name(m.get(), name.c_str(), name.size()), 0);
      ASSERT_EQ(zembra_member_set_size(m.get(), static_cast<int64_t>(kSeekMemberSize)), 0);
      ASSERT_EQ(zembra_writer_write_header(writer.get(), m.get()), 0);
      const std::string data = noise(i);
      ASSERT_EQ(zembra_writer_write_data(writer.get(), data.data(), data.size()), 0);
    }
    ASSERT_EQ(zembra_writer_close(writer.get()), 0);
    // Taken after the close, when the whole archive is written. The call also leaves the position
    // at the end of the file.
    size_ = static_cast<uint64_t>(lseek(fd_, 0, SEEK_END));
  }
  void TearDown() override { close(fd_); }

  void lie_in_table() {
    // Frame 1 said to be longer and frame 2 shorter: the sizes still add up,
    // but frame 2 no longer starts where the table says.
    std::array<uint8_t, 9> footer{};
    // The footer is the last 9 bytes: the number of frames in 4 bytes, a byte of flags, then 4
    // more. pread() and pwrite() leave the descriptor's position alone.
    ASSERT_EQ(pread(fd_, footer.data(), footer.size(), static_cast<off_t>(size_ - 9)), 9);
    const uint32_t frames = little_endian_32(footer.data());
    // The top bit of the flags says that the entries carry a checksum, which makes them 12 bytes
    // long and not 8. The table ends where the footer begins: 40 entries of 8 bytes would start
    // 329 bytes before the end of the file.
    const std::size_t entry = (footer[4] & 0x80) != 0 ? 12 : 8;
    const auto table = static_cast<off_t>(size_ - 9 - frames * entry);
    // Indexes count from 0, so the first frame keeps its true size. The first 4 bytes of an entry
    // are the frame's compressed size.
    for (const auto &[index, change] : {std::pair<off_t, int>{1, 100}, {2, -100}}) {
      std::array<uint8_t, 4> field{};
      ASSERT_EQ(pread(fd_, field.data(), 4, table + index * static_cast<off_t>(entry)), 4);
      uint32_t value = little_endian_32(field.data());
      // Added as a signed 64-bit number, so that -100 is a plain subtraction and does not mix
      // signed and unsigned arithmetic.
      value = static_cast<uint32_t>(static_cast<int64_t>(value) + change);
      for (int k = 0; k < 4; ++k) {
        field[static_cast<std::size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
      }
      ASSERT_EQ(pwrite(fd_, field.data(), 4, table + index * static_cast<off_t>(entry)), 4);
    }
  }

  // The names read, and the data of the member `wanted` (none for -1);
  // notices as "!message".
  // With `reports`, what the reader reports goes there as "!!message".
  std::vector<std::string> read_from_start(int wanted, std::string *data,
                                           std::vector<std::string> *reports = nullptr) {
    // The reader starts where the descriptor stands, and writing or an earlier reading has left
    // that elsewhere.
    lseek(fd_, 0, SEEK_SET);
    const zembra::reader_ptr reader = zembra::open_reader(fd_);
    if (reports != nullptr) {
      zembra_reader_set_report(
          reader.get(),
          [](void *user_data, int status, const char *name, const char *message) {
            EXPECT_EQ(status, ZEMBRA_NOTICE);
            EXPECT_STREQ(name, "");
            static_cast<std::vector<std::string> *>(user_data)->push_back(std::string("!!") +
                                                                          message);
          },
          reports);
    }
    std::vector<std::string> names;
    zembra_member *m = nullptr;
    int status = 0;
    while ((status = zembra_reader_next(reader.get(), &m)) != ZEMBRA_END) {
      // A notice is not a member, so the loop records it and asks again. Statuses other than 0 and
      // ZEMBRA_END fail the test and end the loop, which might otherwise not finish.
      if (status == ZEMBRA_NOTICE) {
        names.push_back(std::string("!") + zembra_reader_message(reader.get()));
        continue;
      }
      EXPECT_EQ(status, 0) << zembra_reader_message(reader.get());
      if (status != 0) {
        break;
      }
      names.emplace_back(zembra::member_name(m));
      // A `wanted` of -1 looks for "m-1", a name no member has, so no data is read and `data`
      // stays as it was.
      if (names.back() == "m" + std::to_string(wanted)) {
        std::vector<char> buffer(1 << 16);
        std::size_t length = 0;
        while (zembra_reader_read(reader.get(), buffer.data(), buffer.size(), &length) == 0) {
          data->append(buffer.data(), length);
        }
      }
    }
    return names;
  }

  std::vector<std::string> all_names() const {
    std::vector<std::string> names;
    for (int i = 0; i < kSeekMembers; ++i) {
      names.push_back("m" + std::to_string(i));
    }
    return names;
  }

  int fd_ = -1;
  uint64_t size_ = 0;
};

TEST_F(SeekableZstd, ListingReadsOnlyTheHeadersFrames) {
  const uint64_t before = bytes_read_so_far();
  std::string unused;
  // The names come out complete and in order although the data was passed over.
  EXPECT_EQ(read_from_start(-1, &unused), all_names());
  // Each member's first frame is read in part; a straight read takes it all.
  EXPECT_LT(bytes_read_so_far() - before, size_ / 3);
}

// After the first member, each seek to a member's frame reads its first
// block alone, the headers', rather than a piece of the data after them.
TEST_F(SeekableZstd, ListingReadsLittleMoreThanEachFramesHeaders) {
  lseek(fd_, 0, SEEK_SET);
  const zembra::reader_ptr reader = zembra::open_reader(fd_);
  // One thread and no more, so that the bytes counted below come from the listing itself.
  ASSERT_EQ(zembra_reader_set_option(reader.get(), ZEMBRA_READ_THREADS, 1), 0);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0) << zembra_reader_message(reader.get());
  // Taken after the first next(), so what opening the archive and finding the first member cost is
  // left out. The remaining eleven members must then stay below 12 * 4096 = 49152 bytes.
  const uint64_t before = bytes_read_so_far();
  int listed = 1;
  int status = 0;
  while ((status = zembra_reader_next(reader.get(), &m)) == 0) {
    ++listed;
  }
  EXPECT_EQ(status, ZEMBRA_END) << zembra_reader_message(reader.get());
  EXPECT_EQ(listed, kSeekMembers);
  EXPECT_LT(bytes_read_so_far() - before, std::size_t{kSeekMembers} * 4096);
}

TEST_F(SeekableZstd, OneMembersDataDecompressesOnlyItsFrames) {
  const uint64_t before = bytes_read_so_far();
  std::string data;
  EXPECT_EQ(read_from_start(7, &data), all_names());
  EXPECT_TRUE(data == noise(7));
  // One member is about a twelfth of the archive, which leaves the rest of the third for the other
  // members' headers.
  EXPECT_LT(bytes_read_so_far() - before, size_ / 3);
}

TEST_F(SeekableZstd, ALyingTableIsReadStraightThroughWithANotice) {
  // Done before the first count is taken, because changing the table reads from the file too.
  lie_in_table();
  const uint64_t before = bytes_read_so_far();
  std::string data;
  // Asks for the last member, which lies behind the frames whose sizes were changed, so its data
  // shows that reading went on correctly past them.
  std::vector<std::string> names = read_from_start(kSeekMembers - 1, &data);
  ASSERT_FALSE(names.empty());
  const auto notice =
      std::find_if(names.begin(), names.end(), [](const std::string &n) { return n[0] == '!'; });
  ASSERT_NE(notice, names.end());
  EXPECT_NE(notice->find("seek table does not match"), std::string::npos) << *notice;
  // Takes out one notice, wherever it came in the list. A second one would stay behind and fail
  // the comparison with all_names().
  names.erase(notice);
  EXPECT_EQ(names, all_names());
  EXPECT_TRUE(data == noise(kSeekMembers - 1));
  // The opposite bound to the other tests: with the table given up, nearly the whole file has to
  // be read.
  EXPECT_GE(bytes_read_so_far() - before, size_ * 9 / 10);
}

TEST_F(SeekableZstd, ALyingTableIsReportedWhenAskedFor) {
  lie_in_table();
  std::string data;
  std::vector<std::string> reports;
  // With a report function set, the notice goes there and next() no longer returns it, so the
  // names hold no "!" entry. Comparing the whole list of reports also shows that it comes just
  // once.
  EXPECT_EQ(read_from_start(kSeekMembers - 1, &data, &reports), all_names());
  EXPECT_TRUE(data == noise(kSeekMembers - 1));
  EXPECT_EQ(reports, std::vector<std::string>{
                         "!!seek table does not match the frames: reading straight through"});
}

} // namespace
