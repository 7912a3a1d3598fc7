// Test helper: qel-faketray started as a child process in the caller's platform root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/process.h"

namespace qel::faketray {

class TrayProcess {
 public:
  // Starts the program and waits until it holds the tray mutex or has given way to another
  // tray; ok() tells whether it holds it. env
  // adds to the caller's environment (the session and account the tray runs as).
  TrayProcess(const std::string& exe, const std::filesystem::path& platform_root,
              std::vector<std::string> args = {}, platform::EnvList env = {});
  ~TrayProcess();
  TrayProcess(const TrayProcess&) = delete;
  TrayProcess& operator=(const TrayProcess&) = delete;
  bool ok() const { return ready_; }
  // The first output line holding text, waiting at most timeout; empty when none came.
  std::string WaitLine(const std::string& text, Duration timeout = std::chrono::seconds(10)) const;
  std::string Output() const;

 private:
  std::filesystem::path out_;
  platform::ProcessPtr proc_;
  bool ready_ = false;
};

}  // namespace qel::faketray
