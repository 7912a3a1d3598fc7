// The agent's own upkeep around updates: the console agent's update loop, the run access of the
// updater's scheduled task, and the print folders the diagnostics archive collects.
#pragma once
#include <vector>

#include "autoupdate/diagnostics.h"
#include "base/context.h"
#include "base/log.h"

namespace qel::agent2 {

// Every session's print exchange and ports folder in the print folder, in name order.
std::vector<autoupdate::PrintFolder> diagnosticsPrintFolders();

// Opens the updater's scheduled task to all users; the result is ignored.
void EnsureUpdaterTaskAccess();

struct ConsoleUpdates {
  std::string http_base;
  std::string channel;
  std::string token;
  bool allow_insecure = false;
};
// Starts the console agent's update loop on a task of its own; it ends with ctx.
void startConsoleUpdates(const Context& ctx, const Logger& log, ConsoleUpdates u);

}  // namespace qel::agent2
