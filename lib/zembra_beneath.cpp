// SPDX-License-Identifier: MIT
#include "zembra_beneath.h"
#include "zembra_escape.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ze_tar {

std::size_t spare_descriptors() {
  struct rlimit limit {};
  rlim_t most = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    most = limit.rlim_cur;
  }
  return static_cast<std::size_t>(std::min<rlim_t>(most > 16 ? most - 16 : 0, SIZE_MAX));
}

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Half of the spare descriptors.
std::size_t descriptor_budget() {
  return std::clamp<std::size_t>(spare_descriptors() / 2, 1, 1024);
}

// Why a directory could not be opened, saying what is there instead;
// errno is left as the open left it.
std::string reason_for(int dir, const std::string &name, const std::string &path, int error) {
  struct stat info {};
  std::string why = "Cannot open '" + printable(path) + "': " + std::strerror(error);
  if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) {
      why = "Cannot open: '" + printable(path) + "' is a symbolic link";
    } else if (!S_ISDIR(info.st_mode)) {
      why = "Cannot open: '" + printable(path) + "' is not a directory";
    }
  }
  errno = error;
  return why;
}

} // namespace

bool split_member_name(const std::string &name, std::vector<std::string> &parts, bool *had_slash,
                       std::string &why) {
  parts.clear();
  *had_slash = !name.empty() && name[0] == '/';
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    slash = slash == std::string::npos ? name.size() : slash;
    std::string part = name.substr(at, slash - at);
    if (part == "..") {
      why = "Member name contains '..'";
      return false;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = slash + 1;
  }
  if (parts.empty()) {
    why = "empty member name";
    return false;
  }
  return true;
}

DirectoryTree::DirectoryTree(int top) : budget_(descriptor_budget()) {
  nodes_.push_back({kTop, 0, std::string()});
  chain_.push_back({kTop, top});
}

DirectoryTree::~DirectoryTree() { cut_chain(1); }

DirectoryTree::Node DirectoryTree::node_of(const std::vector<std::string> &parts,
                                           std::size_t count) {
  Node node = kTop;
  bool along_chain = true;
  for (std::size_t i = 0; i < count; ++i) {
    // Members usually lie beside or beneath the last: its chain answers
    // without a lookup.
    along_chain = along_chain && i + 1 < chain_.size() && chain_[i].node == node &&
                  nodes_[chain_[i + 1].node].name == parts[i];
    if (along_chain) {
      node = chain_[i + 1].node;
      continue;
    }
    const auto found = children_.find({node, parts[i]});
    if (found != children_.end()) {
      node = found->second;
      continue;
    }
    const auto next = static_cast<Node>(nodes_.size());
    nodes_.push_back({node, nodes_[node].depth + 1, parts[i]});
    children_.emplace(std::make_pair(node, parts[i]), next);
    node = next;
  }
  return node;
}

std::string DirectoryTree::path(Node node) const {
  std::vector<const std::string *> names;
  for (; node != kTop; node = nodes_[node].parent) {
    names.push_back(&nodes_[node].name);
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += (out.empty() ? "" : "/") + **it;
  }
  return out.empty() ? "." : out;
}

bool DirectoryTree::on_chain(Node node) const {
  const std::size_t depth = nodes_[node].depth;
  return depth < chain_.size() && chain_[depth].node == node;
}

void DirectoryTree::cut_chain(std::size_t length) {
  while (chain_.size() > length) {
    if (chain_.back().fd >= 0) {
      close(chain_.back().fd);
      --held_;
    }
    chain_.pop_back();
  }
}

// Past the budget, an ancestor keeps its descriptor when its depth is a
// multiple of the stride, or when it is among the deepest quarter of the
// budget; the stride doubles as the chain grows, so both halves stay within
// half the budget and going up one level reopens at most a stride's worth.
bool DirectoryTree::keeps(std::size_t depth) const {
  const std::size_t quarter = std::max<std::size_t>(budget_ / 4, 1);
  return depth == 0 || depth % stride_ == 0 || depth + quarter >= chain_.size();
}

void DirectoryTree::let_go_of(std::size_t depth) {
  close(chain_[depth].fd);
  chain_[depth].fd = -1;
  --held_;
}

void DirectoryTree::let_go_of_some() {
  const std::size_t quarter = std::max<std::size_t>(budget_ / 4, 1);
  while ((chain_.size() - 1) / stride_ > quarter) {
    stride_ *= 2;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (chain_[i].fd >= 0 && !keeps(i)) {
      let_go_of(i);
    }
  }
}

// The last directory of the chain lost its descriptor: opened again from
// the nearest ancestor that kept one, the ones between held only as the
// budget allows.
bool DirectoryTree::reopen_last(std::string &why) {
  std::size_t from = chain_.size() - 1;
  while (chain_[from].fd < 0) {
    --from;
  }
  for (std::size_t i = from + 1; i < chain_.size(); ++i) {
    const std::string &name = nodes_[chain_[i].node].name;
    const int fd = open_child(chain_[i - 1].fd, chain_[i].node);
    if (fd < 0) {
      why = reason_for(chain_[i - 1].fd, name, path(chain_[i].node), errno);
      const int error = errno;
      cut_chain(i);
      errno = error;
      return false;
    }
    chain_[i].fd = fd;
    ++held_;
    if (i - 1 > from && !keeps(i - 1)) {
      let_go_of(i - 1);
    }
  }
  if (held_ > budget_) {
    let_go_of_some();
  }
  return true;
}

bool DirectoryTree::follow_symlinks_beneath(bool on) {
  follow_ = false;
  if (on) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, chain_[0].fd, ".", &how, sizeof how);
    if (fd < 0) {
      return false;
    }
    close(static_cast<int>(fd));
    follow_ = true;
  }
  return true;
}

// A symlink where a directory is wanted is followed only when asked, and
// only where it stays beneath the top (the kernel resolves the whole path
// from there); otherwise it fails as any symlink does.
int DirectoryTree::open_child(int parent, Node node) {
  const int fd = openat(parent, nodes_[node].name.c_str(), kDirectoryFlags);
  if (fd >= 0 || !follow_ || (errno != ELOOP && errno != ENOTDIR)) {
    return fd;
  }
  const int error = errno;
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string beneath = path(node);
  const long followed = syscall(SYS_openat2, chain_[0].fd, beneath.c_str(), &how, sizeof how);
  errno = followed < 0 ? error : errno;
  return static_cast<int>(followed);
}

bool DirectoryTree::descend(Node node, bool create, std::string &why) {
  // Room first: once opened, the descriptor must not be lost to memory
  // running out.
  chain_.reserve(chain_.size() + 1);
  const int parent = chain_.back().fd;
  const char *name = nodes_[node].name.c_str();
  int fd = open_child(parent, node);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(parent, name, 0777) == 0 || errno == EEXIST) {
      fd = openat(parent, name, kDirectoryFlags);
    }
  }
  if (fd < 0 && errno == EMFILE && held_ > 1) {
    // Others hold more descriptors than foreseen: hold fewer.
    budget_ = std::max<std::size_t>(held_ / 2, 1);
    let_go_of_some();
    fd = openat(parent, name, kDirectoryFlags);
  }
  if (fd < 0) {
    why = reason_for(parent, name, path(node), errno);
    return false;
  }
  chain_.push_back({node, fd});
  if (++held_ > budget_) {
    let_go_of_some();
  }
  return true;
}

int DirectoryTree::open(Node node, bool create, std::string &why) {
  std::vector<Node> below; // from `node` up to the first on the chain
  for (; !on_chain(node); node = nodes_[node].parent) {
    below.push_back(node);
  }
  cut_chain(nodes_[node].depth + 1);
  if (chain_.back().fd < 0 && !reopen_last(why)) {
    return -1;
  }
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    if (!descend(*it, create, why)) {
      return -1;
    }
  }
  return chain_.back().fd;
}

} // namespace ze_tar
