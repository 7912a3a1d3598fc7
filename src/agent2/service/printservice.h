// The service's part in printer redirection: at its start the print folder is prepared and old
// redirect queues go, then a task answers the screen processes' print requests every 200 ms.
#pragma once

#include "base/context.h"
#include "base/log.h"

namespace qel::agent2 {

// Starts the print service's poll; it ends with ctx (the service being told to stop).
void startPrintService(const Context& ctx, const Logger& log);

}  // namespace qel::agent2
