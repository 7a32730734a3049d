// SPDX-License-Identifier: MIT
// The writer's C API: a table of members written from records, read back by
// the library's reader, by GNU tar (listed and extracted, the holes where
// the map says) and by Python's tarfile; and the calls it refuses.
#include "support/temp_dir.h"
#include "zembra_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Regions = std::vector<std::pair<int64_t, int64_t>>; // offset, length

// One row of the table that drives the round-trip tests: it says what to write and also what each
// reader must report. Readers are checked by walking cases() again in step with the archive, so
// the order of rows is part of the expectation.
struct Case {
  std::string name;
  char type;
  std::string linkname;
  int64_t size; // the full size
  // One row breaks this rule: "only-holes" has no regions and yet is sparse. data_of and is_sparse
  // recognise it by its name, so renaming that row means changing both.
  Regions map;  // empty: stored whole
  int64_t uid;
  std::string comment; // a pax record to keep; empty for none
};

// 124 bytes with a last component of 120: longer than the 100-byte name field of a tar header, and
// no slash where a ustar prefix could take enough of it.
const std::string kLong100 = "dir/" + std::string(120, 'a');
// 3 + 6 * 51 = 309 bytes, more than ustar's prefix and name fields hold together. Each component
// is only 50 bytes long, so the path can still be created on disk when tar extracts it.
const std::string kLong255 = [] {
  std::string name = "dir";
  for (int i = 0; i < 6; ++i) {
    name += "/" + std::string(50, static_cast<char>('b' + i));
  }
  return name;
}();

// "file.txt" has to stay ahead of "hard", since extraction makes the hard link from a file already
// there. In "sparse.img" the last region ends exactly at the file's end, 1048000 + 576 = 1048576,
// so no hole follows it. The uid 3000000000 passes both a signed 32-bit integer and the seven
// octal digits of a header field.
std::vector<Case> cases() {
  return {
      {"file.txt", '0', "", 13, {}, 1000, ""},
      {"sparse.img", '0', "", 1 << 20, {{0, 10}, {300000, 5000}, {1048000, 576}}, 0, ""},
      {"only-holes", '0', "", 200000, {}, 0, ""},
      {"link", '2', "file.txt", 0, {}, 0, ""},
      {"hard", '1', "file.txt", 0, {}, 0, ""},
      {"dir/", '5', "", 0, {}, 0, ""},
      {kLong100, '0', "", 7, {}, 0, ""},
      {kLong255, '0', "", 3000, {}, 0, ""},
      {"big-uid", '0', "", 1, {}, int64_t{3000000000}, ""},
      {"caf\xC3\xA9-\xC3\x9F.txt", '0', "", 4, {}, 0, ""},
      {"commented", '0', "", 2, {}, 0, "kept as written"},
  };
}

// The member's data, holes as zeros: bytes made from the offset, so that a
// piece in the wrong place shows.
std::string data_of(const Case &c) {
  // Links and directories carry no data, so readers are expected to give nothing for them.
  if (c.type != '0') {
    return {};
  }
  std::string data(static_cast<std::size_t>(c.size), '\0');
  const auto fill = [&data](int64_t from, int64_t length) {
    for (int64_t at = from; at < from + length; ++at) {
      // The values run from 'A' to 'u' and are never zero, so data can't be mistaken for a hole.
      // Offset 0 gives 'A', 1 gives 'H', and 300000 gives (2100000 + 1195) % 53 = 10, which is
      // 'K'. The at / 251 term shifts the pattern, which would otherwise repeat every 53 bytes.
      data[static_cast<std::size_t>(at)] = static_cast<char>('A' + (at * 7 + at / 251) % 53);
    }
  };
  // Must come before the test for an empty map, which would fill the whole file with data.
  if (c.name == "only-holes") {
    return data;
  }
  if (c.map.empty()) {
    fill(0, c.size);
  }
  for (const auto &[offset, length] : c.map) {
    fill(offset, length);
  }
  return data;
}

// Decides whether a map is set on the member and which bytes write_data sends, so both sides agree
// on what is stored.
bool is_sparse(const Case &c) { return !c.map.empty() || c.name == "only-holes"; }

// Builds the member for a row. The caller lends map as scratch space, which is touched only for
// sparse rows. The checks are EXPECT_ ones because ASSERT_ can't be used in a function that
// returns a value.
zembra::member_ptr member_of(const Case &c, zembra_entry *map) {
  zembra::member_ptr m = zembra::new_member();
  EXPECT_TRUE(m);
  EXPECT_EQ(zembra_member_set_name(m.get(), c.name.data(), c.name.size()), 0);
  EXPECT_EQ(zembra_member_set_type(m.get(), c.type), 0);
  EXPECT_EQ(zembra_member_set_linkname(m.get(), c.linkname.data(), c.linkname.size()), 0);
  EXPECT_EQ(zembra_member_set_mode(m.get(), c.type == '5' ? 0755 : 0640), 0);
  EXPECT_EQ(zembra_member_set_uid(m.get(), c.uid), 0);
  EXPECT_EQ(zembra_member_set_gid(m.get(), 100), 0);
  EXPECT_EQ(zembra_member_set_uname(m.get(), "someone", 7), 0);
  // A quarter of a second past the whole one, so a reader or writer that drops the fraction is
  // noticed.
  EXPECT_EQ(zembra_member_set_mtime(m.get(), 1600000000, 250000000), 0);
  EXPECT_EQ(zembra_member_set_size(m.get(), c.size), 0);
  if (!c.comment.empty()) {
    EXPECT_EQ(
        zembra_member_add_pax_record(m.get(), "comment", 7, c.comment.data(), c.comment.size()), 0);
  }
  if (is_sparse(c)) {
    // The same entry serves one row after another, so the regions of the previous sparse row have
    // to go first.
    zembra_entry_clear(map);
    zembra_entry_set_size(map, c.size);
    // For "only-holes" this adds nothing: the map then has a size and no regions, which stands for
    // a file that is one single hole.
    for (const auto &[offset, length] : c.map) {
      EXPECT_EQ(zembra_entry_sparse_add_checked(map, offset, length), 0);
    }
    EXPECT_EQ(zembra_member_set_sparse_map(m.get(), map), 0);
  }
  return m;
}

// The stored bytes: a sparse member's regions in order, in uneven pieces.
void write_data(zembra_writer *w, const Case &c) {
  const std::string data = data_of(c);
  Regions stored = c.map;
  // A whole file is treated as one region from 0 to its size. Links and directories have size 0
  // and "only-holes" has no regions, so for them no write call is made at all.
  if (!is_sparse(c)) {
    stored = {{0, c.size}};
  }
  for (const auto &[offset, length] : stored) {
    for (int64_t at = 0; at < length;) {
      // 777 doesn't divide evenly into 512-byte blocks, so pieces straddle block boundaries. The
      // 5000-byte region goes out as six pieces of 777 and one of 338.
      const int64_t n = std::min<int64_t>(length - at, 777);
      // data holds the holes too, so a region is found at its offset in the full file, while the
      // writer gets only the stored bytes one after another.
      ASSERT_EQ(zembra_writer_write_data(w, data.data() + offset + at, static_cast<std::size_t>(n)),
                0)
          << c.name;
      at += n;
    }
  }
}

// Each test's own directory, named for this file.
struct TempDir : zembra_test::TempDir {
  TempDir() : zembra_test::TempDir("writer") {}
};

// A file that can't be opened gives an empty string, which then fails the comparison wherever data
// is expected.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Standard output of a shell command, and its exit status.
std::pair<std::string, int> run(const std::string &command) {
  std::string output;
  std::FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {"", -1};
  }
  char buffer[4096];
  std::size_t n = 0;
  // Reads to the end of output before pclose, so the command can't be stopped by a pipe that
  // nobody empties.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  return {output, pclose(pipe)};
}

std::string hex(const std::string &s) {
  std::string out;
  char two[3];
  for (const char ch : s) {
    // Without the cast a byte such as 0xC3 would be sign-extended where char is signed and print
    // as ffffffc3, of which the three-byte buffer keeps just "ff".
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(ch));
    out += two;
  }
  return out;
}

// Writes the whole table to a fresh out.tar before each test that uses it, through a file
// descriptor. A fatal failure in SetUp keeps the test body from running, so the bodies can take
// the archive as complete.
class WrittenArchive : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    archive = dir.path + "/out.tar";
    const int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    zembra::writer_ptr w = zembra::open_writer(fd);
    ASSERT_TRUE(w);
    zembra_entry *map = zembra_entry_new();
    for (const Case &c : cases()) {
      const zembra::member_ptr m = member_of(c, map);
      ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0)
          << c.name << ": " << zembra_writer_message(w.get());
      write_data(w.get(), c);
    }
    zembra_entry_free(map);
    // The writer buffers its output, so it must be closed while the descriptor is still open. The
    // descriptor stays the test's own and is closed afterwards.
    ASSERT_EQ(zembra_writer_close(w.get()), 0) << zembra_writer_message(w.get());
    close(fd);
  }

  TempDir dir;
  std::string archive;
};

TEST_F(WrittenArchive, ReadsBackThroughTheLibrary) {
  const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const zembra::reader_ptr r = zembra::open_reader(fd);
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Set by each zembra_reader_next and owned by the reader, so it is never freed here.
    zembra_member *m = nullptr;
    ASSERT_EQ(zembra_reader_next(r.get(), &m), 0) << zembra_reader_message(r.get());
    EXPECT_EQ(zembra::member_name(m), c.name);
    EXPECT_EQ(zembra_member_type(m), c.type);
    EXPECT_EQ(zembra::member_linkname(m), c.linkname);
    EXPECT_EQ(zembra_member_uid(m), c.uid);
    uint32_t ns = 0;
    EXPECT_EQ(zembra_member_mtime(m, &ns), 1600000000);
    EXPECT_EQ(ns, 250000000U);
    EXPECT_EQ(zembra_member_size(m), c.type == '0' ? c.size : 0);
    // Holds for "only-holes" as well: its map must come back as a map without regions, not as no
    // map.
    EXPECT_EQ(zembra_member_sparse_map(m) != nullptr, is_sparse(c));
    std::string data;
    char buffer[65536];
    std::size_t length = 0;
    // The end of a member's data has to show as a nonzero status, for that is the only thing that
    // ends this loop. The member's data must be read before the next call for a header.
    while (zembra_reader_read(r.get(), buffer, sizeof buffer, &length) == 0) {
      data.append(buffer, length);
    }
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of up to a
    // megabyte.
    EXPECT_TRUE(data == data_of(c));
    std::string comment;
    // Looks through the pax records the reader kept. Rows without a comment leave the string
    // empty, so a record that turns up unasked fails the check below too.
    for (std::size_t i = 0; i < zembra_member_pax_count(m); ++i) {
      const char *key = nullptr;
      const char *value = nullptr;
      std::size_t value_length = 0;
      ASSERT_EQ(zembra_member_pax_record(m, i, &key, nullptr, &value, &value_length), 0);
      if (std::strcmp(key, "comment") == 0) {
        comment.assign(value, value_length);
      }
    }
    EXPECT_EQ(comment, c.comment);
  }
  zembra_member *m = nullptr;
  // The archive has to end right after the last row; an extra member would be caught here.
  EXPECT_EQ(zembra_reader_next(r.get(), &m), ZEMBRA_END);
  close(fd);
}

TEST_F(WrittenArchive, GnuTarListsAndExtractsIt) {
  // Each option matters to the searches below. Numeric owners make tar print the uid instead of
  // "someone", and literal quoting keeps the UTF-8 name as raw bytes, which tar would otherwise
  // escape in the C locale.
  const auto [listing, listed] =
      run("LC_ALL=C tar --numeric-owner --quoting-style=literal -tvf '" + archive + "' 2>&1");
  ASSERT_EQ(listed, 0) << listing;
  for (const Case &c : cases()) {
    EXPECT_NE(listing.find(c.name), std::string::npos) << c.name << "\n" << listing;
  }
  EXPECT_NE(listing.find("-> file.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("link to file.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find(std::to_string(int64_t{3000000000})), std::string::npos) << listing;

  const std::string to = dir.path + "/x";
  ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
  // Without --no-same-owner a run as root would try to give the files the uids in the archive.
  const auto [output, extracted] =
      run("tar --no-same-owner -xf '" + archive + "' -C '" + to + "' 2>&1");
  ASSERT_EQ(extracted, 0) << output;
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = to + "/" + c.name;
    struct stat info {};
    // lstat looks at the symlink itself; stat would follow it and describe file.txt.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    if (c.type == '0') {
      EXPECT_TRUE(file_bytes(path) == data_of(c));
    } else if (c.type == '2') {
      // readlink adds no terminator. The zeroed buffer, with its last byte held back, supplies
      // one, and 8 is the length of "file.txt".
      char target[64] = {};
      EXPECT_EQ(readlink(path.c_str(), target, sizeof target - 1), 8);
      EXPECT_STREQ(target, "file.txt");
    } else if (c.type == '1') {
      struct stat first {};
      ASSERT_EQ(stat((to + "/file.txt").c_str(), &first), 0);
      // Two names for one file share an inode; a copy with equal contents would not pass.
      EXPECT_EQ(info.st_ino, first.st_ino);
    } else if (c.type == '5') {
      EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
  }
  // The holes are holes: the first data after each is where the map says.
  const int fd = open((to + "/sparse.img").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_DATA), 0);
  // 8192 lies in the hole after the first ten bytes. The file system counts whole blocks as data,
  // so with 4096-byte blocks the answer is 73 * 4096 = 299008, not 300000; hence a range. A file
  // without holes would answer 8192 itself and fail the first check.
  const off_t after_first = lseek(fd, 8192, SEEK_DATA);
  EXPECT_GT(after_first, 8192);
  EXPECT_LE(after_first, 300000);
  // The region from 300000 ends at 305000, and 310000 is past its last 4096-byte block, which ends
  // at 307200. The next data is the region at 1048000, or the start of its block.
  const off_t after_second = lseek(fd, 310000, SEEK_DATA);
  EXPECT_GT(after_second, 310000);
  EXPECT_LE(after_second, 1048000);
  close(fd);
  const int holes = open((to + "/only-holes").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holes, 0);
  errno = 0;
  // SEEK_DATA fails with ENXIO when no data lies at or after the offset, so this shows that the
  // whole file is one hole.
  EXPECT_EQ(lseek(holes, 0, SEEK_DATA), -1);
  EXPECT_EQ(errno, ENXIO);
  close(holes);
}

// The expected data goes to files on disk and the expected metadata into one text. The script
// prints a line for each member in the same layout, and the two texts are compared as a whole.
TEST_F(WrittenArchive, PythonTarfileReadsIt) {
  const std::string expect = dir.path + "/expect";
  ASSERT_EQ(mkdir(expect.c_str(), 0755), 0);
  std::string wanted;
  int index = 0;
  for (const Case &c : cases()) {
    // Files are named by row number because member names contain slashes; the script counts
    // members the same way. The temporary stream closes at the end of the statement, so the data
    // is on disk before Python starts.
    std::ofstream(expect + "/" + std::to_string(index++), std::ios::binary) << data_of(c);
    const char type = c.type == '2' ? '2' : c.type == '1' ? '1' : c.type == '5' ? '5' : '0';
    // Must match the script's print field by field. Names are in hex so that no byte of theirs can
    // upset the line. Empty fields leave two spaces in a row, as in "66696c652e747874 0 13  1000
    // same" for file.txt.
    wanted += hex(c.name) + " " + type + " " + std::to_string(c.type == '0' ? c.size : 0) + " " +
              hex(c.linkname) + " " + std::to_string(c.uid) + " " + hex(c.comment) + " same\n";
  }
  // tarfile drops the slash at the end of a directory's name, so the script puts it back before
  // printing. Hard links don't count as regular files there, which agrees with the empty data_of
  // for them.
  const std::string script = R"(
import sys, tarfile
archive, expect = sys.argv[1], sys.argv[2]
with tarfile.open(archive) as t:
    for i, m in enumerate(t.getmembers()):
        name = m.name + ("/" if m.isdir() else "")
        data = t.extractfile(m).read() if m.isreg() else b""
        same = data == open(f"{expect}/{i}", "rb").read()
        print(name.encode("utf-8", "surrogateescape").hex(), m.type.decode(), m.size if m.isreg()
              else 0, m.linkname.encode().hex(), m.uid,
              m.pax_headers.get("comment", "").encode().hex(), "same" if same else "differs")
)";
  const std::string script_path = dir.path + "/read.py";
  std::ofstream(script_path) << script;
  const auto [output, status] =
      run("/usr/bin/python3 '" + script_path + "' '" + archive + "' '" + expect + "' 2>&1");
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output, wanted);
}

// A sink that takes bytes until it is told to fail.
struct Sink {
  std::string bytes;
  bool failing = false;
  // Counts refused calls as well as accepted ones, so a test can show that the writer made no
  // further attempt.
  int calls = 0;
};

// Follows the convention of write(2): the number of bytes taken, or -1 with errno set. It takes
// all it is given, so short writes are not exercised. The user pointer must be a Sink that
// outlives the writer's last call.
std::ptrdiff_t to_sink(void *user_data, const void *data, std::size_t length) {
  auto *sink = static_cast<Sink *>(user_data);
  ++sink->calls;
  if (sink->failing) {
    errno = ENOSPC;
    return -1;
  }
  sink->bytes.append(static_cast<const char *>(data), length);
  return static_cast<std::ptrdiff_t>(length);
}

// Sets just a name and a size and leaves the rest as a new member has it; such a member is written
// as a regular file, type '0'.
zembra::member_ptr plain_file(const std::string &name, int64_t size) {
  zembra::member_ptr m = zembra::new_member();
  EXPECT_EQ(zembra_member_set_name(m.get(), name.data(), name.size()), 0);
  EXPECT_EQ(zembra_member_set_size(m.get(), size), 0);
  return m;
}

TEST(WriterRefuses, DataLongerThanDeclared) {
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  const zembra::member_ptr m = plain_file("f", 3);
  ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0);
  // Four bytes against three declared: the call is refused as a whole, not cut to the three that
  // would fit.
  EXPECT_EQ(zembra_writer_write_data(w.get(), "abcd", 4), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_write_data(w.get(), "abc", 3), 0); // nothing was taken
  EXPECT_EQ(zembra_writer_write_data(w.get(), "x", 1), ZEMBRA_EINVAL);
  // The refused calls leave the writer usable, and the member is complete with its three bytes, so
  // closing succeeds.
  EXPECT_EQ(zembra_writer_close(w.get()), 0);
  // Output is padded to full records of 20 blocks, 20 * 512 = 10240 bytes.
  EXPECT_EQ(sink.bytes.size() % 10240, 0U);
  // This member needs no extended header, so its data follows a single 512-byte header. The length
  // 4 is given because the expected text includes the first NUL of the block's padding.
  EXPECT_EQ(sink.bytes.substr(512, 4), std::string("abc\0", 4));
}

TEST(WriterRefuses, AShortMemberAtClose) {
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  const zembra::member_ptr m = plain_file("f", 10);
  ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0);
  ASSERT_EQ(zembra_writer_write_data(w.get(), "abc", 3), 0);
  EXPECT_EQ(zembra_writer_close(w.get()), ZEMBRA_EINVAL);
  // Ten bytes were declared and three written, so the message must name the seven still due.
  EXPECT_NE(std::string(zembra_writer_message(w.get())).find("7 bytes"), std::string::npos)
      << zembra_writer_message(w.get());
  // The failed close ends the writer all the same: neither a header nor a path is taken after it.
  EXPECT_EQ(zembra_writer_write_header(w.get(), m.get()), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_add_path(w.get(), AT_FDCWD, ".", nullptr), ZEMBRA_EINVAL);
  EXPECT_TRUE(sink.bytes.empty()); // all of it still in the buffer
}

TEST(WriterRefuses, ArgumentsAndCallsOutOfPlace) {
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  EXPECT_EQ(zembra_writer_write_data(w.get(), "a", 1), ZEMBRA_EINVAL); // no member yet
  EXPECT_EQ(zembra_writer_add_path(w.get(), AT_FDCWD, "", nullptr), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_add_path(w.get(), AT_FDCWD, ".", ""), ZEMBRA_EINVAL);
  const zembra::member_ptr unnamed = zembra::new_member();
  EXPECT_EQ(zembra_writer_write_header(w.get(), unnamed.get()), ZEMBRA_EINVAL);
  const zembra::member_ptr m = plain_file("f", 100);
  zembra_entry *map = zembra_entry_new();
  zembra_entry_set_size(map, 100);
  zembra_entry_sparse_add_entry(map, 10, 5);
  ASSERT_EQ(zembra_member_set_sparse_map(m.get(), map), 0);
  // The region covers 10 up to 15, which fits a size of 100 but not 12. The size setter accepts
  // this, so the clash comes out only when the header is written.
  ASSERT_EQ(zembra_member_set_size(m.get(), 12), 0); // the map now passes the size
  EXPECT_EQ(zembra_writer_write_header(w.get(), m.get()), ZEMBRA_EINVAL);
  zembra_entry_free(map);
  // The calls run in order while the table is being built, and only their results are kept.
  // Several values are the first ones out of range: 1000000000 nanoseconds is one past the last
  // valid count, and mode 010000 is the first bit above 07777.
  const struct {
    const char *label;
    int status;
  } setters[] = {
      {"name with NUL", zembra_member_set_name(m.get(), "a\0b", 3)},
      {"NULL name", zembra_member_set_name(m.get(), nullptr, 0)},
      {"mode", zembra_member_set_mode(m.get(), 010000)},
      {"uid", zembra_member_set_uid(m.get(), -1)},
      {"gid", zembra_member_set_gid(m.get(), -2)},
      {"size", zembra_member_set_size(m.get(), -1)},
      {"nanoseconds", zembra_member_set_mtime(m.get(), 0, 1000000000)},
      {"device", zembra_member_set_device(m.get(), 0, int64_t{1} << 21)},
      {"type x", zembra_member_set_type(m.get(), 'x')},
      {"type 0", zembra_member_set_type(m.get(), 0)},
      {"key with =", zembra_member_add_pax_record(m.get(), "a=b", 3, "v", 1)},
      {"empty key", zembra_member_add_pax_record(m.get(), "", 0, "v", 1)},
      {"option", zembra_writer_set_option(w.get(), ZEMBRA_WRITE_RECURSIVE, 5)},
  };
  for (const auto &s : setters) {
    EXPECT_EQ(s.status, ZEMBRA_EINVAL) << s.label;
  }
  EXPECT_EQ(zembra_writer_close(w.get()), 0);
  EXPECT_EQ(zembra_writer_close(w.get()), ZEMBRA_EINVAL);
  // Nothing but zeros: an archive without members is its end marker padded to one record. None of
  // the refused headers left a byte behind.
  EXPECT_TRUE(sink.bytes == std::string(10240, '\0'));
}

TEST(WriterRefuses, AReadersMemberToTheSetters) {
  Sink sink;
  {
    const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
    const zembra::member_ptr m = plain_file("f", 1);
    ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0);
    ASSERT_EQ(zembra_writer_write_data(w.get(), "x", 1), 0);
    ASSERT_EQ(zembra_writer_close(w.get()), 0);
  }
  // A read position over the sink's bytes. The sink and this struct are declared before the
  // reader, so they outlive it.
  struct Source {
    const std::string *bytes;
    std::size_t at = 0;
  } source{&sink.bytes};
  const zembra::reader_ptr r = zembra::open_reader(
      [](void *user_data, void *buffer, std::size_t capacity) -> std::ptrdiff_t {
        auto *s = static_cast<Source *>(user_data);
        // At the end of the bytes this comes to 0, which tells the reader that the input is over.
        const std::size_t n = std::min(capacity, s->bytes->size() - s->at);
        std::memcpy(buffer, s->bytes->data() + s->at, n);
        s->at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      &source);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(r.get(), &m), 0);
  // A member handed out by a reader is read-only: the setter refuses it, and the name checked at
  // the end is still "f".
  EXPECT_EQ(zembra_member_set_name(m, "g", 1), ZEMBRA_EINVAL);
  zembra_member_free(m); // the reader's: left alone
  EXPECT_EQ(zembra::member_name(m), "f");
}

TEST(WriterOutput, AFailingWriteIsSticky) {
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  const zembra::member_ptr m = plain_file("f", 3 << 20);
  ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0);
  sink.failing = true;
  const std::string chunk(1 << 20, 'z');
  int status = 0;
  // Three chunks of 1 MiB make up the declared size. The failure shows in whichever call first
  // empties the buffer, so the test doesn't depend on the buffer's size as long as it is under 3
  // MiB.
  for (int i = 0; i < 3 && status == 0; ++i) {
    status = zembra_writer_write_data(w.get(), chunk.data(), chunk.size());
  }
  EXPECT_EQ(status, ZEMBRA_EIO);
  // The errno that to_sink set reaches the caller as the writer's message.
  EXPECT_STREQ(zembra_writer_message(w.get()), std::strerror(ENOSPC));
  const int calls = sink.calls;
  // The sink would accept bytes again, yet data, header and close must all keep returning the
  // first error.
  sink.failing = false;
  EXPECT_EQ(zembra_writer_write_data(w.get(), "z", 1), ZEMBRA_EIO);
  EXPECT_EQ(zembra_writer_write_header(w.get(), m.get()), ZEMBRA_EIO);
  EXPECT_EQ(zembra_writer_close(w.get()), ZEMBRA_EIO);
  EXPECT_EQ(sink.calls, calls); // nothing more was written
}

TEST(WriterAddPath, ReportsAndHardLinksAcrossCalls) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::ofstream(dir.path + "/a") << "data";
  ASSERT_EQ(link((dir.path + "/a").c_str(), (dir.path + "/b").c_str()), 0);
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  std::vector<std::pair<int, std::string>> reports;
  // Collects every report in order, status and message; the path argument is left unnamed because
  // it isn't checked.
  zembra_writer_set_report(
      w.get(),
      [](void *user_data, int status, const char *, const char *message) {
        static_cast<std::vector<std::pair<int, std::string>> *>(user_data)->emplace_back(status,
                                                                                         message);
      },
      &reports);
  const int dirfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "a", "first"), 0);
  EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "b", nullptr), 0);
  // A file that can't be read gives an error for that path alone: closing still returns 0 and the
  // two members before it are kept.
  EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "/missing/../c", nullptr), ZEMBRA_EFILE);
  close(dirfd);
  EXPECT_EQ(zembra_writer_close(w.get()), 0);
  // The name reported is the one stored, "first" and not "a". The notice about the stripped prefix
  // comes before the failed stat, so names are cleaned before the file is looked at.
  const std::vector<std::pair<int, std::string>> told = {
      {ZEMBRA_ADDED, "first"},
      {ZEMBRA_ADDED, "b"},
      {ZEMBRA_NOTICE, "Removing leading `/missing/../' from member names"},
      {ZEMBRA_EFILE, "/missing/../c: Cannot stat: No such file or directory"},
  };
  EXPECT_EQ(reports, told);
  // The second name is a link to the first.
  const int fd = open((dir.path + "/out.tar").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(write(fd, sink.bytes.data(), sink.bytes.size()),
            static_cast<ssize_t>(sink.bytes.size()));
  lseek(fd, 0, SEEK_SET);
  const zembra::reader_ptr r = zembra::open_reader(fd);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(r.get(), &m), 0);
  EXPECT_EQ(zembra::member_name(m), "first");
  ASSERT_EQ(zembra_reader_next(r.get(), &m), 0);
  EXPECT_EQ(zembra::member_name(m), "b");
  EXPECT_EQ(zembra_member_type(m), '1');
  // The link must name the member as stored, "first", because there is no "a" in the archive for
  // an extractor to find.
  EXPECT_EQ(zembra::member_linkname(m), "first");
  close(fd);
}

// The members of an archive in memory: "NAME TYPE" each.
std::vector<std::string> members_of(const std::string &bytes, const std::string &scratch) {
  const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  std::vector<std::string> names;
  const zembra::reader_ptr r = zembra::open_reader(fd);
  zembra_member *m = nullptr;
  while (zembra_reader_next(r.get(), &m) == 0) {
    names.push_back(std::string(zembra::member_name(m)) + " " +
                    static_cast<char>(zembra_member_type(m)));
  }
  close(fd);
  return names;
}

// What the filter is asked, and its answer: nothing named "skip", nor
// beneath it.
struct Asked {
  std::vector<std::string> questions;
};

// Answers 0 to leave a file out and 1 to keep it. Both the path on disk and the name for the
// archive are recorded, but the answer depends on the name.
int leave_out_skip(void *user_data, const char *path, const char *name) {
  static_cast<Asked *>(user_data)->questions.push_back(std::string(path) + " as " + name);
  const std::string n(name);
  // The length is checked first because for a name like "d" size() - 4 would wrap round and
  // compare would throw. The match is on the ending, so "d/skip" is refused and "d/kept" is not.
  return n.size() >= 4 && n.compare(n.size() - 4, 4, "skip") == 0 ? 0 : 1;
}

TEST(WriterAddPath, TheFilterLeavesOutWhatItRefusesAndAllBeneath) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(mkdir((dir.path + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path + "/d/skip").c_str(), 0755), 0);
  std::ofstream(dir.path + "/d/skip/f") << "f";
  std::ofstream(dir.path + "/d/kept") << "k";
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  Asked asked;
  ASSERT_EQ(zembra_writer_set_filter(w.get(), leave_out_skip, &asked), 0);
  const int dirfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "d/", nullptr), 0);
  // Leaving a path out is no error, even when it is the very path that was asked for.
  EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "d/skip", "skip"), 0);
  ASSERT_EQ(zembra_writer_set_filter(w.get(), nullptr, nullptr), 0);
  // With the filter removed the same directory goes in, which shows that the earlier refusal left
  // nothing behind for that path.
  EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "d/skip", "again"), 0);
  close(dirfd);
  EXPECT_EQ(zembra_writer_close(w.get()), 0);
  // There is no question about d/skip/f, as a refused directory isn't entered. The trailing slash
  // of "d/" is kept in the path, dropped from the name and not doubled for the children. "kept"
  // comes before "skip" although it was made later.
  EXPECT_EQ(asked.questions, (std::vector<std::string>{"d/ as d", "d/kept as d/kept",
                                                       "d/skip as d/skip", "d/skip as skip"}));
  EXPECT_EQ(members_of(sink.bytes, dir.path + "/out.tar"),
            (std::vector<std::string>{"d/ 5", "d/kept 0", "again/ 5", "again/f 0"}));
}

TEST(WriterAddPath, DereferenceStoresWhatSymlinksLeadTo) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(mkdir((dir.path + "/d").c_str(), 0755), 0);
  std::ofstream(dir.path + "/d/f") << "f";
  ASSERT_EQ(symlink("f", (dir.path + "/d/l").c_str()), 0);
  ASSERT_EQ(symlink("d", (dir.path + "/ld").c_str()), 0);
  // The dangling link sits inside d, so it matters only when ld is followed and d is walked.
  ASSERT_EQ(symlink("nowhere", (dir.path + "/d/m").c_str()), 0);
  for (const int on : {0, 1}) {
    Sink sink;
    const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
    ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_DEREFERENCE, on), 0);
    const int dirfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A symlink that leads nowhere is a file gone, as GNU tar has it.
    EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "ld", nullptr), on ? ZEMBRA_CHANGED : 0);
    close(dirfd);
    EXPECT_EQ(zembra_writer_close(w.get()), 0);
    // With dereferencing, l is stored as a regular file of its own and not as a hard link to f,
    // though both lead to the same inode.
    const std::vector<std::string> want = on ? std::vector<std::string>{"ld/ 5", "ld/f 0", "ld/l 0"}
                                             : std::vector<std::string>{"ld 2"};
    EXPECT_EQ(members_of(sink.bytes, dir.path + "/out.tar"), want) << on;
  }
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_ONE_FILE_SYSTEM, 1), 0);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_ONE_FILE_SYSTEM, 2), ZEMBRA_EINVAL);
}

// The metadata each member of an archive in memory was stored with:
// "NAME MODE UID/GID UNAME/GNAME MTIME".
std::vector<std::string> stored_metadata(const std::string &bytes, const std::string &scratch) {
  const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  std::vector<std::string> found;
  const zembra::reader_ptr r = zembra::open_reader(fd);
  zembra_member *m = nullptr;
  while (zembra_reader_next(r.get(), &m) == 0) {
    uint32_t nsec = 0;
    const int64_t mtime = zembra_member_mtime(m, &nsec);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", zembra_member_mode(m));
    // Nanoseconds are printed without leading zeros, so "1000.5" means 1000 seconds and 5
    // nanoseconds, not half a second.
    found.push_back(std::string(zembra::member_name(m)) + " " + mode + " " +
                    std::to_string(zembra_member_uid(m)) + "/" +
                    std::to_string(zembra_member_gid(m)) + " " + zembra_member_uname(m, nullptr) +
                    "/" + zembra_member_gname(m, nullptr) + " " + std::to_string(mtime) + "." +
                    std::to_string(nsec));
  }
  close(fd);
  return found;
}

// Clears the group's and others' write bits; a directory gains its search bits.
uint32_t no_write_for_others(void * /*user_data*/, uint32_t mode, int is_directory) {
  return (mode & ~022U) | (is_directory != 0 ? 0111U : 0U) | 0100000U;
}

TEST(WriterAddPath, StoresTheTimeOwnersAndModesItIsGiven) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(mkdir((dir.path + "/d").c_str(), 0700), 0);
  std::ofstream(dir.path + "/d/old") << "o";
  std::ofstream(dir.path + "/d/new") << "n";
  ASSERT_EQ(chmod((dir.path + "/d/old").c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir.path + "/d/new").c_str(), 0640), 0);
  const struct timespec old_time[2] = {{1000, 5}, {1000, 5}};
  const struct timespec new_time[2] = {{3000, 7}, {3000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path + "/d/old").c_str(), old_time, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path + "/d/new").c_str(), new_time, 0), 0);
  // Has to follow the creation of both files, since adding an entry to a directory changes its
  // modification time.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path + "/d").c_str(), new_time, 0), 0);
  for (const int clamp : {0, 1}) {
    Sink sink;
    const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
    ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_MTIME, 2000), 0);
    ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_MTIME_NSEC, 9), 0);
    // Without clamping, the given time replaces every file's own. With it, only later times are
    // brought down: 3000.7 becomes 2000.9, while 1000.5 stays as it is.
    ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_CLAMP_MTIME, clamp), 0);
    ASSERT_EQ(zembra_writer_set_owner(w.get(), "builder", 1000), 0);
    // Without a name just the number is replaced, and the member keeps the name of the file's real
    // group. The owner above gets both a name and a number.
    ASSERT_EQ(zembra_writer_set_group(w.get(), nullptr, 1001), 0);
    ASSERT_EQ(zembra_writer_set_mode_function(w.get(), no_write_for_others, nullptr), 0);
    const int dirfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "d", nullptr), 0);
    close(dirfd);
    EXPECT_EQ(zembra_writer_close(w.get()), 0);
    // The new files are expected to belong to the process's own group. A gid with no entry in the
    // group database is expected to be stored with an empty name.
    const struct group *own = getgrgid(getgid());
    const std::string group = own != nullptr ? own->gr_name : "";
    const std::string old_stored = clamp != 0 ? "1000.5" : "2000.9";
    EXPECT_EQ(
        stored_metadata(sink.bytes, dir.path + "/out.tar"),
        (std::vector<std::string>{"d/ 0711 1000/1001 builder/" + group + " 2000.9",
                                  "d/new 0640 1000/1001 builder/" + group + " 2000.9",
                                  "d/old 0644 1000/1001 builder/" + group + " " + old_stored}))
        << clamp;
  }
}

TEST(WriterAddPath, SortsADirectoryAsAsked) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(mkdir((dir.path + "/d").c_str(), 0755), 0);
  std::vector<std::pair<ino_t, std::string>> by_inode;
  // Created out of alphabetical order, so that neither creation order nor luck passes for sorting
  // by name.
  for (const char *name : {"b", "c", "a"}) {
    std::ofstream(dir.path + "/d/" + name) << name;
    struct stat info {};
    ASSERT_EQ(stat((dir.path + "/d/" + name).c_str(), &info), 0);
    by_inode.emplace_back(info.st_ino, std::string("d/") + name + " 0");
  }
  // Pairs compare by inode first, which gives the order expected for ZEMBRA_SORT_INODE. The
  // directory itself comes before its entries in every order.
  std::sort(by_inode.begin(), by_inode.end());
  std::vector<std::string> want_inode = {"d/ 5"};
  for (const auto &entry : by_inode) {
    want_inode.push_back(entry.second);
  }
  for (const int sort : {ZEMBRA_SORT_NAME, ZEMBRA_SORT_INODE, ZEMBRA_SORT_NONE}) {
    Sink sink;
    const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
    ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_SORT, sort), 0);
    const int dirfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(zembra_writer_add_path(w.get(), dirfd, "d", nullptr), 0);
    close(dirfd);
    EXPECT_EQ(zembra_writer_close(w.get()), 0);
    std::vector<std::string> got = members_of(sink.bytes, dir.path + "/out.tar");
    if (sort == ZEMBRA_SORT_NAME) {
      EXPECT_EQ(got, (std::vector<std::string>{"d/ 5", "d/a 0", "d/b 0", "d/c 0"}));
    } else if (sort == ZEMBRA_SORT_INODE) {
      EXPECT_EQ(got, want_inode);
    } else {
      // Unsorted means whatever order the file system lists, which can't be predicted, so only the
      // set of members is checked. "d/ 5" still sorts first, because a space comes before the
      // letters.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"d/ 5", "d/a 0", "d/b 0", "d/c 0"}));
    }
  }
}

TEST(WriterPaxOptions, DeleteRecordsAndNameTheHeaders) {
  const std::string long_name = "dir/" + std::string(120, 'n');
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  // The value is a pattern: "?" stands for one character, so it matches "comment" and leaves
  // "kept" alone.
  ASSERT_EQ(zembra_writer_set_pax_option(w.get(), "delete", "co?ment"), 0);
  // The test fixes the meaning of %d (directory), %f (last component) and %% (a percent sign).
  // What comes after %f is an unknown sequence and a lone % among others, which must not make the
  // option fail.
  ASSERT_EQ(zembra_writer_set_pax_option(w.get(), "exthdr.name", "%d/H%%/%f.%n%q%"), 0);
  zembra::member_ptr m = plain_file(long_name, 0);
  ASSERT_EQ(zembra_member_add_pax_record(m.get(), "comment", 7, "gone", 4), 0);
  ASSERT_EQ(zembra_member_add_pax_record(m.get(), "kept", 4, "here", 4), 0);
  ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0);
  EXPECT_EQ(zembra_writer_close(w.get()), 0);
  // The first block is the extended header's own, and its name field is 100 bytes long. "dir/H%/"
  // takes 7 of them and the letters the other 93, so whatever follows %f is cut off and the
  // expected text can leave it out.
  const std::string header_name = sink.bytes.substr(0, 100);
  EXPECT_EQ(header_name.substr(0, header_name.find('\0')),
            ("dir/H%/" + std::string(120, 'n')).substr(0, 100));
  EXPECT_EQ(sink.bytes.find("comment"), std::string::npos);
  EXPECT_NE(sink.bytes.find("kept=here"), std::string::npos);
  // The 124-byte name doesn't fit the header, so it must appear in full in a pax record. The
  // delete pattern doesn't reach records that the writer makes itself.
  EXPECT_NE(sink.bytes.find("path=" + long_name), std::string::npos);
}

TEST(WriterFormat, RefusesBadValuesAndAChoiceAfterTheFirstMember) {
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  // 2^40 would turn into 0 if it were cut to 32 bits, so the range must be checked on the full
  // 64-bit value.
  for (const int64_t bad : {int64_t{-1}, int64_t{5}, int64_t{1} << 40}) {
    EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_FORMAT, bad), ZEMBRA_EINVAL) << bad;
    EXPECT_STREQ(zembra_writer_message(w.get()), "no such format");
  }
  // The format may be changed freely until the first header is written; the last choice counts.
  ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_FORMAT, ZEMBRA_FORMAT_V7), 0);
  ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_FORMAT, ZEMBRA_FORMAT_USTAR), 0);
  const zembra::member_ptr m = plain_file("f", 0);
  ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_FORMAT, ZEMBRA_FORMAT_GNU),
            ZEMBRA_EINVAL);
  zembra::member_ptr global = plain_file("g", 0);
  // The setter accepts 'g', the type of a pax global header. It is the writer that refuses it,
  // because ustar has no such member.
  ASSERT_EQ(zembra_member_set_type(global.get(), 'g'), 0);
  EXPECT_EQ(zembra_writer_write_header(w.get(), global.get()), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_close(w.get()), 0);
  EXPECT_EQ(sink.bytes.size(), 10240U);
  // Magic and version stand at offset 257. The literal is split because "\0" followed directly by
  // "00" would be read as one octal escape.
  EXPECT_EQ(sink.bytes.substr(257, 8), std::string("ustar\0"
                                                   "00",
                                                   8)); // still ustar
  // After the one header there are only zeros, so the refused global member wrote nothing.
  EXPECT_EQ(sink.bytes.find_first_not_of('\0', 512), std::string::npos);
}

TEST(WriterFormat, UstarAndV7RefuseWhatTheyCannotHoldAndGoOn) {
  struct Refused {
    int format;
    std::string name;
    std::string linkname;
    int64_t uid;
    int64_t size;
    int64_t mtime;
    const char *why;
  };
  // 105 bytes would fit ustar's 256 in total, but the last component is 101 and the name field
  // holds 100, so no slash gives a valid split.
  const std::string unsplit = "dir/" + std::string(101, 'u');
  // Most rows are just past a limit. 2097152 is 8^7, one more than seven octal digits can hold,
  // and 1 << 33 is 8^11, one more than eleven can. A time before 1970 is refused because these
  // fields hold no sign.
  const std::vector<Refused> refused = {
      {ZEMBRA_FORMAT_USTAR, std::string(257, 'n'), "", 0, 0, 0, "(max 256)"},
      {ZEMBRA_FORMAT_USTAR, unsplit, "", 0, 0, 0, "(cannot be split)"},
      {ZEMBRA_FORMAT_V7, "dir/" + std::string(97, 'v'), "", 0, 0, 0, "(max 99)"},
      {ZEMBRA_FORMAT_USTAR, "l", std::string(101, 't'), 0, 0, 0, "link name is too long"},
      {ZEMBRA_FORMAT_V7, "u", "", 2097152, 0, 0, "value 2097152 out of uid_t range 0..2097151"},
      {ZEMBRA_FORMAT_USTAR, "s", "", 0, int64_t{1} << 33, 0, "out of off_t range"},
      {ZEMBRA_FORMAT_USTAR, "t", "", 0, 0, -1, "value -1 out of time_t range"},
  };
  for (const Refused &r : refused) {
    Sink sink;
    const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
    ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_FORMAT, r.format), 0);
    const zembra::member_ptr m = plain_file(r.name, r.size);
    if (!r.linkname.empty()) {
      ASSERT_EQ(zembra_member_set_type(m.get(), '2'), 0);
      ASSERT_EQ(zembra_member_set_linkname(m.get(), r.linkname.data(), r.linkname.size()), 0);
    }
    ASSERT_EQ(zembra_member_set_uid(m.get(), r.uid), 0);
    ASSERT_EQ(zembra_member_set_mtime(m.get(), r.mtime, 0), 0);
    // ZEMBRA_EREFUSED, unlike ZEMBRA_EINVAL, says that the call was in order but the format can't
    // hold this member.
    EXPECT_EQ(zembra_writer_write_header(w.get(), m.get()), ZEMBRA_EREFUSED) << r.why;
    const std::string message = zembra_writer_message(w.get());
    // rfind from position 0 tries only the start of the string, so this asks whether the message
    // begins with the member's name.
    EXPECT_EQ(message.rfind(r.name + ": ", 0), 0U) << message;
    EXPECT_NE(message.find(r.why), std::string::npos) << message;
    // Nothing is due of the refused member: the next one is written.
    const zembra::member_ptr next = plain_file("next", 1);
    ASSERT_EQ(zembra_writer_write_header(w.get(), next.get()), 0) << r.why;
    ASSERT_EQ(zembra_writer_write_data(w.get(), "x", 1), 0);
    ASSERT_EQ(zembra_writer_close(w.get()), 0);
    TempDir dir;
    EXPECT_EQ(members_of(sink.bytes, dir.path + "/a.tar"), std::vector<std::string>{"next 0"});
  }
}

// The library's reader on what each format makes of a sparse member with a
// long name: gnu and oldgnu an 'S' member with its map (extension blocks
// past four regions), ustar and v7 a plain one with the holes as zeros.
TEST(WriterFormat, SparseMembersAndLongNamesReadBack) {
  // 155 bytes, which ustar can split at the last slash into a prefix of 64 and a name of 90.
  const std::string name = "dir/" + std::string(60, 'x') + "/" + std::string(90, 'z');
  // Fills the 100-byte name field completely, leaving no room for a NUL, so the reader has to stop
  // at the end of the field.
  const std::string v7_name = std::string(100, 'y');
  Regions map;
  // 30 regions, each with a hole before it. An old GNU header holds 4 and an extension block 21,
  // so the map needs more than one such block and the chain between them is tested.
  for (int64_t i = 0; i < 30; ++i) {
    map.emplace_back(i * 8192 + 512, 1024);
  }
  // The size, 245860, is not a multiple of 512, and the last region ends at 239104, so the file
  // closes with a hole that stops in the middle of a block.
  const Case sparse{"", '0', "", 30 * 8192 + 100, map, 0, ""};
  const struct {
    int format;
    int sparse_format;
  } formats[] = {{ZEMBRA_FORMAT_GNU, ZEMBRA_SPARSE_GNU},
                 {ZEMBRA_FORMAT_OLDGNU, ZEMBRA_SPARSE_GNU},
                 {ZEMBRA_FORMAT_USTAR, ZEMBRA_SPARSE_NONE},
                 {ZEMBRA_FORMAT_V7, ZEMBRA_SPARSE_NONE}};
  for (const auto &f : formats) {
    Case c = sparse;
    c.name = f.format == ZEMBRA_FORMAT_V7 ? v7_name : name;
    Sink sink;
    const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
    ASSERT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_FORMAT, f.format), 0);
    zembra_entry *entry = zembra_entry_new();
    const zembra::member_ptr m = member_of(c, entry);
    // Freed before the header is written: once set, the map must not depend on this entry any
    // more.
    zembra_entry_free(entry);
    ASSERT_EQ(zembra_writer_write_header(w.get(), m.get()), 0) << zembra_writer_message(w.get());
    // Only the regions are sent in every format. For ustar and v7 the writer has to add the zeros
    // of the holes itself.
    write_data(w.get(), c);
    ASSERT_EQ(zembra_writer_close(w.get()), 0);
    TempDir dir;
    const std::string path = dir.path + "/a.tar";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, sink.bytes.data(), sink.bytes.size()),
              static_cast<ssize_t>(sink.bytes.size()));
    lseek(fd, 0, SEEK_SET);
    const zembra::reader_ptr r = zembra::open_reader(fd);
    zembra_member *read = nullptr;
    ASSERT_EQ(zembra_reader_next(r.get(), &read), 0) << zembra_reader_message(r.get());
    EXPECT_EQ(zembra::member_name(read), c.name);
    EXPECT_EQ(zembra_member_sparse_format(read), f.sparse_format) << f.format;
    EXPECT_EQ(zembra_member_size(read), c.size);
    // One byte more than the file should have, so there is still room when all is read and a
    // member that is too long shows in the length instead of being cut off.
    std::string data(static_cast<std::size_t>(c.size) + 1, '?');
    std::size_t length = 0;
    std::size_t at = 0;
    while (zembra_reader_read(r.get(), &data[at], data.size() - at, &length) == 0 && length > 0) {
      at += length;
    }
    data.resize(at);
    EXPECT_TRUE(data == data_of(c)) << f.format;
    EXPECT_EQ(zembra_reader_next(r.get(), &read), ZEMBRA_END);
    close(fd);
  }
}

TEST(WriterRefuses, ValuesTheOptionsDoNotTake) {
  Sink sink;
  const zembra::writer_ptr w = zembra::open_writer(to_sink, &sink);
  // Checks the edges of each range: nanoseconds run from 0 to 999999999 and clamping is 0 or 1.
  // The modification time takes even INT64_MIN, so no value there can serve as a mark for a bad
  // argument.
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_SORT, 3), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_MTIME_NSEC, 1000000000), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_MTIME_NSEC, -1), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_CLAMP_MTIME, 2), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_option(w.get(), ZEMBRA_WRITE_MTIME, INT64_MIN), 0);
  EXPECT_EQ(zembra_writer_set_owner(w.get(), "x", -2), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_group(w.get(), nullptr, -2), ZEMBRA_EINVAL);
  // A pax option is refused for a keyword that isn't supported as well as for a missing keyword or
  // value.
  EXPECT_EQ(zembra_writer_set_pax_option(w.get(), "globexthdr.name", "x"), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_pax_option(w.get(), "delete", nullptr), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_writer_set_pax_option(w.get(), nullptr, "x"), ZEMBRA_EINVAL);
}

} // namespace
