/* SPDX-License-Identifier: MIT */
// Extended attributes, POSIX ACLs and SELinux contexts as GNU tar keeps
// them in pax records: SCHILY.xattr.NAME (the raw value), SCHILY.acl.access
// and SCHILY.acl.default (the text form, with names), RHT.security.selinux.
// Read and set through descriptors only. Internal to the library; never
// installed.
#ifndef ZEMBRA_XATTR_H
#define ZEMBRA_XATTR_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ze_tar {

struct MetadataChoice {
  bool xattrs = false;
  bool acls = false;
  bool selinux = false;
  // Shell patterns of attribute names. Without includes, writing stores
  // every attribute and extracting restores only user.*, as GNU tar does.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  [[nodiscard]] bool any() const { return xattrs || acls || selinux; }
  [[nodiscard]] bool selected(const std::string &name, bool restoring) const;
};

// Takes NULL-terminated lists (NULL for none) in place of those there.
void set_patterns(MetadataChoice &choice, const char *const *include, const char *const *exclude);

using MetadataRecords = std::vector<std::pair<std::string, std::string>>;

// A descriptor to read or set attributes through: `path_only` for an
// O_PATH one (a symlink or a device), which goes by /proc/self/fd.
struct AttributeTarget {
  int fd;
  bool path_only;
};

// The records of the object open on `target`, in GNU tar's order. What
// cannot be read is left out and told to `warn` with the reason.
MetadataRecords metadata_records(AttributeTarget target, bool directory, mode_t mode,
                                 const MetadataChoice &choice,
                                 const std::function<void(const std::string &)> &warn);

// Whether a pax record is one of those above.
bool is_metadata_record(const std::string &key);

// Sets what `records` say on `target`, as `choice` selects; each failure
// told to `warn` in GNU tar's words, whole, `shown` naming the file.
void restore_metadata(AttributeTarget target, const MetadataRecords &records,
                      const MetadataChoice &choice, const std::string &shown,
                      const std::function<void(const std::string &)> &warn);

// The kernel's binary ACL (system.posix_acl_*) and GNU tar's text of it.
bool acl_text_of(const std::string &binary, std::string &text);
bool acl_binary_of(const std::string &text, std::string &binary);

} // namespace ze_tar

#endif
