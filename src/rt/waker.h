// Wakers, poll results and the poll context.
//
// A Waker is a handle that tells a task "poll me again". It is a pair of a
// data pointer and a table of four functions (clone, wake, wake_by_ref,
// drop), so that each kind of task decides how it is reference counted and
// how it is rescheduled, and a do-nothing waker costs no allocation.
//
// Contract:
// - Copying a Waker clones it; destroying one drops it. A moved-from Waker
//   is empty: waking it does nothing, dropping it does nothing.
// - wake() consumes the waker (the handle is empty afterwards);
//   wake_by_ref() wakes and keeps it.
// - Any thread may wake any waker; a wake that arrives while the task is
//   being polled makes the task poll again afterwards (the scheduler's job).
// - will_wake() says whether two wakers wake the same task, so a leaf that
//   already holds the waker of the task polling it can skip the clone.
//
// A leaf future that answers pending must store the waker of the *latest*
// poll (replacing any earlier one): a wait begun under a do-nothing waker is
// taken over by the task's waker at its next poll.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace tambrelon::rt {

struct WakerVTable {
  // Returns the data pointer of a new reference to the same task.
  const void* (*clone)(const void* data);
  void (*wake)(const void* data);         // wakes and releases the reference
  void (*wake_by_ref)(const void* data);  // wakes, keeps the reference
  void (*drop)(const void* data);         // releases the reference
};

class Waker {
 public:
  Waker() noexcept = default;
  Waker(const void* data, const WakerVTable* vtable) noexcept
      : data_(data), vtable_(vtable) {}

  Waker(const Waker& other)
      : data_(other.vtable_ ? other.vtable_->clone(other.data_) : nullptr),
        vtable_(other.vtable_) {}
  Waker(Waker&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        vtable_(std::exchange(other.vtable_, nullptr)) {}
  Waker& operator=(const Waker& other) {
    if (this != &other) *this = Waker(other);
    return *this;
  }
  Waker& operator=(Waker&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      vtable_ = std::exchange(other.vtable_, nullptr);
    }
    return *this;
  }
  ~Waker() { reset(); }

  void wake() {
    if (auto* vt = std::exchange(vtable_, nullptr)) vt->wake(std::exchange(data_, nullptr));
  }
  void wake_by_ref() const {
    if (vtable_) vtable_->wake_by_ref(data_);
  }
  bool will_wake(const Waker& other) const noexcept {
    return data_ == other.data_ && vtable_ == other.vtable_;
  }
  explicit operator bool() const noexcept { return vtable_ != nullptr; }

  // Drops the reference; the handle is empty afterwards.
  void reset() noexcept {
    if (auto* vt = std::exchange(vtable_, nullptr)) vt->drop(std::exchange(data_, nullptr));
  }

  // A waker whose wake does nothing; it allocates nothing.
  static const Waker& noop() noexcept;

 private:
  const void* data_ = nullptr;
  const WakerVTable* vtable_ = nullptr;
};

// Replaces `slot` with a clone of `waker` unless it already wakes the same
// task: the store every pending leaf does.
inline void register_waker(std::optional<Waker>& slot, const Waker& waker) {
  if (!slot || !slot->will_wake(waker)) slot = waker;
}

// What one poll gives: a value, or pending.
struct PendingTag {};
inline constexpr PendingTag Pending{};

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <class T>
class [[nodiscard]] Poll {
 public:
  Poll(PendingTag) noexcept {}
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Poll(U&& value) : value_(std::in_place, std::forward<U>(value)) {}

  bool is_ready() const noexcept { return value_.has_value(); }
  bool is_pending() const noexcept { return !value_.has_value(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& value() const& { return *value_; }

 private:
  std::optional<T> value_;
};

namespace detail {
class Parker;
}

// Handed to every poll: the waker to store when the poll answers pending.
// Under block_on it also carries the parker of the polling thread, which can
// wait on descriptors itself: an fd leaf then registers its fd there instead
// of arming the reactor, so the device wakes that thread directly.
class Context {
 public:
  explicit Context(const Waker& waker, detail::Parker* parker = nullptr) noexcept
      : waker_(&waker), parker_(parker) {}
  const Waker& waker() const noexcept { return *waker_; }
  detail::Parker* parker() const noexcept { return parker_; }

 private:
  const Waker* waker_;
  detail::Parker* parker_;
};

}  // namespace tambrelon::rt
