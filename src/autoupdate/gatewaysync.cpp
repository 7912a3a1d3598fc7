#include "autoupdate/gatewaysync.h"

#include <fstream>

#include "autoupdate/manifest.h"
#include "autoupdate/status.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "product/product.h"

namespace qel::autoupdate {

namespace fs = std::filesystem;

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace

Error copyFile(const fs::path& source, const fs::path& target, unsigned mode) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return PathError("open", source, errno ? errno : ENOENT);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return PathError("create", target, errno ? errno : EACCES);
  out << in.rdbuf();
  out.close();
  if (!out) return PathError("write", target, EIO);
  std::error_code ec;
  fs::permissions(target, static_cast<fs::perms>(mode), ec);
  return {};
}

void writeInstalledReleaseVersion(const fs::path& folder, std::string_view version) {
  std::string v(TrimSpaceASCII(version));
  if (v.empty() || looksLikeBuildHash(v)) return;
  std::error_code ec;
  if (!fs::exists(folder / "release-version.txt", ec)) return;
  std::ofstream out(folder / "release-version.txt", std::ios::binary | std::ios::trunc);
  out << v << "\n";
}

Error refreshGatewayApp(const fs::path& staging, const fs::path& install, const fs::path& backup) {
  const std::string display = product::GatewayDisplayExe();
  if (sameIgnoringCase(display, product::GatewayExe())) return {};
  fs::path copy = install / display;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(copy, ec))) return {};
  fs::path old = copy;
  old += ".old";
  fs::remove(old, ec);
  fs::rename(copy, old, ec);
  if (ec) return Errorf("move aside {}: {}", display, ec.message());
  auto restore = [&] {
    std::error_code e2;
    fs::rename(old, copy, e2);
  };
  if (Error e = copyFile(old, backup / display, 0644)) {
    restore();
    return Wrapf(e, "backup {}", display);
  }
  if (Error e = copyFile(staging / product::GatewayExe(), copy, 0755)) {
    fs::remove(copy, ec);
    restore();
    return Wrapf(e, "replace {}", display);
  }
  fs::remove(old, ec);
  return {};
}

Error SyncGatewayApp(const fs::path& install) {
  const std::string display = product::GatewayDisplayExe();
  const std::string canonical = product::GatewayExe();
  if (sameIgnoringCase(display, canonical)) return {};
  auto m = ReadInstalledManifest();
  if (!m) return {};
  auto agent = fileSHA256(install / product::AgentExe());
  if (!agent || *agent != channelAgentHash(*m)) return {};
  auto gateway = fileSHA256(install / canonical);
  if (!gateway || *gateway != channelGatewayHash(*m)) return {};
  writeInstalledReleaseVersion(install, m->Version);
  std::error_code ec;
  fs::path copy = install / display;
  if (!fs::exists(copy, ec)) return {};
  if (auto sum = fileSHA256(copy); sum && *sum == *gateway) return {};
  auto recorded = fs::last_write_time(UpdateDir() / "current" / "manifest.json", ec);
  if (ec) return {};
  auto copied = fs::last_write_time(copy, ec);
  if (ec || recorded <= copied) return {};
  fs::path backup = UpdateDir() / "backup";
  if (Error e = MakeDirs(backup, 0755)) return e;
  return refreshGatewayApp(install, install, backup);
}

void syncGatewayAppLoop(const fs::path& folder, const Logger& log, const Signal& stop, bool failing,
                        Clock& clock) {
  while (clock.SleepUntilSignal(std::chrono::seconds(300), stop)) {
    if (Error e = SyncGatewayApp(folder)) {
      if (!failing) log.Warn("broker: gateway app sync", {{"err", e}});
      failing = true;
    } else {
      if (failing) log.Info("broker: gateway app synced");
      failing = false;
    }
  }
}

}  // namespace qel::autoupdate
