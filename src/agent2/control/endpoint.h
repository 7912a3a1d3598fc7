// The choice of the control server's address before each control connection.
#pragma once
#include <string>
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace qel::agent2 {

// White space and trailing slashes removed; a legacy server address becomes the default server.
std::string canonicalServer(std::string_view raw);

struct AgentEndpoint {
  std::string http_base;
  std::string ws_base;
  bool insecure = false;
};

// Gathers candidates from agent.json and the server's bundle, probes them, keeps the address
// that worked for up to 15 minutes after sticky_reset, saves the choice in agent.json.
AgentEndpoint resolveAgentEndpoint(const Context& ctx, const Logger& log, const std::string& server,
                                   bool insecure, TimePoint& sticky_reset,
                                   const Clock& clock = RealClock());

}  // namespace qel::agent2
