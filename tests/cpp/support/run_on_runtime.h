// Runs a future to its end on the test thread, inside the process-wide
// runtime (its timers, readiness and blocking pool).
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "rt/block_on.h"
#include "core/runtime.h"

namespace tambrelon::testing {

template <class F>
auto run(F&& f) {
  auto h = runtime::runtime();
  EXPECT_TRUE(h.ok());
  rt::EnterGuard entered(h.value());
  return rt::block_on(std::forward<F>(f));
}

}  // namespace tambrelon::testing
