// The broker's install of a UI package that the operator's programs staged, signed, in the
// machine-wide staging folder: into the machine-wide UI client folder, once the signature, the
// product and the package's size and hash were checked.
#pragma once
#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace qel::agent2 {

// What an apply looks at; every empty member takes the machine's own.
struct UiApplyHost {
  std::filesystem::path install_dir;  // uiInstallDir()
  std::function<bool()> client_os;    // uiClientOS()
};

// %ProgramFiles%\QELGateway2\client.
std::filesystem::path uiInstallDir();
// Whether this Windows runs the UI client (build 10240 or later).
bool uiClientOS();

// One attempt. No error: nothing to do, the stage still being written, an unsigned stage
// discarded, or the update installed (or found installed).
Error ApplyStagedUiInstall(const UiApplyHost& host = {});

// Runs an attempt at once and every 5 s until ctx ends; each distinct failure is logged once.
void applyStagedUiLoop(const Context& ctx, const Logger& log, Clock& clock = RealClock(),
                       const UiApplyHost& host = {});

}  // namespace qel::agent2
