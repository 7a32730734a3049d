/* SPDX-License-Identifier: MIT */
// Extraction beneath one directory: a file is written at its own name when
// nothing is in the way, and under a temporary name beside its place,
// renamed into place when complete, to replace what is there; nothing is
// written through a symlink; a sparse member's holes are never written.
// What is in the way is replaced as GNU tar replaces it, a directory that is
// not empty aside. Internal to the library; never installed.
#ifndef ZEMBRA_EXTRACTOR_H
#define ZEMBRA_EXTRACTOR_H

#include "zembra_beneath.h"
#include "zembra_extractor_pool.h"
#include "zembra_reader.h"
#include "zembra_xattr.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits.h>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace ze_tar {

// overwrite: a file that is there takes the member's content in its own
// inode (its other links see it), once the content is complete beside it.
enum class OldFiles { replace, keep, skip, overwrite };

struct ExtractOptions {
  bool numeric_owner = false; // owners by their ids alone, never by name
  bool same_owner;            // the archive's owners (as root: the default)
  bool same_permissions;      // the archive's modes, umask ignored (as root: the default)
  OldFiles old_files = OldFiles::replace;
  bool no_overwrite_dir = false; // a directory already there keeps its mode, owner and time
  bool touch = false;            // times not restored
  int64_t strip_components = 0;
  bool follow_directory_symlinks = false; // beneath the top only
  bool in_place = true;
  int to_fd = -1;          // files' data to it, holes as zeros; nothing made
  MetadataChoice metadata; // attributes, ACLs and contexts restored
  unsigned threads = 1;    // writing small files; 0: one per core, up to a few; 1: none

  ExtractOptions();
};

// What the extraction tells as it goes: a status of zembra_archive.h (a
// negative one when something failed and the work went on), the name it
// is about ("" for none) and the words. A notice without a name is all in
// `text`.
using ExtractReport =
    std::function<void(int status, const std::string &name, const std::string &text)>;

// What a directory's member said, applied once everything is extracted.
struct Deferred {
  uint32_t mode;
  int64_t uid;
  int64_t gid;
  struct timespec mtime;
  MetadataRecords records; // those the options restore
};

// Allocation failures throw std::bad_alloc, after the file being made is
// removed; everything else is a status. Small files may be written on the
// pool's threads after extract() returns: their reports, and those of the
// directories made meanwhile, come in the archive's order, on the caller's
// thread, before any later member's, and finish() tells their worst status.
class Extractor {
public:
  Extractor(int root, ExtractReport report);
  ~Extractor();
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

  ExtractOptions &options() { return options_; }
  // false where symlinks cannot be followed safely (see DirectoryTree).
  bool follow_directory_symlinks(bool on);
  // 0, the member's negative status (reported), or the status that ends
  // the reading when its data could not be read (ZEMBRA_EBROKEN, ZEMBRA_EIO).
  // `ended` turns the reader's failure into that status, and tells it,
  // when the data cannot be read.
  int extract(Reader &reader, const Member &m, const std::function<int()> &ended);
  // Directories' modes and times: 0, or the worst status reported, those
  // of the files written on threads included.
  int finish();
  // Removes the files being made, if any. Async-signal-safe.
  void abandon() noexcept;
  // The files being written on threads finished, their reports dropped:
  // after memory ran out.
  void settle() noexcept;
  // Threads for the small files; the pool is made anew.
  void set_threads(unsigned threads);

private:
  class Owners {
  public:
    explicit Owners(const bool &numeric) : numeric_(numeric) {}
    int64_t user(const std::string &name, int64_t id);
    int64_t group(const std::string &name, int64_t id);

  private:
    template <typename Find>
    int64_t look_up(std::map<std::string, int64_t> &known, const std::string &name, int64_t id,
                    Find find);
    const bool &numeric_;
    std::map<std::string, int64_t> users_;
    std::map<std::string, int64_t> groups_;
  };
  struct Handle;

  int extract_member(const Member &m);
  int extract_as(const Member &m, const std::vector<std::string> &parts);
  int place(const Member &m, const std::vector<std::string> &parts);
  ExtractPool *pool();
  [[nodiscard]] bool poolable(const Member &m, const std::string &base);
  static uint64_t name_key(DirectoryTree::Node node, const std::string &base);
  [[nodiscard]] bool in_flight(DirectoryTree::Node node, const std::string &base) const;
  [[nodiscard]] bool conflicts(DirectoryTree::Node node, const std::string &base) const;
  bool queue(const Member &m, DirectoryTree::Node node, const std::string &base, int &status);
  void deliver_done();
  void flush();
  void report_job(const FileJob &job);
  void added(const std::string &name);
  void abandon_serial() noexcept;
  int place_in(int dir, const Member &m, const std::string &base);
  [[nodiscard]] bool keeps_old_files() const {
    return options_.old_files == OldFiles::keep || options_.old_files == OldFiles::skip;
  }
  [[nodiscard]] bool overwrites(int dir, const Member &m, const std::string &base) const;
  int overwrite(int dir, const Member &m, const std::string &base);
  int make_directory(const Member &m, const std::vector<std::string> &parts);
  int to_descriptor(const Member &m);
  int make_object(int dir, const char *name, const Member &m);
  bool make_in_place(int dir, const Member &m, const std::string &base, int &fd);
  bool make_temporary(int dir, const Member &m, std::string &name, int &fd, std::string &why);
  int open_link_source(const Member &m, std::string &why);
  bool fill(int dir, const std::string &made, int fd, const Member &m, std::string &why);
  bool write_file(int fd, const Member &m, std::string &why);
  bool copy_from_archive(int fd, int64_t offset, int64_t length, std::string &why);
  void apply_owner_mode_time(const Handle &h, const Deferred &d, const std::string &name,
                             bool with_mode);
  Deferred wanted(const Member &m);
  void restore_metadata_of(const Handle &h, const Deferred &d, const std::string &name);
  [[nodiscard]] uint32_t permitted_mode(uint32_t mode, bool owner_restored) const;
  [[nodiscard]] bool mode_given_at_creation(const Member &m) const;
  bool parts_of(const std::string &name, std::vector<std::string> &parts, std::string &why,
                bool link);
  int fail(int status, const std::string &name, const std::string &why);
  void warn(const std::string &name, const std::string &why);
  void archive_broken();
  void hold_pending(int dir, const std::string &name);
  void release_pending();

  ExtractReport report_;
  ExtractOptions options_;
  // Made with the first small file, unless the options want none.
  std::unique_ptr<ExtractPool> pool_;
  bool no_pool_ = false;
  std::unordered_multiset<uint64_t> flying_; // name_key() of the files in flight
  bool queued_ = false;                      // the member went to the pool
  int deferred_status_ = 0;                  // the pool's files' worst, for finish()
  const Member *member_ = nullptr;           // during extract(), as the reader gave it
  DirectoryTree tree_;
  Owners owners_;
  mode_t umask_ = 022;
  std::map<DirectoryTree::Node, Deferred> directories_;
  bool told_about_slash_ = false;
  bool told_about_link_slash_ = false;
  Reader *reader_ = nullptr;    // during extract()
  int status_ = 0;              // the member's worst status so far
  bool archive_broken_ = false; // the archive ended inside a member
  const std::function<int()> *ended_ = nullptr;
  int ended_status_ = 0;
  unsigned counter_ = 0;
  pid_t pid_; // in the temporaries' names
  // A hard link's source: its directory (a descriptor of our own), its name
  // there, and its name as messages show it.
  int link_dir_ = -1;
  std::string link_name_;
  std::string link_shown_;
  // The file being made, for abandon() to remove: recorded before it is
  // made, so that no signal finds it made and not recorded.
  volatile sig_atomic_t pending_active_ = 0;
  int pending_dir_ = -1;
  std::array<char, NAME_MAX + 1> pending_name_{};
};

} // namespace ze_tar

#endif
