// FrameArena: room inside one operation for the frames of the coroutines it
// awaits, so that an operation costs one allocation however deep it nests.
//
// A coroutine frame is allocated when its function is called. While a
// thread runs inside an ArenaScope, the frames it allocates come from that
// scope's arena when they fit, else from the heap as usual. in_arena(arena,
// f) is a Pollable that opens the scope around every poll of f, so the
// frames f's body creates as it goes land in the arena too.
//
// Contract:
// - The arena must outlive every frame allocated from it: put it in the
//   frame of the outermost coroutine (a local of its body), and create the
//   nested coroutines inside its scope.
// - Frames are freed in the reverse order of their allocation in the common
//   case (a child ends before its parent); such a free gives the room back,
//   so a loop that awaits one child after another reuses the same bytes. A
//   free out of that order keeps its room until the arena is empty again.
// - Each frame records where it came from, so it may be freed on any
//   thread, inside or outside a scope. One thread at a time allocates from
//   an arena: the one polling its operation.
// - Only the coroutines awaited by the operation may be created in a scope;
//   a frame that outlived the arena would dangle.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "rt/waker.h"

namespace tambrelon::rt {

class FrameArena {
 public:
  static constexpr std::size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static constexpr std::size_t kSize = 2048;

  FrameArena() = default;
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;

  // Every frame, arena or heap, starts with this header.
  struct alignas(kAlign) Header {
    FrameArena* arena;  // null: from the heap
    std::size_t start;  // offset of this block in the arena
  };

  static void* allocate(std::size_t size) {
    const std::size_t total = sizeof(Header) + round_up(size);
    FrameArena* a = current();
    Header* h;
    if (a && a->top_ + total <= kSize) {
      h = reinterpret_cast<Header*>(a->bytes_ + a->top_);
      *h = Header{a, a->top_};
      a->top_ += total;
      ++a->live_;
    } else {
      h = static_cast<Header*>(::operator new(total));
      *h = Header{nullptr, 0};
    }
    return h + 1;
  }

  static void deallocate(void* p, std::size_t size) noexcept {
    Header* h = static_cast<Header*>(p) - 1;
    FrameArena* a = h->arena;
    if (!a) {
      ::operator delete(h);
      return;
    }
    const std::size_t end = h->start + sizeof(Header) + round_up(size);
    if (end == a->top_) a->top_ = h->start;  // the last one out gives its room back
    if (--a->live_ == 0) a->top_ = 0;
  }

  // How much of the arena is in use (for tests).
  std::size_t used() const noexcept { return top_; }

  static FrameArena*& current() noexcept {
    thread_local FrameArena* arena = nullptr;
    return arena;
  }

 private:
  static constexpr std::size_t round_up(std::size_t n) noexcept { return (n + kAlign - 1) & ~(kAlign - 1); }

  alignas(kAlign) std::byte bytes_[kSize];
  std::size_t top_ = 0;
  std::size_t live_ = 0;
};

// Makes `arena` the one this thread allocates frames from, for a scope.
class [[nodiscard]] ArenaScope {
 public:
  explicit ArenaScope(FrameArena& arena) noexcept : saved_(std::exchange(FrameArena::current(), &arena)) {}
  ~ArenaScope() { FrameArena::current() = saved_; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  FrameArena* saved_;
};

// Calls `make` (which creates a coroutine) with `arena` as the thread's
// arena, so the new frame comes from it.
template <class Make>
auto make_in(FrameArena& arena, Make&& make) {
  ArenaScope scope(arena);
  return std::forward<Make>(make)();
}

// Polls `f` (borrowed) with `arena` as the thread's arena.
template <class F>
class [[nodiscard]] InArena {
 public:
  InArena(FrameArena& arena, F& f) noexcept : arena_(arena), f_(f) {}
  auto poll(Context& cx) {
    ArenaScope scope(arena_);
    return f_.poll(cx);
  }

 private:
  FrameArena& arena_;
  F& f_;
};

template <class F>
InArena<F> in_arena(FrameArena& arena, F& f) noexcept {
  return InArena<F>(arena, f);
}

}  // namespace tambrelon::rt
