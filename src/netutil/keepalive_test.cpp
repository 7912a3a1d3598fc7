#include "netutil/keepalive.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/pipe.h"
#include "fixtures/http_server.h"

namespace qel::netutil {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, bounded) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A control connection whose read deadline runs on a test clock. Frames the test delivers are
// handled inside ReadMessage as a real websocket does; pings written can be answered with pongs
// automatically, as a live server would.
class FakeControlConn final : public WebSocket {
 public:
  explicit FakeControlConn(FakeClock& clock) : clock_(clock), s_(std::make_shared<State>()) {}
  ~FakeControlConn() override {
    std::lock_guard lk(s_->mu);
    if (s_->timer) s_->timer->Stop();
  }

  struct Written {
    MessageType type;
    std::string payload;
    TimePoint deadline;
  };

  void Deliver(MessageType type, std::string payload) {
    std::lock_guard lk(s_->mu);
    s_->inbox.push_back({type, std::move(payload)});
    s_->cv.notify_all();
  }
  std::vector<Written> Writes() {
    std::lock_guard lk(s_->mu);
    return s_->writes;
  }
  TimePoint ReadDeadline() {
    std::lock_guard lk(s_->mu);
    return s_->deadline;
  }
  void FailWrites(Error e) {
    std::lock_guard lk(s_->mu);
    s_->write_error = e;
  }
  void AnswerPings(bool on) {
    std::lock_guard lk(s_->mu);
    s_->answer_pings = on;
  }
  bool Closed() {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }

  Result<Message> ReadMessage() override {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (s_->closed) return Unexpected(ErrClosed);
      if (s_->deadline != kNoDeadline && clock_.Now() >= s_->deadline) {
        return Unexpected(ErrDeadlineExceeded);
      }
      if (!s_->inbox.empty()) {
        auto [type, payload] = s_->inbox.front();
        s_->inbox.pop_front();
        if (type == MessageType::kText || type == MessageType::kBinary) {
          return Message{type, Bytes(payload.begin(), payload.end())};
        }
        ControlHandler h = type == MessageType::kPing ? ping_ : pong_;
        lk.unlock();
        Error e = h ? h(payload) : Error();
        lk.lock();
        if (e) return Unexpected(e);
        continue;
      }
      s_->cv.wait(lk);
    }
  }
  Error WriteMessage(MessageType type, ByteView data) override {
    return WriteControl(type, data, kNoDeadline);
  }
  Error WriteControl(MessageType type, ByteView data, TimePoint deadline) override {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return ErrClosed;
    if (s_->write_error) return s_->write_error;
    std::string payload(AsString(data));
    s_->writes.push_back({type, payload, deadline});
    if (type == MessageType::kPing && s_->answer_pings) {
      s_->inbox.push_back({MessageType::kPong, payload});
      s_->cv.notify_all();
    }
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->deadline = t;
    if (s_->timer) s_->timer->Stop();
    std::weak_ptr<State> weak = s_;
    s_->timer = clock_.AfterFunc(t - clock_.Now(), [weak] {
      if (auto s = weak.lock()) s->cv.notify_all();
    });
    s_->cv.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  void SetPingHandler(ControlHandler h) override { ping_ = std::move(h); }
  void SetPongHandler(ControlHandler h) override { pong_ = std::move(h); }
  void SetCloseHandler(CloseHandler) override {}
  void SetReadLimit(std::size_t) override {}
  Error Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }
  ConnPtr UnderlyingConn() const override { return nullptr; }
  std::string Subprotocol() const override { return ""; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<MessageType, std::string>> inbox;
    std::vector<Written> writes;
    TimePoint deadline{};
    std::shared_ptr<Timer> timer;
    Error write_error;
    bool answer_pings = false;
    bool closed = false;
  };
  FakeClock& clock_;
  std::shared_ptr<State> s_;
  ControlHandler ping_, pong_;
};

class KeepAlive : public ::testing::Test {
 protected:
  KeepAlive() : conn_(std::make_shared<FakeControlConn>(clock_)) { timing_.clock = &clock_; }

  // Reads until the first error, bumping the deadline before each read, on its own thread.
  void StartReader() {
    reader_ = std::jthread([this] {
      for (;;) {
        (void)BumpControlRead(*conn_, timing_);
        auto m = conn_->ReadMessage();
        if (!m) {
          read_error_.Send(m.error());
          return;
        }
      }
    });
  }

  FakeClock clock_;
  KeepAliveTiming timing_;
  std::shared_ptr<FakeControlConn> conn_;
  std::mutex mu_;
  Chan<Error> read_error_{1};
  std::jthread reader_;
};

TEST_F(KeepAlive, Constants) {
  EXPECT_EQ(ControlReadWait, 15s);
  EXPECT_EQ(ControlPingEvery, 5s);
}

TEST_F(KeepAlive, BumpSetsTheReadDeadline) {
  (void)BumpControlRead(*conn_, timing_);
  EXPECT_EQ(conn_->ReadDeadline(), clock_.Now() + 15s);
}

TEST_F(KeepAlive, SilentConnectionFailsFifteenSecondsAfterTheLastFrame) {
  ArmControlRead(*conn_, mu_, timing_);
  StartReader();
  ASSERT_TRUE(Eventually([&] { return conn_->ReadDeadline() != kNoDeadline; }));
  TimePoint start = clock_.Now();
  clock_.Advance(10s);
  conn_->Deliver(MessageType::kPong, "b");
  ASSERT_TRUE(Eventually([&] { return conn_->ReadDeadline() == start + 25s; }));
  clock_.Advance(14s);  // 24 s: one second before the deadline
  EXPECT_FALSE(read_error_.TryRecv());
  clock_.Advance(1s);
  auto err = read_error_.RecvFor(5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTimeout(*err)) << err->Message();
}

TEST_F(KeepAlive, PingIsAnsweredUnderTheCallersWriteLock) {
  ArmControlRead(*conn_, mu_, timing_);
  StartReader();
  ASSERT_TRUE(Eventually([&] { return conn_->ReadDeadline() != kNoDeadline; }));
  clock_.Advance(3s);
  {
    std::unique_lock held(mu_);
    conn_->Deliver(MessageType::kPing, "p1");
    // The deadline moves first; the pong waits for the lock.
    ASSERT_TRUE(Eventually([&] { return conn_->ReadDeadline() == clock_.Now() + 15s; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(conn_->Writes().empty());
  }
  ASSERT_TRUE(Eventually([&] { return conn_->Writes().size() == 1; }));
  auto w = conn_->Writes()[0];
  EXPECT_EQ(w.type, MessageType::kPong);
  EXPECT_EQ(w.payload, "p1");
  EXPECT_EQ(w.deadline, clock_.Now() + 5s);
  (void)conn_->Close();
}

TEST_F(KeepAlive, PongWriteErrorFailsTheRead) {
  ArmControlRead(*conn_, mu_, timing_);
  StartReader();
  conn_->FailWrites(Error("broken pipe"));
  conn_->Deliver(MessageType::kPing, "x");
  auto err = read_error_.RecvFor(5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "broken pipe");
}

TEST_F(KeepAlive, PingTaskWritesUnderTheLockAndClosesOnError) {
  Signal done;
  auto task = StartControlPing(conn_, mu_, done, timing_);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return conn_->Writes().size() == 1; }));
  auto w = conn_->Writes()[0];
  EXPECT_EQ(w.type, MessageType::kPing);
  EXPECT_EQ(w.payload, "b");
  EXPECT_EQ(w.deadline, clock_.Now() + 5s);

  ASSERT_TRUE(clock_.WaitForTimers(1));
  {
    std::unique_lock held(mu_);
    clock_.Advance(5s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(conn_->Writes().size(), 1u);
  }
  ASSERT_TRUE(Eventually([&] { return conn_->Writes().size() == 2; }));

  conn_->FailWrites(Error("write: broken pipe"));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return conn_->Closed(); }));
  task.join();
}

TEST_F(KeepAlive, PingTaskEndsWhenDone) {
  Signal done;
  auto task = StartControlPing(conn_, mu_, done, timing_);
  done.Close();
  task.join();
  EXPECT_TRUE(conn_->Writes().empty());
}

TEST_F(KeepAlive, ServerThatStopsAnsweringPings) {
  conn_->AnswerPings(true);
  ArmControlRead(*conn_, mu_, timing_);
  StartReader();
  ASSERT_TRUE(Eventually([&] { return conn_->ReadDeadline() != kNoDeadline; }));
  Signal done;
  auto task = StartControlPing(conn_, mu_, done, timing_);
  const TimePoint start = clock_.Now();
  // Pings at 5, 10, 15 and 20 s are answered; each pong moves the deadline.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the deadline's timer and the next ping's
    clock_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return conn_->ReadDeadline() == start + i * 5s + 15s; }));
  }
  conn_->AnswerPings(false);
  for (int i = 5; i <= 7; ++i) {  // 25 and 30 s: pings go out, nothing comes back
    ASSERT_TRUE(clock_.WaitForTimers(2));
    clock_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return conn_->Writes().size() == static_cast<std::size_t>(i); }));
    if (i < 7) {
      EXPECT_FALSE(read_error_.TryRecv()) << i;
    }
  }
  // 35 s: fifteen seconds after the last pong the read fails.
  auto err = read_error_.RecvFor(5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTimeout(*err));
  done.Close();
}

// The same keep-alive over a real websocket on loopback, with short times.
TEST(KeepAliveLoopback, DeadServerEndsTheReadLiveServerDoesNot) {
  auto server = std::move(*fixtures::HTTPServer::Start());
  Signal stop_answering;
  server->HandleWebSocket("/ws", [&](const fixtures::ServerRequest&, WebSocketPtr ws) {
    WebSocket* raw = ws.get();  // the handler lives inside ws: no owning capture
    ws->SetPingHandler([raw, stop_answering](std::string_view p) -> Error {
      if (stop_answering.IsClosed()) return {};
      return raw->WriteControl(MessageType::kPong, AsBytes(p), RealClock().Now() + 1s);
    });
    while (ws->ReadMessage()) {
    }
  });
  Dialer d;
  d.handshake_timeout = 5s;
  auto r = d.Dial(Context(), server->WSURL() + "/ws");
  ASSERT_TRUE(r) << r.error().Message();
  auto ws = r->conn;
  KeepAliveTiming t;
  t.read_wait = 600ms;
  t.ping_every = 50ms;
  std::mutex mu;
  ArmControlRead(*ws, mu, t);
  Signal done;
  auto task = StartControlPing(ws, mu, done, t);
  (void)BumpControlRead(*ws, t);
  auto start = RealClock().Now();
  std::jthread switcher([&] {
    std::this_thread::sleep_for(900ms);
    stop_answering.Close();
  });
  auto m = ws->ReadMessage();
  auto took = RealClock().Now() - start;
  ASSERT_FALSE(m);
  EXPECT_TRUE(IsTimeout(m.error())) << m.error().Message();
  EXPECT_GE(took, 900ms);  // alive while pongs came back
  EXPECT_LT(took, 5s);
  done.Close();
  (void)ws->Close();
}

}  // namespace
}  // namespace qel::netutil
