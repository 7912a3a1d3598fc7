#include "hostsessionui/sessionui.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/printing.h"
#include "platform/sessions.h"
#include "product/product.h"

namespace qel::hostsessionui {

const Error ErrEndedByHost("ended by host");

namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::string_view kSettingsFile = "device-settings.json";

// "incoming/<id>.json" -> ("incoming", "<id>.json").
std::pair<std::string, std::string> splitName(const std::string& rel) {
  auto slash = rel.find('/');
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

Place DefaultPlace() {
  platform::SessionId s = platform::CurrentSessionId();
  if (s == platform::kServicesSession || s == platform::kNoSession) {
    s = platform::SystemSessions().ActiveConsoleSession().value_or(platform::kNoSession);
  }
  return PlaceFor(s);
}

Place PlaceFor(std::uint32_t session) {
  Place p;
  p.config_dir = product::ConfigDir();
  p.self = platform::CurrentUserID();
  p.user = p.self;
  p.session = session;
  for (const auto& a : platform::SessionAccounts()) {
    if (a.session == session) p.user = a.user;
  }
  return p;
}

Result<platform::FolderHandle> OpenSessionFolder(const Place& p) {
  if (p.session == platform::kNoSession) return Unexpected(Error("no session to show the tray in"));
  if (Error err = MakeDirs(p.config_dir, 0755)) return Unexpected(err);
  auto cfg = platform::FolderHandle::Open(p.config_dir);
  if (!cfg) return Unexpected(cfg.error());
  // The ui folder is the service's: users reach only their own session folder inside it.
  auto ui = cfg->MakeSub("ui", 0755);
  if (!ui) return Unexpected(ui.error());
  if (auto st = ui->Self(); !st || st->owner != p.self) {
    return Unexpected(Errorf("tray folder {} is not the service's own", ui->path().string()));
  }
  (void)ui->Protect(p.self, 0755);
  return MakeQueueSub(p, *ui, std::to_string(p.session));
}

Result<platform::FolderHandle> MakeQueueSub(const Place& p, const platform::FolderHandle& parent,
                                            std::string_view name) {
  auto dir = parent.MakeSub(name, 0700);
  if (!dir) return Unexpected(dir.error());
  if (auto st = dir->Self(); !st || st->owner != p.user) {
    // A folder the session's user cannot be given stays the service's alone: nobody else can
    // write there, and the tray's answers are then simply not seen.
    if (Error err = dir->Protect(p.user, 0700)) {
      if (Error err2 = dir->Protect(p.self, 0700)) return Unexpected(err2);
    }
  }
  return dir;
}

Result<platform::FolderHandle> OpenQueueFolder(const Place& p, std::string_view name) {
  auto dir = OpenSessionFolder(p);
  if (!dir) return dir;
  return MakeQueueSub(p, *dir, name);
}

bool OwnedByTrayOrService(const Place& p, const platform::FolderEntry& e) {
  return e.owner == p.user || e.owner == p.self;
}

std::string safeID(std::string_view session_id) {
  std::string_view id = TrimSpaceASCII(session_id);
  if (id.empty()) return {};
  bool dots_only = true;
  for (unsigned char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.';
    if (!ok) return {};
    if (ch != '.') dots_only = false;
  }
  if (dots_only) return {};
  return std::string(id);
}

std::string incomingPath(std::string_view session_id) {
  auto id = safeID(session_id);
  return id.empty() ? std::string() : "incoming/" + id + ".json";
}
std::string endPath(std::string_view session_id) {
  auto id = safeID(session_id);
  return id.empty() ? std::string() : "end-session/" + id;
}
std::string incomingEndPath(std::string_view session_id) {
  auto id = safeID(session_id);
  return id.empty() ? std::string() : "incoming/" + id + ".end";
}

std::string displayRequester(std::string_view requester) {
  auto r = TrimSpaceASCII(requester);
  return r.empty() ? std::string("удалённый пользователь") : std::string(r);
}

Error WriteIncoming(const Place& p, std::string_view session_id, std::string_view mode,
                    std::string_view requester) {
  auto rel = incomingPath(session_id);
  if (rel.empty()) return {};
  auto dir = OpenQueueFolder(p, "incoming");
  if (!dir) return dir.error();
  nlohmann::ordered_json doc;
  doc["session_id"] = std::string(TrimSpaceASCII(session_id));
  if (auto m = TrimSpaceASCII(mode); !m.empty()) doc["mode"] = std::string(m);
  doc["requester"] = displayRequester(requester);
  return dir->WriteNew(splitName(rel).second, DumpJson(doc), 0644);
}

void ClearIncoming(const Place& p, std::string_view session_id) {
  auto dir = OpenSessionFolder(p);
  if (!dir) return;
  for (const auto& rel :
       {incomingPath(session_id), endPath(session_id), incomingEndPath(session_id)}) {
    if (rel.empty()) continue;
    auto [folder, name] = splitName(rel);
    if (auto sub = dir->Sub(folder)) (void)sub->Remove(name);
  }
}

bool takeEndMarkerIn(const platform::FolderHandle& dir, const Place& p,
                     std::string_view session_id) {
  bool found = false;
  for (const auto& rel : {endPath(session_id), incomingEndPath(session_id)}) {
    if (rel.empty()) continue;
    auto [folder, name] = splitName(rel);
    auto sub = dir.Sub(folder);
    if (!sub) continue;
    auto st = sub->Stat(name);
    if (st && st->regular && !st->link && OwnedByTrayOrService(p, *st)) found = true;
  }
  if (!found) return false;
  for (const auto& rel : {endPath(session_id), incomingEndPath(session_id)}) {
    auto [folder, name] = splitName(rel);
    if (auto sub = dir.Sub(folder)) (void)sub->Remove(name);
  }
  return true;
}

namespace {

// The end watcher's look at the session folder: the folder OpenSessionFolder gives, with its
// owner checks, but nothing made or protected on every poll (the listing's refresh does that).
// A folder that is not there holds no marker. The tray folder comes back too, so that the next
// look can tell with one stat whether the session folder is still the one checked.
struct sessionFolders {
  platform::FolderHandle ui, session;
  platform::FolderEntry self;  // the session folder's own details when opened
};

Result<sessionFolders> sessionFoldersToRead(const Place& p) {
  if (p.session == platform::kNoSession) return Unexpected(Error("no session to show the tray in"));
  auto cfg = platform::FolderHandle::Open(p.config_dir);
  if (!cfg) return Unexpected(cfg.error());
  auto ui = cfg->Sub("ui");
  if (!ui) return Unexpected(ui.error());
  if (auto st = ui->Self(); !st || st->owner != p.self) {
    return Unexpected(Errorf("tray folder {} is not the service's own", ui->path().string()));
  }
  auto dir = ui->Sub(std::to_string(p.session));
  if (!dir) return Unexpected(dir.error());
  auto st = dir->Self();
  if (!st || (st->owner != p.user && st->owner != p.self)) {
    return Unexpected(
        Errorf("session folder {} is neither the tray's nor the service's", dir->path().string()));
  }
  return sessionFolders{std::move(*ui), std::move(*dir), std::move(*st)};
}

// The end watcher's folders between two looks: while the tray folder's entry of the session is
// the folder opened and checked before (the same file, not a link), that one is looked in again
// without opening and checking the chain anew.
class endWatchFolders {
 public:
  explicit endWatchFolders(const Place& p) : p_(p), name_(std::to_string(p.session)) {}
  const platform::FolderHandle* Look() {
    if (held_) {
      auto e = held_->ui.Stat(name_);
      if (e && e->dir && !e->link && e->volume == held_->self.volume &&
          e->file_id == held_->self.file_id)
        return &held_->session;
      held_.reset();
    }
    auto f = sessionFoldersToRead(p_);
    if (!f) return nullptr;
    held_ = std::move(*f);
    return &held_->session;
  }
  // The next look opens and checks the whole chain again.
  void Forget() { held_.reset(); }

 private:
  Place p_;
  std::string name_;  // the session folder's name in the tray folder
  std::optional<sessionFolders> held_;
};

}  // namespace

bool TakeEndMarker(const Place& p, std::string_view session_id) {
  auto dir = OpenSessionFolder(p);
  return dir && takeEndMarkerIn(*dir, p, session_id);
}

Error WriteSettings(const std::filesystem::path& config_dir, bool quiet) {
  if (Error err = MakeDirs(config_dir, 0755)) return err;
  auto dir = platform::FolderHandle::Open(config_dir);
  if (!dir) return dir.error();
  nlohmann::ordered_json doc;
  doc["quiet_mode"] = quiet;
  return dir->WriteNew(kSettingsFile, DumpJson(doc), 0644);
}

Error ApplyQuietMode(const std::filesystem::path& config_dir, std::optional<bool> quiet) {
  return WriteSettings(config_dir, quiet.value_or(false));
}

bool Quiet(const std::filesystem::path& config_dir) {
  auto dir = platform::FolderHandle::Open(config_dir);
  if (!dir) return false;
  auto text = dir->ReadFile(kSettingsFile, kMaxSettingsBytes);
  if (!text) return false;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return false;
  bool quiet = false;
  if (ReadField(*doc, "quiet_mode", quiet)) return false;
  return quiet;
}

Error WriteSettings(bool quiet) {
  return WriteSettings(product::ConfigDir(), quiet);
}
Error ApplyQuietMode(std::optional<bool> quiet) {
  return ApplyQuietMode(product::ConfigDir(), quiet);
}
bool Quiet() {
  return Quiet(product::ConfigDir());
}

std::pair<Context, std::function<void()>> Track(const Context& ctx, std::string_view session_id,
                                                std::string_view mode, std::string_view requester,
                                                const Place& p, Clock& clock, TrackTiming timing) {
  auto [tracked, cancel] = WithCancelCause(ctx);
  if (safeID(session_id).empty()) {
    return {tracked, [cancel = cancel] { cancel(Error()); }};
  }
  struct State {
    std::mutex mu;
    bool stopped = false;
    std::thread watcher;
    // The watcher holds the state too: when it lets go last, it ends on its own thread.
    ~State() {
      if (watcher.joinable()) watcher.detach();
    }
  };
  auto st = std::make_shared<State>();
  std::string id(session_id), m(mode), r(requester);
  auto write = [st, p, id, m, r] {
    std::lock_guard lock(st->mu);
    if (!st->stopped) (void)WriteIncoming(p, id, m, r);
  };
  write();
  st->watcher = std::thread([tracked = tracked, cancel = cancel, write, p, id, &clock, timing] {
    TimePoint next_write = clock.Now() + timing.refresh;
    endWatchFolders folders(p);
    // Most looks find no marker: one lookup of each marker's path tells so, and only a path
    // where something is gets the careful look that refuses links and checks the owner.
    const std::string markers[] = {endPath(id), incomingEndPath(id)};
    auto mayBeEnded = [&](const platform::FolderHandle& dir) {
      for (const auto& m : markers)
        if (dir.MayHold(m)) return true;
      return false;
    };
    // The polls fall on the wake grid, with the program's other periodic wakes.
    PeriodicWake polls(clock, timing.end_poll);
    while (polls.Wait(tracked.DoneSignal())) {
      auto* dir = folders.Look();
      if (dir && mayBeEnded(*dir) && takeEndMarkerIn(*dir, p, id)) {
        cancel(ErrEndedByHost);
        return;
      }
      if (clock.Now() >= next_write) {
        write();
        folders.Forget();  // the refresh made and protected the folders: checked anew
        next_write = clock.Now() + timing.refresh;
      }
    }
  });
  auto stop = [st, cancel = cancel, p, id] {
    {
      std::lock_guard lock(st->mu);
      if (st->stopped) return;
      st->stopped = true;
    }
    cancel(Error());
    if (st->watcher.joinable() && st->watcher.get_id() != std::this_thread::get_id()) {
      st->watcher.join();
    }
    ClearIncoming(p, id);
  };
  return {tracked, stop};
}

std::pair<Context, std::function<void()>> Track(const Context& ctx, std::string_view session_id,
                                                std::string_view mode, std::string_view requester) {
  return Track(ctx, session_id, mode, requester, DefaultPlace());
}

}  // namespace qel::hostsessionui
