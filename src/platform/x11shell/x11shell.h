// The clipboard (clipboard.h) and the shell (shell.h) on an X display ("" is $DISPLAY). Each
// opens its connections at first use; the clipboard keeps a thread that serves the data this
// process has placed and counts the selection's changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/shell.h"

namespace qel::platform::x11 {

std::shared_ptr<Clipboard> NewClipboard(std::string display);

// Ends a clipboard of NewClipboard before its process ends: its serving thread stops and is
// joined, then its connections close (what it placed leaves the clipboard). Calls made later
// fail; destroying the clipboard does the same.
void ShutdownClipboard(Clipboard& cb);

// Places on the display's clipboard what place puts there, through a background process of its
// own, which stays to serve it until another program takes the clipboard (an X selection lives
// only as long as its owner); place's result, else the placement's. The calling process returns
// as soon as it is known. place runs in this process on a clipboard that only records (what it
// reads is what it placed); the holder is the program holder (empty: this program) started
// with kHoldClipboardFlag, whose main then runs RunClipboardHolder.
Error PlaceAndHold(std::string display, const std::function<Error(Clipboard&)>& place,
                   const std::string& holder = {});

inline constexpr std::string_view kHoldClipboardFlag = "--hold-clipboard";

// The holder's mode: reads the placement from standard input, places it, writes "0" or "1" and
// the error to standard output, leaves the caller's session and streams and serves until
// another program takes the clipboard; the exit code.
int RunClipboardHolder();
std::shared_ptr<Shell> NewShell(std::string display);

}  // namespace qel::platform::x11
