// The companion product's routes: the seat of this PC, the install state with the action to
// offer, and the installer's download and elevated start (package dovrinpkg does the work).
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "clientengine/engine.h"

namespace qel::clientengine {

// GET /v1/dovrin/seat: 200 {installed, enabled, state, organization} (the last two left out
// when empty); 401 before sign-in.
std::pair<int, std::string> DovrinSeatRoute(Engine& e, const Context& ctx);
// GET /v1/dovrin/setup: 200 {installed, version, published_version, action}; 401 before sign-in.
std::pair<int, std::string> DovrinSetupState(Engine& e, const Context& ctx);
// POST /v1/dovrin/setup: 200 {ok: true} once the installer was started, else 502 with its text.
std::pair<int, std::string> DovrinSetupLaunch(Engine& e, const Context& ctx);

}  // namespace qel::clientengine
