#include "agent2/tasks/logs.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "product/build.h"
#include "product/product.h"

namespace qel::agent2 {

std::filesystem::path agentLogPath(const std::string& name) {
  return product::ConfigDir() / name;
}

OpenedLog openAgentLog(const std::string& name) {
  auto path = agentLogPath(name);
  if (!MakeDirs(path.parent_path())) {
    if (auto f = OpenAppendFile(path, 0644)) return {path, *f, *f};
  }
  if (auto exe = platform::ExecutablePath()) {
    auto beside = exe->parent_path() / name;
    if (auto f = OpenAppendFile(beside, 0644)) return {beside, *f, *f};
  }
  return {path, nullptr, DiscardWriter()};
}

void routeCrashOutput(const std::string& name, int nargs) {
  auto path = agentLogPath(name);
  if (MakeDirs(path.parent_path())) return;
  auto now = std::chrono::system_clock::now();
  std::string line = fmt::format("=== start pid={} at={} args={}",
                                 static_cast<long long>(platform::CurrentProcessId()),
                                 FormatRFC3339(now, LocalUtcOffset(now)), nargs);
  // The commit of the build, when the program recorded one, ends the line.
  if (std::string commit = product::BuildCommit(); !commit.empty()) line += " commit=" + commit;
  line += "\n";
  (void)platform::RouteCrashOutputTo(path, line, 1048576);
}

}  // namespace qel::agent2
