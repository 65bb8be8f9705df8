/*
 * Checks that a Drain is the sole owner of its descriptor: a move hands it on, destruction and
 * assignment close it, and release gives it back open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "core/backend/backend.h"

namespace tambrelon::backend {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, closed at the end of the test unless a Drain took them.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (is_open(fd)) ::close(fd);
  }
};

TEST(Drain, OwnsItsDescriptorUntilReleased) {
  Pipe p;
  {
    Drain a(p.fds[0]);
    EXPECT_FALSE(a.empty());
    Drain b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.fd(), p.fds[0]);
    EXPECT_TRUE(is_open(p.fds[0]));
  }
  // b closed it at the end of the block; a, moved from, had nothing left to close.
  EXPECT_FALSE(is_open(p.fds[0]));

  Drain c(p.fds[1]);
  EXPECT_EQ(c.release(), p.fds[1]);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.release(), -1);
  // Still open after release, so Pipe's destructor closes it.
  EXPECT_TRUE(is_open(p.fds[1]));
}

TEST(Drain, AssigningOverADescriptorClosesIt) {
  Pipe p;
  Drain a(p.fds[0]);
  a = Drain(p.fds[1]);
  EXPECT_FALSE(is_open(p.fds[0]));
  EXPECT_EQ(a.fd(), p.fds[1]);
  a = Drain();
  EXPECT_FALSE(is_open(p.fds[1]));
}

}  // namespace
}  // namespace tambrelon::backend
