// The clipboard (clipboard.h) and the shell (shell.h) on an X display ("" is $DISPLAY). Each
// opens its connections at first use; the clipboard keeps a thread that serves the data this
// process has placed and counts the selection's changes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/shell.h"

namespace qel::platform::x11 {

std::shared_ptr<Clipboard> NewClipboard(std::string display);

// Ends a clipboard of NewClipboard before its process ends: its serving thread stops and is
// joined, then its connections close (what it placed leaves the clipboard). Calls made later
// fail; destroying the clipboard does the same.
void ShutdownClipboard(Clipboard& cb);

// Runs place on the display's clipboard in a background process of its own, which stays to
// serve what was placed until another program takes the clipboard (an X selection lives only
// as long as its owner); place's result. The calling process returns as soon as it is known.
Error PlaceAndHold(std::string display, const std::function<Error(Clipboard&)>& place);
std::shared_ptr<Shell> NewShell(std::string display);

}  // namespace qel::platform::x11
