// The file, clipboard and shell-list side of a viewer stream (internal to the host package):
// made when the stream starts serving, used by the command reader and the capture thread.
#pragma once

#include <memory>

#include "base/io.h"
#include "screen/host/facilities.h"

namespace qel::screen {

struct hostStream;

// Makes the stream's file side and, with a clipboard, starts its clipboard task.
void startStreamFacilities(hostStream& s, const HostFacilities* facilities);
// Discards an unfinished upload (the encode loop ended).
void abortStreamUpload(hostStream& s);

// Command-reader handlers.
void handleClipboardText(hostStream& s, ByteView p);
void handleFileMessage(hostStream& s, std::uint8_t type, ByteView p);
void handleStartMenu(hostStream& s);
void handleLaunchApp(hostStream& s, ByteView p);
void handleCloseWindow(hostStream& s, ByteView p);
// The MsgWindows payload of the taskbar windows (the capture thread).
Bytes taskbarWindowList(hostStream& s);

}  // namespace qel::screen
