// The engine program's entry: the one-off modes first, then the loopback API on the -listen
// address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::enginemain {

// The whole program; the result is the exit code.
int Main(const std::vector<std::string>& argv);

// nil when addr is host:port with the host exactly 127.0.0.1, localhost or ::1 (brackets
// allowed); else "listen must be 127.0.0.1 or localhost".
Error CheckListen(std::string_view addr);

}  // namespace qel::enginemain
