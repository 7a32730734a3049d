// SPDX-License-Identifier: MIT
// The hole scan against lseek answers a healthy filesystem never gives. This
// program is linked with --wrap=lseek: the library's calls reach the wrapper
// below, which answers for a made-up layout, each case changing some answers.
#include "support/sparse_codec.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

extern "C" off_t __real_lseek(int fd, off_t offset, int whence);
extern "C" off_t __wrap_lseek(int fd, off_t offset, int whence);

namespace {

using sparse_codec::walk;

constexpr off_t kKiB = 1024;
constexpr off_t kSize = 1024 * kKiB;
// The layout the wrapper describes: stretches of data, one of a single byte,
// and holes elsewhere.
const Regions kData = {{64 * kKiB, 4 * kKiB}, {512 * kKiB, 4 * kKiB}, {768 * kKiB, 1}};
const Regions kHealthyMap = {
    {64 * kKiB, 4 * kKiB}, {512 * kKiB, 4 * kKiB}, {768 * kKiB, 1}, {kSize, 0}};
// Everything from the first data on: what the scan gives once it cannot
// trust the answers about the holes after it.
const Regions kDataFromTheFirst = {{64 * kKiB, kSize - 64 * kKiB}};

off_t failing(int error) {
  errno = error;
  return -1;
}

// What a filesystem with holes answers for the layout.
off_t healthy(off_t offset, int whence) {
  if (offset >= kSize) {
    return failing(ENXIO);
  }
  for (const region &r : kData) {
    if (offset < r.offset + r.length) {
      if (whence == SEEK_DATA) {
        return std::max<off_t>(offset, r.offset);
      }
      return offset < r.offset ? offset : r.offset + r.length;
    }
  }
  return whence == SEEK_DATA ? failing(ENXIO) : offset;
}

using Answer = off_t (*)(off_t offset, int whence);

struct FaultCase {
  const char *name;
  Answer answer;
  int status;
  int error; // errno after a failure
  Regions map;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

const FaultCase kFaultCases[] = {
    {"Healthy", healthy, 0, 0, kHealthyMap},
    {"NoHoleSupport",
     [](off_t offset, int whence) {
       return whence == SEEK_DATA ? failing(EINVAL) : healthy(offset, whence);
     },
     0,
     0,
     {{0, kSize}}},
    {"HoleSupportLostAfterTheFirstData",
     [](off_t offset, int whence) {
       return whence == SEEK_DATA && offset > 0 ? failing(EINVAL) : healthy(offset, whence);
     },
     0, 0, kDataFromTheFirst},
    {"DataFails",
     [](off_t offset, int whence) {
       return whence == SEEK_DATA ? failing(EIO) : healthy(offset, whence);
     },
     ZEMBRA_SPARSE_EIO,
     EIO,
     {}},
    {"DataFailsAfterARegion",
     [](off_t offset, int whence) {
       return whence == SEEK_DATA && offset > 0 ? failing(EIO) : healthy(offset, whence);
     },
     ZEMBRA_SPARSE_EIO,
     EIO,
     {}},
    {"HoleFails",
     [](off_t offset, int whence) {
       return whence == SEEK_HOLE ? failing(EIO) : healthy(offset, whence);
     },
     ZEMBRA_SPARSE_EIO,
     EIO,
     {}},
    {"HoleFailsWithEinval",
     [](off_t offset, int whence) {
       return whence == SEEK_HOLE ? failing(EINVAL) : healthy(offset, whence);
     },
     ZEMBRA_SPARSE_EIO,
     EINVAL,
     {}},
    // The file grew after its size was taken: the scan keeps to that size.
    {"DataAtTheSize",
     [](off_t offset, int whence) {
       return whence == SEEK_DATA && offset > 0 ? kSize : healthy(offset, whence);
     },
     0,
     0,
     {{64 * kKiB, 4 * kKiB}, {kSize, 0}}},
    {"DataPastTheSize",
     [](off_t offset, int whence) {
       return whence == SEEK_DATA && offset > 0 ? kSize + 4 * kKiB : healthy(offset, whence);
     },
     0,
     0,
     {{64 * kKiB, 4 * kKiB}, {kSize, 0}}},
    {"HolePastTheSize",
     [](off_t offset, int whence) {
       return whence == SEEK_HOLE ? kSize + 1 : healthy(offset, whence);
     },
     0, 0, kDataFromTheFirst},
    // Answers that would make no progress are taken as data to the end.
    {"HoleAtTheData",
     [](off_t offset, int whence) {
       return whence == SEEK_HOLE ? offset : healthy(offset, whence);
     },
     0, 0, kDataFromTheFirst},
    {"HoleBeforeTheData",
     [](off_t offset, int whence) {
       return whence == SEEK_HOLE ? offset - 1 : healthy(offset, whence);
     },
     0, 0, kDataFromTheFirst},
    // Data said to begin before the offset asked is data from that offset.
    {"DataBelowTheOffset",
     [](off_t offset, int whence) {
       return whence == SEEK_DATA && offset > 0 ? offset - 1 : healthy(offset, whence);
     },
     0, 0, kDataFromTheFirst},
    // A successful call may leave errno as it was; the scan must not read it then.
    {"StaleEnxio",
     [](off_t offset, int whence) {
       const off_t answer = healthy(offset, whence);
       if (answer >= 0) {
         errno = ENXIO;
       }
       return answer;
     },
     0, 0, kHealthyMap},
    {"StaleEinval",
     [](off_t offset, int whence) {
       const off_t answer = healthy(offset, whence);
       if (answer >= 0) {
         errno = EINVAL;
       }
       return answer;
     },
     0, 0, kHealthyMap},
};

// The wrapper's state: the descriptor it answers for, how, and a bound on
// the calls, so that a scan that stops making progress fails instead of
// running for ever.
int faked_fd = -1;
Answer faked_answer = nullptr;
int calls_left = 0;

class ScanFault : public LeakCheckedTest, public ::testing::WithParamInterface<FaultCase> {
protected:
  void SetUp() override {
    fd_ = memfd_create("zembra-scan", 0);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, kSize), 0);
    faked_fd = fd_;
    faked_answer = GetParam().answer;
    calls_left = 1000;
  }
  void TearDown() override {
    faked_fd = -1;
    close(fd_);
    LeakCheckedTest::TearDown();
  }
  int fd_ = -1;
};

TEST_P(ScanFault, TakesTheAnswersConservatively) {
  const FaultCase &c = GetParam();
  zembra::entry_ptr entry = zembra::make_entry();
  errno = ENXIO; // left over from an earlier call
  const int status = zembra_entry_sparse_scan(entry.get(), fd_);
  const int error = errno;
  ASSERT_GT(calls_left, 0) << "the scan kept calling lseek";
  EXPECT_EQ(status, c.status) << zembra_sparse_strerror(status);
  if (c.status != 0) {
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(walk(entry.get()), c.map);
  EXPECT_EQ(zembra_entry_size(entry.get()), kSize);
}

INSTANTIATE_TEST_SUITE_P(Answers, ScanFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace

off_t __wrap_lseek(int fd, off_t offset, int whence) {
  if (fd != faked_fd || (whence != SEEK_DATA && whence != SEEK_HOLE)) {
    return __real_lseek(fd, offset, whence);
  }
  if (--calls_left < 0) {
    return failing(EIO);
  }
  return faked_answer(offset, whence);
}
