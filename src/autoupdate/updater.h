// The agent's self-update: the update policy, the check that downloads, verifies and stages a
// release for the outside updater program, the hand-over of a staged release, the repair of an
// apply left half-done, the check-now marker and the update loop.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "autoupdate/manifest.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "netutil/http.h"

namespace qel::autoupdate {

// What the update code asks of the machine; every empty member takes the real one.
struct UpdateHost {
  Clock* clock = nullptr;                              // RealClock
  std::function<Result<std::string>()> current_build;  // CurrentBuildID
  std::filesystem::path program_dir;                   // the running program's folder
  std::function<bool()> gateway_running;               // gatewayProcessRunning
};

struct Options {
  std::string Server;
  std::string Channel;
  std::string Token;
  bool AllowInsecure = false;
  std::function<bool()> IsIdle;  // not called by the loop
  std::optional<Logger> Log;     // the default logger when absent
  UpdateHost Host;
};

struct UpdatePolicy {
  bool AutoUpdateEnabled = false;
  std::string Channel;
  std::string DeviceID;
};

// "preview" stays; every other text becomes "stable".
std::string NormalizeChannel(std::string_view channel);

// The HTTP client of every update request: 180 s for the whole request, body included.
netutil::Client UpdateClient(bool allow_insecure);

Result<UpdatePolicy> FetchUpdatePolicy(const Context& ctx, const netutil::Client& client,
                                       std::string_view server, std::string_view token);

// One check: the manifest when a release is staged (newly or already); nullopt when there is
// nothing to stage. allow_insecure is the caller's explicit insecure mode.
Result<std::optional<Manifest>> CheckAndStage(const Context& ctx, const netutil::Client& client,
                                              std::string_view server, std::string_view channel,
                                              bool allow_insecure, const UpdateHost& host = {});

// One check now, then the hand-over of what is staged; runs also while updates are paused.
Error ForceCheckAndApply(const Context& ctx, std::string_view server, std::string_view channel,
                         std::string_view token, bool allow_insecure, const Logger& log,
                         const UpdateHost& host = {});

// The update loop; returns when ctx ends, or at once for a blank server.
void Run(const Context& ctx, Options opts);

// The check-now marker in the update folder.
std::filesystem::path CheckNowRequestFile();
Error RequestCheckNow();
bool ConsumeCheckNowRequest();

// Repairs a status left at "applying" for 180 s or more.
void RecoverStaleApplyStatus(const UpdateHost& host = {});

// The steps of the loop and of a forced check, exposed for tests.
bool gatewayMatchesManifest(const Manifest& m, const UpdateHost& host = {});
bool installedComponentsMatch(const Manifest& m, const UpdateHost& host = {});
bool updateAlreadyApplied(const Manifest& m, const UpdateHost& host = {});
bool isDowngrade(const Manifest& installed, const Manifest& candidate);
bool pinnedAwayFromChannel(std::string_view local_version, std::string_view channel_version,
                           std::string_view current_hash, std::string_view channel_hash);
bool localBuildPinnedAwayFromChannel(const Manifest& m, const UpdateHost& host = {});
bool applyGuardsActive();
void clearStaleApplyGuards(const UpdateHost& host = {});
// Stages manifest, signature and package into base/pending through base/incoming; never follows
// a link placed in base.
Error stagePendingDir(const std::filesystem::path& base, std::string_view manifest,
                      std::string_view signature, std::string_view package);
Error writePending(std::string_view manifest, std::string_view signature, std::string_view package);
Error verifyPendingPackage(const Manifest& m);
void clearPending();
Error recordInstalledManifest(std::string_view manifest, std::string_view signature);
// The ready notice for a staged manifest.
void markUpdateReadyForUser(const Manifest& m, const UpdateHost& host = {});
// The pending step of the loop (policy already answered enabled).
void pendingStep(const Logger& log, const UpdateHost& host);

// Whether the operator window is open; false until a platform lookup is installed.
bool gatewayProcessRunning();
void SetGatewayWindowLookup(std::function<bool()> lookup);

}  // namespace qel::autoupdate
