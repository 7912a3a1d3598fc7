#include "screen/host/fcs.h"

#include "base/winpath.h"
#include "screen/clipboard/clipboard.h"
#include "screen/files/filestream.h"
#include "screen/host/stream.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/shell/shell.h"

namespace qel::screen {

namespace {

constexpr std::size_t kLaunchPathBytes = 1024;

class policyRules final : public TransferRules {
 public:
  explicit policyRules(TransferPolicy p) : p_(std::move(p)) {}
  bool AllowsUpload() const override { return p_.AllowsUpload(); }
  bool AllowsDownload() const override { return p_.AllowsDownload(); }
  bool AllowsSize(std::int64_t n) const override { return p_.AllowsSize(n); }
  bool AllowsName(std::string_view name) const override { return p_.AllowsName(name); }

 private:
  TransferPolicy p_;
};

}  // namespace

struct fcsStream {
  std::unique_ptr<fileStream> files;
  std::shared_ptr<clipboardStream> clip;
  shellHost shell;
};

void startStreamFacilities(hostStream& s, const HostFacilities* f) {
  HostFacilities none;
  if (!f) f = &none;
  auto fcs = std::make_shared<fcsStream>();
  auto holdDir = f->HoldDir ? f->HoldDir : std::function<std::filesystem::path()>(clipboardHoldDir);
  auto drives = f->Drives ? f->Drives : std::function<platform::DriveMap()>(platform::SystemDrives);

  fileStreamDeps d;
  d.ctx = s.ctx;
  d.log = s.log;
  d.write = [&s](std::uint8_t t, ByteView p) { return s.write(t, p); };
  d.go = [&s](std::string_view part, std::function<void()> fn) {
    s.tasks.Go([&s, part = std::string(part), fn = std::move(fn)] {
      recoverSession(s.log, part, s.cancel, fn);
    });
  };
  d.holdDir = holdDir;
  d.drives = drives;
  d.clock = s.clock;
  d.transferDir = f->TransferDir;
  // Finished clipboard uploads go to the clipboard placement (when the host has a clipboard).
  d.queueClip = [raw = fcs.get()](const std::filesystem::path& p) {
    if (raw->clip) raw->clip->queueClip(p);
  };
  fcs->files = std::make_unique<fileStream>(std::move(d), std::make_shared<policyRules>(s.policy));

  fcs->shell.gdi = f->Gdi;
  fcs->shell.shell = f->Shell;
  fcs->shell.drives = drives;
  fcs->shell.roots = f->StartMenuRoots;

  if (f->Clipboard) {
    clipboardDeps c;
    c.ctx = s.ctx;
    c.log = s.log;
    c.clipboard = f->Clipboard;
    c.write = [&s](std::uint8_t t, ByteView p) { return s.write(t, p); };
    c.files = fcs->files.get();
    c.holdDir = holdDir;
    c.clock = s.clock;
    fcs->clip = std::make_shared<clipboardStream>(std::move(c));
  }
  s.fcs = fcs;
  if (fcs->clip) {
    s.tasks.Go([&s, clip = fcs->clip] {
      recoverSession(s.log, "clipboard", s.cancel, [&] { clip->watchClipboard(); });
    });
  }
}

void abortStreamUpload(hostStream& s) {
  if (s.fcs) s.fcs->files->Abort();
}

void handleClipboardText(hostStream& s, ByteView p) {
  auto text = AsString(p).substr(0, MaxClipboardBytes);
  if (text.empty()) return;
  if (!s.fcs || !s.fcs->clip) {
    s.log.Debug("set clipboard", {{"err", "clipboard unavailable"}});
    return;
  }
  s.fcs->clip->PlaceText(text);
}

void handleFileMessage(hostStream& s, std::uint8_t type, ByteView p) {
  if (!s.fcs) return;
  fileStream& files = *s.fcs->files;
  files.Handle(type, p);
}

void handleStartMenu(hostStream& s) {
  std::vector<StartApp> apps;
  if (s.fcs) apps = listStartMenuApps(s.fcs->shell);
  // A broken stream shows up as the reader's next read error.
  (void)s.write(MsgStartMenu, EncodeStartMenu(apps));
}

void handleLaunchApp(hostStream& s, ByteView p) {
  std::string path(AsString(p));
  if (path.size() > kLaunchPathBytes || !s.fcs || !launchStartApp(s.fcs->shell, path)) {
    s.log.Warn("start menu launch rejected", {});
    return;
  }
  s.window.wantList.store(true);
  s.log.Info("start menu launch", {{"app", winpath::Base(path)}});
}

void handleCloseWindow(hostStream& s, ByteView p) {
  auto h = DecodeSelectWindow(p);
  if (h == 0 || !s.fcs || !closeTaskWindow(s.fcs->shell, h)) {
    s.log.Warn("window close rejected", {{"hwnd", h}});
    return;
  }
  std::uint64_t shown = h;
  if (s.window.target.compare_exchange_strong(shown, 0)) {
    // The window shown alone is closing: the picture pauses instead of showing the display.
    s.window.hold.store(true);
    s.window.markPicture.store(true);
  }
  s.window.wantList.store(true);
  s.log.Info("window close", {{"hwnd", h}});
}

Bytes taskbarWindowList(hostStream& s) {
  std::vector<TaskWindow> list;
  if (s.fcs) list = listTaskbarWindows(s.fcs->shell);
  return EncodeWindowList(list);
}

}  // namespace qel::screen
