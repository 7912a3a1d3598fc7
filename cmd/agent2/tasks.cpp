#include "agent2/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::agent2 {
namespace {
std::mutex g_mu;
std::condition_variable g_cv;
int g_running = 0;
}  // namespace

void goTask(std::function<void()> fn) {
  {
    std::lock_guard lock(g_mu);
    ++g_running;
  }
  std::thread([fn = std::move(fn)] {
    fn();
    std::lock_guard lock(g_mu);
    --g_running;
    g_cv.notify_all();
  }).detach();
}

bool waitTasks(Duration timeout) {
  std::unique_lock lock(g_mu);
  return g_cv.wait_for(lock, timeout, [] { return g_running == 0; });
}

}  // namespace qel::agent2
