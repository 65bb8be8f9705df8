// The borrow flag of one record: any number of readers, or one writer, and
// nobody waits: a refused borrow is an error for the caller to raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace tambrelon::list_ports {

class BorrowFlag {
 public:
  // False while the writer holds it.
  bool try_share() noexcept {
    std::intptr_t readers = state_.load(std::memory_order_relaxed);
    do {
      if (readers == writing) return false;
    } while (!state_.compare_exchange_weak(readers, readers + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void unshare() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  // False while anyone holds it.
  bool try_own() noexcept {
    std::intptr_t free = 0;
    return state_.compare_exchange_strong(free, writing, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void disown() noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr std::intptr_t writing = -1;
  std::atomic<std::intptr_t> state_{0};  // readers, or `writing`
};

// A shared or exclusive borrow, held until the scope ends.
template <bool Exclusive>
class Borrow {
 public:
  // None when the flag refuses it.
  static std::optional<Borrow> try_take(BorrowFlag& flag) noexcept {
    bool taken = false;
    if constexpr (Exclusive)
      taken = flag.try_own();
    else
      taken = flag.try_share();
    if (!taken) return std::nullopt;
    return Borrow(&flag);
  }

  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if constexpr (Exclusive)
      flag_->disown();
    else
      flag_->unshare();
  }

 private:
  explicit Borrow(BorrowFlag* flag) noexcept : flag_(flag) {}

  BorrowFlag* flag_;
};

using SharedBorrow = Borrow<false>;
using ExclusiveBorrow = Borrow<true>;

}  // namespace tambrelon::list_ports
