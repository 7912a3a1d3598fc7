// What the operator's programs read of this PC's own agent installation.
#pragma once

#include <string>

namespace qel::setup {

// The trimmed "device_id" of ConfigDir\agent.json; empty when the file cannot be read, is not a
// JSON object or has no such text.
std::string LocalDeviceID();

}  // namespace qel::setup
