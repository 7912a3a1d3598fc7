// The operator's UI package from the update service: its signed manifest, the package download
// and its checks, unpacking under the package rules, the staging folder ui-update, the
// check/probe that stage or describe an update, and the swap of a verified package into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace qel::netutil {
class Client;
}

namespace qel::clientupdate {

// The programs of a UI package: the manifest names the runner kUiExe; the files in the package
// and on disk carry the platform's names of both (UiFile, EngineFile).
inline constexpr std::string_view kUiExe = "qel_ui.exe";
inline constexpr std::string_view kEngineExe = "qel-client-engine.exe";
std::string UiFile();
std::string EngineFile();

inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::size_t kSignatureLimit = 64 << 10;
inline constexpr std::int64_t kPackageLimit = 209715200;
inline constexpr std::int64_t kUnpackedLimit = 536870912;

struct Manifest {
  int schema = 0;
  std::string channel;
  std::string product;
  std::string version;
  std::string exe;
  std::string exe_sha256;
  std::string published_at;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;

  Error Validate() const;
};

struct Outcome {
  std::string state;  // "current", "available" or "staged"
  std::string version;
  std::string message;
};

struct Fetched {
  Manifest manifest;
  std::string manifest_bytes;
  std::string signature_bytes;
};

// Signature (the release key) first, then decoding, then Validate.
Result<Manifest> verifyManifest(ByteView manifest, std::string_view signature);

Result<Fetched> fetchManifest(const Context& ctx, const netutil::Client& client,
                              std::string_view server, std::string_view product,
                              std::string_view channel);
Result<std::string> fetchPackage(const Context& ctx, const netutil::Client& client,
                                 std::string_view server, const Manifest& m);

// Unpacks package into target under the package rules; files written stay on failure.
Error extractUiZip(std::string_view package, const std::filesystem::path& target,
                   const Manifest& m);

// The content of the file entry name of a zip package (at most the unpacked limit).
Result<std::string> readZipEntry(std::string_view package, std::string_view name);

// ProgramData\QEL\ui-update: the one staging folder of the engine, the runner and the agent.
std::filesystem::path uiUpdateDir();
// Its stage folder next, where the staged package lies unpacked.
std::filesystem::path uiStageDir();
Error stageUiPackage(std::string_view package, const Manifest& m, std::string_view manifest_bytes,
                     std::string_view signature_bytes);
struct StagedPackage {
  Manifest manifest;
  std::string package;
};
Result<StagedPackage> readStagedUiPackage();
// A staged package whose size (out of 1 to 200 MiB, tested before the file is opened), length
// or hash is not the manifest's: "ui package rejected".
extern const Error& ErrUiReject;
Result<std::string> readExactHash(const std::filesystem::path& file, std::string_view sha256,
                                  std::int64_t size);
bool uiStageSigned();
bool stagedMatches(const Manifest& m);
void clearStaged(std::string_view product);

// The probe (manifest and signature only) and the check that downloads and stages.
Result<Outcome> Describe(const Context& ctx, const netutil::Client& client, std::string_view server,
                         std::string_view product, std::string_view channel,
                         const std::filesystem::path& program);
Result<Outcome> Check(const Context& ctx, const netutil::Client& client, std::string_view server,
                      std::string_view product, std::string_view channel,
                      const std::filesystem::path& program);

// Swaps a verified package into target (target.old kept until the new copy is in place).
// An existing target must be one this function installed (its install list is present); files
// in it that were not installed are carried over into the new copy.
// ErrNotClientFolder (wrapped with the target's path) when the target is not such a copy.
Error installVerifiedUi(const std::filesystem::path& target, const StagedPackage& p);
extern const Error& ErrNotClientFolder;

// The direct install of the stable UI package into target (no staging, no shortcuts).
Error InstallUiClient(const Context& ctx, std::string_view server,
                      const std::filesystem::path& target);

}  // namespace qel::clientupdate
