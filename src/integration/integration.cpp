#include "integration/integration.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "netutil/http.h"
#include "netutil/url.h"

namespace qel::integration {

const Error& ErrDenied = *new Error("адрес интеграции не разрешён");
const Error& ErrUnreachable = *new Error("не удалось связаться с 1С");

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

bool onlyKeys(const Query& q, std::initializer_list<std::string_view> keys) {
  return std::all_of(q.begin(), q.end(), [&](const auto& kv) {
    return std::find(keys.begin(), keys.end(), kv.first) != keys.end();
  });
}

// The first value of key, or nullopt when the key is missing.
std::optional<std::string> first(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool routeAllows(std::string_view route, bool get, const netutil::URL& u) {
  if (!get) return route != "/organization" && u.raw_query.empty();
  auto q = netutil::ParseQuery(u.raw_query);
  if (!q) return false;
  if (route == "/counterparty") return onlyKeys(*q, {"inn", "q"});
  if (route == "/organization") return onlyKeys(*q, {"q"});
  // "/invoice" and "/act"
  auto id = first(*q, "id");
  auto pdf = first(*q, "pdf");
  return id && !id->empty() && onlyKeys(*q, {"id", "pdf"}) && (!pdf || pdf->empty() || *pdf == "1");
}

}  // namespace

Error Grant::Allows(std::string_view method, std::string_view raw_url) const {
  if (Kind != "onec" || TrimSpaceASCII(BaseURL).empty()) return ErrDenied;
  if (method != "GET" && method != "POST") return ErrDenied;
  auto base = netutil::ParseURL(BaseURL);
  if (!base || base->user || (base->scheme != "http" && base->scheme != "https") ||
      base->host.empty()) {
    return ErrDenied;
  }
  auto u = netutil::ParseURL(raw_url);
  if (!u || u->user || !u->fragment.empty()) return ErrDenied;
  // A lone "#" parses to an empty fragment; it is a fragment all the same.
  if (raw_url.find('#') != std::string_view::npos) return ErrDenied;
  if (u->scheme != base->scheme || ToLowerASCII(u->host) != ToLowerASCII(base->host))
    return ErrDenied;
  std::string prefix = base->EscapedPath();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::string path = u->EscapedPath();
  for (std::string_view route : {"/counterparty", "/organization", "/invoice", "/act"}) {
    if (path == prefix + std::string(route)) {
      return routeAllows(route, method == "GET", *u) ? Error() : ErrDenied;
    }
  }
  return ErrDenied;
}

Result<Reply> Execute(const Context& ctx, const Grant& grant, std::string_view method,
                      std::string_view raw_url, std::string_view authorization,
                      std::string_view body) {
  if (Error err = grant.Allows(method, raw_url)) return Unexpected(err);
  if (body.size() > kMaxRequestBody ||
      authorization.find_first_of("\r\n") != std::string_view::npos) {
    return Unexpected(ErrDenied);
  }
  auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
  auto req = netutil::NewRequest(method, raw_url, std::string(body));
  if (!req) {
    cancel();
    return Unexpected(ErrDenied);
  }
  if (!authorization.empty()) req->header.Set("Authorization", authorization);
  if (!body.empty()) req->header.Set("Content-Type", "application/json");
  req->header.Set("Accept", "application/json");
  // Default connection settings: the local service is reached directly, never through the
  // agent's proxy.
  static auto transport = std::make_shared<netutil::Transport>(netutil::Transport::Options{});
  netutil::Client client(transport, kCallTimeout, netutil::Redirects::kDontFollow);
  auto resp = client.Do(call_ctx, std::move(*req));
  if (!resp) {
    cancel();
    return Unexpected(ErrUnreachable);
  }
  Reply out;
  out.status = resp->status_code;
  std::array<std::uint8_t, 16 * 1024> buf;
  while (out.body.size() < kMaxReplyBody) {
    std::size_t want = std::min(buf.size(), kMaxReplyBody - out.body.size());
    auto n = resp->body->Read(MutableByteView(buf.data(), want));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      resp->body->Close();
      cancel();
      return Unexpected(ErrUnreachable);
    }
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  resp->body->Close();
  cancel();
  return out;
}

}  // namespace qel::integration
