/*
 * Checks what a failed runtime start reports and how the running runtime behaves across a fork.
 * The first test injects a thread factory that throws, so the failure does not depend on
 * exhausting real threads. The second starts the shared runtime, forks, and lets the child report
 * its verdict through its exit status.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tambrelon {
namespace {

rt::SchedulerStart failing_create() {
  return rt::Scheduler::create_with([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  });
}

TEST(Runtime, AFailedStartSaysWhyWithTheErrno) {
  auto started = runtime::start(&failing_create);
  // Index 1 holds the SerialError; the assertion stops the test here because std::get would throw
  // on the other alternative.
  ASSERT_EQ(started.index(), 1u);
  const SerialError& e = std::get<SerialError>(started);
  EXPECT_EQ(e.kind(), SerialError::Kind::Io);
  EXPECT_EQ(e.os_errno(), EAGAIN);
  const std::string expected = "failed to start the tambrelon runtime: " +
                               std::generic_category().message(EAGAIN) + " (os error " +
                               std::to_string(EAGAIN) + ")";
  EXPECT_EQ(e.display(), expected);
}

TEST(Runtime, OneRuntimePerProcessAndNoneInAForkedChild) {
  auto first = runtime::runtime();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(runtime::started());
  EXPECT_TRUE(runtime::runtime().value() == first.value());

  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The workers did not come along: every use must refuse.
    auto r = runtime::runtime();
    // _exit skips the exit handlers and stream flushing copied from the parent, so only status 0
    // or 1 comes back.
    _exit(!r.ok() && r.error() == SerialError::forked() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(runtime::runtime().ok());  // the parent's is untouched
}

}  // namespace
}  // namespace tambrelon
