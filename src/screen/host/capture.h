// The capture thread's pacing and status texts (internal to the host package).
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace qel::screen {

// The capture thread's interval for a frame rate and codec (floors 33.3 ms for H.264, 50 ms
// otherwise).
Duration captureInterval(int fps, std::string_view codec);

// Hint of a desktop state for MsgHostStatus (empty for "ready" and unknown states).
std::string desktopStateHint(std::string_view state, std::string_view name);

}  // namespace qel::screen
