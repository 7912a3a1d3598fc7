// The update status file status.json, the error codes of a failed check, release versions, the
// build identity of the running agent and the local versions the agent reports.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "base/clock.h"
#include "base/error.h"

namespace qel::autoupdate {

struct Status {
  std::string State;  // "current", "ready", "applying", "error", "check_error", "paused"
  std::string Message;
  std::string ErrorCode;
  bool NotifyUser = false;
  std::string Build;
  std::string Version;
  WallTime UpdatedAt{};
  bool operator==(const Status&) const = default;
};

// The file's text: two-space indentation and a line feed; a zero time becomes `now`.
std::string EncodeStatus(Status s, WallTime now);
Error WriteStatus(Status s);
Result<Status> ReadStatus();

// "SIG_INVALID", "HASH_MISMATCH" or "DOWNLOAD_FAILED" for a failed check's error.
std::string checkErrorCode(const Error& err);
Status CheckErrorStatus(const Error& err);

// 12 to 64 ASCII hexadecimal digits after trimming.
bool looksLikeBuildHash(std::string_view s);
// -1, 0 or 1 for two dated release versions (YYYY.MM.DD-qN); nullopt when not comparable.
std::optional<int> compareReleaseVersions(std::string_view a, std::string_view b);

// Lower-case hexadecimal SHA-256 of the running agent's program file.
Result<std::string> CurrentBuildID();
// The program whose hash is the build id, given the running program's path.
std::filesystem::path buildIDPath(const std::filesystem::path& program);

Error WriteDisplayVersion(std::string_view version);
std::string readDisplayVersionFileOnly();
std::string readReleaseVersionBesideExe(const std::filesystem::path& folder);
std::string readDisplayVersionFile();

struct LocalVersions {
  std::string AgentVersion;
  std::string GatewayVersion;
  std::string UpdaterVersion;
  std::string AgentSHA256;
  std::string GatewaySHA256;
  std::string UpdaterSHA256;
};
LocalVersions CollectLocalVersions();
// As CollectLocalVersions for the program folder `dir`, the agent's hash `agent_sha` and the
// release version the program was built as (`built_in`, taken before the short hash).
LocalVersions collectLocalVersionsIn(const std::filesystem::path& dir, std::string agent_sha,
                                     std::string_view built_in = {});

}  // namespace qel::autoupdate
