// SPDX-License-Identifier: MIT
// ACLs are coded here rather than with libacl: the kernel's form is a
// version word and fixed 8-byte entries, and the text GNU tar writes is
// one line per entry; libacl would add a dependency and still need a path
// for a directory's default ACL.
#include "zembra_xattr.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tuple>

namespace ze_tar {

namespace {

// Carries ACLs, the SELinux context and extended attributes between an open file and the key/value
// records of a tar archive. On the way in, metadata_records reads attributes through a
// size-then-fetch helper, turns binary ACLs into text and returns the records. On the way out,
// restore_metadata picks a path by each record's key, turns ACL text back into the kernel's binary
// form and sets the attribute. A MetadataChoice, whose name patterns set_patterns fills
// beforehand, decides what is taken in either direction. Problems that are reported go to the
// caller's warn callback, and work then continues with the next item.
constexpr std::string_view xattr_prefix = "SCHILY.xattr.";
const char *const acl_access_key = "SCHILY.acl.access";
const char *const acl_default_key = "SCHILY.acl.default";
const char *const selinux_key = "RHT.security.selinux";
const char *const acl_access_name = "system.posix_acl_access";
const char *const acl_default_name = "system.posix_acl_default";
const char *const selinux_name = "security.selinux";

// The kernel's ACL layout: a little-endian version word, then entries of a
// 16-bit tag, 16-bit permissions and a 32-bit id.
constexpr uint32_t acl_version = 2;
constexpr uint16_t tag_user_obj = 0x01;
constexpr uint16_t tag_user = 0x02;
constexpr uint16_t tag_group_obj = 0x04;
constexpr uint16_t tag_group = 0x08;
constexpr uint16_t tag_mask = 0x10;
constexpr uint16_t tag_other = 0x20;
// Doubles as the id of entries that name nobody and as the failure mark in parse_id, so it can
// never be accepted as a real user or group id.
constexpr uint32_t no_id = UINT32_MAX;
constexpr std::size_t entry_size = 8;

// One ACL entry in host byte order. The id means something only for tag_user and tag_group;
// parse_entry leaves no_id in it for the other tags.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// Reads from the highest byte down, so the bytes 02 00 00 00 give 2 on a host of either
// endianness. The caller must have checked that at + bytes lies within s.
uint32_t little_endian(const std::string &s, std::size_t at, std::size_t bytes) {
  uint32_t value = 0;
  for (std::size_t i = bytes; i-- > 0;) {
    // Without the unsigned char cast, a byte such as 0xff could be sign-extended and overwrite the
    // higher bits of the result.
    value = (value << 8U) | static_cast<unsigned char>(s[at + i]);
  }
  return value;
}

// Appends the low byte first: the value 4 written in 2 bytes becomes 04 00. Bits above the
// requested width are dropped.
void put_little_endian(std::string &s, uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    s.push_back(static_cast<char>((value >> (8U * i)) & 0xffU));
  }
}

// The f*xattr calls refuse a descriptor opened with O_PATH, while this link still leads the
// path-based calls to the same open object.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// -1 with errno, as the calls it stands for.
ssize_t list_names(AttributeTarget t, char *buffer, std::size_t size) {
  return t.path_only ? listxattr(proc_path(t.fd).c_str(), buffer, size)
                     : flistxattr(t.fd, buffer, size);
}

// A size of 0 asks only for the value's length, which is how read_grown makes its first call.
ssize_t get_value(AttributeTarget t, const char *name, void *buffer, std::size_t size) {
  return t.path_only ? getxattr(proc_path(t.fd).c_str(), name, buffer, size)
                     : fgetxattr(t.fd, name, buffer, size);
}

// Flags of 0 create the attribute or replace an existing one, so restoring over a file that
// already has it succeeds.
int set_value(AttributeTarget t, const std::string &name, const std::string &value) {
  return t.path_only
             ? setxattr(proc_path(t.fd).c_str(), name.c_str(), value.data(), value.size(), 0)
             : fsetxattr(t.fd, name.c_str(), value.data(), value.size(), 0);
}

// Asks for the size, then the bytes, again while the attribute grows
// between the two calls.
template <typename Call> bool read_grown(Call call, std::string &into) {
  // The limit keeps an attribute that is constantly being rewritten from holding the caller here
  // forever; after eight tries the result is false with errno still ERANGE.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) {
      return false;
    }
    into.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got = call(into.data(), into.size());
    if (got >= 0) {
      // The value may have shrunk since its size was asked, so the string is cut to what was
      // really read and no padding NULs remain.
      into.resize(static_cast<std::size_t>(got));
      return true;
    }
    // ERANGE means the buffer is now too small because the value grew, which is worth another
    // round. Other errors would only repeat, and errno is left for the caller.
    if (errno != ERANGE) {
      return false;
    }
  }
  return false;
}

// The kernel returns the names back to back, each ended by a NUL. For "user.a" and "user.b" the
// list has 14 bytes: the first name spans 0 to 6, the second starts at 7, and the loop stops at
// 14.
bool read_names(AttributeTarget t, std::vector<std::string> &names) {
  std::string list;
  if (!read_grown([&](char *b, std::size_t n) { return list_names(t, b, n); }, list)) {
    return false;
  }
  for (std::size_t at = 0; at < list.size();) {
    // The min covers a last name without a terminator, where find returns npos and end + 1 would
    // wrap to 0.
    const std::size_t end = std::min(list.find('\0', at), list.size());
    if (end > at) {
      names.push_back(list.substr(at, end - at));
    }
    at = end + 1;
  }
  return true;
}

// false with errno; ENODATA when the object has no such attribute.
bool read_value(AttributeTarget t, const char *name, std::string &value) {
  return read_grown([&](char *b, std::size_t n) { return get_value(t, name, b, n); }, value);
}

std::string permissions_text(uint16_t perm) {
  std::string text = "---";
  text[0] = (perm & 4U) != 0 ? 'r' : '-';
  text[1] = (perm & 2U) != 0 ? 'w' : '-';
  text[2] = (perm & 1U) != 0 ? 'x' : '-';
  return text;
}

// Falls back to the decimal id when no account has it, a form parse_id can read back. The name is
// copied into a string before a later lookup can reuse the library's static buffer.
std::string user_named(uint32_t id) {
  const struct passwd *pw = getpwuid(static_cast<uid_t>(id));
  return pw != nullptr ? pw->pw_name : std::to_string(id);
}

std::string group_named(uint32_t id) {
  const struct group *gr = getgrgid(static_cast<gid_t>(id));
  return gr != nullptr ? gr->gr_name : std::to_string(id);
}

// The access ACL a file's mode alone gives, as GNU tar writes it for a
// directory that has only a default ACL.
std::string mode_acl_text(mode_t mode) {
  // Each octal digit of the mode becomes one line: 0750 gives user::rwx, group::r-x and
  // other::---.
  return "user::" + permissions_text(static_cast<uint16_t>((mode >> 6U) & 7U)) +
         "\ngroup::" + permissions_text(static_cast<uint16_t>((mode >> 3U) & 7U)) +
         "\nother::" + permissions_text(static_cast<uint16_t>(mode & 7U)) + "\n";
}

// Text made only of digits is taken as an id without asking the account database; anything else is
// looked up by name. False means no usable id was found.
bool parse_id(const std::string &text, bool user, uint32_t &id) {
  // At most 10 digits get through, so stoull cannot overflow and throw. The largest id accepted is
  // 4294967294, as 4294967295 is no_id.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 11) {
    const unsigned long long value = std::stoull(text);
    if (value < no_id) {
      id = static_cast<uint32_t>(value);
      return true;
    }
    return false;
  }
  if (user) {
    const struct passwd *pw = getpwnam(text.c_str());
    id = pw != nullptr ? static_cast<uint32_t>(pw->pw_uid) : no_id;
  } else {
    const struct group *gr = getgrnam(text.c_str());
    id = gr != nullptr ? static_cast<uint32_t>(gr->gr_gid) : no_id;
  }
  return id != no_id;
}

// Letters are combined by OR, so their order and number do not matter: "r-x" gives 4 + 1 = 5, and
// "rw" equals "rw-". Empty text or another character fails.
bool parse_permissions(const std::string &text, uint16_t &perm) {
  perm = 0;
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const uint16_t bit = c == 'r' ? 4 : c == 'w' ? 2 : c == 'x' ? 1 : 0;
    if (bit == 0 && c != '-') {
      return false;
    }
    perm = static_cast<uint16_t>(perm | bit);
  }
  return true;
}

// "tag:qualifier:permissions", a comment after '#' left out.
bool parse_entry(std::string line, AclEntry &entry) {
  // Drops trailing remarks, so "user:bob:rw- #effective:r--" is read as "user:bob:rw-".
  line = line.substr(0, line.find('#'));
  line.erase(0, line.find_first_not_of(" \t"));
  line.erase(line.find_last_not_of(" \t") + 1);
  const std::size_t first = line.find(':');
  // Both colons are required, even with an empty qualifier: "other::r--" parses, "other:r--" does
  // not.
  const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
  if (second == std::string::npos) {
    return false;
  }
  const std::string tag = line.substr(0, first);
  const std::string qualifier = line.substr(first + 1, second - first - 1);
  entry.id = no_id;
  if (!parse_permissions(line.substr(second + 1), entry.perm)) {
    return false;
  }
  // The qualifier alone separates the owner from a named user, and the owning group from a named
  // one: "user::rwx" gives tag_user_obj, "user:bob:rwx" gives tag_user.
  const bool named = !qualifier.empty();
  if (tag == "user" || tag == "u") {
    entry.tag = named ? tag_user : tag_user_obj;
    return !named || parse_id(qualifier, true, entry.id);
  }
  if (tag == "group" || tag == "g") {
    entry.tag = named ? tag_group : tag_group_obj;
    return !named || parse_id(qualifier, false, entry.id);
  }
  // Zero is no valid tag, so it marks an unknown word. A mask or other entry with a qualifier is
  // refused as well, since those apply to nobody in particular.
  entry.tag = tag == "mask" || tag == "m" ? tag_mask : tag == "other" || tag == "o" ? tag_other : 0;
  return entry.tag != 0 && !named;
}

// With flags of 0, a '*' also matches dots and slashes, so "user.*" covers "user.a.b". An empty
// list matches nothing.
bool matches_any(const std::vector<std::string> &patterns, const std::string &name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string &p) {
    return fnmatch(p.c_str(), name.c_str(), 0) == 0;
  });
}

void add_acl_records(AttributeTarget t, bool directory, mode_t mode, MetadataRecords &records,
                     const std::function<void(const std::string &)> &warn) {
  std::string access;
  std::string access_text;
  std::string default_text;
  const bool has_access = read_value(t, acl_access_name, access);
  // ENODATA means the file has no ACL beyond its mode, and ENOTSUP that the filesystem keeps none;
  // neither deserves a warning. The test must come before another call that can change errno.
  if (!has_access && errno != ENODATA && errno != ENOTSUP) {
    warn(std::string("Cannot read the access ACL: ") + std::strerror(errno));
  }
  std::string defaults;
  // Only directories can carry a default ACL, so other objects are not asked for one.
  const bool has_default = directory && read_value(t, acl_default_name, defaults);
  if (has_access && !acl_text_of(access, access_text)) {
    warn("Cannot read the access ACL: " + std::string(std::strerror(EINVAL)));
  }
  if (has_default && !acl_text_of(defaults, default_text)) {
    warn("Cannot read the default ACL: " + std::string(std::strerror(EINVAL)));
  }
  // A default ACL is not stored alone: when no access text was obtained, the mode supplies it, so
  // both records appear together.
  if (access_text.empty() && !default_text.empty()) {
    access_text = mode_acl_text(mode);
  }
  if (!access_text.empty()) {
    records.emplace_back(acl_access_key, access_text);
  }
  if (!default_text.empty()) {
    records.emplace_back(acl_default_key, default_text);
  }
}

void add_xattr_records(AttributeTarget t, const MetadataChoice &choice, MetadataRecords &records,
                       const std::function<void(const std::string &)> &warn) {
  std::vector<std::string> names;
  if (!read_names(t, names)) {
    if (errno != ENOTSUP) {
      warn(std::string("Cannot list extended attributes: ") + std::strerror(errno));
    }
    return;
  }
  for (const std::string &name : names) {
    std::string value;
    // The false means archiving, where an empty include list lets every name through rather than
    // just the "user." ones.
    if (!choice.selected(name, false)) {
      continue;
    }
    // An attribute removed after the names were listed yields ENODATA and is passed over silently;
    // other errors are reported by name.
    if (read_value(t, name.c_str(), value)) {
      records.emplace_back(std::string(xattr_prefix) + name, value);
    } else if (errno != ENODATA) {
      warn("Cannot get '" + name + "' extended attribute: " + std::strerror(errno));
    }
  }
}

void restore_acl(AttributeTarget t, const char *name, const std::string &text,
                 const std::string &shown, const std::function<void(const std::string &)> &warn) {
  std::string binary;
  if (!acl_binary_of(text, binary)) {
    // Parsing sets no errno of its own, so EINVAL is supplied as the reason.
    warn(shown + ": Warning: Cannot acl_from_text: " + std::strerror(EINVAL));
    return;
  }
  if (set_value(t, name, binary) != 0) {
    warn(shown + ": Warning: Cannot acl_set_fd: " + std::strerror(errno));
  }
}

} // namespace

// An exclude pattern wins over an include pattern. With no include patterns, archiving takes all
// names but restoring takes only those starting with "user.", so "security.capability" would be
// stored yet not set again unless a pattern asks for it.
bool MetadataChoice::selected(const std::string &name, bool restoring) const {
  const bool included =
      include.empty() ? !restoring || name.compare(0, 5, "user.") == 0 : matches_any(include, name);
  return included && !matches_any(exclude, name);
}

// Each array ends with a null pointer, and a null array counts as an empty list. Earlier patterns
// are replaced, not added to.
void set_patterns(MetadataChoice &choice, const char *const *include, const char *const *exclude) {
  const auto list = [](const char *const *p) {
    std::vector<std::string> kept;
    for (; p != nullptr && *p != nullptr; ++p) {
      kept.emplace_back(*p);
    }
    return kept;
  };
  // Both lists are complete before either is swapped in, so running out of memory while copying
  // leaves the choice as it was.
  std::vector<std::string> included = list(include);
  std::vector<std::string> excluded = list(exclude);
  choice.include.swap(included);
  choice.exclude.swap(excluded);
}

// Accepts the same keys that restore_metadata acts on. A key shorter than the prefix simply
// compares unequal.
bool is_metadata_record(const std::string &key) {
  return key.compare(0, xattr_prefix.size(), xattr_prefix) == 0 || key == acl_access_key ||
         key == acl_default_key || key == selinux_key;
}

bool acl_text_of(const std::string &binary, std::string &text) {
  // A valid value has 4 + 8n bytes, such as 28 for three entries. The length is tested first, so
  // the subtraction cannot wrap and the version word can be read. A bare version word passes and
  // gives empty text.
  if (binary.size() < 4 || (binary.size() - 4) % entry_size != 0 ||
      little_endian(binary, 0, 4) != acl_version) {
    return false;
  }
  text.clear();
  for (std::size_t at = 4; at < binary.size(); at += entry_size) {
    const auto tag = static_cast<uint16_t>(little_endian(binary, at, 2));
    const std::string perm =
        permissions_text(static_cast<uint16_t>(little_endian(binary, at + 2, 2)));
    const uint32_t id = little_endian(binary, at + 4, 4);
    switch (tag) {
    case tag_user_obj:
      text += "user::" + perm;
      break;
    case tag_user:
      text += "user:" + user_named(id) + ":" + perm;
      break;
    case tag_group_obj:
      text += "group::" + perm;
      break;
    case tag_group:
      text += "group:" + group_named(id) + ":" + perm;
      break;
    case tag_mask:
      text += "mask::" + perm;
      break;
    case tag_other:
      text += "other::" + perm;
      break;
    default:
      return false;
    }
    text += '\n';
  }
  return true;
}

bool acl_binary_of(const std::string &text, std::string &binary) {
  std::vector<AclEntry> entries;
  for (std::size_t at = 0; at < text.size();) {
    // Commas separate entries as newlines do, so the short form "u::rwx,g::r-x,o::---" is read as
    // three entries.
    const std::size_t end = std::min(text.find_first_of("\n,", at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find_first_not_of(" \t") == std::string::npos) {
      continue;
    }
    AclEntry entry{};
    if (!parse_entry(line, entry)) {
      return false;
    }
    entries.push_back(entry);
  }
  // The kernel wants them in this order, and checks the rest.
  std::sort(entries.begin(), entries.end(), [](const AclEntry &a, const AclEntry &b) {
    // The tag values rise in the needed order: owner, named users, owning group, named groups,
    // mask, other. The id settles ties, so user 5 comes before user 1000.
    return std::tie(a.tag, a.id) < std::tie(b.tag, b.id);
  });
  binary.clear();
  put_little_endian(binary, acl_version, 4);
  for (const AclEntry &e : entries) {
    put_little_endian(binary, e.tag, 2);
    put_little_endian(binary, e.perm, 2);
    put_little_endian(binary, e.id, 4);
  }
  // Text without entries is refused, although binary already holds the version word by then; the
  // output is to be used only when the result is true.
  return !entries.empty();
}

MetadataRecords metadata_records(AttributeTarget target, bool directory, mode_t mode,
                                 const MetadataChoice &choice,
                                 const std::function<void(const std::string &)> &warn) {
  MetadataRecords records;
  if (choice.acls) {
    add_acl_records(target, directory, mode, records, warn);
  }
  std::string context;
  if (choice.selinux && read_value(target, selinux_name, context)) {
    // GNU tar stores the context without the kernel's terminating NUL.
    if (!context.empty() && context.back() == '\0') {
      context.pop_back();
    }
    records.emplace_back(selinux_key, context);
  }
  if (choice.xattrs) {
    add_xattr_records(target, choice, records, warn);
  }
  return records;
}

// Records are applied in the order given, and one that cannot be set does not stop those after it.
// Records of a kind not chosen, or with another key, are ignored.
void restore_metadata(AttributeTarget target, const MetadataRecords &records,
                      const MetadataChoice &choice, const std::string &shown,
                      const std::function<void(const std::string &)> &warn) {
  for (const auto &[key, value] : records) {
    if (choice.acls && (key == acl_access_key || key == acl_default_key)) {
      restore_acl(target, key == acl_access_key ? acl_access_name : acl_default_name, value, shown,
                  warn);
    } else if (choice.selinux && key == selinux_key) {
      // Puts back the terminating NUL that metadata_records took off.
      if (set_value(target, selinux_name, value + '\0') != 0) {
        warn("Cannot set SELinux context for file '" + shown + "': " + std::strerror(errno));
      }
    } else if (choice.xattrs && key.compare(0, xattr_prefix.size(), xattr_prefix) == 0) {
      // Removing the 13-character prefix leaves the kernel's name: "SCHILY.xattr.user.a" becomes
      // "user.a".
      const std::string name = key.substr(xattr_prefix.size());
      // The selection is tested first, so a name filtered out is neither set nor warned about.
      if (choice.selected(name, true) && set_value(target, name, value) != 0) {
        std::string why = "Cannot set '" + name;
        why += "' extended attribute for file '" + shown + "': " + std::strerror(errno);
        warn(why);
      }
    }
  }
}

} // namespace ze_tar
