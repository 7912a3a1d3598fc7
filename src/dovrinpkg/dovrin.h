// The companion product beside the operator's UI: whether this PC's organisation has a seat for
// it (asked of the control server with the installed host agent's credentials), which release is
// installed here and which one is published, the action the UI offers, and the download, code
// signature check and elevated start of the published installer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "setup/setup.h"

namespace qel::dovrinpkg {

// The companion's places on this PC.
inline constexpr std::string_view kEngineFolder = "QEL.Dovrin";
inline constexpr std::string_view kEngineExe = "dovrin-engine.exe";
inline constexpr std::string_view kReleaseFile = "dovrin-release.txt";
inline constexpr std::string_view kDisplayPrefix = "QEL.Dovrin";
inline constexpr std::string_view kUninstallRoot =
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
inline constexpr std::string_view kUninstallRoot32 =
    R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)";

// The downloaded installer and its limit.
inline constexpr std::string_view kInstallerName = "QEL.Dovrin-Setup.exe";
inline constexpr std::int64_t kInstallerLimit = 83886080;  // 80 MiB

// Control-server routes.
inline constexpr std::string_view kBootstrapPath = "/api/agent/dovrin/bootstrap";
inline constexpr std::string_view kVersionPath = "/api/public/dovrin-setup/version";
inline constexpr std::string_view kInstallerPath = "/api/public/dovrin-setup";

// The installer route's failures, as the UI shows them.
inline constexpr std::string_view kDownloadFailed = "не удалось скачать установщик";
inline constexpr std::string_view kNotPublished = "установщик не опубликован";
inline constexpr std::string_view kPrepareFailed = "не удалось подготовить установщик";
inline constexpr std::string_view kLaunchRefused = "запуск установщика отклонён";

// The seat of this PC as the UI gets it.
struct Seat {
  bool installed = false;  // the host agent is installed here
  bool enabled = false;
  std::string state;         // "unbound", "unreachable" or the server's state
  std::string organization;  // the server's organisation name
};

// The installed companion.
struct Local {
  bool Installed = false;
  std::string Version;
  std::string EngineSHA256;  // lower-case hex; empty when not worked out
};

// The published companion: version trimmed, hash trimmed and lower-cased.
struct Release {
  std::string version;
  std::string engine_sha256;
  // Published only when either is non-empty.
  bool Published() const { return !version.empty() || !engine_sha256.empty(); }
};

// ---- Seat ------------------------------------------------------------------------------------

// The server's answer to the seat query: state and organisation name, both trimmed.
struct SeatAnswer {
  std::string state;
  std::string org_name;
};
// GET the bootstrap route with the agent's token (25 s, bound to ctx). "missing agent endpoint"
// for an empty server or token, "bootstrap status %d" for another status than 200.
Result<SeatAnswer> QueryDovrinSeat(const Context& ctx, const setup::AgentCredentials& creds);
// The seat: not installed, "unbound" without readable credentials, "unreachable" when the query
// fails, else enabled exactly for the state "enabled".
Seat LocalDovrinSeat(const Context& ctx);

// ---- Installed and published -----------------------------------------------------------------

// ProgramFiles, then ProgramFiles(x86): folder\QEL.Dovrin\dovrin-engine.exe when it is a file.
std::optional<std::filesystem::path> localEnginePath();
// The first line of dovrin-release.txt beside the engine program, trimmed; empty when none.
std::string dovrinReleaseVersion(const std::filesystem::path& engine);
// The trimmed DisplayVersion of the first subkey of root whose DisplayName (trimmed) begins with
// "QEL.Dovrin" and which has both values; empty when none.
std::string uninstallDisplayVersion(std::string_view root);
// The native uninstall entries, then the 32-bit ones.
std::string dovrinDisplayVersion();
// The installed companion (its hash is not worked out here).
Local InstalledDovrin();

// A release from the version route's JSON body; nullopt when it is not a JSON object with text
// values or names no release.
std::optional<Release> parseRelease(std::string_view body);
// The published release of the agent's server (8 s, bound to ctx); nullopt without readable
// agent credentials or on any failure.
std::optional<Release> FetchDovrinRelease(const Context& ctx);

// ---- Action ----------------------------------------------------------------------------------

// "install" when not installed; "ready" without a release; with both hashes the hashes decide;
// else "update" when the installed version is older.
std::string Action(const Local& installed, const Release& published, bool is_published);
bool versionOlder(std::string_view installed, std::string_view published);
// Non-negative decimal integers separated by "."; nullopt when any part is not one.
std::optional<std::vector<std::int64_t>> splitVersion(std::string_view text);
// Equal after trimming, without regard to case.
bool sameHash(std::string_view a, std::string_view b);
// Lower-case hex SHA-256 of the whole file; empty on a read error.
std::string fileSHA256(const std::filesystem::path& path);

// ---- Installer -------------------------------------------------------------------------------

// The publisher key the installer's signature must verify against (the build setting
// QEL_DOVRIN_PUBLISHER_KEY; empty: every installer is refused).
std::string PublisherKey();
// The folder that only administrators write, where the installer is checked and started from.
std::filesystem::path CheckedInstallerDir();

struct LaunchOptions {
  std::int64_t limit = kInstallerLimit;
  Duration timeout = std::chrono::seconds(180);
  std::string publisher;  // empty: PublisherKey()
  // The elevated start; null: setup::RunElevatedVisible.
  std::function<Error(const std::filesystem::path&)> start;
};

// Downloads the installer into the user's temporary folder (within its limit), copies it into
// CheckedInstallerDir, checks the copy's signature and starts that copy elevated. The error's
// text is one of the four installer texts. One launch runs at a time.
Error LaunchDovrinSetup(const Context& ctx, const LaunchOptions& options = {});

}  // namespace qel::dovrinpkg
