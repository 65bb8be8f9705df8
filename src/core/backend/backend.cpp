/*
 * Holds the descriptor ownership of Drain and the defaults that a Backend inherits.
 */
#include "core/backend/backend.h"

#include <unistd.h>

#include <utility>

namespace tambrelon::backend {

Drain& Drain::operator=(Drain&& other) noexcept {
  if (this != &other) {
    // Without this close the descriptor held so far would leak; the exchange then empties `other`,
    // so its destructor closes nothing.
    if (fd_) ::close(*fd_);
    fd_ = std::exchange(other.fd_, std::nullopt);
  }
  return *this;
}

Drain::~Drain() {
  if (fd_) ::close(*fd_);
}

int Drain::release() noexcept {
  int fd = fd_.value_or(-1);
  fd_.reset();
  return fd;
}

Backend::~Backend() = default;

rt::Poll<IoResult<size_t>> Backend::poll_write_vectored(
    rt::Context& cx, std::span<const std::span<const uint8_t>> slices) {
  for (auto slice : slices)
    if (!slice.empty()) return poll_write(cx, slice);
  // With no bytes to offer, the backend's own poll_write still gives the answer.
  return poll_write(cx, {});
}

Result<bool> Backend::cancel_write() { return false; }

size_t Backend::detach_write() { return 0; }

}  // namespace tambrelon::backend
