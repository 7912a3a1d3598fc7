// The still screen's anchor: an idle loop on an X connection of its own that waits for the
// server's damage events on the root window (with a 250 ms heartbeat, as the frame bus needs)
// and does nothing else. Kept apart from the benchmark so that Xlib's macros stay out of it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class damageIdle {
 public:
  explicit damageIdle(const std::string& display) : t_([this, display] { loop(display); }) {}
  ~damageIdle() {
    stop_ = true;
    t_.join();
  }
  // The loop's CPU seconds so far (its thread's own) and its wake-ups.
  std::pair<double, long> used() {
    std::lock_guard lk(mu_);
    return {cpu_, wakes_};
  }

 private:
  void loop(const std::string& display);

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  double cpu_ = 0;
  long wakes_ = 0;
  std::thread t_;
};
