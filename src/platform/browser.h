// The web browsers and the system's address handler that opening a web address may use.
//
// Windows: the browsers are, in order, %ProgramFiles%, %ProgramFiles(x86)% and %LocalAppData%
// joined with "\Microsoft\Edge\Application\msedge.exe", then %ProgramFiles% and %LocalAppData%
// joined with "\Google\Chrome\Application\chrome.exe" (an unset variable gives an empty prefix);
// the handlers are `explorer ADDRESS`, then `rundll32 url.dll,FileProtocolHandler ADDRESS`.
// Linux: the browser is Debian's chromium (/usr/bin/chromium), the handler `xdg-open ADDRESS`.
// No handler goes through a command interpreter: the address is always one argument.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::platform {

// Full paths of browser programs in the order they are tried; they need not exist.
std::vector<std::filesystem::path> BrowserCandidates();

// The system's handlers for a web address: each a program and the arguments before the address.
std::vector<std::vector<std::string>> URLHandlerCommands();

// The shell's "open" verb on an address or document, in a normal window, not waited for
// (Windows: ShellExecuteExW with the verb "open" and SW_SHOWNORMAL). Linux: `xdg-open TARGET`
// started through the command runner (commands.h) and left running.
Error ShellOpen(std::string_view target);

}  // namespace qel::platform
