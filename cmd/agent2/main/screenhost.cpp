#include "screenhost.h"

#include "screen/host/host.h"
#include "screen/tuning/codec.h"

namespace qel::agent2 {
namespace {

class hostScreenTunnel final : public ScreenTunnel {
 public:
  Error Run(const Context& ctx, peerpath::StreamAcceptorPtr acceptor, const Logger& log,
            const TransferPolicy& policy) override {
    screen::EngineOptions o;
    o.Log = log;
    o.Policy = screen::NormalizeTransferPolicy(policy.mode, policy.max_bytes, policy.extensions);
    o.Capturer = screen::defaultHostCapturer();
    o.Remembered = memory_.get();
    // Streams outlive the run (and may outlive the tunnel): the engine they share keeps the
    // codec memory alive with it.
    struct owned {
      owned(std::shared_ptr<screen::CodecMemory> m, screen::EngineOptions opts)
          : memory(std::move(m)), engine(std::move(opts)) {}
      std::shared_ptr<screen::CodecMemory> memory;
      screen::ScreenEngine engine;
    };
    auto both = std::make_shared<owned>(memory_, std::move(o));
    std::shared_ptr<screen::ScreenEngine> engine(both, &both->engine);
    return screen::RunHost(ctx, *acceptor, std::move(engine));
  }

  // No screen carrier yet: the relay streams stay plain streams, so a session is not moved to a
  // direct path while its relay run lasts.
  peerpath::StreamHoldPtr Hold(ConnPtr, const Logger&) override { return nullptr; }

 private:
  std::shared_ptr<screen::CodecMemory> memory_ = std::make_shared<screen::CodecMemory>();
};

}  // namespace

ScreenTunnelPtr NewScreenTunnel() {
  return std::make_shared<hostScreenTunnel>();
}

}  // namespace qel::agent2
