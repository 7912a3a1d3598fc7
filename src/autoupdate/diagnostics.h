// The diagnostics archive the agent uploads when the control server asks: the update folder's
// status and manifests, the update log, the print exchange files of every session and the tails
// of the agent's logs, with secrets left out, within a budget of 8 MiB of content.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel::autoupdate {

inline constexpr std::size_t kDiagnosticsBudget = 8388608;

// One session's print folder and the name it carries in the archive.
struct PrintFolder {
  std::string label;  // e.g. "s1" or "s1-ports"
  std::filesystem::path path;
};

struct DiagnosticsSources {
  std::filesystem::path update_dir;        // UpdateDir()
  std::filesystem::path config_dir;        // the agent's logs
  std::vector<PrintFolder> print_folders;  // in archive order
  Clock* clock = nullptr;                  // RealClock
};

// The sources of this machine, with the given print folders.
DiagnosticsSources DefaultDiagnosticsSources(std::vector<PrintFolder> print_folders);

Result<Bytes> BuildDiagnosticsZip(const DiagnosticsSources& src);

// Whether text mentions a token, key or password (any case).
bool containsSecrets(std::string_view text);
// Each line that mentions one becomes "[redacted]\n".
std::string redactSecretLines(std::string_view text);

}  // namespace qel::autoupdate
