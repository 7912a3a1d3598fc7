#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent2/control/control.h"
#include "agent2/control/endpoint.h"
#include "agent2/entry.h"
#include "agent2/tasks/logs.h"
#include "agent2/tasks/tasks.h"
#include "agent2/tasks/util.h"
#include "agent2/tunnel/tunnel.h"
#include "base/pipe.h"
#include "base/textwriter.h"
#include "controlserver/server.h"
#include "desktop/config/agent.h"
#include "fixtures/environment.h"
#include "fixtures/http_server.h"
#include "netutil/hooks.h"
#include "netutil/policy.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

// Polls cond for up to 5 s.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { product::UseV2(); }
  void WriteConfig(const config::AgentConfig& c) { ASSERT_FALSE(config::SaveAgent(c)); }
  fixtures::TempRoot root_;
  std::shared_ptr<TextWriter> out_ = std::make_shared<TextWriter>();
  Logger log_{out_};
};

TEST_F(AgentTest, TokenAndServerFromConfig) {
  EXPECT_EQ(loadTokenServerFromConfig("http://localhost:8080", "").server, "http://localhost:8080");
  WriteConfig({.server = "https://cfg.example",
               .token = "file-token",
               .active_url = "https://active.example"});
  struct Case {
    std::string server, token, want_server, want_token;
  };
  const Case cases[] = {
      {"http://localhost:8080", "", "https://active.example", "file-token"},
      {"", "flag", "https://active.example", "flag"},
      {"https://explicit.example", "", "https://explicit.example", "file-token"},
  };
  for (const auto& c : cases) {
    auto ts = loadTokenServerFromConfig(c.server, c.token);
    EXPECT_EQ(ts.server, c.want_server) << c.server;
    EXPECT_EQ(ts.token, c.want_token) << c.server;
  }
  WriteConfig({.server = "https://cfg.example", .token = "t"});
  EXPECT_EQ(loadTokenServerFromConfig("", "").server, "https://cfg.example");
}

TEST_F(AgentTest, NetJoinAndCanonicalServer) {
  EXPECT_EQ(netJoin("::1", "3389"), "[::1]:3389");
  EXPECT_EQ(netJoin("localhost", "3389"), "localhost:3389");
  EXPECT_EQ(canonicalServer(" https://a.example// "), "https://a.example");
  EXPECT_EQ(canonicalServer(""), "");
  EXPECT_EQ(canonicalServer(netutil::LegacyServerURLs()[2]), netutil::DefaultServerURL());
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
    inner->peers[i]->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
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

TEST_F(AgentTest, TasksOfAKindStopAtTheirLimitAndAreJoined) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const std::size_t limit = taskLimit(TaskKind::kAlert);
  for (std::size_t i = 0; i < limit; ++i) {
    ASSERT_FALSE(goTask(TaskKind::kAlert, [&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }));
  }
  Error full = goTask(TaskKind::kAlert, [] {});
  EXPECT_EQ(full.Message(), "alert tasks at their limit of " + std::to_string(limit));
  // Another kind still starts.
  EXPECT_FALSE(goTask(TaskKind::kUpdate, [] {}));
  EXPECT_FALSE(waitTasks(std::chrono::milliseconds(20)));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitTasks(std::chrono::seconds(10)));
  EXPECT_EQ(runningTasks(), 0u);
  EXPECT_FALSE(goTask(TaskKind::kAlert, [] {}));
  EXPECT_TRUE(waitTasks(std::chrono::seconds(10)));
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

TEST_F(AgentTest, CrashLogStartLineAndTruncation) {
  auto path = agentLogPath("agent-crash.log");
  std::filesystem::create_directories(path.parent_path());
  for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}}) {
    { std::ofstream(path, std::ios::trunc) << std::string(size, 'z'); }
    routeCrashOutput("agent-crash.log", 3);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    bool truncated = size > 1048576;
    EXPECT_EQ(all.size() < size, truncated) << size;
    std::string line = all.substr(truncated ? 0 : size);
    EXPECT_EQ(line.rfind("=== start pid=", 0), 0u) << line;
    EXPECT_NE(line.find(" args=3\n"), std::string::npos) << line;
  }
}

TEST_F(AgentTest, VersionJSONKeyOrder) {
  auto j = nlohmann::ordered_json::parse(versionJSON());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "features", "gateway", "log", "updater"}));
  EXPECT_TRUE(j["features"].get<std::string>().ends_with(",screen_h264,gateway2"));
  EXPECT_EQ(j["log"], (product::ConfigDir() / "agent.log").string());
}

TEST_F(AgentTest, ResolveEndpointStickyThenPrimaryAndSaves) {
  auto primary = fixtures::HTTPServer::Start();
  auto active = fixtures::HTTPServer::Start();
  ASSERT_TRUE(primary && active);
  for (auto* s : {primary->get(), active->get()}) {
    s->Handle("/ready", [](const auto&) { return fixtures::ServerResponse{.status = 204}; });
  }
  std::string p = (*primary)->URL(), a = (*active)->URL();
  (*active)->Handle("/api/endpoints", [&](const auto&) {
    return fixtures::ServerResponse{
        .body = nlohmann::json{{"primary", p}, {"fallbacks", {a, "http://public.example"}}}.dump()};
  });
  WriteConfig({.server = p, .token = "t", .device_id = "d", .active_url = a});
  FakeClock clock;
  TimePoint reset = clock.Now();
  AgentEndpoint ep = resolveAgentEndpoint(Context(), log_, p, false, reset, clock);
  EXPECT_EQ(ep.http_base, a);
  EXPECT_EQ(ep.ws_base, "ws://" + a.substr(7));
  auto cfg = config::LoadAgent();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->active_url, a);
  EXPECT_EQ(cfg->servers, (std::vector<std::string>{p, a}));
  EXPECT_EQ(cfg->device_id, "d");
  clock.Advance(std::chrono::minutes(15));
  ep = resolveAgentEndpoint(Context(), log_, p, false, reset, clock);
  EXPECT_EQ(ep.http_base, p);
  EXPECT_EQ(reset, clock.Now());
  EXPECT_NE(out_->Text().find("msg=\"endpoint selected\" server=" + p), std::string::npos);
}

class DiagFacilities final : public HostFacilities {
 public:
  Result<Bytes> BuildDiagnosticsZip() override { return Bytes{'P', 'K'}; }
};

TEST_F(AgentTest, DiagnosticsUploadHeaderKeptAndBadIdRefused) {
  auto srv = fixtures::HTTPServer::Start();
  ASSERT_TRUE(srv);
  (*srv)->Handle("/api/agent/diagnostics", [](const auto&) { return fixtures::ServerResponse{}; });
  DiagFacilities fac;
  uploadDiagnostics(Context(), log_, (*srv)->URL() + "/", "tok", " r1 ", false, fac);
  uploadDiagnostics(Context(), log_, (*srv)->URL(), "tok", "  ", false, fac);
  uploadDiagnostics(Context(), log_, (*srv)->URL(), "tok", "r2\r\nX-Evil: 1", false, fac);
  auto reqs = (*srv)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Sent as received; the receiving side drops the blanks around a header value.
  EXPECT_EQ(reqs[0].header.Get("X-Diagnostics-Request"), "r1");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(reqs[0].body, "PK");
  EXPECT_NE(out_->Text().find("msg=\"diagnostics uploaded\" request_id=\" r1 \" bytes=2"),
            std::string::npos);
  EXPECT_NE(out_->Text().find("msg=\"diagnostics request\""), std::string::npos);
  // An archive that cannot be built is logged and nothing is sent.
  struct TooLarge final : HostFacilities {
    Result<Bytes> BuildDiagnosticsZip() override {
      return Unexpected(Error("diagnostics package too large"));
    }
  } too_large;
  uploadDiagnostics(Context(), log_, (*srv)->URL(), "tok", "r3", false, too_large);
  EXPECT_NE(out_->Text().find("msg=\"build diagnostics\" err=\"diagnostics package too large\""),
            std::string::npos);
  EXPECT_EQ((*srv)->Requests().size(), 1u);
}

TEST_F(AgentTest, ControlLoopStatusDispatchAndEnd) {
  auto srv = controlserver::ControlServer::Start();
  ASSERT_TRUE(srv);
  auto dev = (*srv)->CreateDevice({});
  ASSERT_TRUE(dev);
  AgentArgs a;
  a.http_base = (*srv)->HTTPURL();
  a.ws_base = (*srv)->WSURL();
  a.token = dev->token;
  a.rdp_addr = "127.0.0.1:1";
  a.hostname = "my host";
  a.oneshot = true;
  a.timing.status_every = std::chrono::milliseconds(100);
  std::atomic<int> ready{0};
  a.on_ready = [&] { ++ready; };
  auto [ctx, cancel] = WithCancel(Context());
  controlSeen = 0;
  Error result;
  std::thread loop([&, ctx = ctx] { result = runAgent(ctx, log_, a); });
  auto statuses = [&] {
    int n = 0;
    for (auto& m : (*srv)->AgentMessages()) n += m.type == "agent_status";
    return n;
  };
  for (int i = 0; i < 400 && statuses() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(statuses(), 3);
  EXPECT_EQ((*srv)->Agent(dev->id).hostname, "my host");
  ASSERT_FALSE((*srv)->PushText(dev->id, "{broken"));
  for (int i = 0; i < 400 && controlSeen.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(controlSeen.load(), 0) << "a dropped message still counts as a sign of life";
  ASSERT_FALSE((*srv)->Push(
      dev->id, {{"type", "integration_call"}, {"request_id", "q1"}, {"kind", "onec"}}));
  auto res = (*srv)->WaitAgentMessage([](const auto& m) { return m.type == "integration_result"; },
                                      std::chrono::seconds(5));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->json.value("error", ""), "интеграция на этом компьютере выключена");
  EXPECT_EQ(res->json.value("request_id", ""), "q1");
  // A support-view request without a viewer token is logged for support staff, not served.
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "support_view_request"}, {"session_id", "sv1"}}));
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "integration_call"}, {"request_id", "q2"}}));
  ASSERT_TRUE(
      (*srv)->WaitAgentMessage([](const auto& m) { return m.json.value("request_id", "") == "q2"; },
                               std::chrono::seconds(5)));
  // Texts of the server cannot forge a line or a field of the log.
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "support_view_request"},
                                      {"session_id", "sv2\n2026-01-01 00:00:00 request session=x"},
                                      {"host_device_name", "My PC from=forged"},
                                      {"requester_email", "op@example.com"}}));
  ASSERT_FALSE((*srv)->Push(dev->id, {{"type", "integration_call"}, {"request_id", "q3"}}));
  ASSERT_TRUE(
      (*srv)->WaitAgentMessage([](const auto& m) { return m.json.value("request_id", "") == "q3"; },
                               std::chrono::seconds(5)));
  {
    std::ifstream in(product::ConfigDir() / "support-view.log");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find(" request session=sv1 mode= token_len=0 host= from=\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find(" ignored: missing session or viewer token\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" request session=\"sv2\\n2026-01-01 00:00:00 request session=x\" mode= "
                       "token_len=0 host=\"My PC from=forged\" from=op@example.com\n"),
              std::string::npos)
        << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4) << all;
  }
  cancel();
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ready.load(), 1);
  for (auto& m : (*srv)->AgentMessages()) {
    if (m.type == "agent_status") {
      EXPECT_EQ(m.json.value("rdp_ready", true), false);
    }
  }
  EXPECT_TRUE((*srv)->Faults().empty()) << ::testing::PrintToString((*srv)->Faults());
}

}  // namespace
}  // namespace qel::agent2
