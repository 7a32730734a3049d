// SPDX-License-Identifier: MIT
// The hole scan on real files, and GNU tar's own archives of the same files
// decoded back to the map the scan gives, in all four of its encodings.
#include "support/sparse_codec.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sparse_codec::Outcome;
using sparse_codec::walk;

// Makes files with known data and holes, scans them into an entry and compares the map with the
// layout they were written from. A second suite has GNU tar archive the same files, steps through
// the archive's blocks, feeds the map found there to the decoder and expects the scan's map back.
// Both suites draw on one table of layouts and on a fixture that owns a scratch directory. Further
// tests cover files without holes, descriptors that cannot be scanned and a failed allocation.
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

struct Layout {
  const char *name;
  int64_t size;
  Regions writes;   // stretches written with data; the rest stays a hole
  // When the file ends in a hole, the map closes with an empty region at the size: 1 MiB with 8
  // KiB written at 0 gives {0, 8 KiB} and {1 MiB, 0}. When data reaches the end, as in
  // LeadingHole, there is no such marker.
  Regions expected; // the map the scan gives
};

void PrintTo(const Layout &l, std::ostream *out) { *out << l.name; }

// Writes are whole 4 KiB blocks, so that any filesystem with holes keeps
// exactly these stretches as data.
Layout thousands_of_regions() {
  // Data and holes of 4 KiB alternate. The last data ends at 2999 * 8 + 4 = 23996 KiB and the size
  // is 25024 KiB, so the file ends in a hole and the map has 3001 regions.
  Layout l{"ThousandsOfRegions", 3000 * 8 * kKiB + kMiB, {}, {}};
  for (int64_t i = 0; i < 3000; ++i) {
    l.writes.push_back({i * 8 * kKiB, 4 * kKiB});
  }
  l.expected = l.writes;
  l.expected.push_back({l.size, 0});
  return l;
}

const int64_t kTwelveGiB = int64_t{12} << 30;

// The out-of-memory test takes SeveralRegions by its index, 4, so new layouts belong after it.
const std::vector<Layout> kLayouts = {
    {"TrailingHole", 1 * kMiB, {{0, 8 * kKiB}}, {{0, 8 * kKiB}, {1 * kMiB, 0}}},
    {"LeadingHole", 1 * kMiB, {{1 * kMiB - 4 * kKiB, 4 * kKiB}}, {{1 * kMiB - 4 * kKiB, 4 * kKiB}}},
    {"HoleInTheMiddle",
     3 * kMiB,
     {{0, 4 * kKiB}, {3 * kMiB - 4 * kKiB, 4 * kKiB}},
     {{0, 4 * kKiB}, {3 * kMiB - 4 * kKiB, 4 * kKiB}}},
    {"AllHole", 5 * kMiB, {}, {{5 * kMiB, 0}}},
    {"SeveralRegions",
     8 * kMiB,
     {{kMiB, 4 * kKiB}, {2 * kMiB, 12 * kKiB}, {5 * kMiB, 4 * kKiB}},
     {{kMiB, 4 * kKiB}, {2 * kMiB, 12 * kKiB}, {5 * kMiB, 4 * kKiB}, {8 * kMiB, 0}}},
    {"PartialLastBlock", 1 * kMiB + 100, {{0, 4 * kKiB}}, {{0, 4 * kKiB}, {1 * kMiB + 100, 0}}},
    {"OneByteAfterAHole", 1 * kMiB + 1, {{1 * kMiB, 1}}, {{1 * kMiB, 1}}},
    {"PastEightGiB",
     kTwelveGiB,
     {{int64_t{9} << 30, 4 * kKiB}},
     {{int64_t{9} << 30, 4 * kKiB}, {kTwelveGiB, 0}}},
    thousands_of_regions(),
};

class ScratchDir : public LeakCheckedTest {
protected:
  ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string; after
    // success it holds the real path.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zembra-scan-XXXXXX";
    dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~ScratchDir() override {
    if (!dir_.empty()) {
      const std::string command = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  std::string make_file(const Layout &l) const {
    const std::string path = dir_ + "/file";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    for (const region &w : l.writes) {
      // The bytes are not zero, so a tool that looks for holes by looking for zeros cannot mistake
      // them for one.
      const std::string data(static_cast<std::size_t>(w.length), 'z');
      EXPECT_EQ(pwrite(fd, data.data(), data.size(), w.offset), w.length);
    }
    EXPECT_EQ(ftruncate(fd, l.size), 0);
    close(fd);
    return path;
  }

  std::string dir_;
};

Outcome scan(const std::string &path, int64_t *size = nullptr) {
  zembra::entry_ptr entry = zembra::make_entry();
  const int fd = open(path.c_str(), O_RDONLY);
  const int status = zembra_entry_sparse_scan(entry.get(), fd);
  close(fd);
  if (size != nullptr) {
    *size = zembra_entry_size(entry.get());
  }
  return {status, walk(entry.get())};
}

class Scan : public ScratchDir, public ::testing::WithParamInterface<Layout> {};

TEST_P(Scan, FindsTheDataAndMarksATrailingHole) {
  const std::string path = make_file(GetParam());
  int64_t size = -1;
  const Outcome out = scan(path, &size);
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.map, GetParam().expected);
  EXPECT_EQ(size, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Files, Scan, ::testing::ValuesIn(kLayouts),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(ScratchDir, ScanOfAFileWithoutHolesCountsZero) {
  // Data covers the file from 0 to its size, so the whole-data rule drops the region at the count;
  // for size 0 the write is empty and returns 0.
  for (const int64_t size : {int64_t{0}, int64_t{1}, int64_t{100}, 64 * kKiB}) {
    const std::string path = make_file({"", size, {{0, size}}, {}});
    zembra::entry_ptr entry = zembra::make_entry();
    zembra_entry_sparse_add_entry(entry.get(), 0, 0); // replaced by the scan
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(zembra_entry_sparse_scan(entry.get(), fd), 0);
    close(fd);
    EXPECT_EQ(zembra_entry_size(entry.get()), size);
    EXPECT_EQ(zembra_entry_sparse_count(entry.get()), 0) << size;
  }
}

TEST_F(ScratchDir, AllHoleCountsOne) {
  const std::string path = make_file({"", 100 * kMiB, {}, {}});
  zembra::entry_ptr entry = zembra::make_entry();
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(zembra_entry_sparse_scan(entry.get(), fd), 0);
  close(fd);
  // The one region is the empty marker at 100 MiB; it does not start at 0, so the whole-data rule
  // leaves it.
  EXPECT_EQ(zembra_entry_sparse_count(entry.get()), 1);
}

TEST_F(LeakCheckedTest, ScanRefusesWhatIsNotARegularFileAndLeavesTheMapEmpty) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    int fd;
    int error;
  };
  // Duplicating and closing gives a number that no longer names an open file; nothing may open a
  // descriptor before the loop uses it, or the number could be taken again.
  const int closed_fd = dup(pipe_fds[0]);
  close(closed_fd);
  for (const Case c : {Case{pipe_fds[0], EINVAL}, Case{closed_fd, EBADF}}) {
    zembra::entry_ptr entry = record_of_size(1000);
    zembra_entry_sparse_add_entry(entry.get(), 0, 10);
    errno = 0;
    EXPECT_EQ(zembra_entry_sparse_scan(entry.get(), c.fd), ZEMBRA_SPARSE_EIO);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(walk(entry.get()), Regions{});
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(ScratchDir, ScanThatRunsOutOfMemoryLeavesTheMapEmpty) {
  const std::string path = make_file(kLayouts[4]);
  zembra::entry_ptr entry = zembra::make_entry();
  const int fd = open(path.c_str(), O_RDONLY);
  test_heap::fail_allocation(3);
  EXPECT_EQ(zembra_entry_sparse_scan(entry.get(), fd), ZEMBRA_SPARSE_ENOMEM);
  test_heap::fail_allocation(0);
  close(fd);
  EXPECT_EQ(walk(entry.get()), Regions{});
}

// --- GNU tar's archives of the same files -----------------------------------

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Stops at the first byte that is not an octal digit, such as the closing NUL or space, or after
// width bytes; "0000644" gives 6 * 64 + 4 * 8 + 4 = 420.
int64_t octal(const std::string &block, std::size_t at, std::size_t width) {
  int64_t value = 0;
  for (std::size_t i = at; i < at + width && block[i] >= '0' && block[i] <= '7'; ++i) {
    value = value * 8 + (block[i] - '0');
  }
  return value;
}

// Decodes the map of the first sparse member of a GNU tar archive: its pax
// records and 1.0 map text, or its 'S' header and extension blocks.
Outcome decode_archive(const std::string &archive) {
  auto d = sparse_codec::make_decoder();
  zembra::entry_ptr entry = zembra::make_entry();
  zembra_sparse_decoder_start(d.get(), entry.get());
  std::size_t at = 0;
  while (at + 512 <= archive.size()) {
    const std::string block = archive.substr(at, 512);
    const char type = block[156];
    const auto size = static_cast<std::size_t>(octal(block, 124, 12));
    at += 512;
    if (type == 'x') {
      std::size_t r = at;
      while (r < at + size) {
        const std::size_t space = archive.find(' ', r);
        // The length counts the whole record, its own digits and the newline too. In "22
        // GNU.sparse.major=1" plus newline at r = 0, the equals sign is at 19 and the value has 22
        // - 19 - 2 = 1 byte.
        const std::size_t length = std::stoul(archive.substr(r, space - r));
        const std::size_t equals = archive.find('=', space);
        const std::string key = archive.substr(space + 1, equals - space - 1);
        const std::string value = archive.substr(equals + 1, r + length - equals - 2);
        EXPECT_EQ(zembra_sparse_decoder_pax_record(d.get(), key.data(), key.size(), value.data(),
                                                   value.size()),
                  0)
            << key;
        r += length;
      }
      // Contents are padded to full 512-byte blocks: 600 bytes take (600 + 511) / 512 = 2 blocks,
      // 1024 bytes. The member that the records describe comes next.
      at += (size + 511) / 512 * 512;
      continue;
    }
    if (type == 'S') {
      // The header holds the start of the map; a result of 1 asks for one more extension block.
      // These follow directly, and at already points past the header.
      int more = zembra_sparse_decoder_gnu_block(
          d.get(), reinterpret_cast<const unsigned char *>(block.data()));
      while (more == 1) {
        more = zembra_sparse_decoder_gnu_block(
            d.get(), reinterpret_cast<const unsigned char *>(archive.data() + at));
        at += 512;
      }
    } else if (zembra_sparse_decoder_format(d.get()) == ZEMBRA_SPARSE_PAX_10) {
      // Format 1.0 keeps the map as text at the head of the member's data; the 0.x formats have
      // delivered theirs through the records above.
      std::size_t used = 0;
      EXPECT_EQ(zembra_sparse_decoder_map(d.get(), archive.data() + at, size, &used), 0);
    }
    break;
  }
  const int status = zembra_sparse_decoder_finish(d.get());
  return {status, walk(entry.get())};
}

struct TarFormat {
  const char *name;
  const char *options;
  int format;
};

// pax10 gives no sparse version because 1.0 is GNU tar's default for the pax format.
const TarFormat kTarFormats[] = {
    {"gnu", "--format=gnu", ZEMBRA_SPARSE_GNU},
    {"pax10", "--format=pax", ZEMBRA_SPARSE_PAX_10},
    {"pax00", "--format=pax --sparse-version=0.0", ZEMBRA_SPARSE_PAX_00},
    {"pax01", "--format=pax --sparse-version=0.1", ZEMBRA_SPARSE_PAX_01},
};

class GnuTarMaps : public ScratchDir,
                   public ::testing::WithParamInterface<std::tuple<Layout, TarFormat>> {};

TEST_P(GnuTarMaps, DecodeToTheMapTheScanGives) {
  if (std::system("tar --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "GNU tar is not installed";
  }
  const Layout &layout = std::get<0>(GetParam());
  const TarFormat &format = std::get<1>(GetParam());
  const std::string path = make_file(layout);
  const std::string archive = dir_ + "/archive.tar";
  const std::string command = std::string("tar --sparse ") + format.options + " -cf '" + archive +
                              "' -C '" + dir_ + "' file";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Outcome from_tar = decode_archive(read_file(archive));
  ASSERT_EQ(from_tar.status, 0) << zembra_sparse_strerror(from_tar.status);
  // The comparison is with a scan of the same file, not with the table, so both sides see the
  // holes the filesystem really kept.
  EXPECT_EQ(from_tar.map, scan(path).map);
}

// A file whose data reaches the end is still sparse to GNU tar when it has a
// hole before; the layouts above all have one.
INSTANTIATE_TEST_SUITE_P(Files, GnuTarMaps,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::ValuesIn(kTarFormats)),
                         [](const auto &param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  std::get<1>(param.param).name;
                         });

} // namespace
