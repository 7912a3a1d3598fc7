// Whether this process has a desktop on Linux: a display or a toolkit platform named by the
// environment.
#include "platform/msgbox.h"

#include "base/strings.h"
#include "platform/env.h"

namespace qel::platform {

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    auto v = Getenv(name);
    if (v && !TrimSpaceASCII(*v).empty()) return true;
  }
  return false;
}

}  // namespace qel::platform
