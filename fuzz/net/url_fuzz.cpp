// URL parsing, printing and resolution, query texts and proxy lists. A parsed URL prints to a
// text that parses to the same printed text; a resolved reference prints to a parsable URL; a
// proxy list gives either no proxy or one with a host and a scheme that dials.
#include <algorithm>
#include <string>

#include "netutil/proxy.h"
#include "netutil/url.h"
#include "util/fuzzconn.h"

namespace {

using qel::fuzz::Check;
namespace netutil = qel::netutil;

// The printed form of u is a fixed point of parse-then-print.
void CheckPrint(const netutil::URL& u) {
  std::string text = u.String();
  auto again = netutil::ParseURL(text);
  Check(again.has_value(), "a printed URL parses");
  Check(again->String() == text, "a printed URL prints the same after parsing");
  Check(again->Hostname() == u.Hostname() && again->Port() == u.Port(), "host and port kept");
  (void)u.Redacted();
  (void)u.RequestURI();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();
  switch (mode % 4) {
    case 0: {
      auto u = netutil::ParseURL(in.Rest());
      if (u) CheckPrint(*u);
      break;
    }
    case 1: {
      auto base = netutil::ParseURL(in.Piece(1024));
      auto ref = netutil::ParseURL(in.Rest());
      if (!base || !ref) break;
      netutil::URL r = netutil::ResolveReference(*base, *ref);
      // Only references against a base with a scheme and host make absolute URLs to print.
      if (!base->scheme.empty() && base->opaque.empty()) CheckPrint(r);
      break;
    }
    case 2: {
      std::string_view q = in.Rest();
      auto pairs = netutil::ParseQuery(q);
      if (pairs) {
        std::size_t parts = 1 + std::count(q.begin(), q.end(), '&');
        Check(pairs->size() <= parts, "at most one pair a part");
        for (const auto& [k, v] : *pairs) Check(k.size() + v.size() <= q.size(), "pair size");
      }
      break;
    }
    case 3: {
      auto p = netutil::parseProxyList(in.Rest());
      if (!p) break;
      Check(!p->host.empty(), "a proxy has a host");
      auto n = netutil::normalizeProxy(p);
      Check(n.has_value(), "a listed proxy normalises");
      Check(n->scheme == "http" || n->scheme == "socks5" || n->scheme == p->scheme,
            "normalised scheme");
      break;
    }
  }
  return 0;
}
