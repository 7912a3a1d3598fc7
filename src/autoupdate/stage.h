// Staging the agent's current stable release for an install: the signed manifest and its
// signature from the control server, the package it names (checked by size and digest) and the
// programs in it (each checked by its own digest).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/manifest.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "netutil/http.h"

namespace qel::autoupdate {

using Progress = std::function<void(const std::string&)>;

// The limit of a package, of each entry and of the entries one reader writes: 384 MiB.
inline constexpr std::int64_t kMaxPackageBytes = 402653184;

// A GET under ctx; "HTTP <status>" for a status other than 200; "response too large" beyond
// limit bytes.
Result<std::string> fetchLimited(const Context& ctx, const netutil::Client& client,
                                 std::string_view url, std::size_t limit);

// path resolved against the server address (trailing "/" removed, one added); a path inside the
// address is replaced by an absolute path.
Result<std::string> resolveUpdatePath(std::string_view server, std::string_view path);

struct SignedManifest {
  Manifest manifest;
  std::string raw;        // the bytes as received (the signature covers them)
  std::string signature;  // the signature text as received
};
// The channel's manifest and signature, checked with key; the manifest's channel must be the
// channel asked for.
Result<SignedManifest> fetchSignedManifest(const Context& ctx, const netutil::Client& client,
                                           std::string_view server, std::string_view channel,
                                           ByteView key);
// The manifest's package, checked against its size and digest.
Result<std::string> downloadVerifiedPackage(const Context& ctx, const netutil::Client& client,
                                            std::string_view server, const Manifest& m);

// Downloads, verifies (with the release key) and stages the stable release's qel-agent2.exe,
// qel-updater.exe and, when present, qel-tray.exe into folder; returns its version.
Result<std::string> StageStableAgentBinaries(const Context& ctx, const netutil::Client* client,
                                             std::string_view server,
                                             const std::filesystem::path& folder,
                                             Progress progress);
// The same with another verification key (tests).
Result<std::string> stageStableAgentBinariesWithKey(const Context& ctx,
                                                    const netutil::Client* client,
                                                    std::string_view server,
                                                    const std::filesystem::path& folder,
                                                    Progress progress, ByteView public_key);

// The top-level entries of a zip package named in wanted, each checked against its digest.
Error extractHashedMembers(std::string_view package, const std::filesystem::path& folder,
                           const std::map<std::string, std::string>& wanted);
// The top-level entries of those names that are present.
Error extractNamedMembers(std::string_view package, const std::filesystem::path& folder,
                          const std::vector<std::string>& names);
// 0755 for a ".exe" file name, else 0644.
unsigned updateFileMode(std::string_view name);

}  // namespace qel::autoupdate
