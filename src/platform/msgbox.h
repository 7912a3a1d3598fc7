// A message box for the user of this process (Windows: MessageBoxW with no owner, brought to the
// foreground).
//
// Linux: there is no system box; each box is recorded as the file Windows/MessageBoxes/<n>.txt
// under the platform root (the title, a line feed, the text) and answered by the first line of
// Windows/MessageBoxes/answer ("yes", "no", "cancel", "ok"); without it the box counts as
// closed (cancel).
#pragma once

#include <string_view>

namespace qel::platform {

enum class MessageButtons { kOk, kYesNoCancel };
enum class MessageIcon { kInformation, kWarning, kError };

// The pressed button as Windows numbers it: OK 1, Cancel 2, Yes 6, No 7.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Shows the box and blocks until it is answered.
int ShowMessageBox(std::string_view title, std::string_view text, MessageButtons buttons,
                   MessageIcon icon);

// Whether this process has a desktop to open windows on (Windows: an interactive window
// station; Linux: a display named by DISPLAY or WAYLAND_DISPLAY, or a toolkit platform chosen
// by QT_QPA_PLATFORM, none of them empty).
bool HasDesktop();

}  // namespace qel::platform
