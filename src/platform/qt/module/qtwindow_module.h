// What the window module and its loader agree on: the module exports one C function,
// QelQtWindowSystem, that makes its window system when asked with the loader's ABI number (null
// for another number). Both are built from the same tree; the number changes with window.h.
#pragma once

#include "platform/window.h"

namespace qel::platform::qt {

inline constexpr int kWindowModuleABI = 1;
inline constexpr char kWindowModuleEntry[] = "QelQtWindowSystem";
using WindowModuleEntry = WindowSystem* (*)(int abi);

}  // namespace qel::platform::qt
