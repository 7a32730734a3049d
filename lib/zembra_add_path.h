/* SPDX-License-Identifier: MIT */
// What a file system object becomes in the archive being written: its
// stat, a hole scan for files, hard links found across calls, GNU tar's
// stripping of unsafe name prefixes, and the reports of files that changed
// while read. Internal to the library; never installed.
#ifndef ZEMBRA_ADD_PATH_H
#define ZEMBRA_ADD_PATH_H

#include "zembra_entry.h"
#include "zembra_writer.h"
#include "zembra_xattr.h"

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ze_tar {

class ReadAhead;
struct FileRead;

// Told as the walk goes: a status of zembra_archive.h (ZEMBRA_ADDED,
// ZEMBRA_NOTICE, ZEMBRA_CHANGED or a failure of one file), the path it is
// about ("" for none) and the reason.
using Reporter =
    std::function<void(int status, const std::string &path, const std::string &reason)>;

// Asked before each object is stored, with its path and its member name
// (without a directory's trailing slash): false leaves it, and everything
// beneath it, out of the archive.
using PathFilter = std::function<bool(const std::string &path, const std::string &name)>;

// Allocation failures throw std::bad_alloc.
class PathAdder {
public:
  PathAdder(Output &out, Reporter report);
  ~PathAdder();
  PathAdder(const PathAdder &) = delete;
  PathAdder &operator=(const PathAdder &) = delete;
  PathAdder(PathAdder &&) = delete;
  PathAdder &operator=(PathAdder &&) = delete;

  // The archive's own file, which is never stored in itself.
  void avoid(dev_t device, ino_t inode);
  void set_numeric_owner(bool on) { numeric_owner_ = on; }
  void set_recursive(bool on) { recursive_ = on; }
  void set_filter(PathFilter filter) { filter_ = std::move(filter); }
  // Directories on another file system than their operand are stored
  // without their contents.
  void set_one_file_system(bool on) { one_file_system_ = on; }
  // Symlinks are stored as what they lead to.
  void set_dereference(bool on) { dereference_ = on; }
  // Threads that stat and read a directory's small files ahead of the
  // walk: 1 none, 0 one per core up to a few. The archive and the reports
  // are the same whatever the count; without extended attributes, ACLs and
  // SELinux contexts only, whose reading stays on the caller's thread.
  void set_read_threads(unsigned threads);
  // Which extended attributes, ACLs and SELinux contexts are stored.
  MetadataChoice &metadata() { return metadata_; }
  // What is stored in place of what the files say, for archives that do
  // not depend on where and when they were made.
  struct Overrides {
    int sort = 0;              // a ZEMBRA_SORT_ value
    int64_t mtime = INT64_MIN; // INT64_MIN: each file's own
    uint32_t mtime_nsec = 0;
    bool clamp_mtime = false; // only later times are replaced
    bool owner_named = false; // owner_name replaces the user name
    std::string owner_name;
    int64_t owner_id = -1; // -1: the file's
    bool group_named = false;
    std::string group_name;
    int64_t group_id = -1;
    std::function<uint32_t(uint32_t mode, bool is_directory)> mode;
  };
  Overrides &overrides() { return overrides_; }
  void set_pax_policy(const PaxPolicy *policy) { pax_ = policy; }
  // `path` from `dirfd` as `name`; when `name` is null, as the path with
  // its unsafe prefix left out. false when the archive itself could not be
  // written: nothing can go on.
  bool add(int dirfd, const std::string &path, const std::string *name);
  // The worst status told since the last call: a failure over
  // ZEMBRA_CHANGED over 0.
  int take_worst();

private:
  // `ahead`, when not null, is what a worker found of `path`.
  bool add_node(int dirfd, const std::string &path, const std::string &name, bool operand,
                const FileRead *ahead = nullptr);
  bool wanted(const std::string &path, const std::string &name);
  bool stat_node(int dirfd, const std::string &path, bool operand, struct stat &info);
  // The rest of stat_node(), once the stat gave `error` (0: `info`).
  bool stat_found(const std::string &path, bool operand, const struct stat &info, int error);
  bool stays_on_device(const std::string &path, const struct stat &info);
  [[nodiscard]] int no_follow() const { return dereference_ ? 0 : O_NOFOLLOW; }
  PaxRecords metadata_of(AttributeTarget target, const std::string &path, const struct stat &info);
  PaxRecords opened_metadata(int dirfd, const std::string &path, const struct stat &info);
  HeaderFields fields_of(const std::string &name, const struct stat &info);
  bool add_regular(int dirfd, const std::string &path, HeaderFields &fields,
                   const struct stat &info, const FileRead *ahead);
  bool add_symlink(int dirfd, const std::string &path, HeaderFields &fields,
                   const struct stat &info);
  bool add_directory(int dirfd, const std::string &path, const std::string &name,
                     HeaderFields &fields, const struct stat &info);
  // `*in_archive` false when the file was left out, after a report.
  bool add_file(int dirfd, const std::string &path, HeaderFields &fields, const struct stat &info,
                bool *in_archive);
  // The same from what a worker read.
  bool add_file_read(const FileRead &ahead, const std::string &path, HeaderFields &fields,
                     bool *in_archive);
  // The end of a file's member: its padding, after the report of a file
  // that shrank or changed while it was read.
  bool end_file(const std::string &path, int64_t shrank, const struct stat &info,
                const struct stat *after);
  // The pool for a directory's children; null for none.
  ReadAhead *read_ahead();
  bool copy_data(int fd, const std::string &path, bool is_sparse, int64_t size, int64_t *shrank);
  bool copy(int fd, int64_t offset, int64_t length, const std::string &path, int64_t *shrank);
  bool pad_short(const std::string &path, int64_t offset, int64_t length, int64_t copied, int error,
                 int64_t *shrank);
  void tell_shrank(const std::string &path, int64_t shrank);
  void tell(int status, const std::string &path, const std::string &reason);
  void tell_removed(const std::string &prefix);
  std::string user_name(uid_t uid);
  std::string group_name(gid_t gid);
  void override_fields(HeaderFields &fields, bool is_directory) const;
  [[nodiscard]] Format format() const { return pax_ != nullptr ? pax_->format : Format::pax; }
  // false, after a report naming `shown`, for a member the format cannot hold.
  bool fits(const HeaderFields &fields, const std::string &shown);
  // A directory's member name into `fields`, and whether it fits.
  bool directory_fits(HeaderFields &fields, const std::string &path, const std::string &name);
  bool write_member(const HeaderFields &fields, const PaxRecords &extra) {
    return write_headers(out_, fields, extra, pax_);
  }
  // A directory's entries in the order they are stored.
  struct Child {
    std::string name;
    ino_t inode;
    unsigned char type; // as the directory tells it: DT_
  };
  void order(std::vector<Child> &children) const;
  bool add_children(int dirfd, const std::string &prefix, const std::string &name_prefix,
                    const std::vector<Child> &children);
  // Whether a worker reads a child of this type.
  [[nodiscard]] bool reads_ahead(unsigned char type) const;

  Output &out_;
  Reporter report_;
  bool numeric_owner_ = false;
  bool recursive_ = true;
  PathFilter filter_;
  bool one_file_system_ = false;
  bool dereference_ = false;
  MetadataChoice metadata_;
  Overrides overrides_;
  const PaxPolicy *pax_ = nullptr;
  dev_t operand_dev_ = 0; // the device of the operand being walked
  int worst_ = 0;
  unsigned read_threads_ = 1;
  zembra_entry *entry_;
  std::map<std::pair<dev_t, ino_t>, std::string> links_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
  bool archive_known_ = false;
  bool no_read_ahead_ = false; // its threads could not be started
  dev_t archive_dev_ = 0;
  ino_t archive_ino_ = 0;
  std::set<std::string> told_; // the prefixes already announced as removed
  // The prefix removed from an operand that lost its whole name: what its
  // children, stored by their own names, lose too.
  std::string children_lose_;
  std::unique_ptr<ReadAhead> read_ahead_;
};

} // namespace ze_tar

#endif
