#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent2/tasks/agenttest_testutil.h"
#include "agent2/tunnel/tunnel.h"
#include "base/io.h"
#include "base/pipe.h"
#include "fixtures/http_server.h"
#include "netutil/hooks.h"

namespace qel::agent2 {
namespace {

// Polls cond for up to 5 s.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST_F(AgentTest, RelayURLHoldsTheSessionIdAsOnePathSegment) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"3f2a9c01-7d4e-4b6a-9f00-1c2d3e4f5a6b",
       "wss://r.example/ws/tunnel/3f2a9c01-7d4e-4b6a-9f00-1c2d3e4f5a6b/host"},
      {"../../ws/agent", "wss://r.example/ws/tunnel/..%2F..%2Fws%2Fagent/host"},
      {"a?b=1#c", "wss://r.example/ws/tunnel/a%3Fb=1%23c/host"},
      {"x y\n", "wss://r.example/ws/tunnel/x%20y%0A/host"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostRelayURL("wss://r.example", c.id), c.want) << c.id;
  for (std::string dots : {".", ".."}) {
    auto url = hostRelayURL("wss://r.example", dots);
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error().Message(), "netutil: id \"" + dots + "\" cannot be a path segment");
  }
}

TEST_F(AgentTest, ADotSegmentIdNeverDialsTheRelay) {
  auto started = fixtures::HTTPServer::Start();
  ASSERT_TRUE(started);
  std::shared_ptr<fixtures::HTTPServer> srv = std::move(*started);
  handleTunnel(Context(), log_, srv->URL(), srv->WSURL(), "tok",
               tunnelRequest{.SessionID = "..", .Mode = "rdp"});
  EXPECT_EQ(runningTunnels(), 0u);
  EXPECT_TRUE(srv->Requests().empty());
  EXPECT_NE(out_->Text().find("msg=\"host tunnel ended\" session=.. err=\"netutil: id \\\"..\\\" "
                              "cannot be a path segment\""),
            std::string::npos)
      << out_->Text();
}

TEST_F(AgentTest, ConstrainedNetworkKeepsSessionOnWebsocket) {
  auto prev = netutil::hooks::SetPathConstrained([] { return true; });
  auto o = sessionOffer(log_, "k", "stun:1", true, false, true);
  EXPECT_FALSE(o.Direct);
  EXPECT_FALSE(o.Relay);
  EXPECT_TRUE(o.Wrap);
  EXPECT_EQ(o.Key, "k");
  sessionOffer(log_, "k", "s", false, false, false);
  std::string text = out_->Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("msg=\"session stays on websocket\" reason=proxy_or_tunnel"),
            std::string::npos);
  netutil::hooks::SetPathConstrained([] { return false; });
  EXPECT_TRUE(sessionOffer(log_, "k", "s", true, true, false).Relay);
  netutil::hooks::SetPathConstrained(prev);
}

// One raw stream as a QUIC path gives it.
class RawAcceptor final : public peerpath::StreamAcceptor {
 public:
  Result<ConnPtr> Accept() override { return Unexpected(ErrEOF); }
  Error Close() override { return {}; }
};

TEST_F(AgentTest, RDPOverRawStreamAndCapitalScreenMode) {
  auto acc = std::make_shared<RawAcceptor>();
  for (const char* mode : {"rdp", "Screen"}) {
    tunnelRequest req{.SessionID = "s", .RDPAddr = "127.0.0.1:1", .Mode = mode};
    EXPECT_EQ(runTunnelPath(Context(), acc, log_, req).Message(), "rdp tunnel requires yamux")
        << mode;
  }
  tunnelRequest screen{.SessionID = "s", .Mode = "screen"};
  EXPECT_EQ(runTunnelPath(Context(), acc, log_, screen).Message(),
            "screen host is not available in this build");
}

// Hands out pipe ends, as many as asked, and keeps the other ends.
class PipeAcceptor final : public peerpath::StreamAcceptor {
 public:
  explicit PipeAcceptor(int count) : left_(count) {}
  Result<ConnPtr> Accept() override {
    if (left_-- <= 0) return Unexpected(ErrEOF);
    auto [a, b] = Pipe();
    peers.push_back(b);
    return ConnPtr(a);
  }
  Error Close() override { return {}; }
  std::vector<std::shared_ptr<PipeConn>> peers;

 private:
  int left_;
};

TEST_F(AgentTest, StreamsPastTheLimitAreClosedUntilOneIsLetGo) {
  auto inner = std::make_shared<PipeAcceptor>(300);
  auto acc = limitStreams(inner, 3, log_, "s1");
  std::vector<ConnPtr> held;
  for (int i = 0; i < 3; ++i) {
    auto s = acc->Accept();
    ASSERT_TRUE(s);
    held.push_back(*s);
  }
  // The next accept refuses the 296 streams that follow and reaches the end.
  held.pop_back();  // one let go: a stream is counted only while it is held
  auto fourth = acc->Accept();
  ASSERT_TRUE(fourth);
  held.push_back(*fourth);
  auto end = acc->Accept();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF));
  int refused = 0;
  std::uint8_t b[1];
  for (std::size_t i = 4; i < inner->peers.size(); ++i) {
    (void)inner->peers[i]->SetReadDeadline(std::chrono::steady_clock::now() +
                                           std::chrono::seconds(5));
    auto n = inner->peers[i]->Read(b);
    refused += !n && Is(n.error(), ErrEOF);
  }
  EXPECT_EQ(refused, 296);
  // The held streams still work.
  ASSERT_TRUE(held[0]->Write(AsBytes("x")));
  ASSERT_TRUE(inner->peers[0]->Read(b));
  // One line for the first refusal, one for the hundredth after it, and so on.
  std::string text = out_->Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find("msg=\"tunnel stream refused\" session=s1 limit=3 refused=1"),
            std::string::npos)
      << text;
}

class FakeScreen final : public ScreenTunnel {
 public:
  Error Run(const Context&, peerpath::StreamAcceptorPtr, const Logger&,
            const TransferPolicy& policy) override {
    runs++;
    last_mode = policy.mode;
    return {};
  }
  peerpath::StreamHoldPtr Hold(ConnPtr, const Logger&) override { return nullptr; }
  int runs = 0;
  std::string last_mode;
};

TEST_F(AgentTest, ScreenTunnelRunsGetThePolicy) {
  auto acc = std::make_shared<RawAcceptor>();
  auto screen = std::make_shared<FakeScreen>();
  tunnelRequest req{.SessionID = "s", .Mode = "screen", .Policy = {.mode = "upload"}};
  EXPECT_FALSE(runTunnelPath(Context(), acc, log_, req, screen));
  EXPECT_FALSE(runTunnelPath(Context(), acc, log_, req, screen));
  EXPECT_EQ(screen->runs, 2);
  EXPECT_EQ(screen->last_mode, "upload");
  EXPECT_NE(
      out_->Text().find("msg=\"tunnel active (screen capture)\" session=s file_transfer=upload"),
      std::string::npos);
  // An RDP request never reaches the screen side.
  req.Mode = "rdp";
  EXPECT_EQ(runTunnelPath(Context(), acc, log_, req, screen).Message(),
            "rdp tunnel requires yamux");
  EXPECT_EQ(screen->runs, 2);
}

TEST_F(AgentTest, NewerTunnelOfSameIdWinsAndCloseEndsIt) {
  // A relay that never answers keeps each tunnel in its dial until its context ends.
  auto started = fixtures::HTTPServer::Start();
  ASSERT_TRUE(started);
  std::shared_ptr<fixtures::HTTPServer> srv = std::move(*started);
  // The handler holds its own copy: it may still be waking when the test's copy goes.
  Signal release;
  srv->HandleRaw("/ws/tunnel/", [release](const fixtures::ServerRequest&, Conn&) {
    release.WaitFor(std::chrono::seconds(20));
  });
  std::string ws = srv->WSURL(), url = srv->URL();
  // The tunnel threads hold no reference to the server: it ends with the test, not with them.
  auto run = [&](Signal done) {
    std::thread([=, this] {
      handleTunnel(Context(), log_, url, ws, "tok",
                   tunnelRequest{.SessionID = "same", .Mode = "rdp"});
      done.Close();
    }).detach();
  };
  Signal first_done, second_done;
  run(first_done);
  for (int i = 0; i < 200 && runningTunnels() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run(second_done);
  ASSERT_TRUE(first_done.WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(second_done.IsClosed());
  EXPECT_EQ(runningTunnels(), 1u);
  stopTunnel("no-such-id");
  EXPECT_FALSE(second_done.WaitFor(std::chrono::milliseconds(50)));
  stopTunnel("same");
  EXPECT_TRUE(second_done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(runningTunnels(), 0u);
  release.Close();
}

// The same request again while the tunnel holds its relay connection waits: it starts a new
// tunnel only once the relay has dropped that connection (the loss may be seen after the
// repeat arrived), and close_tunnel still ends the new one.
TEST_F(AgentTest, ARepeatWhileTheRelayIsUpStartsOnceTheRelayDropsTheHost) {
  auto started = fixtures::HTTPServer::Start();
  ASSERT_TRUE(started);
  std::shared_ptr<fixtures::HTTPServer> srv = std::move(*started);
  Signal drop, release, host_up;
  std::atomic<int> dials{0};
  srv->HandleWebSocket(
      "/ws/tunnel/", [=, &dials](const fixtures::ServerRequest&, netutil::WebSocketPtr ws) {
        // A yamux ping answered: the host runs its session on this connection.
        const Bytes ping{0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7};
        (void)ws->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
        if (!ws->WriteMessage(netutil::MessageType::kBinary, ping) && ws->ReadMessage()) {
          host_up.Close();
        }
        // The first host connection is dropped on demand, later ones stay.
        if (++dials == 1) {
          Select().Wait(drop).Wait(release).Run();
        } else {
          release.WaitFor(std::chrono::seconds(20));
        }
      });
  std::atomic<int> starts{0};
  auto open = [&] {
    auto r = openTunnel(Context(), "t-2", "A", [&](const Context& tctx) {
      ++starts;
      handleTunnel(tctx, log_, srv->URL(), srv->WSURL(), "tok",
                   tunnelRequest{.SessionID = "t-2", .Mode = "rdp"});
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(TunnelOpen::kStarted);
  };

  EXPECT_EQ(open(), TunnelOpen::kStarted);
  ASSERT_TRUE(host_up.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(open(), TunnelOpen::kRepeated);
  EXPECT_EQ(open(), TunnelOpen::kRepeated);
  EXPECT_EQ(starts.load(), 1);
  // The relay drops the host: the waiting repeat brings one new host.
  drop.Close();
  ASSERT_TRUE(waitFor([&] { return dials.load() == 2; })) << dials.load();
  EXPECT_EQ(starts.load(), 2);
  stopTunnel("t-2");
  ASSERT_TRUE(waitFor([&] { return runningTunnels() == 0; }));
  release.Close();
  EXPECT_EQ(dials.load(), 2);
}

TEST_F(AgentTest, RepeatedOpenRequestsStartOneTunnelAndAReplacementWaitsForIt) {
  auto started = fixtures::HTTPServer::Start();
  ASSERT_TRUE(started);
  std::shared_ptr<fixtures::HTTPServer> srv = std::move(*started);
  Signal release;
  std::atomic<int> dials{0};
  srv->HandleRaw("/ws/tunnel/", [release, &dials](const fixtures::ServerRequest&, Conn&) {
    ++dials;
    release.WaitFor(std::chrono::seconds(20));
  });
  std::string ws = srv->WSURL(), url = srv->URL();
  struct Seen {
    std::mutex mu;
    std::vector<std::string> runs;  // the requests started, in order
    int running = 0, most = 0;
  };
  auto seen = std::make_shared<Seen>();
  Signal a_may_end;  // holds the first tunnel's end until the replacements have come
  auto open = [&](const std::string& request) {
    auto r = openTunnel(Context(), "t-1", request, [=, this](const Context& tctx) {
      {
        std::lock_guard lk(seen->mu);
        seen->runs.push_back(request);
        seen->most = std::max(seen->most, ++seen->running);
      }
      handleTunnel(tctx, log_, url, ws, "tok", tunnelRequest{.SessionID = "t-1", .Mode = "rdp"});
      if (request == "A") a_may_end.WaitFor(std::chrono::seconds(10));
      std::lock_guard lk(seen->mu);
      --seen->running;
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(TunnelOpen::kRepeated);
  };
  auto runs = [&] {
    std::lock_guard lk(seen->mu);
    return seen->runs;
  };

  // A flood of one request: one tunnel, one relay dial.
  EXPECT_EQ(open("A"), TunnelOpen::kStarted);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(open("A"), TunnelOpen::kRepeated);
  ASSERT_TRUE(waitFor([&] { return dials.load() == 1; }));
  // Other requests replace it; only the newest of those that came while it ended starts.
  EXPECT_EQ(open("B"), TunnelOpen::kReplacing);
  EXPECT_EQ(open("C"), TunnelOpen::kReplacing);
  EXPECT_EQ(open("C"), TunnelOpen::kRepeated);
  a_may_end.Close();
  ASSERT_TRUE(waitFor([&] { return dials.load() == 2; })) << dials.load();
  EXPECT_EQ(runs(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(open("C"), TunnelOpen::kRepeated);
  // After close_tunnel the same request opens a new tunnel.
  stopTunnel("t-1");
  EXPECT_NE(open("C"), TunnelOpen::kRepeated);
  ASSERT_TRUE(waitFor([&] { return dials.load() == 3; })) << dials.load();
  stopTunnel("t-1");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(seen->mu);
    return seen->running == 0 && runningTunnels() == 0;
  }));
  EXPECT_EQ(runs(), (std::vector<std::string>{"A", "C", "C"}));
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->most, 1);  // never two starts of one id at once
  release.Close();
}

// A connection over a pipe end that counts its writes; with `each` it can also write several
// buffers in one go, counting those calls.
class countingConn : public Conn {
 public:
  explicit countingConn(ConnPtr c) : c_(std::move(c)) {}
  Result<std::size_t> Read(MutableByteView buf) override { return c_->Read(buf); }
  Result<std::size_t> Write(ByteView data) override {
    ++writes;
    return c_->Write(data);
  }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  std::atomic<int> writes{0};

 private:
  ConnPtr c_;
};
class eachCountingConn final : public countingConn, public EachWriter {
 public:
  using countingConn::countingConn;
  Error WriteEach(std::span<const ByteView> bufs) override {
    ++each_calls;
    Bytes all;
    for (ByteView b : bufs) all.insert(all.end(), b.begin(), b.end());
    return WriteAll(*this, all);
  }
  std::atomic<int> each_calls{0};
};

// The relay connection the tunnel keeps hands a sealed frame's two writes to the websocket below
// in one call where it can, and writes them one by one, in order, where it cannot.
TEST_F(AgentTest, TheTrackedRelayPassesOnWritingSeveralBuffersInOneGo) {
  for (bool each : {true, false}) {
    SCOPED_TRACE(each ? "below can" : "below cannot");
    auto [a, b] = Pipe();
    std::shared_ptr<countingConn> below =
        each ? std::make_shared<eachCountingConn>(a) : std::make_shared<countingConn>(a);
    ConnPtr tracked = trackRelay(below, "s1", 7);
    auto* writer = Capability<EachWriter>(*tracked);
    ASSERT_NE(writer, nullptr);
    const std::string len = "len:", body = "hello";
    const ByteView parts[] = {AsBytes(len), AsBytes(body)};
    std::thread w([&] { EXPECT_FALSE(writer->WriteEach(parts)); });
    Bytes got(len.size() + body.size());
    EXPECT_FALSE(ReadFull(*b, got));
    w.join();
    EXPECT_EQ(std::string(got.begin(), got.end()), len + body);
    if (each) {
      EXPECT_EQ(static_cast<eachCountingConn&>(*below).each_calls, 1);
      EXPECT_EQ(below->writes, 1);
    } else {
      EXPECT_EQ(below->writes, 2);
    }
  }
}

}  // namespace
}  // namespace qel::agent2
