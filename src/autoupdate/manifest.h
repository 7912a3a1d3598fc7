// Agent update manifests: the signed record of one release, its Ed25519 signature check against
// the release key, the hash that applies to this machine, and the agent's update folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel::autoupdate {

struct Manifest {
  int Schema = 0;
  std::string Channel;
  std::string Build;
  std::string AgentSHA256;
  std::string GatewaySHA256;
  std::string UpdaterSHA256;
  std::string Agent2SHA256;
  std::string Gateway2SHA256;
  std::string Version;
  WallTime PublishedAt{};
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;

  // The field rules, in order; the first failure is returned.
  Error Validate() const;
};

// The release public key built into the program (empty when the build set none).
Bytes ReleasePublicKey();
// Why every manifest is refused by a build without a release key.
inline constexpr std::string_view kNoReleaseKey =
    "invalid embedded update public key: no release public key is set in this build (build "
    "setting QEL_UPDATE_RELEASE_KEY)";

// Signature check (base64 text, white space ignored), JSON decoding (keys without regard to
// case) and Validate, in that order.
Result<Manifest> parseAndVerifyManifestWithKey(ByteView data, std::string_view signature,
                                               ByteView public_key);
Result<Manifest> ParseAndVerifyManifest(ByteView data, std::string_view signature);
// Only the signature check with the release key.
Error VerifySignature(ByteView data, std::string_view signature);

// On product line 2 the line-2 hash when present, else the line-1 hash.
std::string channelAgentHash(const Manifest& m);
std::string channelGatewayHash(const Manifest& m);

// Lower-case hexadecimal SHA-256.
std::string SHA256Hex(ByteView data);
Result<std::string> fileSHA256(const std::filesystem::path& path);

// ConfigDir joined with "updates", and its status.json.
std::filesystem::path UpdateDir();
std::filesystem::path StatusFile();

// manifest.json and manifest.sig of `pending` or `current`, checked again on every read.
Result<Manifest> ReadPendingManifest();
Result<Manifest> ReadInstalledManifest();

// Creates the parent folders, writes path + ".tmp", deletes path, renames the ".tmp" file.
Error writeAtomic(const std::filesystem::path& path, std::string_view data);

}  // namespace qel::autoupdate
