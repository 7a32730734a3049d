/* SPDX-License-Identifier: MIT */
// The floor for this design: the map's rules written directly over a minimal
// singly linked list, one malloc per region.
#ifndef ZEMBRA_BENCH_BARE_LIST_H
#define ZEMBRA_BENCH_BARE_LIST_H

#include <cstdint>
#include <cstdlib>

constexpr int64_t kSize = INT64_MAX;

inline bool fits(int64_t offset, int64_t length, int64_t size) {
  return offset >= 0 && length >= 0 && offset <= INT64_MAX - length && offset + length <= size;
}

class BareList {
public:
  BareList() = default;
  ~BareList() { clear(); }
  BareList(const BareList &) = delete;
  BareList &operator=(const BareList &) = delete;

  void add(int64_t offset, int64_t length) {
    if (!fits(offset, length, size_)) {
      return;
    }
    if (tail_ != nullptr) {
      const int64_t end = tail_->offset + tail_->length;
      if (end > offset) {
        return;
      }
      if (end == offset) {
        tail_->length += length;
        return;
      }
    }
    auto *node = static_cast<Node *>(std::malloc(sizeof(Node)));
    if (node == nullptr) {
      return;
    }
    *node = Node{nullptr, offset, length};
    (tail_ == nullptr ? head_ : tail_->next) = node;
    tail_ = node;
  }
  int count() {
    int n = 0;
    for (const Node *node = head_; node != nullptr; node = node->next) {
      ++n;
    }
    if (n == 1 && head_->offset == 0 && head_->length >= size_) {
      clear();
      return 0;
    }
    return n;
  }
  int reset() {
    cursor_ = head_;
    return count();
  }
  int next(int64_t *offset, int64_t *length) {
    if (cursor_ == nullptr) {
      *offset = 0;
      *length = 0;
      return -20;
    }
    *offset = cursor_->offset;
    *length = cursor_->length;
    cursor_ = cursor_->next;
    return 0;
  }
  void clear() {
    while (head_ != nullptr) {
      Node *following = head_->next;
      std::free(head_);
      head_ = following;
    }
    tail_ = nullptr;
    cursor_ = nullptr;
  }

private:
  struct Node {
    Node *next;
    int64_t offset;
    int64_t length;
  };
  Node *head_ = nullptr;
  Node *tail_ = nullptr;
  Node *cursor_ = nullptr;
  int64_t size_ = kSize;
};

// The same list behind out-of-line calls, as a library's functions are: it is
// built as a library of its own, the same way as libzembra (shared or
// static), so that the two are compared call against call.
class __attribute__((visibility("default"))) BareListCalled {
public:
  void add(int64_t offset, int64_t length);
  int count();
  int reset();
  int next(int64_t *offset, int64_t *length);
  void clear();

private:
  BareList list_;
};

#endif
