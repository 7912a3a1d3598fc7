// The screen facilities of the platform on an X display: GDI copies and windows, desktop
// duplication, displays and cursors (see each interface's header for how X stands in for
// Windows). Each opens its connection at first use and a new one after the old one was lost.
// The process-wide instances (SystemGdi() and the like) use $DISPLAY.
#pragma once

#include <memory>
#include <string>

#include "platform/cursor.h"
#include "platform/displays.h"
#include "platform/duplication.h"
#include "platform/gdi.h"
#include "platform/input.h"
#include "platform/winctl.h"

namespace qel::platform::x11 {

// Facilities on the display ("" is $DISPLAY).
std::shared_ptr<Gdi> NewGdi(std::string display);
std::shared_ptr<DesktopDuplication> NewDuplication(std::string display);
std::shared_ptr<Displays> NewDisplays(std::string display);
std::shared_ptr<Cursors> NewCursors(std::string display);
std::shared_ptr<SyntheticInput> NewInput(std::string display);
std::shared_ptr<WindowControl> NewWindowControl(std::string display);

}  // namespace qel::platform::x11
