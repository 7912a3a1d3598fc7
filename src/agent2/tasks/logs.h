// The agent's log files and crash log in the configuration folder.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "base/io.h"

namespace qel::agent2 {

std::filesystem::path agentLogPath(const std::string& name);

struct OpenedLog {
  std::filesystem::path path;
  std::shared_ptr<Writer> file;  // null when no file opened
  std::shared_ptr<Writer> writer;
};
// The log in ConfigDir, else beside the executable, else a writer that discards everything.
OpenedLog openAgentLog(const std::string& name);

// Opens (or truncates when over 1 MiB) the crash log, writes the start line and makes it the
// crash output. nargs is the number of arguments after the program name.
void routeCrashOutput(const std::string& name, int nargs);

}  // namespace qel::agent2
