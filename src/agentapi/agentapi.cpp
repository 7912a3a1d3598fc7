#include "agentapi/agentapi.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "netutil/http.h"

namespace qel::agentapi {
namespace {

// One POST of body; a status of 300 or more gives the reply's JSON `error`, else
// "<fail_text>: <status line>".
Error post(const Context& ctx, std::string_view http_base, std::string_view token,
           std::string_view route, const nlohmann::ordered_json& body, std::string_view fail_text,
           bool allow_insecure) {
  auto req = netutil::NewRequest("POST", JoinRoute(http_base, route), DumpJson(body));
  if (!req) return req.error();
  req->header.Set("Content-Type", "application/json");
  req->header.Set("X-Agent-Token", token);
  netutil::Client client = netutil::HTTPClient(allow_insecure, kCallTimeout);
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return resp.error();
  if (resp->status_code < 300) {
    resp->body->Close();
    return {};
  }
  std::string text;
  char buf[4096];
  std::size_t got = 0;
  while (got < sizeof(buf)) {
    auto n = resp->body->Read(
        MutableByteView(reinterpret_cast<std::uint8_t*>(buf) + got, sizeof(buf) - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  resp->body->Close();
  auto parsed = ParseJson(std::string_view(buf, got));
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty()) {
      return Error(it->get<std::string>());
    }
  }
  return Errorf("{}: {}", fail_text, resp->status);
}

}  // namespace

std::string JoinRoute(std::string_view http_base, std::string_view route) {
  while (!http_base.empty() && http_base.back() == '/') http_base.remove_suffix(1);
  return std::string(http_base) + std::string(route);
}

Error PostConsentResponse(const Context& ctx, std::string_view http_base, std::string_view token,
                          std::string_view session_id, bool accepted, bool allow_insecure) {
  session_id = TrimSpaceASCII(session_id);
  if (session_id.empty()) return Error("session id required");
  nlohmann::ordered_json body = {{"session_id", ToValidUTF8(session_id)}, {"accepted", accepted}};
  return post(ctx, http_base, token, "/api/agent/consent-response", body, "consent response failed",
              allow_insecure);
}

Error PostEndSession(const Context& ctx, std::string_view http_base, std::string_view token,
                     std::string_view session_id, bool allow_insecure) {
  session_id = TrimSpaceASCII(session_id);
  if (session_id.empty()) return Error("session id required");
  if (TrimSpaceASCII(http_base).empty()) return Error("server url required");
  nlohmann::ordered_json body = {{"session_id", ToValidUTF8(session_id)}};
  return post(ctx, http_base, token, "/api/agent/end-session", body, "end session failed",
              allow_insecure);
}

Error PostInviteResponse(const Context& ctx, std::string_view http_base, std::string_view token,
                         std::string_view invite_id, bool accepted, bool allow_insecure) {
  invite_id = TrimSpaceASCII(invite_id);
  if (invite_id.empty()) return Error("invite id required");
  nlohmann::ordered_json body = {{"invite_id", ToValidUTF8(invite_id)}, {"accepted", accepted}};
  return post(ctx, http_base, token, "/api/agent/invite-response", body, "invite response failed",
              allow_insecure);
}

Error PostSupportViewResponse(const Context& ctx, std::string_view http_base,
                              std::string_view token, std::string_view session_id, bool accepted,
                              std::string_view comment, bool allow_insecure) {
  session_id = TrimSpaceASCII(session_id);
  if (session_id.empty()) return Error("session id required");
  nlohmann::ordered_json body = {{"session_id", ToValidUTF8(session_id)},
                                 {"accepted", accepted},
                                 {"comment", ToValidUTF8(TrimSpaceASCII(comment))}};
  return post(ctx, http_base, token, "/api/agent/support-view-response", body,
              "support view response failed", allow_insecure);
}

}  // namespace qel::agentapi
