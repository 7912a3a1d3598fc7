// Connect and Close against the local control server, with a scripted host on the relay's host
// end (sealed hello as the host, yamux server, one screen stream).
#include "gateway/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "fixtures/loopback.h"
#include "gateway/api/api.h"
#include "gateway/session/attach.h"
#include "gateway/session/errors.h"
#include "netutil/http.h"
#include "netutil/websocket.h"
#include "peerpath/host.h"
#include "peerpath/path.h"
#include "relay/wsconn.h"
#include "screen/carrier/carrier.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "yamux/session.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;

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
      if (mux_) mux_->Close();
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
        (*mux)->Close();
        ws->conn->Close();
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
  EXPECT_TRUE(cs_->Faults().empty()) << cs_->Faults()[0];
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
  ws->conn->Close();
  (*s)->Close();
}

TEST_F(ConnectTest, ServerRefusalIsReturnedUnchanged) {
  ConnectOptions o = options();
  o.DeviceID = "no-such-device";
  auto s = Connect(Context(), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "device not found");
}

// A TCP forwarder on loopback whose connections the test can break.
class forwarder {
 public:
  explicit forwarder(std::string target) : target_(std::move(target)) {
    auto ln = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    task_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        auto up = DialTCP(Context(), target_, 2s);
        if (!up) {
          (*c)->Close();
          continue;
        }
        std::lock_guard lk(mu_);
        accepted_++;
        conns_.push_back(*c);
        conns_.push_back(*up);
        bridges_.emplace_back([a = ConnPtr(*c), b = ConnPtr(*up)] { fixtures::Bridge(a, b); });
      }
    });
  }
  ~forwarder() {
    ln_->Close();
    task_.join();
    Break();
    for (auto& b : bridges_) b.join();
  }
  std::string Address() const { return ln_->Address().address; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  void Break() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    conns_.clear();
  }

 private:
  std::string target_;
  std::unique_ptr<Listener> ln_;
  std::thread task_;
  std::mutex mu_;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> bridges_;
  int accepted_ = 0;
};

// The host side as the agent runs it: the peer path with a LAN offer (published through a
// forwarder on loopback), the host's message carrier on the relay stream, frames every 50 ms.
class lanHost {
 public:
  lanHost(controlserver::ControlServer& cs, controlserver::Device dev) : cs_(cs), dev_(dev) {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    task_ = std::thread([this] { run(); });
  }
  ~lanHost() {
    cancel_();
    task_.join();
  }
  forwarder* lan() {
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
    cfg.Direct = true;
    cfg.Wrap = true;
    cfg.PeerID = "lan-host";
    cfg.LAN.address = "127.0.0.1:0";
    cfg.LAN.interfaces = [] {
      return Result<std::vector<platform::InterfaceAddrs>>(
          std::vector<platform::InterfaceAddrs>{{"eth-test", true, false, {"198.51.100.7/24"}}});
    };
    cfg.UDPLocal = "127.0.0.1:0";
    cfg.DialRelay = [this, sid](const Context&) -> Result<ConnPtr> {
      netutil::Dialer d{.handshake_timeout = 5s};
      netutil::Header h;
      h.Set("X-Agent-Token", dev_.token);
      auto ws = d.Dial(Context(), cs_.WSURL() + "/ws/tunnel/" + sid + "/host", h);
      if (!ws) return Unexpected(ws.error());
      return ConnPtr(std::make_shared<relay::WSConn>(ws->conn));
    };
    cfg.Publish = [this, sid](std::vector<std::string> lan, std::string) {
      if (lan.empty()) return;
      // The host publishes again on network changes: one forwarder serves them all.
      std::string published;
      {
        std::lock_guard lk(mu_);
        if (!fwd_) {
          auto port = SplitHostPort(lan.front());
          fwd_ = std::make_unique<forwarder>("127.0.0.1:" + port->second);
        }
        published = fwd_->Address();
      }
      std::string body = DumpJson(nlohmann::json{
          {"session_id", sid}, {"lan", nlohmann::json::array({published})}, {"udp", ""}});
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
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::unique_ptr<forwarder> fwd_;
  std::thread task_;
};

TEST_F(ConnectTest, TheStreamMovesToTheLANAndBackAndTheSearchResumes) {
  cs_->Engine().OfferPaths(true, false);
  lanHost host(*cs_, dev_);
  auto s = Connect(Context(), options());
  ASSERT_TRUE(s) << s.error().Message();
  std::string url = (*s)->ViewerURL;
  netutil::Dialer d{.handshake_timeout = 5s};
  auto ws = d.Dial(Context(), "ws://" + url.substr(7) + "ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  // The path notices the page sees, in order.
  auto waitPath = [&](const std::string& want) {
    auto until = RealClock().Now() + 20s;
    while (RealClock().Now() < until) {
      (void)ws->conn->SetReadDeadline(until);
      auto m = ws->conn->ReadMessage();
      if (!m) return false;
      if (m->type != netutil::MessageType::kText) continue;
      auto j = ParseJson(AsString(m->data));
      if (j && j->value("type", "") == "path" && j->value("kind", "") == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitPath("lan"));
  ASSERT_TRUE(host.lan());
  host.lan()->Break();
  EXPECT_TRUE(waitPath("relay"));
  // The search resumed after the fall-back: the LAN address is dialled again (the host, which
  // blocks a direct path that closed this fast, does not take it).
  bool again = false;
  for (int i = 0; i < 100 && !again; i++) {
    again = host.lan()->Accepted() >= 2;
    if (!again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again);
  ws->conn->Close();
  (*s)->Close();
}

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
  // The local viewer stopped with the session.
  ASSERT_FALSE(page.empty());
  auto resp = netutil::HTTPClient(false, 2s).Get(Context(), page);
  EXPECT_FALSE(resp && resp->status_code == 200);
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
