#include "peerpath/lan.h"

#include <algorithm>
#include <thread>

#include "base/ip.h"
#include "peerpath/path.h"

namespace qel::peerpath {

namespace {

// The IPv4 text of "address/prefix", also for the IPv4-in-IPv6 form; empty otherwise.
std::string ipv4Of(std::string_view text) {
  std::string ip(text.substr(0, text.find('/')));
  if (auto v4 = ParseIPv4(ip)) return FormatIPv4(*v4);
  if (auto v6 = ParseIPv6(ip)) {
    if (auto mapped = MappedIPv4(*v6)) return FormatIPv4(*mapped);
  }
  return "";
}

}  // namespace

std::vector<std::string> PrivateIPv4(const InterfaceSource& source) {
  auto list = source ? source() : platform::Interfaces();
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& ifc : *list) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& a : ifc.addresses) {
      std::string ip = ipv4Of(a);
      // Loopback addresses stay off the list unless a simulated adapter has them.
      if (ip.empty() || ip == "0.0.0.0" || (ip.starts_with("127.") && !ifc.given)) continue;
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  return out;
}

Result<LANListener> ListenLAN(const Context& ctx, const LANListenOptions& options) {
  auto ln = ListenTCP(options.address);
  if (!ln) return Unexpected(ln.error());
  std::shared_ptr<Listener> shared(std::move(*ln));
  auto hp = SplitHostPort(shared->Address().String());
  if (!hp) {
    (void)shared->Close();
    return Unexpected(hp.error());
  }
  AfterFunc(ctx, [shared] { (void)shared->Close(); });
  LANListener out{shared, {}};
  for (const auto& ip : PrivateIPv4(options.interfaces)) {
    out.addresses.push_back(JoinHostPort(ip, hp->second));
  }
  return out;
}

Result<ConnPtr> DialLAN(const Context& ctx, const std::vector<std::string>& addresses,
                        Duration timeout) {
  if (addresses.empty()) return Unexpected(ErrRejected);
  if (timeout <= Duration::zero()) timeout = kLANDialTimeout;
  Error last;
  for (const auto& a : addresses) {
    if (ctx.Done()) return Unexpected(ctx.Err());
    auto c = DialTCP(ctx, a, timeout);
    if (c) return c;
    last = c.error();
  }
  return Unexpected(last);
}

}  // namespace qel::peerpath
