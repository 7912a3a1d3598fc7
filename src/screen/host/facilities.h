// The host's clipboard, shell-list and file facilities, as the engine gets them.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/clipboard.h"
#include "platform/drives.h"
#include "platform/gdi.h"
#include "platform/shell.h"

namespace qel::screen {

struct HostFacilities {
  // The session's clipboard; none: the host has no clipboard (text from the viewer is dropped,
  // nothing is sent or offered).
  platform::Clipboard* Clipboard = nullptr;
  // The shell and the windows of the start-menu and taskbar lists; none: the lists are empty and
  // launch and close requests are refused.
  platform::Shell* Shell = nullptr;
  platform::Gdi* Gdi = nullptr;
  // The machine's drives for the browser and start-menu paths (platform::SystemDrives when
  // absent).
  std::function<platform::DriveMap()> Drives;
  // The start-menu folders (the user's and the machine's when absent).
  std::function<std::vector<std::filesystem::path>()> StartMenuRoots;
  // The transfer and clipboard holding folders (the process's when absent).
  std::filesystem::path TransferDir;
  std::function<std::filesystem::path()> HoldDir;
};

}  // namespace qel::screen
