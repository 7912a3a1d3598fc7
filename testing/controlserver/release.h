// Signed agent releases for tests: an Ed25519 key pair (fresh, or the fixed key whose public half
// test builds trust as their release key), a zip package of named files and its manifest.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "controlserver/engine.h"

namespace qel::controlserver {

class ReleaseKey {
 public:
  // A fresh throw-away key.
  ReleaseKey();
  // The key of a 32-byte seed given in hexadecimal.
  explicit ReleaseKey(std::string_view seed_hex);
  ~ReleaseKey();
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  // The standard-base64 Ed25519 signature of data.
  std::string Sign(std::string_view data) const;
  const Bytes& Public() const { return pub_; }

 private:
  void* key_ = nullptr;
  Bytes pub_;
};

// The key test builds are configured to trust (QEL_UPDATE_RELEASE_KEY of the dev presets).
const ReleaseKey& TestBuildReleaseKey();

// A zip archive of name -> content, in name order.
std::string ZipOf(const std::map<std::string, std::string>& files);

// A stable release of a package: the manifest names the digests of qel-agent2.exe and
// qel-updater.exe in files (and of the package), version and the package's path.
AgentRelease MakeAgentRelease(const ReleaseKey& key,
                              const std::map<std::string, std::string>& files,
                              std::string_view version = "2026.12.01-t1");

// An agent release of any channel: the manifest names the digests of the product-line-2
// programs in files (qel-agent2.exe, qel-gateway2.exe, qel-updater.exe; 64 zeros for one that is
// missing), for both product lines' keys.
struct AgentReleaseSpec {
  std::string channel = "stable";
  std::string version = "2026.12.01-t1";
  std::string published_at = "2026-12-01T10:00:00Z";
  std::string package_path;  // empty: /downloads/agent-<channel>.zip
};
AgentRelease MakeChannelRelease(const ReleaseKey& key,
                                const std::map<std::string, std::string>& files,
                                const AgentReleaseSpec& spec);

// A stable UI client release of files (among them the runner and the engine under their
// platform file names, platform::ProgramFile), served at /downloads/client-ui.zip.
AgentRelease MakeClientRelease(const ReleaseKey& key,
                               const std::map<std::string, std::string>& files,
                               std::string_view version = "2026.12.01-q2");

}  // namespace qel::controlserver
