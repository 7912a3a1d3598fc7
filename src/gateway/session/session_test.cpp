// Connect and Close against the local control server, with a scripted host on the relay's host
// end (sealed hello as the host, yamux server, one screen stream).
#include "gateway/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "controlserver/server.h"
#include "gateway/api/api.h"
#include "gateway/session/errors.h"
#include "netutil/websocket.h"
#include "peerpath/path.h"
#include "relay/wsconn.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "yamux/session.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;

// The host end of one session: waits for the session's peer offer to be read (the viewer's
// first call after creating it), dials the host end, seals it with key (the offer's own key
// unless wrongKey), serves yamux and answers the first stream with a hello and one frame.
class fakeHost {
 public:
  fakeHost(controlserver::ControlServer& cs, controlserver::Device dev, bool wrongKey = false)
      : cs_(cs), dev_(std::move(dev)) {
    task_ = std::thread([this, wrongKey] { run(wrongKey); });
  }
  ~fakeHost() {
    stop_ = true;
    if (mux_) mux_->Close();
    task_.join();
  }
  std::string sessionID() const { return sid_; }
  // Whether the host's stream ended (the viewer side closed it) within 10 s.
  bool WaitStreamEnded() { return ended_.WaitFor(10s); }
  Error err() const { return err_; }

 private:
  void run(bool wrongKey) {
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
    mux_ = *mux;
    auto st = mux_->Accept();
    if (!st) return fail(st.error());
    if (Error e = screen::WriteMsg(**st, screen::MsgHello, Bytes{0, 64, 0, 32})) return fail(e);
    if (Error e = screen::WriteMsg(**st, screen::MsgFrame, Bytes{0, 64, 0, 32, 0xff, 0xd8, 0xff}))
      return fail(e);
    while (!stop_) {
      auto m = screen::ReadMsg(**st);
      if (!m) break;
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
  std::shared_ptr<yamux::Session> mux_;
  std::atomic<bool> stop_{false};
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

TEST_F(ConnectTest, ServerRefusalIsReturnedUnchanged) {
  ConnectOptions o = options();
  o.DeviceID = "no-such-device";
  auto s = Connect(Context(), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "device not found");
}

}  // namespace
}  // namespace qel::session
