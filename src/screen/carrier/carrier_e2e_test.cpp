// The carrier as the hold of a host path: the peer path wraps the first relay stream in it,
// offers it a direct connection, reports the move when both ends have proven it, and reports the
// relay again when the direct connection dies; the stream's frames go on throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/pipe.h"
#include "peerpath/host.h"
#include "screen/carrier/carrier.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "yamux/session.h"

namespace qel::screen {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

// Counts the bytes read through a connection.
class countingConn final : public Conn {
 public:
  explicit countingConn(ConnPtr c) : c_(std::move(c)) {}
  Result<std::size_t> Read(MutableByteView b) override {
    auto r = c_->Read(b);
    if (r) read += *r;
    return r;
  }
  Result<std::size_t> Write(ByteView b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  std::atomic<std::size_t> read{0};

 private:
  ConnPtr c_;
};

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(CarrierHold, StreamMovesToTheDirectPathAndBack) {
  Chan<std::shared_ptr<PipeConn>> relays{2};
  Chan<std::string> paths{16};
  Chan<peerpath::directChan> offers{1};
  peerpath::HostConfig cfg;
  cfg.Log = Logger(std::make_shared<BytesWriter>());
  cfg.SessionID = "carrier-hold";
  cfg.PeerID = "peer-carrier-hold";
  cfg.Key = Bytes(32, 7);
  cfg.Direct = true;
  cfg.DialRelay = [&](const Context&) -> Result<ConnPtr> {
    auto [a, b] = Pipe();
    relays.Send(b);
    return ConnPtr(a);
  };
  // The host's work: echoes every frame of every stream.
  cfg.Run = [](const Context& ctx, peerpath::StreamAcceptorPtr acc) -> Error {
    while (!ctx.Done()) {
      auto s = acc->Accept();
      if (!s) return s.error();
      std::thread([c = *s] {
        while (true) {
          auto m = ReadMsg(*c);
          if (!m || WriteMsg(*c, m->type, m->payload)) return;
        }
      }).detach();
    }
    return Error();
  };
  cfg.Hold = [](ConnPtr s) -> peerpath::StreamHoldPtr { return NewMsgCarrier(std::move(s)); };
  cfg.OnPath = [&](std::string kind) { paths.Send(std::move(kind)); };
  peerpath::OfferTasks tasks;
  tasks.direct = [&](const Context& c, peerpath::HostConfig, peerpath::directChan ch,
                     std::shared_ptr<peerpath::directGate>) {
    offers.Send(ch);
    c.Wait();
  };
  cfg.offers = tasks;
  auto [ctx, cancel] = WithCancel(Context());
  auto served = std::async(std::launch::async, [&] { return peerpath::ServeHost(ctx, cfg); });

  auto relay = relays.RecvFor(kWait);
  ASSERT_TRUE(relay);
  auto mux = yamux::Client(*relay);
  ASSERT_TRUE(mux) << mux.error().Message();
  auto stream = (*mux)->Open();
  ASSERT_TRUE(stream) << stream.error().Message();
  auto viewer = NewViewerCarrier(*stream);
  auto echo = [&](std::string_view text) {
    if (auto err = viewer->WriteFrame(MsgClipboard, bytesOf(text))) return false;
    (void)viewer->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
    auto m = viewer->ReadFrame();
    return m && m->payload == bytesOf(text);
  };
  ASSERT_EQ(paths.RecvFor(kWait).value_or(""), "relay");
  ASSERT_TRUE(echo("on the relay"));

  // A direct connection: the host gets one end through its offer, the viewer the other.
  auto ch = offers.RecvFor(kWait);
  ASSERT_TRUE(ch);
  auto [hostEnd, viewerEnd] = Pipe();
  auto counted = std::make_shared<countingConn>(viewerEnd);
  ASSERT_TRUE(ch->Send(peerpath::tagged{hostEnd, "lan"}));
  Chan<bool> viewerReady{1};
  viewer->OnReady([viewerReady](std::string) { viewerReady.TrySend(true); });
  viewer->AttachDirect(counted, "lan");
  ASSERT_TRUE(viewerReady.RecvFor(kWait));
  EXPECT_EQ(paths.RecvFor(kWait).value_or(""), "lan");
  std::size_t before = counted->read.load();
  ASSERT_TRUE(echo("on the direct path"));
  EXPECT_GT(counted->read.load(), before) << "the host answered on the direct connection";

  // The direct connection dies: the host reports the relay, and the stream goes on.
  viewerEnd->Break();
  EXPECT_EQ(paths.RecvFor(kWait).value_or(""), "relay");
  ASSERT_TRUE(echo("back on the relay"));

  (void)viewer->Close();
  cancel();
  (void)(*relay)->Close();
  EXPECT_EQ(served.wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace qel::screen
