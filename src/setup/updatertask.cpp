#include "setup/updatertask.h"

#include <system_error>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/commands.h"
#include "platform/knownfolders.h"
#include "product/product.h"
#include "winutil/winutil.h"

namespace qel::setup {

namespace fs = std::filesystem;

namespace {

platform::CommandResult run(std::string program, std::vector<std::string> args) {
  return platform::RunCommand(
      Context::Background(),
      {.program = std::move(program), .args = std::move(args), .hidden = true});
}

std::string decoded(const platform::CommandResult& r) {
  return std::string(TrimSpaceASCII(winutil::DecodeCmdOutput(r.output)));
}

}  // namespace

std::string updaterTaskName() {
  return product::UpdaterTaskName();
}

Error GrantUpdaterTaskRunAccess() {
  auto system = platform::KnownFolderPath(platform::KnownFolder::kSystem);
  if (!system) return system.error();
  fs::path def = *system / "Tasks" / updaterTaskName();
  std::error_code ec;
  if (!fs::exists(def, ec)) return PathError("stat", def, ENOENT);
  for (std::string grant : {"*S-1-5-32-545:RX", "*S-1-5-11:RX"}) {
    auto r = run("icacls.exe", {def.string(), "/grant", grant, "/C"});
    if (!r.ok()) return Errorf("{}: {} ({})", grant, r.err.Message(), decoded(r));
  }
  return {};
}

Error InstallUpdaterTask() {
  fs::path updater = product::InstallDir() / "qel-updater.exe";
  std::error_code ec;
  if (!fs::exists(updater, ec))
    return Wrap(PathError("stat", updater, ENOENT), "updater executable");
  fs::path dir = product::ConfigDir() / "updates";
  if (Error e = MakeDirs(dir, 0755)) return Wrap(e, "create update directory");
  auto acl = run("icacls.exe", {dir.string(), "/grant", "*S-1-5-32-545:(OI)(CI)M", "/T", "/C"});
  if (!acl.ok())
    return Errorf("set update directory ACL: {} ({})", acl.err.Message(), decoded(acl));
  auto task = run("schtasks.exe", {"/Create", "/TN", updaterTaskName(), "/TR",
                                   "\"" + updater.string() + "\" --apply", "/SC", "ONSTART",
                                   "/DELAY", "0001:00", "/RU", "SYSTEM", "/RL", "HIGHEST", "/F"});
  if (!task.ok()) return Errorf("create updater task: {} ({})", task.err.Message(), decoded(task));
  if (Error e = GrantUpdaterTaskRunAccess()) return Wrap(e, "grant updater task run access");
  return {};
}

Error RemoveUpdaterTask() {
  auto r = run("schtasks.exe", {"/Delete", "/TN", updaterTaskName(), "/F"});
  if (r.ok()) return {};
  std::string out = decoded(r);
  std::string low = ToLowerText(out);
  if (low.find("cannot find") != std::string::npos ||
      low.find("не удается найти") != std::string::npos ||
      low.find("does not exist") != std::string::npos) {
    return {};
  }
  return Errorf("delete updater task: {} ({})", r.err.Message(), out);
}

}  // namespace qel::setup
