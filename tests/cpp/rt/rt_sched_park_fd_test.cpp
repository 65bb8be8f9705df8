// block_on waiting on a descriptor itself: the device wakes the blocked
// thread with no worker involved, any other wake still ends the wait, and a
// future given up on is watched by the reactor once a task polls it. The same
// for a spawned task that the waiting thread attends (runs itself).
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <latch>
#include <thread>

#include "rt/attend.h"
#include "rt/block_on.h"
#include "rt/io.h"
#include "rt/timer.h"
#include "support/rt_sched_support.h"

namespace tambrelon::rt::test {
namespace {

struct Pair {
  int fds[2];
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  void send(const char* text) const { ASSERT_GT(write(fds[1], text, strlen(text)), 0); }
};

AsyncFd open_fd(const Scheduler& s, int fd) { return std::move(std::get<AsyncFd>(AsyncFd::open(s.handle(), fd))); }

// What a wait ended with: the bytes read (from either fd), whether the gate
// was open, whether the timer fired.
struct Ended {
  std::string data;
  bool gate = false;
  bool timer = false;
};

// Reads from one or two fds, and optionally watches a gate and a timer;
// ready when any of them is, reporting all that were at that poll.
struct Watch {
  explicit Watch(std::vector<AsyncFd*> f, std::shared_ptr<Gate> g = nullptr, std::optional<Sleep> t = std::nullopt)
      : fds(std::move(f)), gate(std::move(g)), timer(std::move(t)) {}

  std::vector<AsyncFd*> fds;
  std::shared_ptr<Gate> gate;
  std::optional<Sleep> timer;
  std::optional<GateFuture> gate_wait;

  Poll<Ended> poll(Context& cx) {
    Ended e;
    bool any = false;
    for (auto* fd : fds) {
      char buf[16];
      auto r = fd->poll_read(cx, std::as_writable_bytes(std::span(buf)));
      if (r.is_ready()) {
        EXPECT_TRUE(r.value().ok()) << r.value().error;
        e.data.append(buf, r.value().bytes);
        any = true;
      }
    }
    if (gate) {
      if (!gate_wait) gate_wait.emplace(gate);
      if (gate_wait->poll(cx).is_ready()) any = e.gate = true;
    }
    if (timer && timer->poll(cx).is_ready()) any = e.timer = true;
    if (any) return e;
    return Pending;
  }
};

// What a task's Watch ended with; it must not have failed.
Ended output_of(JoinHandle<Ended>& join) {
  auto out = block_on(join);
  EXPECT_EQ(out.index(), 0u);
  return out.index() == 0 ? std::get<0>(out) : Ended{};
}

// Keeps both workers busy until released, so nothing the reactor sees is
// dispatched meanwhile: a wait that ends then was not the reactor's doing.
struct Stall {
  const Scheduler& s;
  std::shared_ptr<std::latch> started = std::make_shared<std::latch>(Scheduler::kWorkers);
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  std::vector<JoinHandle<Unit>> joins;

  explicit Stall(const Scheduler& sched) : s(sched) {
    struct Hog {
      std::shared_ptr<std::latch> started;
      std::shared_ptr<Gate> release;
      Poll<Unit> poll(Context&) {
        started->count_down();
        while (!eventually([&] {
          std::lock_guard lock(release->mu);
          return release->is_open;
        })) {
        }
        return Unit{};
      }
    };
    for (int i = 0; i < Scheduler::kWorkers; ++i) joins.push_back(s.spawn(Hog{started, release}));
    started->wait();
  }
  ~Stall() {
    release->open();
    for (auto& j : joins) EXPECT_EQ(block_on(j).index(), 0u);
  }
};

TEST(BlockOnFd, TheDeviceWakesTheBlockedThreadWithTheWorkersBusy) {
  auto s = make_scheduler();
  Pair a, b;
  auto fa = open_fd(*s, a.fds[0]), fb = open_fd(*s, b.fds[0]);
  Stall stall(*s);
  // Data on the second of two fds waited on at once.
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    b.send("x");
  });
  // Bounded, so that a wait left to the stalled reactor fails, not hangs.
  auto until = [](Watch w) { return block_on_until(w, std::chrono::steady_clock::now() + 3s); };
  auto e = until(Watch({&fa, &fb}));
  sender.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data, "x");
  // Drained: the next wait is a fresh one, and ends on the first fd.
  std::thread again([&] {
    std::this_thread::sleep_for(10ms);
    a.send("yz");
  });
  e = until(Watch({&fa, &fb}));
  again.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data, "yz");
}

TEST(BlockOnFd, AnotherWakeEndsTheWaitAndTheFdStaysUsable) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  auto gate = std::make_shared<Gate>();
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate->open();
  });
  auto e = block_on(Watch({&fd}, gate));
  opener.join();
  EXPECT_TRUE(e.gate);
  EXPECT_EQ(e.data, "");
  p.send("later");
  EXPECT_EQ(block_on(Watch({&fd})).data, "later");
}

// Data and another wake land together, from two threads, around the wait
// that `first` does on `w` (answering what it saw), many times over: nothing
// may be lost.
template <class First>
void data_and_another_wake_together(First first) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  for (int round = 0; round < 200; ++round) {
    auto gate = std::make_shared<Gate>();
    std::latch go(3);
    std::thread sender([&] {
      go.arrive_and_wait();
      p.send("d");
    });
    std::thread opener([&] {
      go.arrive_and_wait();
      gate->open();
    });
    go.arrive_and_wait();
    Watch w({&fd}, gate);
    Ended e = first(*s, w);
    sender.join();
    opener.join();
    std::string data = e.data;
    bool opened = e.gate;
    while (data.empty() || !opened) {
      auto more = block_on(w);
      data += more.data;
      opened = opened || more.gate;
    }
    ASSERT_EQ(data, "d") << "round " << round;
  }
}

TEST(BlockOnFd, DataAndAnotherWakeTogetherLoseNeither) {
  data_and_another_wake_together([](const Scheduler&, Watch& w) { return block_on(w); });
}

TEST(BlockOnFd, GivenUpMidWaitTheTaskWaitsOnTheReactor) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  Watch w({&fd});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(block_on_until(w, start + 20ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  auto join = s->spawn(std::move(w));
  // Sent once the task has had its poll: only the reactor can see it.
  std::this_thread::sleep_for(20ms);
  p.send("handed");
  EXPECT_EQ(output_of(join).data, "handed");
}

TEST(BlockOnFd, ATimerEndsTheWaitAndTheDeadlineOfTheSliceHolds) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  EnterGuard entered(s->handle());
  auto start = std::chrono::steady_clock::now();
  auto e = block_on(Watch({&fd}, nullptr, Sleep(start + 30ms)));
  EXPECT_TRUE(e.timer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A slice that ends before a later timer: the deadline of the park itself.
  start = std::chrono::steady_clock::now();
  Watch w({&fd}, nullptr, Sleep(start + 10s));
  EXPECT_FALSE(block_on_until(w, start + 25ms).has_value());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 5s);
}


// --- a spawned task run by the thread that waits for it --------------------

using Clock = std::chrono::steady_clock;

template <class F>
auto attended(const Scheduler& s, F f) {
  return spawn_attended(s.handle(), std::move(f));
}

// `text` sent 20 ms into an attended wait ends it with that text.
void sent_later_ends_the_attendance(const Pair& p, const char* text, Attended& att, JoinHandle<Ended>& join) {
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    p.send(text);
  });
  EXPECT_TRUE(att.attend_until(Clock::now() + 3s));
  sender.join();
  EXPECT_EQ(output_of(join).data, text);
}

TEST(AttendFd, ReadyOrWokenByTheDeviceTheAttendantRunsTheTaskWithTheWorkersBusy) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  Stall stall(*s);
  // Ready at the first poll.
  p.send("now");
  auto [join, att] = attended(*s, Watch({&fd}));
  ASSERT_TRUE(att.attend_until(Clock::now() + 3s));
  EXPECT_EQ(output_of(join).data, "now");
  // Pending first: only this thread can see the data, the workers are busy.
  auto [join2, att2] = attended(*s, Watch({&fd}));
  sent_later_ends_the_attendance(p, "x", att2, join2);
}

TEST(AttendFd, AnotherWakeFirstRunsTheTaskHereAndTheFdStaysUsable) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  auto gate = std::make_shared<Gate>();
  {
    Stall stall(*s);
    auto [join, att] = attended(*s, Watch({&fd}, gate));
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate->open();
    });
    ASSERT_TRUE(att.attend_until(Clock::now() + 3s));
    opener.join();
    Ended e = output_of(join);
    EXPECT_TRUE(e.gate);
    EXPECT_EQ(e.data, "");
  }
  p.send("later");
  auto [join, att] = attended(*s, Watch({&fd}));
  ASSERT_TRUE(att.attend_until(Clock::now() + 3s));
  EXPECT_EQ(output_of(join).data, "later");
}

TEST(AttendFd, DataAndAnotherWakeTogetherLoseNeither) {
  // The task polls the caller's Watch, which the caller goes on with.
  struct Via {
    Watch* w;
    Poll<Ended> poll(Context& cx) { return w->poll(cx); }
  };
  data_and_another_wake_together([](const Scheduler& s, Watch& w) {
    auto [join, att] = spawn_attended(s.handle(), Via{&w});
    EXPECT_TRUE(att.attend_until(Clock::now() + 5s));
    return output_of(join);
  });
}

TEST(AttendFd, LeftMidWaitTheWorkersFinishItAndAWorkerFinishWakesTheAttendant) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  auto start = Clock::now();
  auto [join, att] = attended(*s, Watch({&fd}));
  EXPECT_FALSE(att.attend_until(start + 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  // Away: the fd is the reactor's now, so data sent meanwhile finishes the
  // task on a worker.
  p.send("away");
  EXPECT_EQ(output_of(join).data, "away");
  EXPECT_TRUE(att.attend_until(Clock::now() + 3s));

  // Woken while away: the wake posts a run, and attending again while a
  // worker has it (or after it finished) ends with the worker's finish.
  auto gate = std::make_shared<Gate>();
  auto [join2, att2] = attended(*s, Watch({&fd}, gate));
  EXPECT_FALSE(att2.attend_until(Clock::now() + 10ms));
  gate->open();
  ASSERT_TRUE(att2.attend_until(Clock::now() + 3s));
  EXPECT_TRUE(output_of(join2).gate);
}

TEST(AttendFd, LaterSlicesParkOnTheSameFdsWithoutPollingTheTask) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  auto gate = std::make_shared<Gate>();
  auto [join, att] = attended(*s, Watch({&fd}, gate));
  EXPECT_FALSE(att.attend_until(Clock::now() + 10ms));
  int after_first = gate->polls;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(att.attend_until(Clock::now() + 10ms));
  EXPECT_EQ(gate->polls, after_first);
  // Such a slice still wakes on the device itself: the workers are busy.
  Stall stall(*s);
  sent_later_ends_the_attendance(p, "late", att, join);
}

TEST(AttendFd, ATimerEndsTheWaitAndTheDeadlineOfTheSliceHolds) {
  auto s = make_scheduler();
  Pair p;
  auto fd = open_fd(*s, p.fds[0]);
  auto start = Clock::now();
  auto [join, att] = attended(*s, Watch({&fd}, nullptr, Sleep(s->handle(), start + 30ms)));
  ASSERT_TRUE(att.attend_until(start + 3s));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(output_of(join).timer);
  // A slice that ends before a later timer: the deadline of the slice.
  start = Clock::now();
  auto [join2, att2] = attended(*s, Watch({&fd}, nullptr, Sleep(s->handle(), start + 10s)));
  EXPECT_FALSE(att2.attend_until(start + 25ms));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 5s);
  join2.abort();
  EXPECT_EQ(block_on(join2).index(), 1u);
}

TEST(AttendFd, AbortedOrNeverAttendedTheTaskStillRunsOnAWorker) {
  auto s = make_scheduler();
  // Aborted while its first run is held: dropped on a worker.
  auto gate = std::make_shared<Gate>();
  {
    auto [join, att] = attended(*s, GateFuture(gate));
    join.abort();
    (void)att.attend_until(Clock::now() + 20ms);
    EXPECT_EQ(block_on(join).index(), 1u);
    EXPECT_TRUE(gate->dropped.load());
    EXPECT_EQ(gate->dropped_on, "tambrelon");
  }
  // Never attended: dropping the Attended posts the held first run.
  auto gate2 = std::make_shared<Gate>();
  gate2->open();
  auto spawned = attended(*s, GateFuture(gate2));
  { Attended drop(std::move(spawned.second)); }
  EXPECT_EQ(block_on(spawned.first).index(), 0u);
}

}  // namespace
}  // namespace tambrelon::rt::test
