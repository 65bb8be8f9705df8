// Uses up every free descriptor of the process for the scope of the object:
// the soft limit is lowered (so that filling it is quick) and the rest is
// taken with dup(). Everything is given back on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tambrelon::test {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int fd;
    while ((fd = dup(STDERR_FILENO)) >= 0) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~NoFreeDescriptors() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace tambrelon::test
