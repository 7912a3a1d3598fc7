// Tasks the agent starts for messages (tunnels, prompts, uploads): counted so that the program
// can wait for them before it ends.
#pragma once
#include <functional>
#include "base/clock.h"

namespace qel::agent2 {

// Runs fn on a thread of its own.
void goTask(std::function<void()> fn);
// Waits until no task runs or the time passes; true when none runs.
bool waitTasks(Duration timeout);

}  // namespace qel::agent2
