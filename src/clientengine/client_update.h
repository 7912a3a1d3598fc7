// The engine's UI update route: probe, or check and stage, the UI package on the control server,
// and on an apply request hand over to the staged engine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "clientengine/engine.h"

namespace qel::clientengine {

// POST /v1/client/update with body {server, probe, apply}; always 200 with {state, version,
// message}. program is qel_ui.exe beside the engine.
std::pair<int, std::string> ClientUpdateRoute(Engine& e, const Context& ctx, std::string_view body,
                                              const std::filesystem::path& program);

}  // namespace qel::clientengine
