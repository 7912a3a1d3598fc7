#include "agent2/upkeep/upkeep.h"

#include <algorithm>
#include <charconv>

#include "agent2/tasks/tasks.h"
#include "autoupdate/updater.h"
#include "platform/folderhandle.h"
#include "screen/print/queues.h"
#include "setup/updatertask.h"

namespace qel::agent2 {

namespace {

// The session number of a print folder name ("s3" or "s3-ports").
std::optional<std::uint32_t> sessionOf(std::string_view name) {
  if (name.size() < 2 || name[0] != 's') return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<autoupdate::PrintFolder> diagnosticsPrintFolders() {
  std::vector<autoupdate::PrintFolder> out;
  auto root = platform::FolderHandle::Open(screen::printJobRoot());
  if (!root) return out;
  auto entries = root->List();
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.dir || e.link) continue;
    auto session = sessionOf(e.name);
    if (!session) continue;
    if (e.name == screen::sessionPrintFolder(*session) ||
        e.name == screen::sessionPortsFolder(*session)) {
      out.push_back({e.name, root->path() / e.name});
    }
  }
  return out;
}

void EnsureUpdaterTaskAccess() {
  (void)setup::GrantUpdaterTaskRunAccess();
}

void startConsoleUpdates(const Context& ctx, const Logger& log, ConsoleUpdates u) {
  Error err = goTask(TaskKind::kService, [ctx, log, u] {
    autoupdate::Options o{.Server = u.http_base,
                          .Channel = u.channel,
                          .Token = u.token,
                          .AllowInsecure = u.allow_insecure,
                          .Log = log};
    autoupdate::Run(ctx, std::move(o));
  });
  if (err) log.Warn("update task", {{"err", err}});
}

}  // namespace qel::agent2
