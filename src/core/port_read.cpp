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

// A device that said it was ready and gave no byte has gone (or another
// program is reading it).
Result<size_t> counted(Result<size_t>&& r) {
  if (r.ok() && r.value() == 0) return port::no_data_error();
  return std::move(r);
}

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

// A read of `size` bytes as its chunks come: each lands straight in the
// result, so nothing is copied twice, and what it holds goes back to the
// port should the read be dropped before it delivers. The attempt at once
// and read_rest both fill through it, so that both end a read alike.
class Filling {
 public:
  // `taken`: what the read already took in `session`, less than `size`.
  Filling(PortCore& core, uint64_t session, size_t size, Bytes taken = {})
      : size_(size), out_(std::move(taken)), have_(out_.size()), keep_(core, session, Have{this}) {
    out_.reserve(std::min<size_t>(size_, have_ + PortCore::kChunk));
  }
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;

  bool wants_more() const noexcept { return have_ < size_; }
  bool has_bytes() const noexcept { return have_ > 0; }
  // Where the next chunk lands (out_'s tail beyond have_ is that room).
  std::span<uint8_t> room() {
    const size_t want = std::min(size_ - have_, PortCore::kChunk);
    out_.resize(have_ + want);
    return std::span(out_.data() + have_, want);
  }
  // Counts a chunk's bytes; false when the chunk ends the read: an error,
  // or no data.
  bool took(const Result<size_t>& r) {
    if (!r.ok() || r.value() == 0) return false;
    have_ += r.value();
    return true;
  }
  // The end that took() answered false for: the chunk's error, or the bytes.
  Result<Bytes> end(Result<size_t>&& r) {
    if (r.ok()) return done();
    keep_.delivered();
    return std::move(r).error();
  }
  // The read's bytes, handed to its caller.
  Result<Bytes> done() {
    keep_.delivered();
    out_.resize(have_);
    return std::move(out_);
  }
  // The bytes so far, handed on for the rest to go on from.
  port::ReadHead head(rt::SemaphorePermit permit, uint64_t opening, bool waiting) {
    keep_.delivered();
    out_.resize(have_);
    return port::ReadHead{std::move(permit), opening, keep_.session(), std::move(out_), waiting};
  }

 private:
  struct Have {
    const Filling* fill;
    std::span<const uint8_t> operator()() const { return {fill->out_.data(), fill->have_}; }
  };

  size_t size_;
  Bytes out_;
  size_t have_;
  GiveBackOnDrop<Have> keep_;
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

  Filling fill(*self, session, size, std::move(taken));
  while (fill.wants_more()) {
    auto r = co_await ReadChunk(*self, fill.room(), chunk_deadline(deadline, inter, fill.has_bytes()),
                                std::exchange(waiting, false));
    if (!fill.took(r)) co_return fill.end(std::move(r));
  }
  co_return fill.done();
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

  Filling fill(*this, session(), size);
  while (fill.wants_more()) {
    // A pending cancellation races the device with a coin in the coroutine.
    if (!single && cancel_read_.has_permit()) {
      if (!is_open()) return Result<Bytes>(SerialError::port_not_open());
      return fill.head(std::move(*permit), *in, false);
    }
    auto p = poll_read_of(cx, in, fill.room());
    if (!in) return Result<Bytes>(SerialError::port_not_open());
    if (p.is_pending()) {
      if (!single) return fill.head(std::move(*permit), *in, true);
      break;
    }
    // A short read does not end it: a tty hands out at most its line
    // buffer per read while more may wait behind it.
    if (!fill.took(p.value())) return ended(*in, fill.end(counted(std::move(p).value())));
  }
  return fill.done();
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
