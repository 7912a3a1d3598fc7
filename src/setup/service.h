// The agent's Windows service as setup installs, stops and removes it, and its recovery
// settings.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace qel::setup {

// Whether the agent service (ServiceName) can be opened with all access rights.
bool ServiceInstalled();

}  // namespace qel::setup
