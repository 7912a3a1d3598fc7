// The tasks of a viewer stream: the threads it starts and joins, and the fault guard of each
// (internal to the host package).
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.h"

namespace qel::screen {

// Threads of one stream, joined when the stream ends (a task may start another meanwhile).
class streamTasks {
 public:
  streamTasks() = default;
  streamTasks(const streamTasks&) = delete;
  streamTasks& operator=(const streamTasks&) = delete;
  // Joins whatever still runs.
  ~streamTasks() { JoinAll(); }

  void Go(std::function<void()> fn);
  // Joins every task, including those started while joining.
  void JoinAll();

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
};

// Faults of a stream task are caught here: logged as "screen session panic" with the part name,
// then stop (when given) ends the stream.
void recoverSession(const Logger& log, std::string_view part, const std::function<void()>& stop,
                    const std::function<void()>& body);

}  // namespace qel::screen
