// Tasks the agent starts for messages (tunnels, prompts, uploads): counted and limited per kind,
// so that a flood of messages cannot make threads without end, and joined so that the program
// can wait for them before it ends.
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace qel::agent2 {

// Invite prompts and consent prompts (with the support view, which shares their lock) are kinds
// of their own, so that a flood of one kind holds back no other.
enum class TaskKind {
  kTunnel,
  kInvite,
  kConsent,
  kIntegration,
  kDiagnostics,
  kUpdate,
  kAlert,
  kService
};

// The most tasks of a kind that run at once.
std::size_t taskLimit(TaskKind kind);
std::string_view taskKindName(TaskKind kind);

// Runs fn on a thread of its own. When the kind's limit of tasks already runs, or no thread can
// be made, nothing runs and the error says why.
Error goTask(TaskKind kind, std::function<void()> fn);
// Waits until no task runs or the time passes; true when none runs (every task thread is joined
// then).
bool waitTasks(Duration timeout);
// Tasks running now.
std::size_t runningTasks();
// For a program about to return from its mode: waits for the tasks, and should one still run
// after the time, ends the process at once (exit code 0) so nothing that task uses is destroyed.
void endTasksBeforeExit(const Logger& log, Duration timeout);

}  // namespace qel::agent2
