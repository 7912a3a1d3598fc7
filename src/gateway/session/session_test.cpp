// Connect and Close against the local control server, with a scripted host on the relay's host
// end (sealed hello as the host, yamux server, one screen stream).
#include "gateway/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/net.h"
#include "base/pipe.h"
#include "controlserver/server.h"
#include "fixtures/loopback.h"
#include "gateway/api/api.h"
#include "gateway/session/attach.h"
#include "gateway/session/errors.h"
#include "gateway/session/peer.h"
#include "gateway/session/tunnel.h"
#include "netutil/http.h"
#include "netutil/websocket.h"
#include "peerpath/host.h"
#include "peerpath/path.h"
#include "peerpath/udprelay.h"
#include "relay/wsconn.h"
#include "screen/carrier/carrier.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "screen/viewer/localviewer.h"
#include "yamux/session.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;

// A test clock for tasks the session leaves running after the test (detached, ending soon
// after their context): it must outlive them, so it is never freed.
FakeClock& lastingClock() {
  // Kept where the leak checker sees them: they are meant to last, not lost.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<FakeClock>>();
  std::lock_guard lk(mu);
  return *kept->emplace_back(std::make_unique<FakeClock>());
}

// The host end of one session: waits for the session's peer offer to be read (the viewer's
// first call after creating it), dials the host end, seals it with key (the offer's own key
// unless wrongKey), serves yamux and answers the first stream with a hello and one frame. The
// first drops relay connections end right after their frame (a lost tunnel); the host then dials
// the host end again, as the agent does.
class fakeHost {
 public:
  fakeHost(controlserver::ControlServer& cs, controlserver::Device dev, bool wrongKey = false,
           int drops = 0)
      : cs_(cs), dev_(std::move(dev)) {
    task_ = std::thread([this, wrongKey, drops] { run(wrongKey, drops); });
  }
  ~fakeHost() {
    stop_ = true;
    {
      std::lock_guard lk(mu_);
      if (mux_) (void)mux_->Close();
    }
    task_.join();
  }
  std::string sessionID() const { return sid_; }
  // Whether the host's last stream ended (the viewer side closed it) within 10 s.
  bool WaitStreamEnded() { return ended_.WaitFor(10s); }
  // Whether n streams were served within 10 s.
  bool WaitStreams(int n) {
    for (int i = 0; i < 200 && streams_ < n; i++) std::this_thread::sleep_for(50ms);
    return streams_ >= n;
  }
  Error err() const { return err_; }

 private:
  void run(bool wrongKey, int drops) {
    auto req = cs_.WaitRequest(
        [](const controlserver::RequestRecord& r) {
          return r.method == "GET" && r.path.ends_with("/peer");
        },
        10s);
    if (!req) return fail(Error("no peer offer read"));
    std::string p = req->path;  // /api/sessions/<id>/peer
    sid_ = p.substr(std::string_view("/api/sessions/").size(),
                    p.size() - std::string_view("/api/sessions/").size() - 5);
    auto s = cs_.GetSession(sid_);
    if (!s) return fail(Error("no session"));
    auto key = Base64Decode(s->peer.key);
    if (!key) return fail(key.error());
    if (wrongKey) (*key)[0] ^= 1;
    for (int round = 0; !stop_; round++) {
      netutil::Dialer d{.handshake_timeout = 5s};
      netutil::Header h;
      h.Set("X-Agent-Token", dev_.token);
      auto ws = d.Dial(Context(), cs_.WSURL() + "/ws/tunnel/" + sid_ + "/host", h);
      if (!ws) return fail(ws.error());
      ConnPtr conn = std::make_shared<relay::WSConn>(ws->conn);
      auto sealed = peerpath::Handshake(conn, *key, sid_, true);
      if (!sealed) return fail(sealed.error());
      auto mux = yamux::Server(*sealed);
      if (!mux) return fail(mux.error());
      {
        std::lock_guard lk(mu_);
        mux_ = *mux;
      }
      auto st = (*mux)->Accept();
      if (!st) return fail(st.error());
      streams_++;
      if (Error e = screen::WriteMsg(**st, screen::MsgHello, Bytes{0, 64, 0, 32})) return fail(e);
      if (Error e = screen::WriteMsg(**st, screen::MsgFrame, Bytes{0, 64, 0, 32, 0xff, 0xd8, 0xff}))
        return fail(e);
      if (round < drops) {
        std::this_thread::sleep_for(100ms);
        (void)(*mux)->Close();
        (void)ws->conn->Close();
        continue;
      }
      while (!stop_) {
        auto m = screen::ReadMsg(**st);
        if (!m) break;
      }
      break;
    }
    ended_.Close();
  }
  void fail(Error e) {
    err_ = std::move(e);
    ended_.Close();
  }

  controlserver::ControlServer& cs_;
  controlserver::Device dev_;
  std::string sid_;
  std::mutex mu_;
  std::shared_ptr<yamux::Session> mux_;
  std::atomic<bool> stop_{false};
  std::atomic<int> streams_{0};
  Signal ended_;
  Error err_;
  std::thread task_;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
    auto d = cs_->CreateDevice({"dev-1", "", "PC-1"});
    ASSERT_TRUE(d);
    dev_ = *d;
    auto c = api::Client::New(cs_->HTTPURL());
    ASSERT_TRUE(c->Login("op@example.org", "secret1", ""));
    token_ = c->Token();
  }
  ConnectOptions options() {
    ConnectOptions o;
    o.Server = cs_->HTTPURL();
    o.Token = token_;
    o.DeviceID = dev_.id;
    o.DeviceName = "PC-1";
    o.Mode = "screen";
    return o;
  }

  std::unique_ptr<controlserver::ControlServer> cs_;
  controlserver::Device dev_;
  std::string token_;
};

TEST_F(ConnectTest, AnswersAfterTheFirstFrameOverTheSealedRelayAndCloseEndsIt) {
  fakeHost host(*cs_, dev_);
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message() << " host: " << host.err().Message();
  EXPECT_EQ((*s)->Mode, "screen");
  EXPECT_EQ((*s)->SessionID(), host.sessionID());
  EXPECT_TRUE((*s)->ViewerURL.starts_with("http://127.0.0.1:")) << (*s)->ViewerURL;
  EXPECT_EQ((*s)->LocalAddr, (*s)->ViewerURL);
  EXPECT_FALSE((*s)->Done().IsClosed());
  (*s)->Close();
  EXPECT_TRUE((*s)->Done().IsClosed());
  EXPECT_TRUE(host.WaitStreamEnded());
  EXPECT_FALSE(host.err()) << host.err().Message();
  auto gone = cs_->GetSession(host.sessionID());
  EXPECT_TRUE(!gone || gone->status == "closed");
  // The path report runs on its own task and may reach the server after the close: its refusal
  // is no fault of the session.
  std::vector<std::string> faults;
  for (const auto& f : cs_->Faults()) {
    if (!(f.ends_with("/peer: 410 session closed") && f.starts_with("POST "))) faults.push_back(f);
  }
  EXPECT_TRUE(faults.empty()) << faults[0];
}

// As in the engine, the session is held only until its context ends: ending it from the viewer
// page lets the handler's own reference be the last, and the session with its viewer ends
// there without stopping the process.
TEST_F(ConnectTest, EndingTheSessionFromThePageLetsItGoInItsHandler) {
  fakeHost host(*cs_, dev_);
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message() << " host: " << host.err().Message();
  auto table = std::make_shared<std::mutex>();
  auto held = std::make_shared<ActiveSessionPtr>(*s);
  std::weak_ptr<ActiveSession> weak = *s;
  std::weak_ptr<screen::LocalViewer> viewer = (*s)->Viewer();
  std::string url = (*s)->ViewerURL;
  AfterFunc((*s)->context(), [table, held] {
    std::lock_guard lk(*table);
    held->reset();
  });
  s->reset();
  netutil::Client client(std::make_shared<netutil::Transport>(netutil::Transport::Options{}), 10s);
  auto req = netutil::NewRequest("POST", url + "end-session");
  auto resp = client.Do(Context(), *req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_TRUE(host.WaitStreamEnded());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((!weak.expired() || !viewer.expired()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(viewer.expired());
  auto gone = cs_->GetSession(host.sessionID());
  EXPECT_TRUE(!gone || gone->status == "closed");
}

TEST_F(ConnectTest, AFailedHelloFailsAtOnceAndDeletesTheServerSession) {
  fakeHost host(*cs_, dev_, /*wrongKey=*/true);
  auto start = RealClock().Now();
  auto s = Connect(Context(), options());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrSealFailed)) << s.error().Message();
  EXPECT_LT(RealClock().Now() - start, 15s);  // no retries until the 120 s deadline
  auto gone = cs_->GetSession(host.sessionID());
  EXPECT_TRUE(!gone || gone->status == "closed");
  // Exactly one viewer end was dialled: the session never went on unsealed.
  EXPECT_EQ(cs_->Relay(host.sessionID()).viewer_connections, 1);
}

TEST_F(ConnectTest, ALostTunnelIsAttachedAgainOnTheSameServerSession) {
  fakeHost host(*cs_, dev_, false, /*drops=*/1);
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message();
  // The loss after the first frame gives a pause and a new attach, not a new server session.
  EXPECT_TRUE(host.WaitStreams(2)) << host.err().Message();
  EXPECT_EQ((*s)->SessionID(), host.sessionID());
  EXPECT_EQ(cs_->Relay(host.sessionID()).viewer_connections, 2);
  EXPECT_FALSE((*s)->Done().IsClosed());
  (*s)->Close();
  EXPECT_TRUE(host.WaitStreamEnded());
}

TEST_F(ConnectTest, ASessionClosedOnTheServerEndsWithTheEndedNotice) {
  fakeHost host(*cs_, dev_);
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message();
  std::string url = (*s)->ViewerURL;
  netutil::Dialer d{.handshake_timeout = 5s};
  auto ws = d.Dial(Context(), "ws://" + url.substr(7) + "ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_FALSE(cs_->CloseSession(host.sessionID()));
  // The page is told, then the session's context ends (no new server session is opened).
  bool told = false;
  auto until = RealClock().Now() + 10s;
  while (!told && RealClock().Now() < until) {
    (void)ws->conn->SetReadDeadline(until);
    auto m = ws->conn->ReadMessage();
    if (!m) break;
    if (m->type != netutil::MessageType::kText) continue;
    auto j = ParseJson(AsString(m->data));
    told = j && j->value("state", "") == "ended" &&
           j->dump().find("Ваш сеанс был отключен") != std::string::npos;
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE((*s)->Done().WaitFor(10s));
  EXPECT_EQ(cs_->Relay(host.sessionID()).viewer_connections, 1);
  (void)ws->conn->Close();
  (*s)->Close();
}

TEST_F(ConnectTest, ServerRefusalIsReturnedUnchanged) {
  ConnectOptions o = options();
  o.DeviceID = "no-such-device";
  auto s = Connect(Context(), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "компьютер не найден");
}

// Moves a test clock on whenever something waits on it, so the tunnel's pauses pass at once.
class clockPump {
 public:
  explicit clockPump(FakeClock& clock) : clock_(clock) {
    task_ = std::thread([this] {
      while (!stop_) {
        if (clock_.WaitForTimers(1, 5ms)) clock_.Advance(25s);
      }
    });
  }
  ~clockPump() {
    stop_ = true;
    task_.join();
  }

 private:
  FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// What a viewer page receives: each status notice as "state/phase/attempt" (": error" added when
// there is one) and each path notice as "path:kind", in order, read on a task of its own.
class pageLog {
 public:
  explicit pageLog(const std::string& viewer_url) {
    netutil::Dialer d{.handshake_timeout = 5s};
    auto ws = d.Dial(Context(), "ws://" + viewer_url.substr(7) + "ws");
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return;
    conn_ = ws->conn;
    task_ = std::thread([this] {
      for (;;) {
        auto m = conn_->ReadMessage();
        if (!m) return;
        if (m->type != netutil::MessageType::kText) continue;
        auto j = ParseJson(AsString(m->data));
        if (!j) continue;
        std::string line, type = j->value("type", "");
        if (type == "path") {
          line = "path:" + j->value("kind", "");
        } else if (type == "status") {
          line = j->value("state", "") + "/" + j->value("phase", "") + "/" +
                 std::to_string(j->value("attempt", 0));
          if (!j->value("error", "").empty()) line += ": " + j->value("error", "");
        } else {
          continue;
        }
        std::lock_guard lk(mu_);
        lines_.push_back(line);
      }
    });
  }
  ~pageLog() {
    if (conn_) (void)conn_->Close();
    if (task_.joinable()) task_.join();
  }
  // The status lines so far.
  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (!l.starts_with("path:")) out.push_back(l);
    return out;
  }
  // Waits (at most 20 s) for a line that starts with prefix, after the last one waited for.
  bool Wait(std::string_view prefix) {
    for (int i = 0; i < 400; i++) {
      {
        std::lock_guard lk(mu_);
        for (std::size_t k = next_; k < lines_.size(); k++) {
          if (lines_[k].starts_with(prefix)) {
            next_ = k + 1;
            return true;
          }
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool Path(std::string_view kind) { return Wait("path:" + std::string(kind)); }

 private:
  netutil::WebSocketPtr conn_;
  std::thread task_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// A control server whose relay gives up on a missing host after 300 ms, with the test account
// signed in and one device without an agent.
struct quickRelay {
  quickRelay() {
    auto s = controlserver::ControlServer::Start({.host_wait = 300ms});
    EXPECT_TRUE(s);
    cs = std::move(*s);
    cs->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
    dev = *cs->CreateDevice({"dev-1", "", "PC-1"});
    auto c = api::Client::New(cs->HTTPURL());
    EXPECT_TRUE(c->Login("op@example.org", "secret1", ""));
    o.Server = cs->HTTPURL();
    o.Token = c->Token();
    o.DeviceID = dev.id;
    o.Mode = "screen";
  }
  std::string sessionID() const {
    auto r = cs->WaitRequest(
        [](const controlserver::RequestRecord& r) {
          return r.method == "GET" && r.path.ends_with("/peer");
        },
        10s);
    if (!r) return "";
    return r->path.substr(14, r->path.size() - 14 - 5);
  }
  std::unique_ptr<controlserver::ControlServer> cs;
  controlserver::Device dev;
  ConnectOptions o;
};

// A host that never comes: each attach fails, attempts repeat until the first one that fails
// after 120 s from the start, whose error Connect returns; the server session is deleted.
TEST(ConnectDeadline, AttachesRepeatUntilTheFirstFailureAfter120s) {
  quickRelay q;
  FakeClock& clock = lastingClock();
  tunnelTiming timing;
  timing.clock = &clock;
  clockPump pump(clock);
  TimePoint start = clock.Now();
  auto s = connectWith(Context(), q.o, timing, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "агент не ответил вовремя (agent timeout)");
  EXPECT_GE(clock.Now() - start, 120s);
  std::string sid = q.sessionID();
  EXPECT_GE(q.cs->Relay(sid).viewer_connections, 2);
  auto gone = q.cs->GetSession(sid);
  EXPECT_TRUE(!gone || gone->status == "closed");
}

// An authorisation that expires before the first frame ends the open at once with the refused
// handshake's text; the server session is deleted (under the then refused token the server
// keeps it, so the test looks only at what the viewer did).
TEST(ConnectDeadline, AnExpiredAuthorisationOnTheFirstAttachEndsAtOnce) {
  quickRelay q;
  FakeClock& clock = lastingClock();
  tunnelTiming timing;
  timing.clock = &clock;
  std::thread expire([&] {
    std::string sid = q.sessionID();
    for (int i = 0; i < 200 && q.cs->Relay(sid).viewer_connections < 1; i++)
      std::this_thread::sleep_for(10ms);
    q.cs->Engine().ExpireTokens();
  });
  clockPump pump(clock);
  TimePoint start = clock.Now();
  auto s = connectWith(Context(), q.o, timing, {});
  expire.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("сессия авторизации истекла — переподключитесь (", 0), 0u)
      << s.error().Message();
  EXPECT_LT(clock.Now() - start, 120s);
  EXPECT_EQ(q.cs->Relay(q.sessionID()).viewer_connections, 1);
}

TEST_F(ConnectTest, TwoLossesOpenANewSessionAndAGoneOneIsReplacedAtOnce) {
  fakeHost host(*cs_, dev_, false, /*drops=*/100);  // every stream ends after its frame
  auto c = api::Client::New(cs_->HTTPURL());
  c->SetToken(token_);
  auto made = c->CreateSession(dev_.id, "screen", false, 0, "");
  ASSERT_TRUE(made);
  auto [ctx, cancel] = WithCancel(Context());
  auto peer = preparePeer(ctx, c, made->id, dev_.id, cancel);  // seals, hunts nothing
  ASSERT_TRUE(peer);
  auto gone = c->CreateSession(dev_.id, "screen", false, 0, "");
  ASSERT_TRUE(gone);
  ASSERT_FALSE(cs_->CloseSession(gone->id));
  auto v = screen::StartLocalViewer(ctx);
  ASSERT_TRUE(v);
  pageLog page(v->second);
  FakeClock& clock = lastingClock();
  clockPump pump(clock);
  screenTunnel t;
  t.ctx = ctx;
  t.viewer = v->first;
  t.base = relayBase(cs_->HTTPURL());
  t.token = token_;
  t.sessionID = made->id;
  t.onFatal = cancel;
  t.peer = peer;
  t.timing.clock = &clock;
  // The first new session is one the server already closed; opening the second fails.
  std::atomic<int> resumes{0};
  t.resume = [&]() -> Result<resumedSession> {
    if (resumes++ == 0) return resumedSession{"", gone->id, nullptr};
    return Unexpected(Error("device offline"));
  };
  Chan<Error> first = t.first;
  std::thread task(maintainScreenTunnel, std::move(t));
  auto outcome = first.RecvFor(20s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->Message();
  EXPECT_TRUE(ctx.DoneSignal().WaitFor(30s));  // the failed second resume ends the session
  task.join();
  EXPECT_EQ(resumes.load(), 2);
  ASSERT_TRUE(page.Wait("ended"));
  // The viewer itself says "reconnecting/attach/1" to a page that opens before the first frame
  // and whenever a host stream ends; the rest is the tunnel's.
  std::vector<std::string> want = {
      "reconnecting/attach/1",
      "live//0",
      "reconnecting/attach/1",
      "reconnecting/attach/2",
      "live//0",
      "reconnecting/attach/1",
      "resume_failed/failed/2: Не удалось восстановить сеанс после простоя.",
      "reconnecting/new_session/2",
      "reconnecting/attach/1",
      // The gone session is replaced at once, without the resume-failed wait.
      "reconnecting/new_session/1",
      "ended//0: Ваш сеанс был отключен",
  };
  EXPECT_EQ(page.Statuses(), want);
  (void)cs_->CloseSession(made->id);
}

TEST_F(ConnectTest, AResumeWithARefusedTokenSignsInAgainOnce) {
  fakeHost host(*cs_, dev_, false, /*drops=*/2);
  FakeClock& clock = lastingClock();
  tunnelTiming timing;
  timing.clock = &clock;
  std::atomic<int> refreshes{0};
  ConnectOptions o = options();
  o.RefreshAuth = [&]() -> Result<std::string> {
    refreshes++;
    auto c = api::Client::New(cs_->HTTPURL());
    if (auto r = c->Login("op@example.org", "secret1", ""); !r) return Unexpected(r.error());
    return c->Token();
  };
  auto s = connectWith(Context(), o, timing, {});
  ASSERT_TRUE(s) << s.error().Message();
  const std::string firstID = (*s)->SessionID();
  // Every token so far is refused from now on: after the second loss opening a new session
  // fails until the engine signed in again.
  cs_->Engine().ExpireTokens();
  clockPump pump(clock);
  bool replaced = false;
  for (int i = 0; i < 400 && !replaced; i++) {
    replaced = (*s)->SessionID() != firstID;
    if (!replaced) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(refreshes.load(), 1);
  auto fresh = cs_->GetSession((*s)->SessionID());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "open");
  // The old session was deleted under the fresh token (the expired one's delete was refused).
  auto old = cs_->GetSession(firstID);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "closed");
  (*s)->Close();
  (void)cs_->CloseSession(firstID);
}

// One host end of a session: dials it, seals it with key when given, serves one stream with a
// hello and one frame, and holds it until done closes. Its outcome: whether the stream was served.
Result<bool> serveOneStream(controlserver::ControlServer& cs, const controlserver::Device& dev,
                            const std::string& sid, const Bytes* key, Signal& done) {
  netutil::Dialer d{.handshake_timeout = 5s};
  netutil::Header h;
  h.Set("X-Agent-Token", dev.token);
  auto ws = d.Dial(Context(), cs.WSURL() + "/ws/tunnel/" + sid + "/host", h);
  if (!ws) return Unexpected(ws.error());
  ConnPtr conn = std::make_shared<relay::WSConn>(ws->conn);
  if (key) {
    auto sealed = peerpath::Handshake(conn, *key, sid, true);
    if (!sealed) return Unexpected(sealed.error());
    conn = *sealed;
  }
  auto mux = yamux::Server(conn);
  if (!mux) return Unexpected(mux.error());
  auto st = (*mux)->Accept();
  if (!st) return Unexpected(st.error());
  if (Error e = screen::WriteMsg(**st, screen::MsgHello, Bytes{0, 64, 0, 32})) return Unexpected(e);
  if (Error e = screen::WriteMsg(**st, screen::MsgFrame, Bytes{0, 64, 0, 32, 0xff, 0xd8, 0xff}))
    return Unexpected(e);
  (void)done.WaitFor(20s);
  (void)(*mux)->Close();
  (void)ws->conn->Close();
  return true;
}

TEST_F(ConnectTest, ASessionThatBeganWithoutAPeerLinkSealsTheNewSessionThatAsksForIt) {
  // The first server session offers nothing (no sealing, no direct path): no peer link.
  controlserver::SessionSpec spec;
  spec.id = "plain-first";
  spec.device_id = dev_.id;
  spec.viewer_token = token_;
  ASSERT_TRUE(cs_->CreateSession(spec));
  cs_->Script({.method = "POST",
               .path = "/api/sessions",
               .status = 201,
               .body = R"({"session_id":"plain-first","mode":"screen"})",
               .times = 1});
  Signal firstDone, secondDone;
  Result<bool> first = false;
  std::thread host1([&] { first = serveOneStream(*cs_, dev_, "plain-first", nullptr, firstDone); });
  FakeClock& clock = lastingClock();
  tunnelTiming timing;
  timing.clock = &clock;
  auto s = connectWith(Context(), options(), timing, {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->SessionID(), "plain-first");
  clockPump pump(clock);
  // The server closes it: the tunnel opens a new session, whose offer asks for sealing.
  ASSERT_FALSE(cs_->CloseSession("plain-first"));
  firstDone.Close();
  host1.join();
  ASSERT_TRUE(first) << first.error().Message();
  auto peerRead = cs_->WaitRequest(
      [](const controlserver::RequestRecord& r) {
        return r.method == "GET" && r.path.ends_with("/peer") &&
               r.path.find("plain-first") == std::string::npos;
      },
      20s);
  ASSERT_TRUE(peerRead) << [&] {
    std::string all;
    for (const auto& r : cs_->Requests()) all += r.method + " " + r.path + "\n";
    return all;
  }();
  std::string sid = peerRead->path.substr(std::string_view("/api/sessions/").size());
  sid.resize(sid.size() - std::string_view("/peer").size());
  auto made = cs_->GetSession(sid);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->peer.relay_wrap);
  auto key = Base64Decode(made->peer.key);
  ASSERT_TRUE(key);
  // The host seals; a viewer that went on without a link would speak unsealed and fail it.
  Result<bool> second = false;
  std::thread host2([&] { second = serveOneStream(*cs_, dev_, sid, &*key, secondDone); });
  for (int i = 0; i < 200 && (*s)->SessionID() != sid; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*s)->SessionID(), sid);
  secondDone.Close();
  host2.join();
  EXPECT_TRUE(second) << second.error().Message();
  (*s)->Close();
}

// The host side as the agent runs it: the peer path with the offers asked for (LAN through a
// forwarder on loopback, direct UDP and relayed UDP against the control server's STUN and UDP
// relay), the host's message carrier on the relay stream, frames every 50 ms.
struct hostPaths {
  bool lan = false, udp = false, relay = false;
};

class pathHost {
 public:
  pathHost(controlserver::ControlServer& cs, controlserver::Device dev, hostPaths paths)
      : cs_(cs), dev_(dev), paths_(paths) {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    task_ = std::thread([this] { run(); });
  }
  ~pathHost() {
    cancel_();
    task_.join();
  }
  fixtures::TCPForwarder* lan() {
    std::lock_guard lk(mu_);
    return fwd_.get();
  }

 private:
  void run() {
    auto req = cs_.WaitRequest(
        [](const controlserver::RequestRecord& r) {
          return r.method == "GET" && r.path.ends_with("/peer");
        },
        10s);
    if (!req) return;
    std::string p = req->path;
    std::string sid = p.substr(14, p.size() - 14 - 5);
    auto s = cs_.GetSession(sid);
    auto key = Base64Decode(s->peer.key);
    peerpath::HostConfig cfg;
    cfg.SessionID = sid;
    cfg.Key = *key;
    cfg.Direct = paths_.lan || paths_.udp;
    cfg.Relay = paths_.relay;
    cfg.Wrap = true;
    static std::atomic<int> hosts{0};
    cfg.PeerID = "path-host-" + std::to_string(++hosts);
    if (paths_.udp || paths_.relay) cfg.STUN = cs_.STUNAddr();
    cfg.LAN.address = "127.0.0.1:0";
    bool lan = paths_.lan;
    cfg.LAN.interfaces = [lan] {
      std::vector<platform::InterfaceAddrs> list;
      if (lan) list.push_back({"eth-test", true, false, {"198.51.100.7/24"}});
      return Result<std::vector<platform::InterfaceAddrs>>(list);
    };
    cfg.UDPLocal = "127.0.0.1:0";
    cfg.ViewerUDP = [this, sid](const Context&) {
      auto s = cs_.GetSession(sid);
      return s ? s->peer.viewer_udp : std::string();
    };
    cfg.DialRelay = [this, sid](const Context&) -> Result<ConnPtr> {
      netutil::Dialer d{.handshake_timeout = 5s};
      netutil::Header h;
      h.Set("X-Agent-Token", dev_.token);
      auto ws = d.Dial(Context(), cs_.WSURL() + "/ws/tunnel/" + sid + "/host", h);
      if (!ws) return Unexpected(ws.error());
      return ConnPtr(std::make_shared<relay::WSConn>(ws->conn));
    };
    cfg.Publish = [this, sid](std::vector<std::string> lan, std::string udp) {
      // The host publishes again on network changes: one forwarder serves them all.
      nlohmann::json published = nlohmann::json::array();
      if (!lan.empty()) {
        std::lock_guard lk(mu_);
        if (!fwd_) {
          auto port = SplitHostPort(lan.front());
          if (auto f = fixtures::TCPForwarder::Start("127.0.0.1:" + port->second))
            fwd_ = std::move(*f);
        }
        if (!fwd_) {
          ADD_FAILURE() << "no forwarder";
          return;
        }
        published.push_back(fwd_->Address());
      }
      std::string body =
          DumpJson(nlohmann::json{{"session_id", sid}, {"lan", published}, {"udp", udp}});
      auto r = netutil::NewRequest("POST", cs_.HTTPURL() + "/api/agent/peer", body);
      r->header.Set("Content-Type", "application/json");
      r->header.Set("X-Agent-Token", dev_.token);
      auto resp = netutil::HTTPClient(false, 5s).Do(Context(), *r);
      if (resp) (void)resp->ReadBody(1 << 16);
    };
    cfg.Hold = [](ConnPtr c) -> peerpath::StreamHoldPtr { return screen::NewMsgCarrier(c); };
    cfg.Run = [](const Context& ctx, peerpath::StreamAcceptorPtr acc) -> Error {
      auto st = acc->Accept();
      if (!st) return st.error();
      auto* w = dynamic_cast<screen::msgWriter*>(st->get());
      if (!w) return Error("no carrier");
      if (Error e = w->WriteFrame(screen::MsgHello, Bytes{0, 64, 0, 32})) return e;
      while (!ctx.WaitFor(50ms)) {
        if (Error e = w->WriteFrame(screen::MsgFrame, Bytes{0, 64, 0, 32, 0xff, 0xd8, 0xff}))
          return e;
      }
      return Error();
    };
    (void)peerpath::ServeHost(ctx_, std::move(cfg));
  }

  controlserver::ControlServer& cs_;
  controlserver::Device dev_;
  hostPaths paths_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::unique_ptr<fixtures::TCPForwarder> fwd_;
  std::thread task_;
};

TEST_F(ConnectTest, TheStreamMovesToTheLANAndBackAndTheSearchResumes) {
  cs_->Engine().OfferPaths(true, false);
  pathHost host(*cs_, dev_, {.lan = true});
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message();
  pageLog page((*s)->ViewerURL);
  ASSERT_TRUE(page.Path("lan"));
  ASSERT_TRUE(host.lan());
  host.lan()->CloseConnections();
  EXPECT_TRUE(page.Path("relay"));
  // The link was told of the fall-back: the viewer posts the relay path and its hunt reads the
  // offer again (the LAN is dialled once per session; later attempts go by UDP).
  std::size_t since = cs_->Requests().size();
  auto posted = cs_->WaitRequest(
      [](const controlserver::RequestRecord& r) {
        return r.method == "POST" && r.path.ends_with("/peer") &&
               r.body.find("\"relay\"") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(posted);
  auto again = cs_->WaitRequest(
      [](const controlserver::RequestRecord& r) {
        return r.method == "GET" && r.path.ends_with("/peer");
      },
      10s, since);
  EXPECT_TRUE(again);
  EXPECT_EQ(host.lan()->Connections(), 1);
  (*s)->Close();
}

// A staged connection that fails the carrier's proof blocks the host and leaves the link on the
// path the stream really runs on, so the hunt goes on after the block.
TEST_F(ConnectTest, AnUnprovenConnectionBlocksTheHostAndTheLinkStaysOnTheRelay) {
  fakeHost host(*cs_, dev_);
  auto c = api::Client::New(cs_->HTTPURL());
  c->SetToken(token_);
  auto made = c->CreateSession(dev_.id, "screen", false, 0, "");
  ASSERT_TRUE(made);
  auto [ctx, cancel] = WithCancel(Context());
  auto peer = preparePeer(ctx, c, made->id, dev_.id, cancel);  // seals, hunts nothing
  ASSERT_TRUE(peer);
  auto v = screen::StartLocalViewer(ctx);
  ASSERT_TRUE(v);
  screenTunnel t;
  t.ctx = ctx;
  t.viewer = v->first;
  t.base = relayBase(cs_->HTTPURL());
  t.token = token_;
  t.sessionID = made->id;
  t.peer = peer;
  Signal live;
  std::thread attach([&] { (void)attachScreenTunnel(t, false, [&] { live.Close(); }); });
  ASSERT_TRUE(live.WaitFor(20s));
  // A "direct" connection whose far end never answers the carrier's probes.
  auto [near, far] = Pipe();
  std::thread silent([far = far] {
    Bytes b(256);
    while (far->Read(b)) {
    }
  });
  peer->stage(near, std::string(peerpath::kPathUDP));
  bool blocked = false;
  for (int i = 0; i < 100 && !blocked; i++) {
    blocked = peerpath::BlockedUntil(dev_.id, RealClock().Now()).has_value();
    if (!blocked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(blocked);
  EXPECT_EQ(peer->pathKind(), peerpath::kPathRelay);
  EXPECT_TRUE(peer->directHuntPaused(RealClock().Now()));
  cancel();
  attach.join();
  (void)far->Close();
  silent.join();
  (void)cs_->CloseSession(made->id);
}

// A dial that may take a staged connection returns it and opens no websocket.
TEST_F(ConnectTest, ADialThatTakesStagedConnectionsOpensNoWebsocket) {
  auto c = api::Client::New(cs_->HTTPURL());
  c->SetToken(token_);
  auto made = c->CreateSession(dev_.id, "rdp", false, 0, "");
  ASSERT_TRUE(made);
  auto l = std::make_shared<peerLink>();
  l->client = c;
  l->sessionID = made->id;
  auto [near, far] = Pipe();
  l->stage(near, std::string(peerpath::kPathLAN));
  auto [ctx, cancel] = WithCancel(Context());
  auto d = dialViewerConn(ctx, l, relayBase(cs_->HTTPURL()), token_, made->id, false, 5s, true);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->conn.get(), near.get());
  EXPECT_EQ(d->kind, peerpath::kPathLAN);
  EXPECT_FALSE(l->take());
  EXPECT_EQ(cs_->Relay(made->id).viewer_connections, 0);
  // The taken connection ends with the session.
  cancel();
  Bytes b(1);
  (void)far->SetReadDeadline(RealClock().Now() + 5s);
  EXPECT_FALSE(far->Read(b));
}

// A link made for RDP dials QUIC with the multiplexed protocol only.
TEST_F(ConnectTest, ALegacyLinkStagesTheMultiplexedProtocol) {
  cs_->Engine().OfferPaths(false, true);
  pathHost host(*cs_, dev_, {.relay = true});
  auto c = api::Client::New(cs_->HTTPURL());
  c->SetToken(token_);
  auto made = c->CreateSession(dev_.id, "screen", false, 0, "");
  ASSERT_TRUE(made) << made.error().Message();
  FakeClock& clock = lastingClock();  // one probe pass, no waits
  auto [ctx, cancel] = WithCancel(Context());
  auto l = preparePeer(ctx, c, made->id, dev_.id, cancel, /*legacyQUIC=*/true,
                       {.clock = &clock, .udpLocal = "127.0.0.1:0"});
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->upgrade.RecvFor(20s));
  auto t = l->take();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->second, peerpath::kPathRelayUDP);
  EXPECT_FALSE(peerpath::isRawStream(*t->first));
  (void)t->first->Close();
  cancel();
}

// The session leaves the relay for each UDP-based path the host offers, and the page is told.
class PathMoveTest : public ConnectTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PathMoveTest, TheStreamMovesOntoThePath) {
  const std::string kind = GetParam();
  bool udp = kind == peerpath::kPathUDP;
  cs_->Engine().OfferPaths(udp, !udp);
  pathHost host(*cs_, dev_, {.udp = udp, .relay = !udp});
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message();
  pageLog page((*s)->ViewerURL);
  EXPECT_TRUE(page.Path(kind));
  if (udp) {
    // The viewer published its own UDP address for the host to punch toward.
    auto sess = cs_->GetSession((*s)->SessionID());
    ASSERT_TRUE(sess);
    EXPECT_TRUE(sess->peer.viewer_udp.starts_with("127.0.0.1:")) << sess->peer.viewer_udp;
  } else {
    bool viewerBound = false;
    for (const auto& b : cs_->RelayBindings()) viewerBound |= b.role == peerpath::kRelayRoleViewer;
    EXPECT_TRUE(viewerBound);
  }
  (*s)->Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PathMoveTest,
                         ::testing::Values(std::string(peerpath::kPathUDP),
                                           std::string(peerpath::kPathRelayUDP)),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::erase(n, '_');
                           return n;
                         });

// The viewer side of a session another party opened, joined with its viewer token.
class AttachTest : public ConnectTest {
 protected:
  controlserver::Session session(std::string mode = "screen") {
    controlserver::SessionSpec spec;
    spec.device_id = dev_.id;
    spec.mode = std::move(mode);
    spec.viewer_token = "viewer-token-1";
    spec.open_on_viewer = false;
    spec.peer.relay_wrap = true;  // the sealed relay, as the server offers it
    auto made = cs_->CreateSession(spec);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : controlserver::Session{};
  }
  AttachViewerOptions options(const controlserver::Session& s, std::string mode = "") {
    AttachViewerOptions o;
    o.Server = cs_->HTTPURL() + "/";
    o.ViewerToken = s.viewer_token;
    o.SessionID = s.id;
    o.Mode = std::move(mode);
    o.OpenViaTray = true;
    return o;
  }
  AttachHooks hooks() {
    AttachHooks h;
    h.openViaTray = [this](const std::string& url, Duration limit) {
      std::lock_guard lk(mu_);
      opened_.push_back("tray " + url);
      EXPECT_EQ(limit, 45s);
      return tray_err_;
    };
    h.openWindow = [this](const std::string& url) {
      std::lock_guard lk(mu_);
      opened_.push_back("window " + url);
      return window_err_;
    };
    return h;
  }
  std::mutex mu_;
  std::vector<std::string> opened_;
  Error tray_err_, window_err_;
};

TEST_F(AttachTest, ScreenViewShowsTheFirstPictureAndEndsWithoutDeletingTheSession) {
  auto sess = session();
  fakeHost host(*cs_, dev_);
  auto s = AttachViewer(Context(), options(sess, " Screen "), hooks());
  ASSERT_TRUE(s) << s.error().Message() << " host: " << host.err().Message();
  EXPECT_EQ((*s)->Mode, "screen");
  EXPECT_EQ((*s)->SessionID(), sess.id);
  EXPECT_TRUE((*s)->ViewerURL.starts_with("http://127.0.0.1:")) << (*s)->ViewerURL;
  EXPECT_EQ((*s)->LocalAddr, (*s)->ViewerURL);
  EXPECT_EQ(opened_, std::vector<std::string>{"tray " + (*s)->ViewerURL});
  EXPECT_FALSE((*s)->Done().IsClosed());
  (*s)->cancel();
  EXPECT_TRUE((*s)->Done().IsClosed());
  EXPECT_TRUE(host.WaitStreamEnded());
  EXPECT_EQ(cs_->GetSession(sess.id)->status, "open");  // the opener deletes it, not this side
}

TEST_F(AttachTest, ViewerWindowOrder) {
  struct Case {
    bool via_tray;
    Error tray, window;
    std::vector<std::string> want_opened;  // what was asked, without the address
    std::string want_err;
  } cases[] = {
      {true, {}, {}, {"tray"}, ""},
      {true, Error("no tray"), {}, {"tray", "window"}, ""},
      {false, {}, {}, {"window"}, ""},
      {true,
       Error("no tray"),
       Error("no program"),
       {"tray", "window"},
       "не удалось открыть QEL Screen: no tray; no program"},
      {false, {}, Error("no program"), {"window"}, "не удалось открыть QEL Screen: no program"},
  };
  for (const auto& c : cases) {
    // A fresh server per case: the host finds its session by the first peer-offer read.
    if (&c != &cases[0]) SetUp();
    auto sess = session();
    std::optional<fakeHost> host;
    if (c.want_err.empty()) host.emplace(*cs_, dev_);
    tray_err_ = c.tray;
    window_err_ = c.window;
    opened_.clear();
    auto o = options(sess, "screen");
    o.OpenViaTray = c.via_tray;
    auto s = AttachViewer(Context(), o, hooks());
    std::vector<std::string> asked;
    for (const auto& x : opened_) asked.push_back(x.substr(0, x.find(' ')));
    EXPECT_EQ(asked, c.want_opened);
    if (c.want_err.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      (*s)->cancel();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want_err);
      if (!c.window) continue;
      EXPECT_TRUE(Is(s.error(), c.window)) << "the window's error is kept as the cause";
    }
  }
}

TEST_F(AttachTest, NoPictureWithinTwoMinutesFailsAndStopsTheViewer) {
  auto sess = session();  // no host ever attaches
  FakeClock clock;
  AttachHooks h = hooks();
  h.clock = &clock;
  std::string page;
  h.openWindow = [&](const std::string& url) {
    page = url;
    return Error();
  };
  auto o = options(sess, "auto");
  o.Mode = "";
  o.OpenViaTray = false;
  std::optional<Result<ActiveSessionPtr>> got;
  std::thread t([&] { got = AttachViewer(Context(), o, h); });
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(119s);
  EXPECT_FALSE(got.has_value());
  clock.Advance(1s);
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().Message(), "нет картинки с удалённого ПК (таймаут туннеля)");
  // The local viewer stops with the session (its listener closes on a task of its own).
  ASSERT_FALSE(page.empty());
  bool stopped = false;
  for (int i = 0; i < 100 && !stopped; ++i) {
    auto resp = netutil::HTTPClient(false, 2s).Get(Context(), page);
    stopped = !(resp && resp->status_code == 200);
    if (!stopped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stopped);
}

TEST_F(AttachTest, AFailedSealedHelloEndsTheViewNeverUnsealed) {
  auto sess = session();
  fakeHost host(*cs_, dev_, /*wrongKey=*/true);
  auto s = AttachViewer(Context(), options(sess), hooks());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrSealFailed)) << s.error().Message();
  EXPECT_EQ(cs_->Relay(sess.id).viewer_connections, 1);
}

TEST_F(AttachTest, MissingIdOrTokenAndAnRDPViewWithoutTunnel) {
  auto sess = session("rdp");
  for (auto [id, token] : {std::pair{"", "t"}, std::pair{"s", ""}}) {
    AttachViewerOptions o;
    o.SessionID = id;
    o.ViewerToken = token;
    auto s = AttachViewer(Context(), o, hooks());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "session and viewer token required");
  }
  AttachHooks h = hooks();
  h.rdpHandshake = 2s;
  auto s = AttachViewer(Context(), options(sess, "RDP"), h);
  ASSERT_FALSE(s);  // no host answers the tunnel
  EXPECT_TRUE(opened_.empty()) << "an RDP view opens no viewer page";
}

}  // namespace
}  // namespace qel::session
