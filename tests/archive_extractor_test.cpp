// SPDX-License-Identifier: MIT
// Extraction through the C API, into a directory of its own beside one that
// stands for the rest of the file system: hostile members must leave that
// one as it was, the options do what they say, and a file that cannot be
// written completely is not left at its name, in place or not.
#include "support/tar_builder.h"
#include "zembra_archive.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tar_builder::end_blocks;
using tar_builder::entry;
using tar_builder::pax_header;

// Octal, as tar headers write their numbers: 1610612736 seconds. It lies far enough behind the
// clock that a time taken from the archive cannot be confused with the time of extraction.
constexpr time_t kArchiveTime = 014000000000; // tar_builder's mtime

std::string directory(const std::string &name, const std::string &mode = "0000755") {
  return entry(name, "", '5', "", mode);
}

// A GNU 0.1 sparse member of 2048 bytes: 's' at 0 and at 1024, 512 each.
std::string sparse_member(const std::string &name) {
  // The map holds pairs of offset and length, so the 1024 stored bytes fill 0-511 and 1024-1535,
  // and the rest, up to 2048, reads as zeros. The last 512 bytes are a hole too: a file that
  // merely ends with its data comes out short. The tests look for the member under
  // GNU.sparse.name, not under the header's own name.
  return pax_header({{"GNU.sparse.size", "2048"},
                     {"GNU.sparse.numblocks", "2"},
                     {"GNU.sparse.map", "0,512,1024,512"},
                     {"GNU.sparse.name", name}}) +
         entry("GNUSparseFile.0/" + name, std::string(1024, 's'));
}

// The archive's bytes, in reads of at most `step` bytes; `watch` is called
// once the reads pass `watch_at`.
struct Source {
  explicit Source(std::string archive) : bytes(std::move(archive)) {}
  std::string bytes;
  // Setting this back to 0 replays the same archive through a new reader.
  std::size_t at = 0;
  // Small against the 1 MiB members, so that a watch can fire while a file is still being written.
  std::size_t step = 4096;
  // The default is out of reach, so a source without a watch point calls nothing.
  std::size_t watch_at = SIZE_MAX;
  std::function<void()> watch;
};

// The read callback given to zembra::open_reader, with the Source as its user data. It returns the
// count copied, and 0 at the end of the bytes, which is also how a cut archive looks to the
// reader.
std::ptrdiff_t from_memory(void *user_data, void *buffer, std::size_t capacity) {
  auto *s = static_cast<Source *>(user_data);
  // Tested before the copy: with watch_at at 65536 and full reads of 4096, the call comes at the
  // start of the 17th read, when 16 have been handed over.
  if (s->at >= s->watch_at && s->watch) {
    s->watch();
    // Cleared after the call, so it fires once in a run; a test that replays the source has to set
    // it again.
    s->watch = nullptr;
  }
  // The middle term falls to 0 at the end of the bytes and can't wrap, since `at` advances by no
  // more than what was left.
  const std::size_t n = std::min({capacity, s->bytes.size() - s->at, s->step});
  std::memcpy(buffer, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<std::ptrdiff_t>(n);
}

// Holds copies of the callback's strings, so that reports can be read after the extractor is gone.
struct Report {
  int status;
  std::string name;
  std::string message;
};

// The user data must be a vector that outlives the extractor's reporting. Both strings have to be
// non-null; a report about no member has an empty name.
void hear(void *user_data, int status, const char *name, const char *message) {
  static_cast<std::vector<Report> *>(user_data)->push_back({status, name, message});
}

using Options = std::vector<std::pair<int, int64_t>>;

// What an extraction gave: each member's status, the reports, finish's.
struct Outcome {
  std::vector<int> statuses;
  std::vector<Report> reports;
  int finished = 0;
};

// A file that can't be opened gives "(none)", which keeps a missing file apart from an empty one.
// The open follows symlinks, so a test that cares about the kind of file must check that
// separately.
std::string read_file(const std::string &path) {
  std::string data;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "(none)";
  }
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

// Every name beneath `root`, symlinks not followed, directories with a '/'.
std::set<std::string> tree(const std::string &root) {
  std::set<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    // symlink_status looks at the link itself: a symlink to a directory is listed without the '/',
    // which is how the tests tell a link left in place from a real directory that replaced it.
    const bool is_directory = fs::is_directory(e.symlink_status());
    names.insert(e.path().lexically_relative(root).string() + (is_directory ? "/" : ""));
  }
  return names;
}

// Each test gets a new work directory with `target` and `outside` side by side in it, so
// "../outside" from the target reaches the other one. Extractors are made on dir_, the open
// descriptor of the target; the paths serve for setting up and checking.
class Extraction : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it can't be a string literal.
    char path[] = "/tmp/zembra-extract-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    work_ = path;
    target_ = work_ + "/target";
    outside_ = work_ + "/outside";
    ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    const int fd = open((outside_ + "/secret").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret", 6), 6);
    close(fd);
    dir_ = open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
    // A fixed umask makes the expected modes the same whatever the caller's is: 0775 comes out as
    // 0755.
    old_umask_ = umask(022);
  }

  void TearDown() override {
    umask(old_umask_);
    close(dir_);
    std::error_code ignored;
    // An archive may have left directories such as 0550, in which a plain user can't delete
    // anything. Each one gets its owner bits back as it is visited, before the walk goes into it,
    // and remove_all can then empty it.
    for (const auto &e : fs::recursive_directory_iterator(work_, ignored)) {
      // fs::permissions follows symlinks, so links are kept out here; otherwise the mode of
      // whatever they point to would change.
      if (fs::is_directory(e.symlink_status(ignored))) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(work_, ignored);
  }

  // Runs a whole archive through a reader and a new extractor: options first, then each member,
  // then finish. `outcome` is declared before the extractor because the extractor holds the
  // address of its reports.
  Outcome extract(Source &source, const Options &options = {}) {
    Outcome outcome;
    const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
    const zembra::extractor_ptr extractor = zembra::new_extractor(dir_);
    // ASSERT macros return without a value and can't be used in a function that returns one, hence
    // the expectation followed by an explicit return.
    EXPECT_TRUE(reader && extractor);
    if (!reader || !extractor) {
      return outcome;
    }
    zembra_extractor_set_report(extractor.get(), hear, &outcome.reports);
    for (const auto &[which, value] : options) {
      EXPECT_EQ(zembra_extractor_set_option(extractor.get(), which, value), 0)
          << which << " " << zembra_extractor_message(extractor.get());
    }
    for (;;) {
      zembra_member *m = nullptr;
      const int status = zembra_reader_next(reader.get(), &m);
      // A notice brings no member to extract, so it adds nothing to the statuses.
      if (status == ZEMBRA_NOTICE) {
        continue;
      }
      // A member the reader refuses still goes to the extractor, so that it has its place in the
      // statuses. Any other status, the end of the archive included, stops the loop.
      if (status != 0 && status != ZEMBRA_EREFUSED) {
        break;
      }
      const int got = zembra_extractor_extract(extractor.get(), reader.get(), m);
      outcome.statuses.push_back(got);
      // After these two there is no going on with the archive. Other failures, such as
      // ZEMBRA_EUNSAFE, let the loop run on, which is how the cases show that later members are
      // still handled.
      if (got == ZEMBRA_EBROKEN || got == ZEMBRA_EIO) {
        break;
      }
    }
    // Called after an early stop too, since modes and times of directories are set here.
    outcome.finished = zembra_extractor_finish(extractor.get());
    return outcome;
  }

  // Adds the end blocks, so the archive is complete. A test that wants a cut one builds its own
  // Source.
  Outcome extract(const std::string &archive, const Options &options = {}) {
    Source source{archive + end_blocks()};
    return extract(source, options);
  }

  // Outside the target, everything as it was; inside, no temporary left.
  void expect_nothing_outside_or_left() {
    std::set<std::string> around = tree(work_);
    for (auto it = around.begin(); it != around.end();) {
      // Drops the names beneath the target but keeps "target/" itself: "target/link" goes, and a
      // target turned into something other than a directory would still show up in the comparison.
      it = it->rfind("target/", 0) == 0 && *it != "target/" ? around.erase(it) : std::next(it);
    }
    EXPECT_EQ(around, (std::set<std::string>{"outside/", "outside/secret", "target/"}));
    EXPECT_EQ(read_file(outside_ + "/secret"), "secret");
    struct stat info {};
    ASSERT_EQ(stat((outside_ + "/secret").c_str(), &info), 0);
    // A hard link to the secret made inside the target would change neither its content nor the
    // names outside; the count going to 2 gives it away.
    EXPECT_EQ(info.st_nlink, 1U);
    for (const std::string &name : tree(target_)) {
      // Temporaries have this text in their names.
      EXPECT_EQ(name.find(".zembra-tar."), std::string::npos) << name;
    }
  }

  std::string work_;
  std::string target_;
  std::string outside_;
  int dir_ = -1;
  mode_t old_umask_ = 022;
};

// Hostile members: (case, what is in the target first, the archive from the
// work directory's path, options, each member's status, what the target
// holds at the end).
struct HostileCase {
  const char *name;
  std::function<void(int dir, const std::string &work)> before;
  // A function, not a string: the table is built before any test runs, and the work directory's
  // path is known only after SetUp.
  std::function<std::string(const std::string &work)> archive;
  Options options;
  std::vector<int> statuses;
  std::set<std::string> left; // in the target; empty: not checked
};

const HostileCase kHostile[] = {
    {"DotDotComponents",
     nullptr,
     [](const std::string &) {
       // Names that climb out at once, after one component and after two. In the third, two names
       // and three ".." end one level above the target, at the real secret. The directory member
       // must be refused as well as the files.
       return entry("../escape", "x") + entry("a/../../escape", "x") +
              entry("a/b/../../../outside/secret", "x") + directory("../outside/d/");
     },
     {},
     {ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE},
     {}},
    {"AbsoluteNamesMadeRelative",
     nullptr,
     [](const std::string &work) { return entry(work + "/outside/abs", "x"); },
     {},
     {0},
     {}},
    {"SymlinkThenMembersBeneathIt",
     nullptr,
     [](const std::string &work) {
       // The links themselves are allowed and stay, pointing outside; what is refused is going
       // through them. One is absolute and one relative, and "up/hard" has a link both in its own
       // path and in that of its target.
       return entry("link", "", '2', work + "/outside") + entry("link/file", "x") +
              directory("link/sub/") + entry("up", "", '2', "../outside") +
              entry("up/secret", "x") + entry("up/hard", "", '1', "link/secret");
     },
     {},
     {0, ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE, 0, ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE},
     {"link", "up"}},
    {"HardLinksOutOfTheTree",
     nullptr,
     [](const std::string &work) {
       // "dots2" has one name and two "..", so it ends above the target though it doesn't begin
       // with "..". The absolute one is expected to fail as ZEMBRA_ECREATE, not as unsafe; nothing
       // exists at that path beneath the target.
       return entry("dots", "", '1', "../outside/secret") +
              entry("absolute", "", '1', work + "/outside/secret") + entry("file", "f") +
              entry("dots2", "", '1', "x/../../outside/secret");
     },
     {},
     {ZEMBRA_EUNSAFE, ZEMBRA_ECREATE, 0, ZEMBRA_EUNSAFE},
     {"file"}},
    {"SymlinkToADirectoryFollowOff",
     [](int dir, const std::string &work) {
       // "sub" leads outside and "near" to a directory in the target. With following off both are
       // refused alike, wherever they lead.
       ASSERT_EQ(symlinkat((work + "/outside").c_str(), dir, "sub"), 0);
       ASSERT_EQ(mkdirat(dir, "inside", 0755), 0);
       ASSERT_EQ(symlinkat("inside", dir, "near"), 0);
     },
     [](const std::string &) {
       // The directory member replaces the symlink "sub" with a real directory, so "sub/after"
       // succeeds where "sub/file" did not.
       return entry("sub/file", "x") + entry("near/file", "x") + directory("sub/") +
              entry("sub/after", "a");
     },
     {{ZEMBRA_EXTRACT_FOLLOW_DIRECTORY_SYMLINKS, 0}},
     {ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE, 0, 0},
     {"inside/", "near", "sub/", "sub/after"}},
    {"SymlinkToADirectoryFollowOnStaysBeneath",
     [](int dir, const std::string &work) {
       ASSERT_EQ(symlinkat((work + "/outside").c_str(), dir, "sub"), 0);
       ASSERT_EQ(symlinkat("../outside", dir, "up"), 0);
       ASSERT_EQ(mkdirat(dir, "inside", 0755), 0);
       ASSERT_EQ(symlinkat("inside", dir, "near"), 0);
       // Leads out by way of another link: "near" goes to target/inside, the first ".." back to
       // the target, the second to the work directory, and from there to outside.
       ASSERT_EQ(symlinkat("near/../../outside", dir, "round"), 0);
     },
     [](const std::string &) {
       // Writing through "near" lands in inside/, and a directory member of that name leaves the
       // link as it is. "up/" names a link that leads outside, so there a real directory takes its
       // place. The hard link's target is found through "near" too.
       return entry("sub/file", "x") + entry("up/file", "x") + entry("round/file", "x") +
              entry("near/file", "n") + directory("near/") + entry("near/second", "s") +
              entry("hard", "", '1', "near/file") + directory("up/");
     },
     {{ZEMBRA_EXTRACT_FOLLOW_DIRECTORY_SYMLINKS, 1}},
     {ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE, ZEMBRA_EUNSAFE, 0, 0, 0, 0, 0},
     {"inside/", "inside/file", "inside/second", "near", "hard", "round", "sub", "up/"}},
    {"SetIdBitsDroppedWithoutTheArchiveOwner",
     nullptr,
     [](const std::string &) {
       return entry("suid", "x", '0', "", "0004755") + directory("sgid/", "0002775") +
              entry("sticky", "x", '0', "", "0001777");
     },
     {{ZEMBRA_EXTRACT_SAME_OWNER, 0}, {ZEMBRA_EXTRACT_SAME_PERMISSIONS, 0}},
     {0, 0, 0},
     {"sgid/", "sticky", "suid"}},
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name; }

class Hostile : public Extraction, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, LeavesNothingOutsideTheTarget) {
  const HostileCase &c = GetParam();
  // Tries the options on an extractor that is then thrown away: where one is refused, the case is
  // skipped with the library's reason instead of failing inside extract().
  for (const auto &[which, value] : c.options) {
    const zembra::extractor_ptr probe = zembra::new_extractor(dir_);
    if (zembra_extractor_set_option(probe.get(), which, value) != 0) {
      GTEST_SKIP() << zembra_extractor_message(probe.get());
    }
  }
  if (c.before) {
    c.before(dir_, work_);
  }
  const Outcome outcome = extract(c.archive(work_), c.options);
  EXPECT_EQ(outcome.statuses, c.statuses);
  for (const Report &r : outcome.reports) {
    // Errors have to begin with the member's name. Reports that aren't negative are not held to
    // this.
    if (r.status < 0) {
      EXPECT_EQ(r.message.rfind(r.name + ": ", 0), 0U) << r.message;
    }
  }
  expect_nothing_outside_or_left();
  if (!c.left.empty()) {
    EXPECT_EQ(tree(target_), c.left);
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Members, Hostile, ::testing::ValuesIn(kHostile),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(Extraction, AnAbsoluteNameLandsBeneathTheTargetWithOneNotice) {
  const Outcome outcome =
      extract(entry(work_ + "/outside/abs", "x") + entry(work_ + "/outside/abs2", "y"));
  // work_ begins with '/', so the plain concatenation is the full path repeated beneath the
  // target.
  EXPECT_EQ(read_file(target_ + work_ + "/outside/abs"), "x");
  int notices = 0;
  for (const Report &r : outcome.reports) {
    if (r.status == ZEMBRA_NOTICE) {
      ++notices;
      EXPECT_EQ(r.message, "Removing leading `/' from member names");
    }
  }
  EXPECT_EQ(notices, 1);
}

TEST_F(Extraction, SetIdBitsAndModesAsAUserGetsThem) {
  extract(entry("suid", "x", '0', "", "0004755") + directory("sgid/", "0002775"),
          {{ZEMBRA_EXTRACT_SAME_OWNER, 0}, {ZEMBRA_EXTRACT_SAME_PERMISSIONS, 0}});
  struct stat info {};
  ASSERT_EQ(fstatat(dir_, "suid", &info, AT_SYMLINK_NOFOLLOW), 0);
  // 04755 loses its set-user-id bit. The directory's 02775 loses the set-group-id bit and, through
  // the umask of 022, the group's write bit, which gives 0755 as well.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  ASSERT_EQ(fstatat(dir_, "sgid", &info, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  // The archive's permissions, its owner not: the set-id bits still go.
  ASSERT_EQ(unlinkat(dir_, "suid", 0), 0);
  extract(entry("suid", "x", '0', "", "0004750"),
          {{ZEMBRA_EXTRACT_SAME_OWNER, 0}, {ZEMBRA_EXTRACT_SAME_PERMISSIONS, 1}});
  ASSERT_EQ(fstatat(dir_, "suid", &info, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750U);
}

TEST_F(Extraction, OptionsOutOfRangeAreRefusedWithAMessage) {
  const zembra::extractor_ptr extractor = zembra::new_extractor(dir_);
  ASSERT_TRUE(extractor);
  // The last two rows use numbers that are no option, with a harmless value: the option itself is
  // checked, not just its value.
  const std::pair<int, int64_t> refused[] = {
      {ZEMBRA_EXTRACT_FOLLOW_DIRECTORY_SYMLINKS, 2},
      {ZEMBRA_EXTRACT_OLD_FILES, ZEMBRA_OLD_FILES_OVERWRITE + 1},
      {ZEMBRA_EXTRACT_OLD_FILES, 7},
      {ZEMBRA_EXTRACT_STRIP_COMPONENTS, -1},
      {ZEMBRA_EXTRACT_TO_FD, -2},
      {ZEMBRA_EXTRACT_TOUCH, 2},
      {ZEMBRA_EXTRACT_THREADS, -1},
      {ZEMBRA_EXTRACT_THREADS, 257},
      {0, 0},
      {ZEMBRA_EXTRACT_THREADS + 1, 0},
  };
  for (const auto &[which, value] : refused) {
    EXPECT_EQ(zembra_extractor_set_option(extractor.get(), which, value), ZEMBRA_EINVAL)
        << which << " " << value;
    EXPECT_STRNE(zembra_extractor_message(extractor.get()), "");
  }
  // The list of patterns ends with a null pointer; a null in place of the exclude list is
  // accepted.
  const char *include[] = {"user.*", nullptr};
  EXPECT_EQ(zembra_extractor_set_xattr_filter(extractor.get(), include, nullptr), 0);
}

// Options: (case, options, what is in the target first, the archive, each
// member's status, a check of the target).
struct OptionCase {
  const char *name;
  Options options;
  std::function<void(int dir)> before;
  // A plain string will do here, as no case needs the work directory's path.
  std::string archive;
  std::vector<int> statuses;
  std::function<void(int dir, const std::string &target)> check;
};

// A failed ASSERT leaves this helper only, not the test that called it. The length comes from
// strlen, so the data can't contain a NUL.
void put_file(int dir, const char *name, const char *data) {
  const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data, std::strlen(data)), static_cast<ssize_t>(std::strlen(data)));
  close(fd);
}

// Describes a symlink itself, not what it points to. On failure the result is all zeros, so the
// caller compares against defined values.
struct stat stat_of(int dir, const char *name) {
  struct stat info {};
  EXPECT_EQ(fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW), 0) << name;
  return info;
}

const OptionCase kOptions[] = {
    {"StripComponents",
     {{ZEMBRA_EXTRACT_STRIP_COMPONENTS, 1}},
     nullptr,
     entry("a/b/file", "f") + entry("a/x", "x") + entry("top", "t") +
         entry("a/hl", "", '1', "a/x") + directory("./") + directory("a/"),
     {0, 0, 0, 0, 0, 0},
     [](int dir, const std::string &target) {
       // "a/b/file" becomes "b/file". "top", "./" and "a/" have nothing left once a component is
       // gone and are passed over with status 0. The hard link's target is stripped like a name,
       // from "a/x" to "x", or the inodes could not match.
       EXPECT_EQ(tree(target), (std::set<std::string>{"b/", "b/file", "x", "hl"}));
       EXPECT_EQ(stat_of(dir, "hl").st_ino, stat_of(dir, "x").st_ino);
     }},
    {"KeepOldFiles",
     {{ZEMBRA_EXTRACT_OLD_FILES, ZEMBRA_OLD_FILES_KEEP}},
     [](int dir) { put_file(dir, "f", "old"); },
     entry("f", "new") + entry("g", "new"),
     {ZEMBRA_EEXISTS, 0},
     [](int, const std::string &target) {
       EXPECT_EQ(read_file(target + "/f"), "old");
       EXPECT_EQ(read_file(target + "/g"), "new");
     }},
    {"SkipOldFiles",
     {{ZEMBRA_EXTRACT_OLD_FILES, ZEMBRA_OLD_FILES_SKIP}},
     [](int dir) {
       put_file(dir, "f", "old");
       ASSERT_EQ(symlinkat("f", dir, "s"), 0);
     },
     entry("f", "new") + entry("s", "", '2', "elsewhere") + entry("g", "new"),
     {0, 0, 0},
     [](int dir, const std::string &target) {
       EXPECT_EQ(read_file(target + "/f"), "old");
       EXPECT_EQ(read_file(target + "/g"), "new");
       char link[16] = {};
       // The length of the link's text: 1 for the old "f", where "elsewhere" would give 9.
       EXPECT_EQ(readlinkat(dir, "s", link, sizeof link - 1), 1);
     }},
    // The old file's inode takes the content: its other link sees it. A
    // symlink in the way is replaced, never written through.
    {"OverwriteOldFiles",
     {{ZEMBRA_EXTRACT_OLD_FILES, ZEMBRA_OLD_FILES_OVERWRITE}},
     [](int dir) {
       put_file(dir, "f", "old, and longer than the new");
       // A second name for the inode. Had "f" been replaced by a new file, "other" would still
       // show the old content.
       ASSERT_EQ(linkat(dir, "f", dir, "other", 0), 0);
       put_file(dir, "kept", "kept");
       ASSERT_EQ(symlinkat("kept", dir, "s"), 0);
     },
     entry("f", "new") + entry("s", "over the link") + sparse_member("f") + entry("g", "new"),
     {0, 0, 0, 0},
     [](int dir, const std::string &target) {
       const std::string s(512, 's');
       const std::string z(512, '\0');
       // "f" comes twice in the archive, and the sparse member is the last. The holes must read as
       // zeros although the file existed before, and the length must reach 2048.
       EXPECT_EQ(read_file(target + "/other"), s + z + s + z);
       EXPECT_EQ(stat_of(dir, "f").st_ino, stat_of(dir, "other").st_ino);
       EXPECT_EQ(stat_of(dir, "f").st_mtime, kArchiveTime);
       EXPECT_TRUE(S_ISREG(stat_of(dir, "s").st_mode));
       EXPECT_EQ(read_file(target + "/s"), "over the link");
       EXPECT_EQ(read_file(target + "/kept"), "kept");
       EXPECT_EQ(read_file(target + "/g"), "new");
     }},
    {"ReplaceOldFiles",
     {},
     [](int dir) { put_file(dir, "f", "old"); },
     entry("f", "new"),
     {0},
     [](int, const std::string &target) { EXPECT_EQ(read_file(target + "/f"), "new"); }},
    {"Touch",
     {{ZEMBRA_EXTRACT_TOUCH, 1}},
     nullptr,
     entry("f", "new") + directory("d/"),
     {0, 0},
     [](int dir, const std::string &) {
       // An hour's slack allows for a slow run, and the archive's time is still far outside it.
       const time_t recent = std::time(nullptr) - 3600;
       EXPECT_GT(stat_of(dir, "f").st_mtime, recent);
       EXPECT_GT(stat_of(dir, "d").st_mtime, recent);
     }},
    {"NoOverwriteDir",
     {{ZEMBRA_EXTRACT_NO_OVERWRITE_DIR, 1}},
     [](int dir) { ASSERT_EQ(mkdirat(dir, "d", 0700), 0); },
     directory("d/", "0000755") + directory("new/", "0000750") + entry("d/f", "f"),
     {0, 0, 0},
     [](int dir, const std::string &) {
       // "d" was there before and keeps its 0700 against the archive's 0755; "new" is made by the
       // extraction and gets the archive's mode and time.
       EXPECT_EQ(stat_of(dir, "d").st_mode & 07777, 0700U);
       EXPECT_NE(stat_of(dir, "d").st_mtime, kArchiveTime);
       EXPECT_EQ(stat_of(dir, "new").st_mode & 07777, 0750U);
       EXPECT_EQ(stat_of(dir, "new").st_mtime, kArchiveTime);
     }},
};

void PrintTo(const OptionCase &c, std::ostream *out) { *out << c.name; }

class Option : public Extraction, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(Option, DoesWhatItSays) {
  const OptionCase &c = GetParam();
  if (c.before) {
    c.before(dir_);
  }
  const Outcome outcome = extract(c.archive, c.options);
  EXPECT_EQ(outcome.statuses, c.statuses);
  // finish gives 0 even where a member failed, as in KeepOldFiles.
  EXPECT_EQ(outcome.finished, 0);
  c.check(dir_, target_);
  expect_nothing_outside_or_left();
}

INSTANTIATE_TEST_SUITE_P(Options, Option, ::testing::ValuesIn(kOptions),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(Extraction, ToADescriptorTheDataWithHolesAsZerosAndNothingMade) {
  const int out = memfd_create("out", MFD_CLOEXEC);
  ASSERT_GE(out, 0);
  const Outcome outcome = extract(sparse_member("sparse") + directory("d/") +
                                      entry("plain", "plain") + entry("l", "", '2', "x"),
                                  {{ZEMBRA_EXTRACT_TO_FD, out}});
  EXPECT_EQ(outcome.statuses, (std::vector<int>{0, 0, 0, 0}));
  const std::string s(512, 's');
  const std::string z(512, '\0');
  // Opening by way of /proc starts at offset 0, whereas `out` itself stands behind the data
  // written. The members follow each other with nothing between them, and the directory and the
  // symlink add no bytes.
  EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(out)), s + z + s + z + "plain");
  close(out);
  EXPECT_EQ(tree(target_), std::set<std::string>{});
}

TEST_F(Extraction, FinishSetsDirectoriesModesAndTimesTheTargetsToo) {
  const zembra::extractor_ptr extractor = zembra::new_extractor(dir_);
  // With 0550 set at once, a plain user could make neither "d/f" nor "d/e", and making them would
  // change the time of "d" again; so both must wait for finish. None of these modes has a bit that
  // the umask would clear.
  Source source{directory("./", "0000751") + directory("d/", "0000550") + entry("d/f", "f") +
                directory("d/e/", "0000705") + end_blocks()};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
  zembra_member *m = nullptr;
  // The loop is written out because the fixture's extract() calls finish itself, and the state
  // just before that is what has to be seen.
  while (zembra_reader_next(reader.get(), &m) == 0) {
    ASSERT_EQ(zembra_extractor_extract(extractor.get(), reader.get(), m), 0);
  }
  // Until then, writable and searchable, as made.
  EXPECT_EQ(stat_of(dir_, "d").st_mode & 0700, 0700U);
  EXPECT_NE(stat_of(dir_, "d").st_mtime, kArchiveTime);
  ASSERT_EQ(zembra_extractor_finish(extractor.get()), 0);
  EXPECT_EQ(stat_of(dir_, "d").st_mode & 07777, 0550U);
  EXPECT_EQ(stat_of(dir_, "d/e").st_mode & 07777, 0705U);
  EXPECT_EQ(stat_of(dir_, "d").st_mtime, kArchiveTime);
  EXPECT_EQ(stat_of(dir_, "d/e").st_mtime, kArchiveTime);
  struct stat top {};
  // The "./" member stands for the target directory, so its mode and time go to the target as
  // well.
  ASSERT_EQ(fstat(dir_, &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0751U);
  EXPECT_EQ(top.st_mtime, kArchiveTime);
  EXPECT_EQ(read_file(target_ + "/d/f"), "f");
}

// In place or not, a file is whole at its name or not there.
class InPlace : public Extraction, public ::testing::WithParamInterface<bool> {
protected:
  Options options() const { return {{ZEMBRA_EXTRACT_IN_PLACE, GetParam() ? 1 : 0}}; }
};

TEST_P(InPlace, WritesAtItsNameOrUnderATemporary) {
  Source source{entry("big", std::string(1 << 20, 'b')) + end_blocks()};
  // 64 KiB into a member of 1 MiB: the file has been started and is far from complete.
  source.watch_at = 64 << 10;
  std::set<std::string> seen;
  source.watch = [&] { seen = tree(target_); };
  const Outcome outcome = extract(source, options());
  EXPECT_EQ(outcome.statuses, std::vector<int>{0});
  ASSERT_EQ(seen.size(), 1U);
  // The single name seen midway is "big" itself when writing in place, and something else when
  // not.
  EXPECT_EQ(*seen.begin() == "big", GetParam()) << *seen.begin();
  EXPECT_EQ(read_file(target_ + "/big"), std::string(1 << 20, 'b'));
  // Something in the way: a temporary in both modes, renamed over it.
  source.at = 0;
  source.watch_at = 64 << 10;
  source.watch = [&] { seen = tree(target_); };
  EXPECT_EQ(extract(source, options()).statuses, std::vector<int>{0});
  EXPECT_EQ(seen.size(), 2U);
  EXPECT_EQ(read_file(target_ + "/big"), std::string(1 << 20, 'b'));
}

TEST_P(InPlace, AFileTooLargeForTheLimitLeavesNothing) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // The signal's default action would end the test process; when ignored, the write fails with an
  // error the extractor can report.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  // Lowers the soft limit alone, so that it can be raised again without privileges. Of the four
  // members only "big", with 300000 bytes, goes over it.
  limit.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const Outcome outcome = extract(entry("small", "s") + entry("big", std::string(300000, 'b')) +
                                      sparse_member("sparse") + entry("after", "a"),
                                  options());
  // Put back before the checks, so that the limit applies to nothing but the extraction.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(outcome.statuses, (std::vector<int>{0, ZEMBRA_ECREATE, 0, 0}));
  EXPECT_EQ(tree(target_), (std::set<std::string>{"after", "small", "sparse"}));
  bool said = false;
  for (const Report &r : outcome.reports) {
    said = said || (r.status == ZEMBRA_ECREATE && r.message == "big: Cannot write: File too large");
  }
  EXPECT_TRUE(said);
  expect_nothing_outside_or_left();
}

TEST_P(InPlace, AnArchiveThatEndsInsideTheDataLeavesNothing) {
  const std::string whole = entry("first", "1") + entry("cut", std::string(100000, 'c'));
  // The 100000 bytes are padded to 100352 in the archive, so cutting 50000 leaves 50352 of them:
  // the header is whole and promises more data than follows.
  Source source{whole.substr(0, whole.size() - 50000)};
  const Outcome outcome = extract(source, options());
  EXPECT_EQ(outcome.statuses, (std::vector<int>{0, ZEMBRA_EBROKEN}));
  EXPECT_EQ(tree(target_), std::set<std::string>{"first"});
  // Has to stop the test here: with fewer than two reports the index below would wrap around.
  ASSERT_GE(outcome.reports.size(), 3U);
  // The reader's words first, then the member's.
  const Report &ended = outcome.reports[outcome.reports.size() - 2];
  EXPECT_EQ(ended.status, ZEMBRA_EBROKEN);
  EXPECT_EQ(ended.name, "");
  EXPECT_EQ(ended.message, "unexpected end of archive");
  EXPECT_EQ(outcome.reports.back().message, "cut: archive ends inside the member");
  expect_nothing_outside_or_left();
}

TEST_F(Extraction, OverwritingFromAnArchiveThatEndsInsideTheDataLeavesTheOldFileWhole) {
  put_file(dir_, "cut", "old");
  // Checks the old inode as well as the name: "other" would show half-written data even if "cut"
  // were put right afterwards.
  ASSERT_EQ(linkat(dir_, "cut", dir_, "other", 0), 0);
  const std::string whole = entry("cut", std::string(100000, 'c'));
  Source source{whole.substr(0, whole.size() - 50000)};
  const Outcome outcome = extract(source, {{ZEMBRA_EXTRACT_OLD_FILES, ZEMBRA_OLD_FILES_OVERWRITE}});
  EXPECT_EQ(outcome.statuses, (std::vector<int>{ZEMBRA_EBROKEN}));
  EXPECT_EQ(read_file(target_ + "/cut"), "old");
  EXPECT_EQ(read_file(target_ + "/other"), "old");
  expect_nothing_outside_or_left();
}

TEST_P(InPlace, AbandonRemovesTheFileBeingWritten) {
  const zembra::extractor_ptr extractor = zembra::new_extractor(dir_);
  ASSERT_EQ(zembra_extractor_set_option(extractor.get(), ZEMBRA_EXTRACT_IN_PLACE, GetParam()), 0);
  Source source{entry("big", std::string(1 << 20, 'b')) + entry("next", "n") + end_blocks()};
  source.watch_at = 64 << 10;
  std::set<std::string> seen;
  // Runs inside the reader's callback, so the extractor is abandoned while its own extract call is
  // still waiting for data.
  source.watch = [&] {
    seen = tree(target_);
    zembra_extractor_abandon(extractor.get());
  };
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  zembra_extractor_extract(extractor.get(), reader.get(), m);
  // Shows that there was a file to remove; without this the empty tree below would prove nothing.
  EXPECT_EQ(seen.size(), 1U);
  EXPECT_EQ(tree(target_), std::set<std::string>{});
  // The reader isn't affected and moves on to the next member, but the extractor refuses it from
  // now on and makes nothing.
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  EXPECT_EQ(zembra_extractor_extract(extractor.get(), reader.get(), m), ZEMBRA_EINVAL);
  EXPECT_EQ(tree(target_), std::set<std::string>{});
}

// Runs every InPlace test twice, with the option off and on.
INSTANTIATE_TEST_SUITE_P(Modes, InPlace, ::testing::Bool(),
                         [](const auto &test) { return test.param ? "On" : "Off"; });

TEST_F(Extraction, AMemberNotTheReadersOrWithItsDataReadIsRefused) {
  Source source{entry("a", "aaaa") + entry("b", "bbbb") + end_blocks()};
  const zembra::reader_ptr reader = zembra::open_reader(from_memory, &source);
  const zembra::extractor_ptr extractor = zembra::new_extractor(dir_);
  zembra_member *m = nullptr;
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  char byte = 0;
  std::size_t length = 0;
  // Takes one byte of "a", so its data can no longer be extracted from the beginning.
  ASSERT_EQ(zembra_reader_read(reader.get(), &byte, 1, &length), 0);
  EXPECT_EQ(zembra_extractor_extract(extractor.get(), reader.get(), m), ZEMBRA_EINVAL);
  // Skips what is left of "a". Unlike abandoning, the refusal leaves the extractor usable, and "b"
  // comes out whole.
  ASSERT_EQ(zembra_reader_next(reader.get(), &m), 0);
  EXPECT_EQ(zembra_extractor_extract(extractor.get(), reader.get(), m), 0);
  EXPECT_EQ(read_file(target_ + "/b"), "bbbb");
  EXPECT_EQ(tree(target_), std::set<std::string>{"b"});
}

} // namespace
