/*
 * Exercises a scheduler from start to shutdown: its worker threads and start hook, failed starts,
 * and what becomes of spawned tasks that finish, throw, are detached, are aborted or outlive it.
 * Small futures defined in the tests report from inside poll, while the test thread uses block_on
 * to collect the join result, a variant with the output at index 0 and the error of a panic or
 * abort at index 1. Gates shared with the tasks let a test hold a task pending, release it from
 * another thread, and see how often it was polled and where its future was dropped.
 */
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "rt/block_on.h"
#include "rt/io.h"
#include "rt/timer.h"
#include "support/no_free_descriptors.h"
#include "support/rt_sched_support.h"

namespace tambrelon::rt::test {
namespace {

// Counts this process's live threads by reading the name the kernel keeps for each one under
// /proc, so it sees threads the test holds no handle to.
int threads_named_tambrelon() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (auto* e = readdir(dir)) {
    // Skips the "." and ".." entries; the others are thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // A thread that exits between readdir and the open leaves the name empty and so adds 0.
    n += name == "tambrelon";
  }
  closedir(dir);
  return n;
}

TEST(Scheduler, RunsExactlyTwoNamedWorkers) {
  // Counting against a baseline keeps threads of the same name that already exist out of the
  // result.
  int before = threads_named_tambrelon();
  auto s = make_scheduler();
  EXPECT_TRUE(eventually([&] { return threads_named_tambrelon() == before + 2; }));
  s.reset();
  // Joined threads linger in /proc for a moment after their exit wakes the
  // joiner, so their going is awaited too.
  EXPECT_TRUE(eventually([&] { return threads_named_tambrelon() == before; }));
}

TEST(Scheduler, EachWorkerRunsTheStartHookBeforeTheStartReturns) {
  // Each worker records itself; nothing waits for that but the start.
  static std::mutex mu;
  static std::vector<std::thread::id> ran;
  Scheduler::on_each_worker_start([]() noexcept {
    std::lock_guard lock(mu);
    ran.push_back(std::this_thread::get_id());
  });
  auto s = make_scheduler();
  // The hook is process-wide, so it is cleared before later tests start schedulers that would also
  // append to the list.
  Scheduler::on_each_worker_start(nullptr);
  std::vector<std::thread::id> seen;
  {
    std::lock_guard lock(mu);
    seen = ran;
  }
  // Read with no waiting: an entry missing here means the start returned before that worker's hook
  // had run.
  ASSERT_EQ(seen.size(), std::size_t(Scheduler::kWorkers));
  EXPECT_NE(seen[0], seen[1]);
  for (auto id : seen) EXPECT_NE(id, std::this_thread::get_id());
  // And they are the workers themselves.
  struct WhichThread {
    Poll<std::thread::id> poll(Context&) { return std::this_thread::get_id(); }
  };
  auto on_worker = std::get<0>(block_on(s->spawn(WhichThread{})));
  EXPECT_TRUE(on_worker == seen[0] || on_worker == seen[1]);
}

TEST(Scheduler, ThreadStartFailureIsAValue) {
  static std::atomic<int> started;
  started = 0;
  // The second worker fails: the first must be stopped and joined.
  auto start = Scheduler::create_with([](std::function<void()> body) {
    // The old value is compared: the first call sees 0 and gets a real thread, the second sees 1
    // and throws.
    if (started++ == 1) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  });
  auto* err = std::get_if<StartError>(&start);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->os_error, EAGAIN);
  EXPECT_EQ(err->display(), std::error_code(EAGAIN, std::generic_category()).message() + " (os error " +
                                std::to_string(EAGAIN) + ")");
}

TEST(Scheduler, TakesTheDescriptorsOfItsDriversAtTheStart) {
  {
    tambrelon::test::NoFreeDescriptors none;
    auto start = Scheduler::create();
    auto* err = std::get_if<StartError>(&start);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->os_error, EMFILE);
    EXPECT_EQ(err->display(), std::error_code(EMFILE, std::generic_category()).message() + " (os error " +
                                  std::to_string(EMFILE) + ")");
  }
  // Once started, a timer and a descriptor's registration take none.
  auto s = make_scheduler();
  int fds[2];
  // The pair is created before descriptors run out, since socketpair itself needs two.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  {
    tambrelon::test::NoFreeDescriptors none;
    EXPECT_FALSE(block_on(Sleep(s->handle(), Sleep::Clock::now() + 5ms)));
    auto opened = AsyncFd::open(s->handle(), fds[0]);
    ASSERT_EQ(opened.index(), 0u);
    auto& fd = std::get<AsyncFd>(opened);
    // The delay makes it likely that the read first finds nothing and has to wait, so the waiting
    // path also runs without a free descriptor.
    std::thread writer([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(write(fds[1], "x", 1), 1);
    });
    struct ReadOne {
      AsyncFd& fd;
      std::byte buf[1];
      Poll<IoResult> poll(Context& cx) { return fd.poll_read(cx, buf); }
    };
    auto r = block_on(ReadOne{fd, {}});
    writer.join();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, 1u);
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(Scheduler, SpawnedTaskRunsOnAWorkerAndJoinsFromAnotherThread) {
  auto s = make_scheduler();
  struct WhereAmI {
    Poll<std::string> poll(Context&) { return this_thread_name(); }
  };
  auto out = block_on(s->spawn(WhereAmI{}));
  ASSERT_EQ(out.index(), 0u);
  EXPECT_EQ(std::get<0>(out), "tambrelon");

  auto gate = std::make_shared<Gate>();
  auto join = s->spawn(GateFuture(gate));
  std::thread opener([&] {
    // Opening only after a first poll means the task has already been pending, so finishing
    // depends on a wake from a thread that is not a worker.
    EXPECT_TRUE(eventually([&] { return gate->polls > 0; }));
    gate->open();
  });
  EXPECT_EQ(block_on(join).index(), 0u);
  opener.join();
}

TEST(Scheduler, WakeDuringPollPollsAgainAfterwards) {
  auto s = make_scheduler();
  struct WakesItself {
    int polls = 0;
    Poll<int> poll(Context& cx) {
      // The first poll makes the count 1, wakes itself and returns Pending; the second makes it 2
      // and finishes. A lost wake would leave block_on waiting forever.
      if (++polls == 2) return polls;
      cx.waker().wake_by_ref();  // the task is running: only marks it notified
      return Pending;
    }
  };
  auto out = block_on(s->spawn(WakesItself{}));
  EXPECT_EQ(std::get<0>(out), 2);
}

TEST(Scheduler, PanicEndsOnlyThatTask) {
  auto s = make_scheduler();
  struct Throws {
    Poll<int> poll(Context&) { throw std::runtime_error("boom"); }
  };
  auto out = block_on(s->spawn(Throws{}));
  ASSERT_EQ(out.index(), 1u);
  EXPECT_TRUE(std::get<1>(out).is_panic());
  EXPECT_EQ(std::get<1>(out).message, "boom");
  // A later task still gets its output, so the exception did not take the scheduler down.
  EXPECT_EQ(std::get<0>(block_on(s->spawn(Ready<int>{5}))), 5);
}

TEST(Scheduler, DroppedJoinHandleDetachesTheTask) {
  auto s = make_scheduler();
  auto gate = std::make_shared<Gate>();
  (void)s->spawn(GateFuture(gate));
  ASSERT_TRUE(eventually([&] { return gate->polls > 0; }));
  EXPECT_FALSE(gate->dropped);
  gate->open();
  EXPECT_TRUE(eventually([&] { return gate->dropped.load(); }));
  // One poll found the gate closed and one followed its opening; a higher count would mean a
  // spurious run.
  EXPECT_EQ(gate->polls, 2);
}

TEST(Scheduler, AbortOfAnIdleTaskDropsItsFutureOnAWorker) {
  auto s = make_scheduler();
  auto gate = std::make_shared<Gate>();
  auto join = s->spawn(GateFuture(gate));
  ASSERT_TRUE(eventually([&] { return gate->polls > 0; }));
  auto abort = join.abort_handle();
  abort.abort();
  ASSERT_TRUE(eventually([&] { return gate->dropped.load(); }));
  // The abort is called on the test thread, yet the future's destructor must run on a worker.
  EXPECT_EQ(gate->dropped_on, "tambrelon");
  auto out = block_on(join);
  ASSERT_EQ(out.index(), 1u);
  EXPECT_TRUE(std::get<1>(out).is_aborted());
  abort.abort();  // a finished task: nothing happens
}

TEST(Scheduler, AbortDuringAPollTakesEffectAtTheNextSuspension) {
  auto s = make_scheduler();
  // A handshake that pins the task inside poll: in_poll tells the test that the poll has begun,
  // and go lets it continue.
  struct Rendezvous {
    std::atomic<bool> in_poll{false};
    std::atomic<bool> go{false};
  } r;
  struct Blocks {
    Rendezvous* r;
    GateFuture inner;
    Poll<Unit> poll(Context& cx) {
      r->in_poll = true;
      while (!r->go) std::this_thread::yield();
      return inner.poll(cx);
    }
  };
  auto gate = std::make_shared<Gate>();
  auto join = s->spawn(Blocks{&r, GateFuture(gate)});
  ASSERT_TRUE(eventually([&] { return r.in_poll.load(); }));
  join.abort();
  EXPECT_FALSE(gate->dropped);  // never under the poll's feet
  r.go = true;
  auto out = block_on(join);
  EXPECT_TRUE(std::get<1>(out).is_aborted());
  EXPECT_EQ(gate->dropped_on, "tambrelon");
  // The poll that was under way is the only one: once it returns Pending the abort drops the
  // future instead of polling again.
  EXPECT_EQ(gate->polls, 1);
}

TEST(Scheduler, AbortAfterFinishKeepsTheOutput) {
  auto s = make_scheduler();
  auto join = s->spawn(Ready<int>{3});
  // Waits for the finish first, so the abort cannot win the race and replace the output.
  ASSERT_TRUE(eventually([&] { return join.is_finished(); }));
  join.abort();
  EXPECT_EQ(std::get<0>(block_on(join)), 3);
}

TEST(Scheduler, ShutdownDropsUnfinishedTasks) {
  auto s = make_scheduler();
  auto gate = std::make_shared<Gate>();
  auto join = s->spawn(GateFuture(gate));
  ASSERT_TRUE(eventually([&] { return gate->polls > 0; }));
  s.reset();
  EXPECT_TRUE(gate->dropped);
  // The result must be there already, so one poll with a waker that does nothing is enough; no
  // worker is left to wake anyone.
  Context cx(Waker::noop());
  auto out = join.poll(cx);
  ASSERT_TRUE(out.is_ready());
  EXPECT_TRUE(std::get<1>(out.value()).is_aborted());
}

TEST(Scheduler, ManyTasksWakingEachOtherAllFinish) {
  auto s = make_scheduler();
  constexpr int kTasks = 200;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<JoinHandle<Unit>> joins;
  for (int i = 0; i < kTasks; ++i) {
    gates.push_back(std::make_shared<Gate>());
    joins.push_back(s->spawn(GateFuture(gates.back())));
  }
  // Two threads open the even and odd gates at once, so wakes arrive concurrently while tasks may
  // still be on their first poll.
  std::thread a([&] {
    for (int i = 0; i < kTasks; i += 2) gates[i]->open();
  });
  std::thread b([&] {
    for (int i = 1; i < kTasks; i += 2) gates[i]->open();
  });
  for (auto& j : joins) EXPECT_EQ(block_on(j).index(), 0u);
  a.join();
  b.join();
}

}  // namespace
}  // namespace tambrelon::rt::test
