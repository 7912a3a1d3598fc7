// The window system of platform/window.h on Qt Widgets (the X display of $DISPLAY). The
// application object is made on the thread of the first window or alert, which then owns every
// window and runs the loop.
#pragma once

#include <memory>

#include "platform/window.h"

namespace qel::platform::qt {

std::shared_ptr<WindowSystem> NewWindowSystem();

}  // namespace qel::platform::qt
