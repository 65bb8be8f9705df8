/*
 * Checks how PortCore changes state on open, close and rename, which errors count as a device that
 * has gone, and how until_closed ends an operation together with its port. Futures are polled by
 * hand on the test thread, with a no-op waker where the first poll must finish and a flag waker
 * where the wake itself is tested. The device-gone rule links the later tests: is_device_gone
 * classifies an error, and until_closed closes the port on such an error while still passing it on
 * as the result.
 */
#include "core/port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "support/flag_waker.h"

namespace tambrelon {
namespace {

using testing::FlagWaker;

std::shared_ptr<PortCore> loop_port() {
  auto core = PortCore::create(std::string("loop://"), Settings{});
  EXPECT_TRUE(core->open().ok());
  return core;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes through the port's own single-poll path.
void put(PortCore& core, std::string_view s) {
  Bytes data = bytes(s);
  // A no-op waker never calls back, so the write has to finish in this one poll; the few bytes
  // sent here fit at once.
  rt::Context cx(rt::Waker::noop());
  auto p = core.poll_write_some(cx, data);
  ASSERT_TRUE(p.is_ready());
  ASSERT_EQ(p.value().value(), data.size());
}

TEST(PortCore, OpenCloseAndRenameFollowTheStateTable) {
  auto unnamed = PortCore::create(std::nullopt, Settings{});
  EXPECT_EQ(unnamed->open().error(), SerialError::not_configured());
  EXPECT_FALSE(unnamed->is_open());

  auto core = loop_port();
  EXPECT_EQ(core->open().error(), SerialError::already_open());
  EXPECT_TRUE(core->is_open());

  // Renaming an open port reopens it, fresh: the queued bytes are gone.
  put(*core, "abc");
  EXPECT_EQ(core->in_waiting().value(), 3u);
  ASSERT_TRUE(core->set_port(std::string("LOOP://again")).ok());
  EXPECT_TRUE(core->is_open());
  EXPECT_EQ(core->in_waiting().value(), 0u);

  // No name on an open port: closed, and it says why.
  EXPECT_EQ(core->set_port(std::nullopt).error(), SerialError::not_configured());
  EXPECT_FALSE(core->is_open());

  // A closed port keeps its name and settings but answers PortNotOpen.
  ASSERT_TRUE(core->set_port(std::string("loop://")).ok());
  // set_port keeps the port open or closed as it was: the call without a name closed it, so a new
  // name alone does not open it.
  EXPECT_FALSE(core->is_open());
  EXPECT_EQ(core->port(), std::optional<std::string>("loop://"));
  EXPECT_EQ(core->cd().error(), SerialError::port_not_open());
  EXPECT_EQ(core->in_waiting().error(), SerialError::port_not_open());
  core->close();  // closing a closed port is harmless
  ASSERT_TRUE(core->open().ok());
  EXPECT_TRUE(core->cd().value());
}

TEST(PortCore, BreakLevelIsStoredWhileClosedAndNotAppliedAtOpen) {
  auto core = PortCore::create(std::string("loop://"), Settings{});
  // Unlike cd and in_waiting, this succeeds on a closed port, and the level can be read back from
  // the state.
  ASSERT_TRUE(core->set_break_condition(true).ok());
  EXPECT_TRUE(core->with_state([](port::State& s) { return s.break_condition; }));
  ASSERT_TRUE(core->open().ok());
  ASSERT_TRUE(core->set_break_condition(false).ok());
  EXPECT_FALSE(core->with_state([](port::State& s) { return s.break_condition; }));
}

TEST(PortCore, DeviceGoneRuleByErrno) {
  struct Case {
    SerialError error;
    bool gone;
  };
  const Case cases[] = {
      {SerialError::from_errno(EIO), true},
      {SerialError::from_errno(ENXIO), true},
      {SerialError::from_errno(ENODEV), true},
      {SerialError::from_errno(EACCES), false},
      {SerialError::from_errno(EBUSY), false},
      {SerialError::io("I/O error", -5), false},
      {port::no_data_error(), true},
      {SerialError::io(port::no_data_error().display(), 16), false},  // a number decides
      {SerialError::timeout(port::no_data_error().display()), false},
      {SerialError::port_not_open(), false},
  };
  // For an error without a number, text and kind both count: the same text as a timeout is not a
  // gone device. A negative number such as -5 is not taken for an errno.
  for (const auto& c : cases) EXPECT_EQ(port::is_device_gone(c.error), c.gone) << c.error.display();
  EXPECT_EQ(port::no_data_error().display().size(), 103u);
}

// An operation that waits on a notification nobody fires, and records that
// its frame was dropped.
rt::Future<Result<int>> wait_forever(rt::Notify& never, bool& dropped) {
  // The guard exists only once the body has begun, so dropped turns true only for a frame that was
  // started. Both parameters are references and must outlive the frame, so the tests declare them
  // before the operation.
  struct Guard {
    bool& flag;
    ~Guard() { flag = true; }
  } guard{dropped};
  co_await never.notified();
  co_return 1;
}

rt::Future<Result<int>> fail_with(SerialError e) { co_return e; }

TEST(PortCore, UntilClosedEndsAWaitingOperationOnCloseAndDropsIt) {
  auto core = loop_port();
  rt::Notify never;
  bool dropped = false;
  auto op = PortCore::until_closed<int>(core, wait_forever(never, dropped));
  FlagWaker flag;
  rt::Waker w = flag.waker();
  rt::Context cx(w);
  // This poll must come before the close: it registers the waker that the close has to call, as
  // nobody fires never.
  ASSERT_TRUE(op.poll(cx).is_pending());

  std::thread closer([&] { core->close(); });
  ASSERT_TRUE(flag.wait_past(0));
  closer.join();
  auto r = op.poll(cx);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().error(), SerialError::port_not_open());
  // op is still alive here, so until_closed itself must have destroyed the inner frame on
  // finishing.
  EXPECT_TRUE(dropped);
}

TEST(PortCore, UntilClosedOnAClosedPortNeverPollsTheOperation) {
  auto core = PortCore::create(std::string("loop://"), Settings{});
  rt::Notify never;
  bool dropped = false;
  auto op = PortCore::until_closed<int>(core, wait_forever(never, dropped));
  rt::Context cx(rt::Waker::noop());
  auto r = op.poll(cx);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().error(), SerialError::port_not_open());
}

TEST(PortCore, UntilClosedClosesThePortWhenTheDeviceHasGone) {
  struct Case {
    SerialError error;
    bool closes;
  };
  const Case cases[] = {
      {SerialError::from_errno(ENXIO), true},
      {port::no_data_error(), true},
      {SerialError::from_errno(EBUSY), false},
  };
  for (const auto& c : cases) {
    // Each case needs its own port, since a case that closes the port would spoil the next one.
    auto core = loop_port();
    auto op = PortCore::until_closed<int>(core, fail_with(c.error));
    rt::Context cx(rt::Waker::noop());
    auto r = op.poll(cx);
    ASSERT_TRUE(r.is_ready());
    EXPECT_EQ(r.value().error(), c.error);  // the error stays the result
    EXPECT_EQ(core->is_open(), !c.closes) << c.error.display();
  }
}

}  // namespace
}  // namespace tambrelon
