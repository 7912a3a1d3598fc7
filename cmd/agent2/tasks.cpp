#include "agent2/tasks.h"

#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace qel::agent2 {
namespace {

constexpr std::size_t kKinds = 8;

struct task {
  std::thread thread;
  bool finished = false;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::array<std::size_t, kKinds> g_running{};
std::size_t g_total = 0;
std::list<task> g_tasks;  // every task not yet joined

// Joins the threads of the tasks that have ended; called with g_mu held. Their threads have
// left fn and only return, so the join is quick.
void reapLocked() {
  for (auto it = g_tasks.begin(); it != g_tasks.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    it->thread.join();
    it = g_tasks.erase(it);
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
  std::lock_guard lock(g_mu);
  reapLocked();
  if (g_running[k] >= taskLimit(kind)) {
    return Error(std::string(taskKindName(kind)) + " tasks at their limit of " +
                 std::to_string(taskLimit(kind)));
  }
  auto it = g_tasks.emplace(g_tasks.end());
  try {
    it->thread = std::thread([fn = std::move(fn), it, k]() mutable {
      fn();
      fn = nullptr;  // what the task holds goes before the program may end
      std::lock_guard lock(g_mu);
      it->finished = true;
      --g_running[k];
      --g_total;
      g_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    g_tasks.erase(it);
    return Error(std::string("cannot start a task: ") + e.what());
  }
  ++g_running[k];
  ++g_total;
  return {};
}

bool waitTasks(Duration timeout) {
  std::unique_lock lock(g_mu);
  if (!g_cv.wait_for(lock, timeout, [] { return g_total == 0; })) return false;
  reapLocked();
  return true;
}

std::size_t runningTasks() {
  std::lock_guard lock(g_mu);
  return g_total;
}

}  // namespace qel::agent2
