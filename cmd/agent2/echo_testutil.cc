#include "echo_testutil.h"

#include "netutil/websocket.h"
#include "relay/wsconn.h"
#include "tunnel/rdp.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace qel::agent2 {

EchoService::EchoService() {
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) return;
  ln_ = std::move(*ln);
  accept_ = std::jthread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      conns_.emplace_back([conn = *c] {
        std::uint8_t buf[4096];
        for (;;) {
          auto n = conn->Read(buf);
          if (!n || *n == 0 || !conn->Write(ByteView(buf, *n))) break;
        }
        (void)conn->Close();
      });
    }
  });
}

EchoService::~EchoService() {
  if (ln_) (void)ln_->Close();
  if (accept_.joinable()) accept_.join();
}

std::string EchoService::Port() const {
  const std::string& a = ln_->Address().address;
  return a.substr(a.rfind(':') + 1);
}

::testing::AssertionResult RDPRoundTrip(controlserver::ControlServer& server,
                                        const controlserver::Session& session,
                                        std::shared_ptr<yamux::Session>* keep) {
  netutil::Dialer dialer{.handshake_timeout = std::chrono::seconds(10)};
  netutil::Header h;
  h.Set("Authorization", "Bearer " + session.viewer_token);
  auto ws = dialer.Dial(Context(), server.WSURL() + "/ws/tunnel/" + session.id + "/viewer", h);
  if (!ws) return ::testing::AssertionFailure() << "viewer dial: " << ws.error().Message();
  auto mux = yamux::Client(std::make_shared<relay::WSConn>(ws->conn), tunnel::RDPYamuxConfig());
  if (!mux) return ::testing::AssertionFailure() << "yamux: " << mux.error().Message();
  auto [sctx, scancel] = WithTimeout(Context(), std::chrono::seconds(10));
  auto stream = (*mux)->Open(sctx);
  scancel();
  if (!stream) return ::testing::AssertionFailure() << "open: " << stream.error().Message();
  std::string payload(100000, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  if (auto wrote = (*stream)->Write(AsBytes(payload)); !wrote) {
    return ::testing::AssertionFailure() << "write: " << wrote.error().Message();
  }
  (void)(*stream)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::string got;
  std::uint8_t buf[8192];
  while (got.size() < payload.size()) {
    auto n = (*stream)->Read(buf);
    if (!n) return ::testing::AssertionFailure() << "read: " << n.error().Message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  (void)(*stream)->Close();
  if (keep) {
    *keep = *mux;
  } else {
    (void)(*mux)->Close();
  }
  if (got != payload) return ::testing::AssertionFailure() << "echo differs";
  return ::testing::AssertionSuccess();
}

}  // namespace qel::agent2
