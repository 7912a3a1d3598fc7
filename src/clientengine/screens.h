// The engine's session routes: opening a screen or RDP session for a device, listing the live
// RDP sessions and closing a session of the table. Each answers a status and a JSON body.
#pragma once

#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "clientengine/engine.h"
#include "httpserver/server.h"

namespace qel::clientengine {

// How long an open may take before it is cancelled.
inline constexpr Duration kOpenLimit = std::chrono::seconds(180);

// POST /v1/screen.
std::pair<int, std::string> OpenScreen(Engine& e, const httpserver::Request& r,
                                       Duration limit = kOpenLimit);
// POST /v1/rdp: an RDP session, with a saved login when "account_id" names one.
std::pair<int, std::string> OpenRDP(Engine& e, const httpserver::Request& r,
                                    Duration limit = kOpenLimit);
// GET /v1/rdp-open: the RDP sessions still alive.
std::pair<int, std::string> RDPOpen(Engine& e);
// DELETE /v1/screen/{id}.
std::pair<int, std::string> CloseScreen(Engine& e, const std::string& id);
// Closes every session of the table as DELETE does, all at once, and waits for them (the
// engine's end on an interrupt or termination).
void CloseAllScreens(Engine& e);

// The websocket address the UI opens for a viewer page address: ws (wss for https), path /ws,
// query pixels=1.
Result<std::string> ViewerWebSocket(std::string_view address);

}  // namespace qel::clientengine
