#include "peerpath/udp.h"

#include <cstring>

#include "peerpath/path.h"

namespace qel::peerpath {

Error Punch(PacketConn& sock, const UDPAddr& peer, Duration timeout) {
  if (timeout <= Duration::zero()) timeout = kPunchTimeout;
  ByteView probe(reinterpret_cast<const std::uint8_t*>(kPunchProbe.data()), kPunchProbe.size());
  struct ClearDeadline {
    PacketConn& s;
    ~ClearDeadline() { (void)s.SetReadDeadline(kNoDeadline); }
  } clear{sock};
  TimePoint limit = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buf[64];
  while (std::chrono::steady_clock::now() < limit) {
    (void)sock.WriteTo(probe, peer);
    (void)sock.SetReadDeadline(std::chrono::steady_clock::now() + kPunchPass);
    auto got = sock.ReadFrom(MutableByteView(buf, sizeof buf));
    if (!got) continue;
    if (got->first >= probe.size() && std::memcmp(buf, probe.data(), probe.size()) == 0 &&
        got->second == peer) {
      for (int i = 0; i < 3; ++i) (void)sock.WriteTo(probe, peer);
      return {};
    }
  }
  return ErrRejected;
}

}  // namespace qel::peerpath
