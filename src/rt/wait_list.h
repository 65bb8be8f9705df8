// An intrusive FIFO list of waiters, for the wait queues of Notify and
// Semaphore.
//
// Contract:
// - The list never owns its nodes: each node is a member of the wait future
//   that queues it, and that future unlinks itself before it goes away.
// - Every operation, and every read of `linked`, happens under the mutex of
//   the primitive that owns the list; the list itself has no lock.
// - A linked node must not move (its neighbours point at it), which is why
//   the wait futures refuse to be moved once they are queued.
#pragma once

namespace tambrelon::rt {

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }

  void push_back(WaitNode& n) noexcept {
    n.prev = tail_;
    n.next = nullptr;
    (tail_ ? tail_->next : head_) = &n;
    tail_ = &n;
    n.linked = true;
  }

  // The oldest node, unlinked; null when the list is empty.
  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (n) remove(*n);
    return n;
  }

  void remove(WaitNode& n) noexcept {
    (n.prev ? n.prev->next : head_) = n.next;
    (n.next ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

}  // namespace tambrelon::rt
