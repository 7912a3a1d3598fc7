// The QUIC entry of the peer path: datagrams that arrive at the host's (or the viewer's) socket,
// some from the expected peer and some from elsewhere, until the socket fails. No connection is
// made from datagrams that cannot have come from a QUIC peer of this process, and strangers get
// at most a close.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/net.h"
#include "peerpath/quic.h"
#include "util/fuzzconn.h"

namespace {

using qel::fuzz::Check;
namespace pp = qel::peerpath;

const qel::UDPAddr kPeer{"127.0.0.1", 40000};
const qel::UDPAddr kStranger{"127.0.0.1", 40001};

// Serves the given datagrams, then fails every read; keeps what is written.
class FixedPacketConn final : public qel::PacketConn {
 public:
  struct Datagram {
    std::string data;
    qel::UDPAddr from;
  };
  explicit FixedPacketConn(std::vector<Datagram> in) : in_(std::move(in)) {}

  qel::Result<std::pair<std::size_t, qel::UDPAddr>> ReadFrom(qel::MutableByteView buf) override {
    std::lock_guard g(mu_);
    if (closed_ || next_ >= in_.size()) return qel::Unexpected(qel::ErrClosed);
    const Datagram& d = in_[next_++];
    std::size_t n = std::min(buf.size(), d.data.size());
    std::memcpy(buf.data(), d.data.data(), n);
    return std::pair{n, d.from};
  }
  qel::Error WriteTo(qel::ByteView buf, const qel::UDPAddr& to) override {
    std::lock_guard g(mu_);
    if (closed_) return qel::ErrClosed;
    written_.push_back({std::string(qel::AsString(buf)), to});
    return {};
  }
  qel::Error Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    return {};
  }
  qel::UDPAddr LocalAddr() const override { return {"127.0.0.1", 40002}; }
  qel::Error SetReadDeadline(qel::TimePoint) override { return {}; }
  qel::Error SetWriteDeadline(qel::TimePoint) override { return {}; }

  std::vector<Datagram> Written() const {
    std::lock_guard g(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Datagram> in_;
  std::size_t next_ = 0;
  bool closed_ = false;
  std::vector<Datagram> written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::QuietLogs();
  qel::fuzz::Input in(data, size);
  bool host = (in.Byte() & 1) == 0;
  std::vector<FixedPacketConn::Datagram> dgrams;
  while (!in.Empty() && dgrams.size() < 16) {
    bool stranger = in.Byte() & 1;
    dgrams.push_back({std::string(in.Piece(1500)), stranger ? kStranger : kPeer});
  }
  auto sock = std::make_shared<FixedPacketConn>(std::move(dgrams));
  qel::Result<qel::ConnPtr> c =
      host ? pp::ServeQUIC(qel::Context(), sock, kPeer) : pp::DialQUIC(qel::Context(), sock, kPeer);
  Check(!c.has_value(), "no connection without a peer that completes the handshake");

  auto written = sock->Written();
  for (const auto& w : written) {
    Check(w.from == kPeer || (host && w.from == kStranger), "datagrams go to the peer");
    Check(w.data.size() <= 1500, "a datagram fits the path");
  }
  // For seeds: the viewer's first datagrams, as a host would read them.
  if (const char* dir = std::getenv("QEL_FUZZ_QUIC_SEEDS"); dir && !host && !written.empty()) {
    std::ofstream f(std::string(dir) + "/host-reads-viewer-initial", std::ios::binary);
    f.put(0);
    for (const auto& w : written) {
      f.put(0);
      f.put(static_cast<char>(w.data.size() >> 8));
      f.put(static_cast<char>(w.data.size() & 0xff));
      f << w.data;
    }
  }
  return 0;
}
