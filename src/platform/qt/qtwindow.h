// The window system of platform/window.h on Qt Widgets (the X display of $DISPLAY). The
// application object is made on the thread of the first window or alert, which then owns every
// window and runs the loop.
//
// The Qt code is a module embedded in the program and loaded on the first call from an
// anonymous memory file, so that the program's other modes map no Qt library and the program
// stays one file wherever it is copied. A module that does not load gives a window system whose
// windows fail with the reason and whose alerts go to standard error, as without a display.
#pragma once

#include <memory>

#include "base/io.h"
#include "platform/window.h"

namespace qel::platform::qt {

// The program's window system; the module is loaded once, on the first call.
std::shared_ptr<WindowSystem> NewWindowSystem();

// A window system from the module image given (a shared object's bytes); a new load each call.
std::shared_ptr<WindowSystem> LoadWindowSystem(ByteView module);

}  // namespace qel::platform::qt
