/* SPDX-License-Identifier: MIT */
// Paths beneath the extraction directory, never through a symlink: member
// names checked and split, and directories opened one component at a time
// with O_NOFOLLOW relative to the last, so ".." never appears and no symlink
// is followed (unless asked, and then only one that stays beneath the top).
// Internal to the library; never installed.
#ifndef ZEMBRA_BENEATH_H
#define ZEMBRA_BENEATH_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ze_tar {

// What RLIMIT_NOFILE leaves once the archive, the file being written, a
// hard link's source directory and a margin are counted (16): the
// directory tree below takes half, extraction's threads a quarter.
std::size_t spare_descriptors();

// The components of a member name, without leading slashes or "."; false
// with the reason for a name that has a ".." component or is empty.
// `had_slash` tells whether a leading slash was removed.
bool split_member_name(const std::string &name, std::vector<std::string> &parts, bool *had_slash,
                       std::string &why);

// The directories the members name, each known by a number (parents before
// their children, so a child's number is always the larger), and the
// descriptors of the last one opened and its ancestors. A member beside or
// beneath the last one then costs one openat however deep it lies, where
// opening every path from the top would cost its depth. The descriptors
// kept are bounded by RLIMIT_NOFILE: past that, only every so many
// ancestors keep theirs and the others are opened again from the nearest.
class DirectoryTree {
public:
  using Node = uint32_t;
  static constexpr Node kTop = 0; // the extraction directory

  explicit DirectoryTree(int top);
  ~DirectoryTree();
  DirectoryTree(const DirectoryTree &) = delete;
  DirectoryTree &operator=(const DirectoryTree &) = delete;

  // The directory made of the first `count` parts.
  Node node_of(const std::vector<std::string> &parts, std::size_t count);
  // A descriptor of the directory, owned by the tree and valid until the
  // next call; the missing ones on the way are made (mode 0777 less the
  // umask) when `create` is set. -1 with the reason otherwise.
  int open(Node node, bool create, std::string &why);
  // Symlinks to directories on the way followed where they stay beneath
  // the top; off at the start. false, and off, where the kernel cannot
  // resolve a path beneath a directory (openat2, Linux 5.6).
  bool follow_symlinks_beneath(bool on);
  // Its path from the extraction directory, for messages.
  [[nodiscard]] std::string path(Node node) const;
  // Whether `name` in `parent` has been a directory of the tree.
  [[nodiscard]] bool known(Node parent, const std::string &name) const {
    return children_.count({parent, name}) != 0;
  }
  [[nodiscard]] Node parent_of(Node node) const { return nodes_[node].parent; }
  [[nodiscard]] const std::string &name_of(Node node) const { return nodes_[node].name; }

private:
  struct Entry {
    Node parent;
    std::size_t depth;
    std::string name;
  };
  struct Held {
    Node node;
    int fd; // -1: let go to stay within the budget
  };
  [[nodiscard]] bool on_chain(Node node) const;
  void cut_chain(std::size_t length);
  bool reopen_last(std::string &why);
  int open_child(int parent, Node node);
  bool descend(Node node, bool create, std::string &why);
  [[nodiscard]] bool keeps(std::size_t depth) const;
  void let_go_of(std::size_t depth);
  void let_go_of_some();

  std::vector<Entry> nodes_;
  std::map<std::pair<Node, std::string>, Node> children_;
  std::vector<Held> chain_; // chain_[i] is at depth i; chain_[0] the top
  std::size_t held_ = 0;    // descriptors in the chain, the top's aside
  std::size_t budget_;
  std::size_t stride_ = 1;
  bool follow_ = false;
};

} // namespace ze_tar

#endif
