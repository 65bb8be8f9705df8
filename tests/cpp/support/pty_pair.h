// A pseudo-terminal standing in for a serial line: the slave path is the
// "device" a port opens, the master fd is the far end of the cable.
#pragma once

#include <dirent.h>
#include <pty.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tambrelon::testing {

class PtyPair {
 public:
  // The slave is closed again at once, so the port's open is its only one
  // (a second open would keep the line up after the port closes).
  PtyPair() {
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::close(slave);
    path_ = name;
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair() { close_master(); }

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  void close_master() {
    if (master_ >= 0) ::close(std::exchange(master_, -1));
  }

  // Blocking writes and reads on the master; false on a short or failed one.
  bool send(std::string_view bytes) const {
    return send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  bool send(const uint8_t* p, size_t n) const {
    while (n > 0) {
      ssize_t k = ::write(master_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  std::string receive(size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(master_, out.data() + got, n - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// How many descriptors this process holds open.
inline int open_fd_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory's own
}

}  // namespace tambrelon::testing
