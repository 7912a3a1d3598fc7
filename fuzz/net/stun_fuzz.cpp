// The answers a UDP socket reads from the STUN server and the UDP relay: a Binding Success
// Response's XOR-MAPPED-ADDRESS, and what a binder takes as the relay's reply. An address read
// from an answer is an IPv4 ip:port, and a response made of just that address reads the same.
#include <algorithm>
#include <cstdio>
#include <string>

#include "base/net.h"
#include "peerpath/stun.h"
#include "peerpath/udprelay.h"
#include "util/fuzzconn.h"

namespace {

using qel::fuzz::Check;
namespace pp = qel::peerpath;

qel::Bytes ResponseFor(const std::string& hostport, const pp::STUNTransaction& tid) {
  auto hp = qel::SplitHostPort(hostport);
  Check(hp.has_value(), "a mapped address splits");
  unsigned a, b, c, d, port;
  Check(std::sscanf(hostport.c_str(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port) == 5,
        "a mapped address is IPv4");
  Check(a < 256 && b < 256 && c < 256 && d < 256 && port < 65536, "address in range");
  qel::Bytes p = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  p.insert(p.end(), tid.begin(), tid.end());
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  std::uint16_t xport = static_cast<std::uint16_t>(port ^ 0x2112);
  qel::Bytes attr = {0x00,
                     0x20,
                     0x00,
                     0x08,
                     0x00,
                     0x01,
                     static_cast<std::uint8_t>(xport >> 8),
                     static_cast<std::uint8_t>(xport),
                     static_cast<std::uint8_t>(a ^ cookie[0]),
                     static_cast<std::uint8_t>(b ^ cookie[1]),
                     static_cast<std::uint8_t>(c ^ cookie[2]),
                     static_cast<std::uint8_t>(d ^ cookie[3])};
  p.insert(p.end(), attr.begin(), attr.end());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::Input in(data, size);
  pp::STUNTransaction tid{};
  for (auto& b : tid) b = in.Byte();
  std::string_view packet = in.Rest();
  qel::ByteView p = qel::AsBytes(packet);

  auto mapped = pp::parseXORMapped(p, tid);
  if (mapped) {
    Check(p.size() >= 20 && p[0] == 0x01 && p[1] == 0x01, "only a Binding Success Response");
    Check(std::equal(tid.begin(), tid.end(), p.begin() + 8), "only the asked transaction");
    auto again = pp::parseXORMapped(ResponseFor(*mapped, tid), tid);
    Check(again == mapped, "the address reads the same from a response of its own");
  }
  // The binder's reply test takes no more than it looks at.
  (void)pp::isRelayReply(p);
  return 0;
}
