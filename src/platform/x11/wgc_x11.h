// The graphics-capture runtime on an X display (see platform/wgc.h).
#pragma once

#include <memory>
#include <string>

#include "platform/wgc.h"

namespace qel::platform::x11 {

// The runtime on the display ("" is $DISPLAY).
std::shared_ptr<GraphicsCaptureRuntime> NewGraphicsCapture(std::string display);

}  // namespace qel::platform::x11
