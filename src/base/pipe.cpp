#include "base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace qel {

namespace {

struct Chunk {
  Bytes data;
  std::size_t off = 0;
  TimePoint ready;
};

// One direction of the pair.
struct Direction {
  std::deque<Chunk> chunks;
  std::size_t buffered = 0;
  bool eof = false;  // the writer closed
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  PipeOptions opts;
  Direction dir[2];
  bool closed[2] = {false, false};
  TimePoint read_deadline[2] = {};
  TimePoint write_deadline[2] = {};
  Error broken;
  bool cut = false;
};

class End final : public PipeConn {
 public:
  End(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~End() override { (void)Close(); }

  Result<std::size_t> Read(MutableByteView buf) override {
    std::unique_lock lk(s_->mu);
    Direction& in = s_->dir[1 - side_];
    for (;;) {
      if (s_->broken) return Unexpected(s_->broken);
      if (s_->closed[side_]) return Unexpected(ErrClosed);
      if (buf.empty()) return 0;
      auto now = std::chrono::steady_clock::now();
      TimePoint deadline = s_->read_deadline[side_];
      if (deadline != kNoDeadline && now >= deadline) return Unexpected(ErrDeadlineExceeded);
      TimePoint wake = deadline;
      if (s_->cut) {
        // Nothing gets through: wait for the cut to lift or the deadline.
      } else if (!in.chunks.empty()) {
        Chunk& c = in.chunks.front();
        if (c.ready <= now) return Take(in, buf);
        if (wake == kNoDeadline || c.ready < wake) wake = c.ready;
      } else if (in.eof) {
        return Unexpected(ErrEOF);
      }
      if (wake == kNoDeadline) {
        s_->cv.wait(lk);
      } else {
        s_->cv.wait_until(lk, wake);
      }
    }
  }

  Result<std::size_t> Write(ByteView buf) override {
    std::unique_lock lk(s_->mu);
    Direction& out = s_->dir[side_];
    std::size_t done = 0;
    for (;;) {
      if (s_->broken) return Unexpected(s_->broken);
      if (s_->closed[side_]) return Unexpected(ErrClosed);
      if ((s_->closed[1 - side_] && !s_->cut) || out.eof) return Unexpected(ErrClosedPipe);
      if (done == buf.size()) return done;
      auto now = std::chrono::steady_clock::now();
      TimePoint deadline = s_->write_deadline[side_];
      if (deadline != kNoDeadline && now >= deadline) return Unexpected(ErrDeadlineExceeded);
      std::size_t room = buf.size() - done;
      if (s_->opts.buffer_limit) {
        room = out.buffered >= s_->opts.buffer_limit
                   ? 0
                   : std::min(room, s_->opts.buffer_limit - out.buffered);
      }
      if (room > 0) {
        Chunk c;
        c.data.assign(buf.begin() + static_cast<std::ptrdiff_t>(done),
                      buf.begin() + static_cast<std::ptrdiff_t>(done + room));
        c.ready = now + s_->opts.latency;
        out.buffered += room;
        out.chunks.push_back(std::move(c));
        done += room;
        s_->cv.notify_all();
        continue;
      }
      if (deadline == kNoDeadline) {
        s_->cv.wait(lk);
      } else {
        s_->cv.wait_until(lk, deadline);
      }
    }
  }

  Error Close() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed[side_]) return ErrClosed;
    s_->closed[side_] = true;
    s_->dir[side_].eof = true;
    s_->cv.notify_all();
    return {};
  }
  Error CloseWrite() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed[side_]) return ErrClosed;
    s_->dir[side_].eof = true;
    s_->cv.notify_all();
    return {};
  }
  void Break(Error err) override {
    std::lock_guard lk(s_->mu);
    if (!s_->broken) s_->broken = err ? err : Error("connection reset by peer");
    s_->cv.notify_all();
  }
  void Cut(bool on) override {
    std::lock_guard lk(s_->mu);
    s_->cut = on;
    s_->cv.notify_all();
  }
  Addr LocalAddr() const override { return {"pipe", side_ == 0 ? "pipe-a" : "pipe-b"}; }
  Addr RemoteAddr() const override { return {"pipe", side_ == 0 ? "pipe-b" : "pipe-a"}; }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->read_deadline[side_] = t;
    s_->cv.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->write_deadline[side_] = t;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::size_t Take(Direction& in, MutableByteView buf) {
    std::size_t limit = buf.size();
    if (s_->opts.max_read_chunk) limit = std::min(limit, s_->opts.max_read_chunk);
    std::size_t n = 0;
    auto now = std::chrono::steady_clock::now();
    while (n < limit && !in.chunks.empty() && in.chunks.front().ready <= now) {
      Chunk& c = in.chunks.front();
      std::size_t k = std::min(limit - n, c.data.size() - c.off);
      std::memcpy(buf.data() + n, c.data.data() + c.off, k);
      c.off += k;
      n += k;
      if (c.off == c.data.size()) in.chunks.pop_front();
    }
    in.buffered -= n;
    s_->cv.notify_all();
    return n;
  }

  std::shared_ptr<Shared> s_;
  int side_;
};

}  // namespace

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(PipeOptions opts) {
  auto s = std::make_shared<Shared>();
  s->opts = opts;
  return {std::make_shared<End>(s, 0), std::make_shared<End>(s, 1)};
}

}  // namespace qel
