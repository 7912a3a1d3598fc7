// The engine program's entry: the one-off modes first, then the loopback API on the -listen
// address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::clientupdate {
struct ApplyEnv;
}

namespace qel::enginemain {

// The whole program; the result is the exit code.
int Main(const std::vector<std::string>& argv);
// As Main, with the waits and calls of the UI apply mode given (tests replace them).
int Main(const std::vector<std::string>& argv, const clientupdate::ApplyEnv& apply_env);

// nil when addr is host:port with the host exactly 127.0.0.1, localhost or ::1 (brackets
// allowed); else "listen must be 127.0.0.1 or localhost".
Error CheckListen(std::string_view addr);
// Whether an engine answers on addr as the runner's liveness probe counts one.
bool EngineAnswers(std::string_view addr);

}  // namespace qel::enginemain
