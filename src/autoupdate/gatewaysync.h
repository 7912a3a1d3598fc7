// Upkeep of the operator program's display-named copy in the install folder: once the installed
// release is recorded and its canonical program is in place, the copy is replaced by it (the old
// copy kept in the update folder's backup).
#pragma once
#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"

namespace qel::autoupdate {

Error SyncGatewayApp(const std::filesystem::path& install);
Error refreshGatewayApp(const std::filesystem::path& staging, const std::filesystem::path& install,
                        const std::filesystem::path& backup);
// Rewrites an existing release-version.txt with a dated version (a build hash is ignored).
void writeInstalledReleaseVersion(const std::filesystem::path& folder, std::string_view version);
Error copyFile(const std::filesystem::path& source, const std::filesystem::path& target,
               unsigned mode);

// SyncGatewayApp every 300 s until stop; a failure is logged once until a run succeeds.
void syncGatewayAppLoop(const std::filesystem::path& folder, const Logger& log, const Signal& stop,
                        bool failing, Clock& clock = RealClock());

}  // namespace qel::autoupdate
