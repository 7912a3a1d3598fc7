// The agent's answer calls to the control server's REST API: one POST each, authenticated by the
// agent token in X-Agent-Token, never retried.
#pragma once
#include <string>
#include <string_view>
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qel::agentapi {

// The whole-request limit of every answer call.
inline constexpr Duration kCallTimeout = std::chrono::seconds(15);

Error PostConsentResponse(const Context& ctx, std::string_view http_base, std::string_view token,
                          std::string_view session_id, bool accepted, bool allow_insecure);
Error PostEndSession(const Context& ctx, std::string_view http_base, std::string_view token,
                     std::string_view session_id, bool allow_insecure);
Error PostInviteResponse(const Context& ctx, std::string_view http_base, std::string_view token,
                         std::string_view invite_id, bool accepted, bool allow_insecure);
Error PostSupportViewResponse(const Context& ctx, std::string_view http_base,
                              std::string_view token, std::string_view session_id, bool accepted,
                              std::string_view comment, bool allow_insecure);

// http_base without its trailing slashes, followed by route.
std::string JoinRoute(std::string_view http_base, std::string_view route);

}  // namespace qel::agentapi
