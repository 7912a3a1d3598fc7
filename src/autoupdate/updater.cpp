#include "autoupdate/updater.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "autoupdate/stage.h"
#include "autoupdate/status.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "netutil/policy.h"
#include "netutil/url.h"
#include "platform/folderhandle.h"
#include "platform/process.h"
#include "product/product.h"

namespace qel::autoupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPolicyLimit = 8192;
constexpr Duration kGuardStale = std::chrono::seconds(120);
constexpr Duration kApplyStale = std::chrono::seconds(180);

Clock& clockOf(const UpdateHost& h) {
  return h.clock ? *h.clock : RealClock();
}

Result<std::string> currentBuild(const UpdateHost& h) {
  return h.current_build ? h.current_build() : CurrentBuildID();
}

fs::path programDir(const UpdateHost& h) {
  if (!h.program_dir.empty()) return h.program_dir;
  auto exe = platform::ExecutablePath();
  return exe ? exe->parent_path() : fs::path();
}

bool gatewayRunning(const UpdateHost& h) {
  return h.gateway_running ? h.gateway_running() : gatewayProcessRunning();
}

Status statusOf(const UpdateHost& h, std::string state, std::string message, std::string build = {},
                std::string version = {}) {
  Status s;
  s.State = std::move(state);
  s.Message = std::move(message);
  s.Build = std::move(build);
  s.Version = std::move(version);
  s.UpdatedAt = clockOf(h).WallNow();
  return s;
}

void writeStatus(const UpdateHost& h, std::string state, std::string message,
                 std::string build = {}, std::string version = {}) {
  (void)WriteStatus(
      statusOf(h, std::move(state), std::move(message), std::move(build), std::move(version)));
}

void writeCheckError(const UpdateHost& h, const Error& err) {
  Status s = CheckErrorStatus(err);
  s.UpdatedAt = clockOf(h).WallNow();
  (void)WriteStatus(s);
}

// The update folder, opened without following a link at its place; created (owner-only write)
// when missing, and its write access narrowed to its owner, this service.
Result<platform::FolderHandle> openUpdateDir() {
  fs::path dir = UpdateDir();
  if (Error e = MakeDirs(dir, 0755)) return Unexpected(e);
  auto h = platform::FolderHandle::Open(dir);
  if (!h) return Unexpected(h.error());
  (void)h->Protect(platform::CurrentUserID(), 0755);
  return h;
}

bool exists(const platform::FolderHandle& dir, std::string_view name) {
  return static_cast<bool>(dir.Stat(name));
}

std::string hashBeside(const UpdateHost& h, const std::string& name) {
  auto sum = fileSHA256(programDir(h) / name);
  return sum ? *sum : std::string();
}

std::string first12(std::string_view s) {
  return std::string(s.substr(0, std::min<std::size_t>(12, s.size())));
}

Logger defaultLogger(const std::optional<Logger>& l) {
  return l ? *l : DefaultLogger();
}

std::mutex lookupMu;
std::function<bool()>& windowLookup() {
  static std::function<bool()> f;
  return f;
}

}  // namespace

std::string NormalizeChannel(std::string_view channel) {
  return channel == "preview" ? "preview" : "stable";
}

netutil::Client UpdateClient(bool allow_insecure) {
  return netutil::HTTPClient(allow_insecure, std::chrono::seconds(180));
}

Result<UpdatePolicy> FetchUpdatePolicy(const Context& ctx, const netutil::Client& client,
                                       std::string_view server, std::string_view token) {
  if (TrimSpaceASCII(server).empty()) return Unexpected(Error("empty server"));
  auto url = resolveUpdatePath(server, "/api/agent/update-policy");
  if (!url) return Unexpected(url.error());
  auto req = netutil::NewRequest("GET", *url, "");
  if (!req) return Unexpected(req.error());
  if (!token.empty()) req->header.Set("X-Agent-Token", std::string(token));
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return Unexpected(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    resp->body->Close();
    return Unexpected(Errorf("update-policy: {}", resp->status));
  }
  // Only the first bytes are decoded: a longer reply is cut there and fails to decode.
  std::string body;
  Bytes buf(4096);
  while (body.size() < kPolicyLimit) {
    std::size_t want = std::min(buf.size(), kPolicyLimit - body.size());
    auto n = resp->body->Read(MutableByteView(buf.data(), want));
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  resp->body->Close();
  auto j = ParseJson(body);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("update-policy: reply is not a JSON object"));
  UpdatePolicy p;
  for (Error e : {ReadField(*j, "auto_update_enabled", p.AutoUpdateEnabled),
                  ReadField(*j, "channel", p.Channel), ReadField(*j, "device_id", p.DeviceID)}) {
    if (e) return Unexpected(e);
  }
  p.Channel = NormalizeChannel(p.Channel);
  return p;
}

// --- matching rules -------------------------------------------------------------------------

bool gatewayMatchesManifest(const Manifest& m, const UpdateHost& host) {
  std::string sum = hashBeside(host, product::GatewayExe());
  return !sum.empty() && sum == channelGatewayHash(m);
}

bool installedComponentsMatch(const Manifest& m, const UpdateHost& host) {
  if (!gatewayMatchesManifest(m, host)) return false;
  if (hashBeside(host, "qel-updater.exe") == m.UpdaterSHA256) return true;
  std::error_code ec;
  return fs::exists(programDir(host) / "qel-updater.exe.next", ec);
}

bool updateAlreadyApplied(const Manifest& m, const UpdateHost& host) {
  auto cur = currentBuild(host);
  return cur && !cur->empty() && *cur == channelAgentHash(m) && gatewayMatchesManifest(m, host);
}

bool isDowngrade(const Manifest& installed, const Manifest& candidate) {
  if (candidate.PublishedAt < installed.PublishedAt) return true;
  return candidate.PublishedAt == installed.PublishedAt && candidate.Build != installed.Build;
}

bool pinnedAwayFromChannel(std::string_view local_version, std::string_view channel_version,
                           std::string_view current_hash, std::string_view channel_hash) {
  if (TrimSpaceASCII(channel_version).empty() || TrimSpaceASCII(channel_hash).empty() ||
      current_hash.empty()) {
    return false;
  }
  if (current_hash == channel_hash) return false;
  std::string_view local = TrimSpaceASCII(local_version);
  if (local.empty() || local == TrimSpaceASCII(channel_version)) return false;
  auto order = compareReleaseVersions(local, channel_version);
  return !order || *order >= 0;
}

bool localBuildPinnedAwayFromChannel(const Manifest& m, const UpdateHost& host) {
  auto cur = currentBuild(host);
  if (!cur || cur->empty()) return false;
  return pinnedAwayFromChannel(readDisplayVersionFile(), m.Version, *cur, channelAgentHash(m));
}

// --- the update folder ------------------------------------------------------------------------

Error stagePendingDir(const fs::path& base, std::string_view manifest, std::string_view signature,
                      std::string_view package) {
  if (Error e = MakeDirs(base, 0755)) return e;
  auto dir = platform::FolderHandle::Open(base);
  if (!dir) return dir.error();
  (void)dir->Protect(platform::CurrentUserID(), 0755);
  (void)dir->RemoveAll("incoming");
  auto in = dir->MakeSub("incoming", 0755, true);
  if (!in) return in.error();
  auto fail = [&](Error e) {
    (void)dir->RemoveAll("incoming");
    return e;
  };
  for (auto [name, data] :
       {std::pair{"manifest.json", manifest}, std::pair{"manifest.sig", signature},
        std::pair{"agent-update.zip", package}}) {
    if (Error e = in->WriteReplace(name, data)) return fail(e);
  }
  (void)dir->RemoveAll("pending.old");
  auto st = dir->Stat("pending");
  if (st) {
    if (Error e = dir->Rename("pending", "pending.old")) return fail(e);
  } else if (!Is(st.error(), ErrNotExist)) {
    return fail(st.error());
  }
  if (Error e = dir->Rename("incoming", "pending")) {
    if (exists(*dir, "pending.old")) (void)dir->Rename("pending.old", "pending");
    return fail(e);
  }
  Error e = dir->RemoveAll("pending.old");
  return e && !Is(e, ErrNotExist) ? e : Error();
}

Error writePending(std::string_view manifest, std::string_view signature,
                   std::string_view package) {
  return stagePendingDir(UpdateDir(), manifest, signature, package);
}

Error verifyPendingPackage(const Manifest& m) {
  auto dir = platform::FolderHandle::Open(UpdateDir() / "pending");
  if (!dir) return dir.error();
  auto data = dir->ReadFile("agent-update.zip", static_cast<std::size_t>(kMaxPackageBytes));
  if (!data) return data.error();
  if (static_cast<std::int64_t>(data->size()) != m.Size) {
    return Errorf("update package size mismatch: got {}, want {}", data->size(), m.Size);
  }
  if (SHA256Hex(AsBytes(*data)) != m.SHA256) return Error("update package SHA-256 mismatch");
  return {};
}

void clearPending() {
  if (auto dir = platform::FolderHandle::Open(UpdateDir())) (void)dir->RemoveAll("pending");
}

Error recordInstalledManifest(std::string_view manifest, std::string_view signature) {
  auto dir = openUpdateDir();
  if (!dir) return dir.error();
  auto cur = dir->MakeSub("current", 0755);
  if (!cur) return cur.error();
  if (Error e = cur->WriteReplace("manifest.json", manifest)) return e;
  return cur->WriteReplace("manifest.sig", signature);
}

void markUpdateReadyForUser(const Manifest& m, const UpdateHost& host) {
  writeStatus(host, "ready",
              gatewayRunning(host) ? "Close QEL Gateway to install update"
                                   : "Имеется обновление для QEL.GATEWAY",
              m.Build, m.Version);
}

bool gatewayProcessRunning() {
  std::lock_guard lk(lookupMu);
  return windowLookup() ? windowLookup()() : false;
}

void SetGatewayWindowLookup(std::function<bool()> lookup) {
  std::lock_guard lk(lookupMu);
  windowLookup() = std::move(lookup);
}

// --- guards, stale apply, check-now -------------------------------------------------------------

bool applyGuardsActive() {
  std::error_code ec;
  return fs::exists(UpdateDir() / "manual-installing", ec) ||
         fs::exists(UpdateDir() / "apply.lock", ec);
}

void clearStaleApplyGuards(const UpdateHost& host) {
  auto dir = platform::FolderHandle::Open(UpdateDir());
  if (!dir) return;
  WallTime now = clockOf(host).WallNow();
  for (auto name : {"manual-installing", "apply.lock"}) {
    auto st = dir->Stat(name);
    if (st && now - st->modified >= kGuardStale) (void)dir->Remove(name);
  }
}

void RecoverStaleApplyStatus(const UpdateHost& host) {
  clearStaleApplyGuards(host);
  auto st = ReadStatus();
  if (!st || st->State != "applying") return;
  if (st->UpdatedAt != WallTime{} && clockOf(host).WallNow() - st->UpdatedAt < kApplyStale) return;
  auto staged = ReadPendingManifest();
  if (!staged) {
    Status s = statusOf(host, "error", "Update apply timed out", st->Build, st->Version);
    s.NotifyUser = true;
    (void)WriteStatus(s);
    return;
  }
  if (updateAlreadyApplied(*staged, host)) {
    clearPending();
    (void)WriteDisplayVersion(staged->Version);
    writeStatus(host, "current", "Agent is up to date", staged->Build, staged->Version);
    return;
  }
  writeStatus(host, "ready",
              gatewayRunning(host) ? "Close QEL Gateway to install update"
                                   : "Update ready (previous install did not finish — will retry)",
              staged->Build, staged->Version);
}

fs::path CheckNowRequestFile() {
  return UpdateDir() / "check-now";
}

Error RequestCheckNow() {
  if (Error e = MakeDirs(UpdateDir(), 0755)) return e;
  std::ofstream out(CheckNowRequestFile(), std::ios::binary | std::ios::trunc);
  out << "1\n";
  out.close();
  if (!out) return PathError("write", CheckNowRequestFile(), EIO);
  return {};
}

bool ConsumeCheckNowRequest() {
  std::error_code ec;
  auto st = fs::symlink_status(CheckNowRequestFile(), ec);
  if (ec || !fs::exists(st)) return false;
  fs::remove(CheckNowRequestFile(), ec);
  return true;
}

// --- the check ---------------------------------------------------------------------------------

Result<std::optional<Manifest>> CheckAndStage(const Context& ctx, const netutil::Client& client,
                                              std::string_view server, std::string_view channel,
                                              bool allow_insecure, const UpdateHost& host) {
  using R = std::optional<Manifest>;
  if (Error e = netutil::ValidateServerURL(server,
                                           allow_insecure || netutil::NeedsTLSSkipVerify(server))) {
    return Unexpected(e);
  }
  auto fetched = fetchSignedManifest(ctx, client, server, channel, ReleasePublicKey());
  if (!fetched) return Unexpected(fetched.error());
  const Manifest& m = fetched->manifest;
  auto installed = ReadInstalledManifest();
  if (installed && isDowngrade(*installed, m)) {
    return Unexpected(Error("refusing replayed or downgraded agent update"));
  }
  auto cur = currentBuild(host);
  bool known = cur && !cur->empty();
  if (known && localBuildPinnedAwayFromChannel(m, host)) {
    clearPending();
    std::string local = readDisplayVersionFile();
    writeStatus(
        host, "current",
        "Local build (" + local + ") differs from channel " + m.Version + "; auto-update skipped",
        m.Build, local);
    return R{};
  }
  bool agent_current = known && *cur == channelAgentHash(m);
  bool components = agent_current && installedComponentsMatch(m, host);
  bool release_matches = installed && installed->Build == m.Build;
  bool bootstrap = !installed && components;
  bool core = agent_current && gatewayMatchesManifest(m, host);
  if (agent_current && !m.Version.empty()) (void)WriteDisplayVersion(m.Version);
  if ((components && (release_matches || bootstrap)) || (core && release_matches)) {
    clearPending();
    (void)recordInstalledManifest(fetched->raw, fetched->signature);
    writeStatus(host, "current",
                core && !components ? "Agent is up to date (updater applies on reboot)"
                                    : "Agent is up to date",
                m.Build, m.Version);
    return R{};
  }
  if (!installed && core) {
    (void)recordInstalledManifest(fetched->raw, fetched->signature);
    writeStatus(host, "current", "Agent is up to date", m.Build, m.Version);
  }
  if (auto staged = ReadPendingManifest(); staged && staged->Build == m.Build) {
    if (!verifyPendingPackage(*staged)) {
      writeStatus(host, "ready", "Update ready", m.Build, m.Version);
      return R{m};
    }
  }
  auto pkg = downloadVerifiedPackage(ctx, client, server, m);
  if (!pkg) return Unexpected(pkg.error());
  if (Error e = writePending(fetched->raw, fetched->signature, *pkg)) return Unexpected(e);
  writeStatus(host, "ready", "Update ready", m.Build, m.Version);
  return R{m};
}

namespace {

// The pending hand-over after a forced check.
void handOver(const Logger& log, const UpdateHost& host) {
  auto staged = ReadPendingManifest();
  if (!staged) return;
  if (updateAlreadyApplied(*staged, host)) {
    clearPending();
    (void)WriteDisplayVersion(staged->Version);
    writeStatus(host, "current", "Agent is up to date", staged->Build, staged->Version);
    return;
  }
  markUpdateReadyForUser(*staged, host);
  log.Info("update staged; waiting for user confirmation", {{"version", staged->Version}});
}

}  // namespace

Error ForceCheckAndApply(const Context& ctx, std::string_view server, std::string_view channel_in,
                         std::string_view token, bool allow_insecure, const Logger& log,
                         const UpdateHost& host) {
  std::string channel = NormalizeChannel(channel_in);
  netutil::Client client = UpdateClient(allow_insecure);
  if (!token.empty()) {
    if (auto p = FetchUpdatePolicy(ctx, client, server, token); p && !p->Channel.empty()) {
      channel = p->Channel;
    }
  }
  RecoverStaleApplyStatus(host);
  auto staged = CheckAndStage(ctx, client, server, channel, allow_insecure, host);
  if (!staged) {
    writeCheckError(host, staged.error());
    return staged.error();
  }
  if (*staged) {
    log.Info("admin-requested update staged",
             {{"version", (*staged)->Version}, {"channel", channel}});
  }
  handOver(log, host);
  return {};
}

// --- the loop
// -------------------------------------------------------------------------------------

void pendingStep(const Logger& log, const UpdateHost& host) {
  clearStaleApplyGuards(host);
  if (applyGuardsActive()) return;
  RecoverStaleApplyStatus(host);
  auto staged = ReadPendingManifest();
  if (!staged) return;
  if (localBuildPinnedAwayFromChannel(*staged, host)) {
    std::string local = readDisplayVersionFile();
    log.Info("skip pending apply; local build pinned away from channel",
             {{"pending", staged->Version}, {"local", local}});
    clearPending();
    writeStatus(host, "current", "Local install pinned (SkipStable/Gateway)", {}, local);
    return;
  }
  if (updateAlreadyApplied(*staged, host)) {
    clearPending();
    writeStatus(host, "current", "Agent is up to date", staged->Build, staged->Version);
    (void)WriteDisplayVersion(staged->Version);
    log.Info("pending update cleared; components already current", {{"version", staged->Version}});
    return;
  }
  markUpdateReadyForUser(*staged, host);
}

void Run(const Context& ctx, Options o) {
  if (TrimSpaceASCII(o.Server).empty()) return;
  const Logger log = defaultLogger(o.Log);
  const UpdateHost& host = o.Host;
  Clock& clock = clockOf(host);
  std::string channel = NormalizeChannel(o.Channel);
  netutil::Client client = UpdateClient(o.AllowInsecure);

  auto resolvePolicy = [&]() -> std::pair<bool, std::string> {
    if (o.Token.empty()) return {true, channel};
    auto p = FetchUpdatePolicy(ctx, client, o.Server, o.Token);
    if (!p) {
      log.Warn("update-policy fetch failed; using local channel",
               {{"err", p.error()}, {"channel", channel}});
      return {true, channel};
    }
    channel = p->Channel;
    return {p->AutoUpdateEnabled, channel};
  };
  auto checkStep = [&] {
    auto [enabled, ch] = resolvePolicy();
    if (!enabled) {
      log.Info("auto-update paused by platform policy");
      writeStatus(host, "paused", "Auto-update paused by admin");
      return;
    }
    auto staged = CheckAndStage(ctx, client, o.Server, ch, o.AllowInsecure, host);
    if (!staged) {
      log.Warn("agent update check failed", {{"err", staged.error()}});
      writeCheckError(host, staged.error());
    } else if (*staged) {
      log.Info(
          "agent update staged",
          {{"version", (*staged)->Version}, {"build", first12((*staged)->Build)}, {"channel", ch}});
    }
  };
  auto pending = [&] {
    if (resolvePolicy().first) pendingStep(log, host);
  };

  Signal initial = clock.After(std::chrono::seconds(30));
  bool initial_done = false;
  Signal check = clock.After(std::chrono::hours(6));
  Signal pend = clock.After(std::chrono::seconds(60));
  Signal now = clock.After(std::chrono::seconds(2));
  RecoverStaleApplyStatus(host);
  while (!ctx.Done()) {
    int which = -1;
    Select s;
    s.Done(ctx, [&] { which = 0; });
    if (!initial_done) s.Wait(initial, [&] { which = 1; });
    s.Wait(check, [&] { which = 2; });
    s.Wait(pend, [&] { which = 3; });
    s.Wait(now, [&] { which = 4; });
    s.Run();
    switch (which) {
      case 0:
        return;
      case 1:
        initial_done = true;
        pending();
        checkStep();
        pending();
        break;
      case 2: {
        checkStep();
        pending();
        auto spread = std::chrono::nanoseconds(
            clock.WallNow().time_since_epoch().count() %
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::minutes(30)).count());
        check = clock.After(std::chrono::hours(6) + spread);
        break;
      }
      case 3:
        pending();
        pend = clock.After(std::chrono::seconds(60));
        break;
      case 4:
        if (ConsumeCheckNowRequest()) {
          if (Error e =
                  ForceCheckAndApply(ctx, o.Server, channel, o.Token, o.AllowInsecure, log, host)) {
            log.Warn("tray-requested update check", {{"err", e}});
          }
        }
        now = clock.After(std::chrono::seconds(2));
        break;
    }
  }
}

}  // namespace qel::autoupdate
