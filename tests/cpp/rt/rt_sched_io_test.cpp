/*
 * Polls AsyncFd reads and writes on one end of a socket pair while the other end supplies or
 * drains data. A poll either finishes at once with a byte count or an errno, or stays pending and
 * leaves its waker with the reactor, which wakes it when the descriptor becomes ready. Some tests
 * poll by hand with counting wakers to see who is woken; others let block_on or a spawned task do
 * the polling. The scheduler is made first, since opening an AsyncFd needs its handle.
 */
#include "rt/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "rt/block_on.h"
#include "support/rt_sched_support.h"

namespace tambrelon::rt::test {
namespace {

// A non-blocking socketpair; the test reads through `fds[0]`.
struct Pair {
  int fds[2];
  Pair() {
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  void send(const char* text) { ASSERT_GT(write(fds[1], text, strlen(text)), 0); }
};

AsyncFd open_fd(const Scheduler& s, int fd) {
  auto r = AsyncFd::open(s.handle(), fd);
  // If the open failed, the variant holds another alternative and std::get throws, which fails the
  // test.
  return std::move(std::get<AsyncFd>(r));
}

// Borrows both the AsyncFd and the buffer, so they must outlive the wait.
struct ReadOnce {
  AsyncFd& fd;
  std::span<std::byte> buf;
  Poll<IoResult> poll(Context& cx) { return fd.poll_read(cx, buf); }
};

std::string as_text(std::span<std::byte> buf, const IoResult& r) {
  return std::string(reinterpret_cast<const char*>(buf.data()), r.bytes);
}

TEST(AsyncFd, DataAlreadyWaitingIsReadAtTheFirstPoll) {
  auto s = make_scheduler();
  Pair p;
  p.send("abc");
  auto fd = open_fd(*s, p.fds[0]);
  std::byte buf[8];
  Context cx(Waker::noop());
  auto r = fd.poll_read(cx, buf);
  ASSERT_TRUE(r.is_ready());
  ASSERT_TRUE(r.value().ok());
  EXPECT_EQ(as_text(buf, r.value()), "abc");
}

TEST(AsyncFd, WouldBlockRearmsAndWakesTheLatestWaker) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  std::byte buf[8];
  CountingWaker first, latest;
  {
    // The wakers live in an inner scope so that, once it ends, a reference still counted in
    // `latest` can only be one kept by the registration.
    Waker w1 = first.waker(), w2 = latest.waker();
    Context cx1(w1), cx2(w2);
    EXPECT_TRUE(fd.poll_read(cx1, buf).is_pending());
    EXPECT_TRUE(fd.poll_read(cx2, buf).is_pending());
    p.send("x");
    ASSERT_TRUE(eventually([&] { return latest.wakes > 0; }));
    EXPECT_EQ(first.wakes, 0);
    auto r = fd.poll_read(cx2, buf);
    ASSERT_TRUE(r.is_ready());
    EXPECT_EQ(as_text(buf, r.value()), "x");
    // Drained again: the next read waits once more.
    EXPECT_TRUE(fd.poll_read(cx2, buf).is_pending());
  }
  fd = open_fd(*s, p.fds[1]);  // dropping the old one forgets its waker
  EXPECT_EQ(latest.refs, 0);
}

TEST(AsyncFd, ARegistrationTheReactorRefusesEndsTheAttempt) {
  auto s = make_scheduler();
  Pair p;
  // Two watchers of one fd: while the first waits, the reactor refuses the
  // second (EEXIST), and nothing could ever wake that one if it went pending.
  auto first = open_fd(*s, p.fds[0]);
  auto second = open_fd(*s, p.fds[0]);
  std::byte buf[8];
  Context cx(Waker::noop());
  EXPECT_TRUE(first.poll_read(cx, buf).is_pending());
  auto r = second.poll_read(cx, buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().error, EEXIST);
  // The refusal leaves the first watcher as it was.
  p.send("y");
  auto got = block_on(ReadOnce{first, buf});
  EXPECT_EQ(as_text(buf, got), "y");
}

TEST(AsyncFd, ReadinessDrivesATaskAcrossThreads) {
  auto s = make_scheduler();
  Pair p;
  struct ReadOne {
    AsyncFd fd;
    Poll<std::string> poll(Context& cx) {
      std::byte b[1];
      auto r = fd.poll_read(cx, b);
      if (r.is_pending()) return Pending;
      return std::string(1, static_cast<char>(b[0]));
    }
  };
  auto join = s->spawn(ReadOne{open_fd(*s, p.fds[0])});
  std::this_thread::sleep_for(10ms);
  p.send("z");
  EXPECT_EQ(std::get<0>(block_on(join)), "z");
}

TEST(AsyncFd, WriteReadinessComesBackWhenThePeerDrains) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[1]);
  // Writes of 64 KiB repeat until the socket buffer is full; the poll that ends the loop is the
  // pending one, and it leaves `cw` waiting for room.
  std::vector<std::byte> chunk(64 * 1024);
  CountingWaker cw;
  Waker w = cw.waker();
  Context cx(w);
  Poll<IoResult> r = Pending;
  while ((r = fd.poll_write(cx, chunk)).is_ready()) ASSERT_TRUE(r.value().ok());
  std::vector<char> sink(1 << 20);
  // The socket is non-blocking, so the loop ends with -1 once it is empty.
  while (read(p.fds[0], sink.data(), sink.size()) > 0) {
  }
  ASSERT_TRUE(eventually([&] { return cw.wakes > 0; }));
  EXPECT_TRUE(fd.poll_write(cx, chunk).is_ready());
}

TEST(AsyncFd, ErrorsComeBackAsErrno) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  // Writing to a socket shut for writing also raises SIGPIPE, whose default action would end the
  // process before the error could be checked.
  signal(SIGPIPE, SIG_IGN);  // as under Python
  shutdown(p.fds[0], SHUT_WR);
  std::byte b[1]{};
  Context cx(Waker::noop());
  auto r = fd.poll_write(cx, b);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().error, EPIPE);
}

TEST(AsyncFd, DroppedWithAWaitArmedLeavesTheFdOpen) {
  auto s = make_scheduler();
  Pair p;
  {
    auto fd = open_fd(*s, p.fds[0]);
    std::byte buf[1];
    CountingWaker cw;
    Waker w = cw.waker();
    Context cx(w);
    EXPECT_TRUE(fd.poll_read(cx, buf).is_pending());
  }
  p.send("late");  // nothing may touch the dropped registration
  EXPECT_NE(fcntl(p.fds[0], F_GETFD), -1);
  char out[8];
  // Four bytes, the whole of "late", are still there: the dropped AsyncFd neither closed the
  // descriptor nor consumed its data.
  EXPECT_EQ(read(p.fds[0], out, sizeof out), 4);
}

}  // namespace
}  // namespace tambrelon::rt::test
