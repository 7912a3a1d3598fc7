// Displays as the host stream lists them for the viewer, the bounds of one display, the
// remote-session test, and a temporary display-mode change to suit a viewer with its restore.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/displays.h"
#include "platform/gdi.h"
#include "screen/protocol/image.h"
#include "screen/protocol/layouts.h"

namespace qel::screen {

// Every active display (physical pixels, DPI 96), the first primary, `selected` marked.
std::vector<DisplayInfo> listDisplays(int selected,
                                      platform::Displays& displays = platform::SystemDisplays());
// The bounds of display index (display 0 for an index out of range); "no displays" without any.
Result<Rect> displayBounds(int index, platform::Displays& displays = platform::SystemDisplays());
// The process runs in a remote (RDP) session.
bool isRemoteSession(platform::Gdi& gdi = platform::SystemGdi());

// The mode in force; "EnumDisplaySettings current failed".
Result<platform::DisplayMode> currentDisplayMode(platform::Displays& displays);
// The enumerated mode closest to the wanted size (at least 800 × 600), preferring modes at
// least as large; "no display modes".
Result<platform::DisplayMode> findClosestMode(platform::Displays& displays, int width, int height);

// One stream's display-mode change: Apply switches to the mode closest to the viewer's size,
// Restore puts back the mode that was in force before the first Apply. Not locked: the stream's
// command reader and its end use it in turn.
class displaySession {
 public:
  explicit displaySession(platform::Displays& displays = platform::SystemDisplays())
      : displays_(displays) {}

  Error Apply(int width, int height);
  void Restore();

  std::optional<platform::DisplayMode> original;  // saved once, at the first Apply
  bool changed = false;                           // a switch is in force
  int targetW = 0, targetH = 0;                   // size of the last chosen mode

 private:
  platform::Displays& displays_;
};

}  // namespace qel::screen
