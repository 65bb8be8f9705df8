/*
 * Provides one process-wide waker whose table functions ignore their data, so clones and drops
 * need no counting.
 */
#include "rt/waker.h"

namespace tambrelon::rt {
namespace {

const void* noop_clone(const void* data) { return data; }
void noop(const void*) {}

constexpr WakerVTable kNoopVTable{noop_clone, noop, noop, noop};

}  // namespace

const Waker& Waker::noop() noexcept {
  static const Waker waker(nullptr, &kNoopVTable);
  return waker;
}

}  // namespace tambrelon::rt
