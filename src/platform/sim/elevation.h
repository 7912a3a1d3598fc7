// The elevation simulation (elevation.h) as tests set it up.
#pragma once

#include "base/error.h"
#include "platform/elevation.h"

namespace qel::platform {

// Makes this process count as elevated from now on (writes a record for its
// own program and sets QEL_ELEVATED_START); false makes it a standard user's process.
Error SetElevatedForTests(bool elevated);

}  // namespace qel::platform
