// The read side of PortCore. Every read is made of chunks: one wait for at
// least one byte that ends at its deadline or at a cancel_read.
#include <algorithm>

#include "core/port.h"
#include "core/port_attempt.h"
#include "rt/budget.h"

namespace tambrelon {

using port::Instant;
using port::now;

namespace {

// The outcome of one chunk: n >= 1 bytes, 0 for "no data" (deadline passed
// or cancelled), or an error.
class ReadChunk {
 public:
  // `waiting`: the caller's attempt at once has just found nothing and left
  // this thread's waker with the device, so the first poll need not ask it
  // again (one system call less for every read that has to wait).
  ReadChunk(PortCore& core, std::span<uint8_t> buf, std::optional<Instant> deadline, bool waiting = false)
      : core_(core), buf_(buf), deadline_(deadline), cancel_(core.cancel_read().notified()), waiting_io_(waiting) {}
  ReadChunk(ReadChunk&&) noexcept = default;

  rt::Poll<Result<size_t>> poll(rt::Context& cx) {
    if (!started_) {
      started_ = true;
      if (deadline_ && *deadline_ <= now()) {
        // Past the deadline: a single attempt, never refused for budget and
        // blind to a pending cancellation, which stays for a later wait.
        rt::coop::Unconstrained unbudgeted;
        auto p = core_.poll_read_some(cx, buf_);
        if (p.is_pending()) return Result<size_t>(size_t{0});
        return counted(std::move(p).value());
      }
      waiting_.emplace(ReadIo{&core_, buf_, waiting_io_}, deadline_, &cancel_);
    }
    auto p = waiting_->poll(cx);
    if (p.is_pending()) return rt::Pending;
    auto end = std::move(p).value();
    if (end.kind != port::AttemptEnd::Kind::Io) return Result<size_t>(size_t{0});
    return counted(std::move(end.io));
  }

 private:
  // A device that said it was ready and gave no byte has gone (or another
  // program is reading it).
  static Result<size_t> counted(Result<size_t> r) {
    if (r.ok() && r.value() == 0) return port::no_data_error();
    return r;
  }

  struct ReadIo {
    PortCore* core;
    std::span<uint8_t> buf;
    bool waiting;
    rt::Poll<Result<size_t>> operator()(rt::Context& cx) {
      if (std::exchange(waiting, false)) return rt::Pending;
      return core->poll_read_some(cx, buf);
    }
  };

  PortCore& core_;
  std::span<uint8_t> buf_;
  std::optional<Instant> deadline_;
  rt::Notified cancel_;
  bool waiting_io_;
  bool started_ = false;
  std::optional<port::Attempt<ReadIo>> waiting_;
};

// What a read has taken from the device so far, handed back to the port
// should the read be dropped before it delivers it. `taken()` answers the
// bytes (a span or a Bytes); a read that returns, with its bytes or with an
// error, calls delivered() first.
template <class Taken>
class GiveBackOnDrop {
 public:
  GiveBackOnDrop(PortCore& core, uint64_t session, Taken taken)
      : core_(core), session_(session), taken_(std::move(taken)) {}
  GiveBackOnDrop(PortCore& core, Taken taken) : GiveBackOnDrop(core, core.session(), std::move(taken)) {}
  GiveBackOnDrop(const GiveBackOnDrop&) = delete;
  GiveBackOnDrop& operator=(const GiveBackOnDrop&) = delete;
  ~GiveBackOnDrop() {
    if (armed_) core_.unread(session_, taken_());
  }
  void delivered() noexcept { armed_ = false; }
  uint64_t session() const noexcept { return session_; }

 private:
  PortCore& core_;
  uint64_t session_;
  Taken taken_;
  bool armed_ = true;
};

// The chunk deadline after the first byte: the overall one, or the earlier
// of it and now + the inter-byte timeout.
std::optional<Instant> chunk_deadline(std::optional<Instant> overall, std::optional<Duration> inter,
                                      bool have_bytes) {
  if (!have_bytes || !inter) return overall;
  return port::earlier(overall, settings::deadline_after(now(), inter));
}

}  // namespace

rt::Future<Result<Bytes>> PortCore::read_locked(std::shared_ptr<PortCore> self, size_t size) {
  const uint64_t session = self->session();
  return read_rest(std::move(self), size, Bytes{}, session, false);
}

// read_locked going on after `taken`, the bytes that the read's attempt at
// once took in `session`; `waiting`: its last attempt found nothing.
rt::Future<Result<Bytes>> PortCore::read_rest(std::shared_ptr<PortCore> self, size_t size, Bytes taken,
                                              uint64_t session, bool waiting) {
  const Settings s = self->settings();
  const auto deadline = settings::deadline_after(now(), settings::duration(s.timeout));
  const auto inter = settings::duration(s.inter_byte_timeout);
  if (size == 0) co_return Bytes{};

  // Chunks land straight in the result, so nothing is copied twice.
  Bytes out = std::move(taken);
  size_t have = out.size();  // out's tail beyond `have` is room for the chunk
  out.reserve(std::min<size_t>(size, have + kChunk));
  GiveBackOnDrop keep(*self, session, [&] { return std::span<const uint8_t>(out.data(), have); });
  while (have < size) {
    const size_t want = std::min(size - have, kChunk);
    out.resize(have + want);
    auto r = co_await ReadChunk(*self, std::span(out.data() + have, want),
                                chunk_deadline(deadline, inter, have > 0), std::exchange(waiting, false));
    if (!r.ok()) {
      keep.delivered();
      co_return std::move(r).error();
    }
    have += r.value();
    out.resize(have);
    if (r.value() == 0) break;
  }
  keep.delivered();
  co_return out;
}

port::Now<Bytes, port::ReadHead> PortCore::read_now(rt::Context& cx, size_t size) {
  auto permit = read_lock_.try_acquire();
  if (!permit) return port::Busy{};
  // What until_closed checks first, learnt by the first attempt: every
  // attempt is of the opening the port was in then.
  std::optional<uint64_t> in;
  const auto is_open = [&] {
    if (!in) in = opening();
    return in.has_value();
  };
  // A zero timeout makes every chunk a single attempt past its deadline: the
  // whole read is made here. Otherwise a chunk that would wait, and the
  // deadline it would wait for, are the coroutine's.
  const auto timeout = settings::duration(settings().timeout);
  const bool single = timeout && timeout->secs == 0 && timeout->nanos == 0;
  if (size == 0) return is_open() ? Result<Bytes>(Bytes{}) : Result<Bytes>(SerialError::port_not_open());

  Bytes out;
  size_t have = 0;
  bool waiting = false;
  GiveBackOnDrop keep(*this, [&] { return std::span<const uint8_t>(out.data(), have); });
  const auto head = [&] {
    keep.delivered();
    out.resize(have);
    return port::ReadHead{std::move(*permit), *in, keep.session(), std::move(out), waiting};
  };
  while (have < size) {
    // A pending cancellation races the device with a coin in the coroutine.
    if (!single && cancel_read_.has_permit()) {
      if (!is_open()) return Result<Bytes>(SerialError::port_not_open());
      return head();
    }
    const size_t want = std::min(size - have, kChunk);
    out.resize(have + want);
    auto p = poll_read_of(cx, in, std::span(out.data() + have, want));
    if (!in) return Result<Bytes>(SerialError::port_not_open());
    if (p.is_pending()) {
      waiting = true;
      if (!single) return head();
      break;
    }
    Result<size_t> r = std::move(p).value();
    if (r.ok() && r.value() == 0) r = port::no_data_error();
    if (!r.ok()) {
      keep.delivered();
      return ended(*in, Result<Bytes>(std::move(r).error()));
    }
    // A short read does not end it: a tty hands out at most its line
    // buffer per read while more may wait behind it.
    have += r.value();
  }
  keep.delivered();
  out.resize(have);
  return Result<Bytes>(std::move(out));
}

rt::Future<Result<Bytes>> PortCore::read_until_locked(std::shared_ptr<PortCore> self, Bytes term,
                                                      std::optional<size_t> size, bool per_byte_timeout) {
  const Settings s = self->settings();
  const auto t = settings::duration(s.timeout);
  const auto deadline = settings::deadline_after(now(), t);
  const auto inter = settings::duration(s.inter_byte_timeout);

  // One byte per device read, so nothing after the terminator is taken.
  Bytes line;
  GiveBackOnDrop keep(*self, [&] { return std::span<const uint8_t>(line); });
  uint8_t byte = 0;
  for (;;) {
    if (size && line.size() >= *size) break;
    auto d = per_byte_timeout ? settings::deadline_after(now(), t)
                              : chunk_deadline(deadline, inter, !line.empty());
    auto r = co_await ReadChunk(*self, std::span(&byte, 1), d);
    if (!r.ok()) {
      keep.delivered();
      co_return std::move(r).error();
    }
    if (r.value() == 0) break;
    line.push_back(byte);
    if (!term.empty() && line.size() >= term.size() &&
        std::equal(term.begin(), term.end(), line.end() - static_cast<std::ptrdiff_t>(term.size())))
      break;
  }
  keep.delivered();
  co_return line;
}

namespace {

rt::Future<Result<std::vector<Bytes>>> readlines_locked(std::shared_ptr<PortCore> self,
                                                        std::optional<size_t> hint) {
  std::vector<Bytes> lines;
  // Dropped inside a line, the line's own read gives its part back first;
  // the whole lines then go in front of it.
  GiveBackOnDrop keep(*self, [&] { return port::joined(lines); });
  size_t total = 0;
  for (;;) {
    auto line = co_await PortCore::read_until_locked(self, Bytes{'\n'}, std::nullopt, true);
    if (!line.ok()) {
      keep.delivered();
      co_return std::move(line).error();
    }
    if (line.value().empty()) break;
    total += line.value().size();
    lines.push_back(std::move(line).value());
    if (hint && total >= *hint) break;
  }
  keep.delivered();
  co_return lines;
}

rt::Future<Result<Bytes>> read_available_locked(std::shared_ptr<PortCore> self, size_t limit) {
  Bytes buf(std::max<size_t>(limit, 1));
  auto r = co_await ReadChunk(*self, buf, std::nullopt);
  if (!r.ok()) co_return std::move(r).error();
  buf.resize(r.value());
  co_return buf;
}

}  // namespace

rt::Future<Result<Bytes>> PortCore::read(std::shared_ptr<PortCore> self, size_t size) {
  auto permit = co_await self->read_lock_.acquire();
  co_return co_await until_closed(self, read_locked(self, size));
}

rt::Future<Result<Bytes>> PortCore::read_on(std::shared_ptr<PortCore> self, port::ReadHead head, size_t size) {
  auto permit = std::move(head.permit);
  co_return co_await until_closed(self, read_rest(self, size, std::move(head.taken), head.session, head.waiting),
                                  head.opening);
}

rt::Future<Result<Bytes>> PortCore::read_until(std::shared_ptr<PortCore> self, Bytes term,
                                               std::optional<size_t> size) {
  auto permit = co_await self->read_lock_.acquire();
  co_return co_await until_closed(self, read_until_locked(self, std::move(term), size, false));
}

rt::Future<Result<Bytes>> PortCore::readline(std::shared_ptr<PortCore> self, std::optional<size_t> size) {
  auto permit = co_await self->read_lock_.acquire();
  co_return co_await until_closed(self, read_until_locked(self, Bytes{'\n'}, size, true));
}

rt::Future<Result<std::vector<Bytes>>> PortCore::readlines(std::shared_ptr<PortCore> self,
                                                           std::optional<size_t> hint) {
  auto permit = co_await self->read_lock_.acquire();
  co_return co_await until_closed(self, readlines_locked(self, hint));
}

rt::Future<Result<Bytes>> PortCore::read_available(std::shared_ptr<PortCore> self, size_t limit) {
  auto permit = co_await self->read_lock_.acquire();
  co_return co_await until_closed(self, read_available_locked(self, limit));
}

}  // namespace tambrelon
