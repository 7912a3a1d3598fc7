#include "agent2/uiapply/uiapply.h"

#include <mutex>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "base/sync.h"
#include "clientupdate/uiupdate.h"
#include "platform/folderhandle.h"
#include "product/product.h"

namespace qel::agent2 {

namespace fs = std::filesystem;

namespace {

std::mutex uiApplyMu;

const Error& errUiReject() {
  static const Error e("ui package rejected");
  return e;
}

void removeStage(const platform::FolderHandle& staging) {
  (void)staging.RemoveAll("next");
  (void)staging.Remove("ready");
  (void)staging.Remove("next.meta");
}

// A complete stage whose signature is missing goes without a word.
void discardUnsignedUi(const platform::FolderHandle& staging) {
  if (!staging.Stat("ready")) return;
  auto next = staging.Sub("next");
  if (!next) return;
  auto sig = next->Stat("manifest.sig");
  if (sig || !Is(sig.error(), ErrNotExist)) return;
  removeStage(staging);
}

Error rejectStagedUi(const platform::FolderHandle& staging, Error err) {
  if (err) (void)staging.WriteNew("last-error.txt", err.Message(), 0644);
  removeStage(staging);
  return err;
}

// The texts of clientupdate::readExactHash for a package that is not the manifest's.
bool packageMismatch(const Error& e) {
  return Is(e, clientupdate::ErrUiReject);
}

}  // namespace

fs::path uiInstallDir() {
  return product::ProgramFilesBase() / "QELGateway2" / "client";
}

bool uiClientOS() {
  // The Linux simulation stands for a current Windows 10/11 build.
  return true;
}

Error ApplyStagedUiInstall(const UiApplyHost& host) {
  if (!(host.client_os ? host.client_os() : uiClientOS())) return {};
  std::lock_guard lk(uiApplyMu);
  fs::path dir = clientupdate::uiUpdateDir();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  // Every entry is reached through the folder's handle: a link placed in it is never followed.
  auto staging = platform::FolderHandle::Open(dir);
  if (!staging) return staging.error();
  // The stager writes ready last: until it is there, the stage is still being written and is
  // left alone whatever it holds.
  auto ready = staging->Stat("ready");
  if (!ready) return Is(ready.error(), ErrNotExist) ? Error() : ready.error();
  auto next = staging->Sub("next");
  if (!next) {
    if (Is(next.error(), ErrNotExist)) return {};
    return rejectStagedUi(*staging, next.error());
  }
  auto mb = next->ReadFile("manifest.json", clientupdate::kManifestLimit);
  if (!mb) {
    if (!Is(mb.error(), ErrNotExist)) return mb.error();
    discardUnsignedUi(*staging);
    return {};
  }
  auto sb = next->ReadFile("manifest.sig", clientupdate::kSignatureLimit);
  if (!sb) {
    if (!Is(sb.error(), ErrNotExist)) return sb.error();
    discardUnsignedUi(*staging);
    return {};
  }
  auto m = clientupdate::verifyManifest(AsBytes(*mb), *sb);
  if (!m) return rejectStagedUi(*staging, m.error());
  if (m->product != "ui" || m->exe != clientupdate::kUiExe) {
    return rejectStagedUi(*staging, Error("staged manifest is not the ui client"));
  }
  auto pkg_entry = next->Stat("client.zip");
  if (!pkg_entry) {
    if (Is(pkg_entry.error(), ErrNotExist)) return rejectStagedUi(*staging, pkg_entry.error());
    return pkg_entry.error();
  }
  if (!pkg_entry->regular || pkg_entry->link || m->size < 1 ||
      m->size > clientupdate::kPackageLimit || pkg_entry->size != m->size) {
    return rejectStagedUi(*staging, errUiReject());
  }
  auto pkg = clientupdate::readExactHash(dir / "next" / "client.zip", m->sha256, m->size);
  if (!pkg) {
    if (packageMismatch(pkg.error())) return rejectStagedUi(*staging, errUiReject());
    if (Is(pkg.error(), ErrNotExist)) return rejectStagedUi(*staging, pkg.error());
    return pkg.error();
  }
  fs::path install = host.install_dir.empty() ? uiInstallDir() : host.install_dir;
  if (auto have = autoupdate::fileSHA256(install / clientupdate::UiFile());
      have && ToLowerASCII(*have) == ToLowerASCII(m->exe_sha256)) {
    clientupdate::clearStaged("ui");
    return {};
  }
  if (Error e = clientupdate::installVerifiedUi(install, {*m, std::move(*pkg)})) return e;
  clientupdate::clearStaged("ui");
  return {};
}

void applyStagedUiLoop(const Context& ctx, const Logger& log, Clock& clock,
                       const UiApplyHost& host) {
  std::string last;
  try {
    do {
      if (Error e = ApplyStagedUiInstall(host)) {
        if (e.Message() != last) log.Warn("ui client install", {{"err", e}});
        last = e.Message();
      } else {
        last.clear();
      }
    } while (clock.SleepUntilSignal(std::chrono::seconds(5), ctx.DoneSignal()));
  } catch (const std::exception& ex) {
    log.Error("ui client panic", {{"recover", ex.what()}});
  } catch (...) {
    log.Error("ui client panic", {{"recover", "unknown fault"}});
  }
}

}  // namespace qel::agent2
