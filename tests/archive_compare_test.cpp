// SPDX-License-Identifier: MIT
// zembra_compare_member() through the C API: members written by the
// library's writer (owned by whoever runs the test) compared with files made
// here, a row for each outcome: the same, each difference and its words,
// what is missing, what cannot be looked at, names that lead out or through
// a symlink, and the calls the function refuses.
#include "support/memory_source.h"
#include "support/tar_builder.h"
#include "zembra_archive.hpp"
#include "zembra_entry.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using zembra_test::from_memory;
using zembra_test::Memory;

namespace fs = std::filesystem;

// Stamped on the archive member by archive_of() and on the files by write_file() and
// write_sparse(), so that a row's files never differ from the member in mtime alone.
constexpr int64_t kTime = 1'500'000'000;
// The unit of the sparse rows: regions and holes start at its multiples, and holes_kept() asks
// whether the file system can keep a hole this small.
constexpr int64_t kBlock = 4096;

// What archive_of() turns into a one-member archive. The defaults describe an empty regular file
// of mode 0644, so the helpers below set only what a row is about.
struct Planned {
  std::string name;
  char type = '0';
  std::string data; // a file's; with regions, the regions' bytes in order
  std::string linkname;
  uint32_t mode = 0644;
  std::vector<std::pair<int64_t, int64_t>> regions; // a sparse file's
  // Needed where the data is shorter than the file: planned_sparse() stores 8192 bytes for a file
  // of 16384.
  int64_t size = -1;                                // -1: the data's
};

// The writer's output function. It returns the whole length to say that every byte was taken.
std::ptrdiff_t to_string(void *user_data, const void *data, std::size_t length) {
  static_cast<std::string *>(user_data)->append(static_cast<const char *>(data), length);
  return static_cast<std::ptrdiff_t>(length);
}

// The archive of one member, owned by the user running the test.
std::string archive_of(const Planned &s) {
  std::string bytes;
  const zembra::writer_ptr writer = zembra::open_writer(to_string, &bytes);
  const zembra::member_ptr m = zembra::new_member();
  EXPECT_TRUE(writer && m);
  zembra_member_set_name(m.get(), s.name.data(), s.name.size());
  zembra_member_set_type(m.get(), s.type);
  zembra_member_set_linkname(m.get(), s.linkname.data(), s.linkname.size());
  zembra_member_set_mode(m.get(), s.mode);
  // The files a setup creates belong to the user running the test, so the member has to carry the
  // same ids or the owner would count as a difference.
  zembra_member_set_uid(m.get(), getuid());
  zembra_member_set_gid(m.get(), getgid());
  zembra_member_set_mtime(m.get(), kTime, 0);
  const int64_t size = s.size >= 0 ? s.size : static_cast<int64_t>(s.data.size());
  // Only type '0' has data. A link gets size 0, and no data is written for it below.
  zembra_member_set_size(m.get(), s.type == '0' ? size : 0);
  if (!s.regions.empty()) {
    // The map tells where the regions lie in the full file, whose size is set on the map as well.
    // The data that follows holds the regions' bytes alone, with nothing for the holes.
    const zembra::entry_ptr map = zembra::make_entry();
    zembra_entry_set_size(map.get(), size);
    for (const auto &[offset, length] : s.regions) {
      zembra_entry_sparse_add_entry(map.get(), offset, length);
    }
    EXPECT_EQ(zembra_member_set_sparse_map(m.get(), map.get()), 0);
  }
  EXPECT_EQ(zembra_writer_write_header(writer.get(), m.get()), 0);
  if (s.type == '0') {
    EXPECT_EQ(zembra_writer_write_data(writer.get(), s.data.data(), s.data.size()), 0);
  }
  // The bytes are a whole archive only after the close, so it must come before the return.
  EXPECT_EQ(zembra_writer_close(writer.get()), 0);
  return bytes;
}

// One call of hear(). Equality lets a test compare whole lists of reports, and the stream operator
// makes a failed comparison readable.
struct Report {
  int status;
  std::string message;
  bool operator==(const Report &o) const { return status == o.status && message == o.message; }
};

std::ostream &operator<<(std::ostream &out, const Report &r) {
  return out << r.status << " " << r.message;
}

// Collects reports in the order they come; user_data is the test's vector. The name is not kept,
// as the expected messages begin with it. The message is copied into a string, so nothing hangs on
// the pointer after the call.
void hear(void *user_data, int status, const char * /*name*/, const char *message) {
  static_cast<std::vector<Report> *>(user_data)->push_back({status, message});
}

// Creates or replaces a file with exactly this mode and mtime. A failed ASSERT_ only leaves this
// helper: the caller goes on, with the test marked as failed.
void write_file(const std::string &path, const std::string &data, uint32_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  // The mode given to open() is cut down by the umask and ignored for a file that exists already,
  // so it is set again here.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  // Set after the write, which would otherwise move the mtime to now.
  const struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file of `size` bytes with `data` at `offset` and nothing written
// elsewhere, so that the rest is a hole where the file system keeps them.
void write_sparse(const std::string &path, int64_t size,
                  const std::vector<std::pair<int64_t, std::string>> &pieces) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto &[offset, data] : pieces) {
    // Writing at an offset past the end leaves the bytes in between unwritten, and that gap is
    // what becomes a hole.
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  }
  // Makes the hole at the end: with planned_sparse()'s layout the last piece stops at 12288, and
  // this extends the file to 16384 without writing.
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  const struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Two blocks of data with a block's hole between them, and one after.
const std::string kFirst(kBlock, 'a');
// A different byte from kFirst, so that a region holding the other's data is noticed.
const std::string kSecond(kBlock, 'b');
Planned planned_sparse() {
  Planned s;
  s.name = "s";
  s.data = kFirst + kSecond;
  // The file is data at 0 to 4096, a hole to 8192, data to 12288 and a hole to 16384.
  s.regions = {{0, kBlock}, {2 * kBlock, kBlock}};
  s.size = 4 * kBlock;
  return s;
}

using Setup = std::function<void(const std::string &root)>;

// One row: the member to archive, what to put on disk, and what the comparison must return and
// report. A null setup leaves the directory empty. In the rows, 1 goes with reports of something
// changed or missing, and the ZEMBRA_E codes with what could not be looked at.
struct Case {
  const char *name;
  Planned member;
  Setup setup;
  int expected;
  std::vector<Report> reports;
  // How many leading parts of the name are dropped before the lookup: with 1, "d/f" is compared
  // with "f"; with 2, nothing of it is left and the member passes without a report.
  int64_t strip = 0;
  // Set where the outcome depends on the file system keeping holes; the test is skipped where it
  // does not.
  bool needs_holes = false;
};

// googletest prints the parameter of a failing test, and this makes it the row's name.
std::ostream &operator<<(std::ostream &out, const Case &c) { return out << c.name; }

Planned file(const std::string &name, const std::string &data, uint32_t mode = 0644) {
  Planned s;
  s.name = name;
  s.data = data;
  s.mode = mode;
  return s;
}

// For symbolic links (type '2') and hard links (type '1'). The target goes into linkname, and
// there is no data.
Planned planned_link(const std::string &name, char type, const std::string &target) {
  Planned s;
  s.name = name;
  s.type = type;
  s.linkname = target;
  return s;
}

// Captures by value, because the setup runs long after the arguments of the table's initializer
// are gone.
Setup file_at(const std::string &path, const std::string &data, uint32_t mode = 0644) {
  return [=](const std::string &root) { write_file(root + "/" + path, data, mode); };
}

// Built during static initialization, in order of definition, so kFirst and kSecond must stay
// above it: planned_sparse() reads them here.
const std::vector<Case> kCases = {
    {"the same file", file("f", "hello\n"), file_at("f", "hello\n"), 0, {}},
    {"contents differ",
     file("f", "hello\n"),
     file_at("f", "HELLO\n"),
     1,
     {{ZEMBRA_CHANGED, "f: Contents differ"}}},
    {"size and mode differ",
     file("f", "hello\n"),
     file_at("f", "hi\n", 0600),
     1,
     {{ZEMBRA_CHANGED, "f: Mode differs"}, {ZEMBRA_CHANGED, "f: Size differs"}}},
    {"a directory where a file was",
     file("f", "x"),
     [](const std::string &root) { fs::create_directory(root + "/f"); },
     1,
     {{ZEMBRA_CHANGED, "f: File type differs"}}},
    {"nothing at the name",
     file("d/f", "x"),
     [](const std::string &root) { fs::create_directory(root + "/d"); },
     1,
     {{ZEMBRA_EMISSING, "d/f: Cannot stat: No such file or directory"}}},
    {"no directory on the way",
     file("d/f", "x"),
     nullptr,
     1,
     {{ZEMBRA_EMISSING, "d/f: Cannot stat: No such file or directory"}}},
    {"a file on the way",
     file("d/f", "x"),
     file_at("d", "x"),
     ZEMBRA_EFILE,
     {{ZEMBRA_EFILE, "d/f: Cannot stat: Not a directory"}}},
    {"a symlink on the way is not followed",
     file("d/f", "x"),
     [](const std::string &root) {
       // Through the link, d/f would be a file with the very contents expected. Following it would
       // give 0, so the row shows that the link itself stops the lookup.
       fs::create_directory(root + "/real");
       write_file(root + "/real/f", "x");
       fs::create_directory_symlink("real", root + "/d");
     },
     ZEMBRA_EUNSAFE,
     {{ZEMBRA_EUNSAFE, "d/f: Cannot stat: 'd' is a symbolic link"}}},
    {"a name with ..",
     file("../f", "x"),
     file_at("f", "x"),
     ZEMBRA_EUNSAFE,
     {{ZEMBRA_EUNSAFE, "../f: Member name contains '..'"}}},
    {"a name stripped away", file("d/f", "x"), nullptr, 0, {}, 2},
    {"a name stripped",
     file("d/f", "x"),
     file_at("f", "y"),
     1,
     {{ZEMBRA_CHANGED, "f: Contents differ"}},
     1},
    {"a symlink's target differs",
     planned_link("l", '2', "there"),
     [](const std::string &root) { fs::create_symlink("elsewhere", root + "/l"); },
     1,
     {{ZEMBRA_CHANGED, "l: Symlink differs"}}},
    {"a symlink's target is longer",
     planned_link("l", '2', "there"),
     [](const std::string &root) { fs::create_symlink("there2", root + "/l"); },
     1,
     {{ZEMBRA_CHANGED, "l: Symlink differs"}}},
    {"a file where a symlink was",
     planned_link("l", '2', "there"),
     file_at("l", "there"),
     ZEMBRA_EFILE,
     {{ZEMBRA_EFILE, "l: Cannot readlink: Invalid argument"}}},
    {"a symlink missing",
     planned_link("l", '2', "there"),
     nullptr,
     1,
     {{ZEMBRA_EMISSING, "l: Cannot readlink: No such file or directory"}}},
    {"a symlink's directory missing",
     planned_link("d/l", '2', "there"),
     nullptr,
     1,
     {{ZEMBRA_EMISSING, "d/l: Cannot readlink: No such file or directory"}}},
    {"hard links, one file",
     planned_link("h", '1', "f"),
     [](const std::string &root) {
       // Both names lead to one inode, which is what the comparison has to find.
       write_file(root + "/f", "x");
       fs::create_hard_link(root + "/f", root + "/h");
     },
     0,
     {}},
    {"hard links, two files",
     planned_link("h", '1', "f"),
     [](const std::string &root) {
       // Same contents, mode and mtime, but two inodes: only the identity of the files tells them
       // apart.
       write_file(root + "/f", "x");
       write_file(root + "/h", "x");
     },
     1,
     {{ZEMBRA_CHANGED, "h: Not linked to f"}}},
    {"a hard link's target missing",
     planned_link("h", '1', "f"),
     file_at("h", "x"),
     1,
     {{ZEMBRA_EMISSING, "f: Cannot stat: No such file or directory"}}},
    {"a hard link stripped",
     planned_link("d/h", '1', "d/f"),
     [](const std::string &root) {
       // Stripping one part must apply to the link's target too: d/h becomes h and d/f becomes f,
       // and those are the names made here.
       write_file(root + "/f", "x");
       fs::create_hard_link(root + "/f", root + "/h");
     },
     0,
     {},
     1},
    {"a sparse file as the map says",
     planned_sparse(),
     [](const std::string &root) {
       // Written regions and gaps fall just where the map puts them.
       write_sparse(root + "/s", 4 * kBlock, {{0, kFirst}, {2 * kBlock, kSecond}});
     },
     0,
     {},
     0,
     true},
    {"a sparse file made dense",
     planned_sparse(),
     [](const std::string &root) {
       // Reads the same as the sparse file, all 16384 bytes, but the zeros are written out. Only
       // the place of the data shows the difference, hence the need for a file system that tells.
       write_file(root + "/s",
                  kFirst + std::string(kBlock, '\0') + kSecond + std::string(kBlock, '\0'));
     },
     1,
     {{ZEMBRA_CHANGED, "s: Holes differ: data at 4096, where the archive has a hole"}},
     0,
     true},
    {"a sparse file's hole written",
     planned_sparse(),
     [](const std::string &root) {
       // The stray byte is at 12288 + 700 = 12988, and the report names 12800, the multiple of 512
       // below it. A byte that is not zero shows by reading, so this row needs no support for
       // holes.
       write_sparse(root + "/s", 4 * kBlock,
                    {{0, kFirst}, {2 * kBlock, kSecond}, {3 * kBlock + 700, "z"}});
     },
     1,
     {{ZEMBRA_CHANGED, "s: File fragment at 12800 is not a hole"}}},
    {"a sparse file's data differs",
     planned_sparse(),
     [](const std::string &root) {
       // Size and holes match the map; only the second region differs, with 'a' where the archive
       // has 'b'.
       write_sparse(root + "/s", 4 * kBlock, {{0, kFirst}, {2 * kBlock, kFirst}});
     },
     1,
     {{ZEMBRA_CHANGED, "s: Contents differ"}}},
};

// Gives each test an empty directory of its own and a descriptor for it. Refused inherits this for
// tests without a parameter, so SetUp() and TearDown() must not call GetParam().
class Comparing : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    // An array and not a pointer to a literal, as mkdtemp() writes the name it chose over the X's.
    char path[] = "/tmp/zembra-compare-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    root_ = path;
    // Member names are looked up from this descriptor, so a row does not depend on the working
    // directory.
    dir_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override {
    close(dir_);
    // With an error_code, a directory that cannot be removed does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The file system keeps a hole of a block, and SEEK_DATA tells it.
  bool holes_kept() {
    const std::string probe = root_ + "/probe";
    // The probe is 8192 bytes with one byte written at 4096. If the first block is kept as a hole,
    // the search for data from 0 stops at 4096; if not, at 0.
    write_sparse(probe, 2 * kBlock, {{kBlock, "x"}});
    const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool kept = fd >= 0 && lseek(fd, 0, SEEK_DATA) == kBlock;
    close(fd);
    // Removed so that the setup finds the directory empty.
    unlink(probe.c_str());
    return kept;
  }

  std::string root_;
  int dir_ = -1;
};

TEST_P(Comparing, ReportsWhatDiffers) {
  const Case &c = GetParam();
  if (c.needs_holes && !holes_kept()) {
    GTEST_SKIP() << "the file system keeps no holes of a block";
  }
  // Rows without a setup hold a null function, and calling it would throw.
  if (c.setup) {
    c.setup(root_);
  }
  // Declared before the reader, which reads from it by pointer, and so destroyed after it.
  Memory source{archive_of(c.member)};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
  ASSERT_TRUE(reader);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  std::vector<Report> reports;
  EXPECT_EQ(zembra_compare_member(reader.get(), m, dir_, c.strip, ZEMBRA_COMPARE_NUMERIC_OWNER,
                                  hear, &reports),
            c.expected);
  // Compares the whole list, so a report too many, one too few or two in the wrong order fails as
  // well.
  EXPECT_EQ(reports, c.reports);
  // The reader goes on after the comparison, wherever in the data it stopped.
  EXPECT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_END);
}

// Without a name generator the tests are numbered by row, so a row put in the middle renumbers
// those after it. The row's name shows in the printed parameter.
INSTANTIATE_TEST_SUITE_P(Members, Comparing, ::testing::ValuesIn(kCases));

// The calls refused before anything is looked at.
class Refused : public Comparing {};

// Member and file match, so the refusals cannot come from a difference between them. The read
// stands last because it moves the reader into the data, which is a ground for refusal by itself
// and would hide the others.
TEST_F(Refused, CallsThatCannotBeAnswered) {
  write_file(root_ + "/f", "hello\n");
  Memory source{archive_of(file("f", "hello\n"))};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
  ASSERT_TRUE(reader);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  // A member that did not come from this reader, which therefore has no data for it.
  const zembra::member_ptr made = zembra::new_member();
  std::vector<Report> reports;
  EXPECT_EQ(zembra_compare_member(reader.get(), made.get(), dir_, 0, 0, hear, &reports),
            ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_compare_member(reader.get(), m, dir_, -1, 0, hear, &reports), ZEMBRA_EINVAL);
  EXPECT_EQ(zembra_compare_member(reader.get(), m, dir_, 0, 2, hear, &reports), ZEMBRA_EINVAL);
  char byte = 0;
  std::size_t length = 0;
  // One byte of six is enough: the comparison needs the member's data from its start.
  ASSERT_EQ(zembra_reader_read(reader.get(), &byte, 1, &length), 0);
  EXPECT_EQ(zembra_compare_member(reader.get(), m, dir_, 0, 0, hear, &reports), ZEMBRA_EINVAL);
  // Checked once for all four calls: a refusal is told by the status alone.
  EXPECT_TRUE(reports.empty());
}

TEST_F(Refused, ARefusedMember) {
  tar_builder::Header h;
  h.name = "f";
  h.mode = "00006x4"; // not a number
  Memory source{tar_builder::header(h) + tar_builder::end_blocks()};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
  zembra_member *m = nullptr;
  // The refused header still makes a current member, and the comparison answers with the reader's
  // own status.
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), ZEMBRA_EREFUSED);
  EXPECT_EQ(zembra_compare_member(reader.get(), m, dir_, 0, 0, nullptr, nullptr), ZEMBRA_EREFUSED);
}

TEST_F(Refused, AnArchiveThatEndsInsideTheData) {
  // The file on disk is whole and of the size the header states, so the fault is the archive's: it
  // holds 1024 of the 2048 bytes.
  write_file(root_ + "/f", std::string(2048, 'x'));
  tar_builder::Header h;
  h.name = "f";
  h.size = 2048;
  Memory source{tar_builder::header(h) + std::string(1024, 'x')};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  EXPECT_EQ(zembra_compare_member(reader.get(), m, dir_, 0, ZEMBRA_COMPARE_NUMERIC_OWNER, nullptr,
                                  nullptr),
            ZEMBRA_EBROKEN);
  // The reason is left with the reader, since no report function was given.
  EXPECT_NE(std::string(zembra_reader_message(reader.get())), "");
}

} // namespace
