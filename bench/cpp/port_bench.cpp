// Reads through PortCore: data already waiting on the loopback, and a bulk
// transfer over a pseudo-terminal against a plain read()/poll() loop on the
// same kind of device.
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "support/pty_pair.h"
#include "core/backend/serial_access.h"
#include "core/port.h"
#include "rt/block_on.h"
#include "core/runtime.h"

namespace tambrelon {
namespace {

constexpr size_t kBulk = 16 << 20;

template <class F>
auto run(const rt::Handle& h, F&& f) {
  rt::EnterGuard entered(h);
  return rt::block_on(std::forward<F>(f));
}

rt::Handle runtime_handle() {
  auto h = runtime::runtime();
  if (!h) throw std::runtime_error(h.error().display());
  return h.value();
}

void BM_LoopbackWriteThenRead(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto h = runtime_handle();
  Settings s;
  s.timeout = Seconds{1.0};
  auto core = PortCore::create(std::string("loop://"), s);
  if (!core->open()) return state.SkipWithError("loop:// did not open");
  const Bytes data(n, 0x5a);
  for (auto _ : state) {
    auto w = run(h, PortCore::write_with(core, data, false));
    auto r = run(h, PortCore::read(core, n));
    if (!w || !r || r.value().size() != n) return state.SkipWithError("short loopback transfer");
    benchmark::DoNotOptimize(r.value().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LoopbackWriteThenRead)->Arg(1)->Arg(64)->Arg(4096);

// Feeds kBulk bytes into the master while `read_all` takes them off the slave.
template <class ReadAll>
void bulk(benchmark::State& state, const testing::PtyPair& pty, ReadAll&& read_all) {
  const Bytes chunk(64 << 10, 0xa5);
  for (auto _ : state) {
    std::thread feeder([&] {
      for (size_t sent = 0; sent < kBulk; sent += chunk.size())
        if (!pty.send(chunk.data(), chunk.size())) return;
    });
    const size_t got = read_all();
    feeder.join();
    if (got != kBulk) return state.SkipWithError("short pty transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_PtyBulkPortRead(benchmark::State& state) {
  const auto h = runtime_handle();
  testing::PtyPair pty;
  auto core = PortCore::create(pty.path(), Settings{});
  if (!core->open()) return state.SkipWithError("pty did not open");
  bulk(state, pty, [&] {
    auto r = run(h, PortCore::read(core, kBulk));
    return r ? r.value().size() : 0;
  });
}
BENCHMARK(BM_PtyBulkPortRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same device set-up as a port's (raw, non-blocking, VMIN 0) and the
// same 4096-byte reads, with nothing in between: an empty read means "wait
// in poll".
size_t raw_read_all(int fd, Bytes& out) {
  size_t got = 0;
  while (got < kBulk) {
    ssize_t n = ::read(fd, out.data() + got, std::min(kBulk - got, PortCore::kChunk));
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      break;
    }
  }
  return got;
}

// `watched`: the descriptor also sits in an edge-triggered epoll set that
// another thread waits on, as a port's does in the runtime's reactor. Every
// arrival of data then wakes that thread; the difference between the two
// raw figures is what the registration alone costs.
void raw_loop(benchmark::State& state, bool watched) {
  testing::PtyPair pty;
  auto device = backend::access::open(pty.path(), 9600, false);
  if (!device) return state.SkipWithError("pty did not open");
  const int fd = device.value().fd();
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
  ev.data.fd = fd;
  if (watched) ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    epoll_event events[8];
    while (!stop.load()) ::epoll_wait(ep, events, 8, 20);
  });
  Bytes out(kBulk);
  bulk(state, pty, [&] { return raw_read_all(fd, out); });
  stop = true;
  watcher.join();
  ::close(ep);
}

void BM_PtyBulkRawLoop(benchmark::State& state) { raw_loop(state, false); }
BENCHMARK(BM_PtyBulkRawLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtyBulkRawLoopWatched(benchmark::State& state) { raw_loop(state, true); }
BENCHMARK(BM_PtyBulkRawLoopWatched)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tambrelon
