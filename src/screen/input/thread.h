// The input thread of a viewer stream: stays attached to the input desktop, applies each queued
// input job through the injector, answers it with MsgInputAck, sends the host cursor's shape when
// it changes, keeps input inside a window shown alone, and hands over to a fresh thread when the
// input desktop changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "platform/desktops.h"
#include "platform/gdi.h"
#include "screen/capture/cursor.h"
#include "screen/capture/sas.h"
#include "screen/input/contract.h"
#include "screen/input/inject.h"

namespace qel::screen {

// How often the thread samples the cursor and the input desktop while no job comes.
inline constexpr Duration inputTick = std::chrono::milliseconds(50);
// A further desktop change within this time of a relaunch is ignored.
inline constexpr Duration inputSwitchGap = std::chrono::seconds(1);
// Jobs taken without waiting after each woken-up job.
inline constexpr int inputBatch = 64;

struct InputOptions {
  Injector* Inject = nullptr;        // DefaultInjector() when absent
  CursorSampler* Cursors = nullptr;  // DefaultCursorSampler() when absent
  platform::Gdi* Gdi = nullptr;      // the system's when absent (window rectangles)
  ControlPipe* Pipe = nullptr;       // the service's control pipe for Ctrl+Alt+Del; none: direct
  platform::SecureAttention* Sas = nullptr;  // the system's when absent
  Clock* clock = nullptr;                    // real time when absent
};

// The stream's input facility for EngineOptions::StartInput.
InputStarter NewInputStarter(InputOptions o = {});

// Whether a key job leaves the window shown alone (Alt+Tab, Ctrl/Alt+Esc, the Windows keys).
bool keyLeavesWindow(const injectJob& job, const keyModSet& mods);

}  // namespace qel::screen
