#include "agent2/tasks/tasks.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "platform/shm.h"

namespace qel::agent2 {
namespace {

constexpr std::size_t kKinds = 8;

struct task {
  std::thread thread;
  bool finished = false;
};

// The task table is never destroyed: a task may still run (and its thread stay unjoined)
// while the program ends.
struct table {
  std::mutex mu;
  std::condition_variable cv;
  std::array<std::size_t, kKinds> running{};
  std::size_t total = 0;
  std::list<task> tasks;  // every task not yet joined
};
table& g = *new table;

// Joins the threads of the tasks that have ended; called with g.mu held. Their threads have
// left fn and only return, so the join is quick.
void reapLocked() {
  for (auto it = g.tasks.begin(); it != g.tasks.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    it->thread.join();
    it = g.tasks.erase(it);
  }
}

}  // namespace

std::size_t taskLimit(TaskKind kind) {
  switch (kind) {
    case TaskKind::kTunnel:
      return 64;
    case TaskKind::kInvite:
    case TaskKind::kConsent:
    case TaskKind::kIntegration:
      return 16;
    case TaskKind::kDiagnostics:
    case TaskKind::kUpdate:
      return 2;
    case TaskKind::kAlert:
    case TaskKind::kService:
      return 4;
  }
  return 0;
}

std::string_view taskKindName(TaskKind kind) {
  switch (kind) {
    case TaskKind::kTunnel:
      return "tunnel";
    case TaskKind::kInvite:
      return "invite";
    case TaskKind::kConsent:
      return "consent";
    case TaskKind::kIntegration:
      return "integration";
    case TaskKind::kDiagnostics:
      return "diagnostics";
    case TaskKind::kUpdate:
      return "update";
    case TaskKind::kAlert:
      return "alert";
    case TaskKind::kService:
      return "service";
  }
  return "";
}

Error goTask(TaskKind kind, std::function<void()> fn) {
  auto k = static_cast<std::size_t>(kind);
  std::lock_guard lock(g.mu);
  reapLocked();
  if (g.running[k] >= taskLimit(kind)) {
    return Error(std::string(taskKindName(kind)) + " tasks at their limit of " +
                 std::to_string(taskLimit(kind)));
  }
  auto it = g.tasks.emplace(g.tasks.end());
  try {
    it->thread = std::thread([fn = std::move(fn), it, k]() mutable {
      try {
        fn();
      } catch (const std::system_error& e) {
        // A thread the task needed could not be made: the task ends, the program goes on.
        DefaultLogger().Error(
            "task failed", {{"kind", taskKindName(static_cast<TaskKind>(k))}, {"err", e.what()}});
      }
      fn = nullptr;  // what the task holds goes before the program may end
      std::lock_guard lock(g.mu);
      it->finished = true;
      --g.running[k];
      --g.total;
      g.cv.notify_all();
    });
  } catch (const std::system_error& e) {
    g.tasks.erase(it);
    return Error(std::string("cannot start a task: ") + e.what());
  }
  ++g.running[k];
  ++g.total;
  return {};
}

bool waitTasks(Duration timeout) {
  std::unique_lock lock(g.mu);
  if (!g.cv.wait_for(lock, timeout, [] { return g.total == 0; })) return false;
  reapLocked();
  return true;
}

std::size_t runningTasks() {
  std::lock_guard lock(g.mu);
  return g.total;
}

void endTasksBeforeExit(const Logger& log, Duration timeout) {
  if (waitTasks(timeout)) return;
  log.Warn("tasks still running at exit", {{"tasks", static_cast<std::int64_t>(runningTasks())}});
  std::fflush(stdout);
  platform::RemoveCreatedSharedObjects();
  std::_Exit(0);
}

}  // namespace qel::agent2
