#include "screen/host/tasks.h"

#include <exception>
#include <string>

#include "platform/procenv.h"

namespace qel::screen {

void streamTasks::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back(std::move(fn));
}

void streamTasks::JoinAll() {
  while (true) {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) return;
      t = std::move(threads_.front());
      threads_.pop_front();
    }
    if (t.joinable()) t.join();
  }
}

void recoverSession(const Logger& log, std::string_view part, const std::function<void()>& stop,
                    const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  // The task's stack as the fault reached its top: the frames below the throw are unwound by
  // then, so it names the task and the calls that lead to it.
  log.Error("screen session panic",
            {{"part", part}, {"panic", what}, {"stack", platform::CurrentStack()}});
  if (stop) stop();
}

}  // namespace qel::screen
