// Administrator rights of this process and elevated starts of a program (Windows: the token's
// TokenElevation, and ShellExecuteExW with the verb "runas", which shows the elevation prompt).
//
// Linux: a service process (services.h) is elevated, and so is a process started by StartElevated:
// that start writes a record under the platform root (Windows/Elevation/<id>, holding the
// program path and its parameters) and hands the child the record's id in QEL_ELEVATED_START;
// the child counts as elevated while the record exists and names its own program file. Without
// the variable a process of root is elevated; QEL_ELEVATED_START=none marks a process of a
// standard token whoever runs it (tests and the simulated user's programs). Every
// elevated start is also appended to Windows/Elevation/starts.log (one line: the program, a tab,
// the parameters) so tests can read what was asked. The prompt is answered by the file
// Windows/Elevation/prompt under the root: absent or "yes" accepts, "no" declines (the start
// then fails with the shell's access-denied result, 5).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace qel::platform {

// Whether the token of this process is elevated.
bool IsElevated();

// Whether the account is an administrator (Windows: a member of Administrators, S-1-5-32-544;
// Linux: root or a member of the group "sudo").
bool UserIsAdministrator(std::uint32_t user);

// Show modes of a started program's window.
inline constexpr int kShowHidden = 0;
inline constexpr int kShowNormal = 1;

// Starts program elevated with a Windows command-line parameter text, in dir, not waiting for
// it. Returns the shell's result: above 32 on success, else the failure number (5 when the user
// declined, 2 when the program is missing).
int StartElevated(const std::filesystem::path& program, const std::string& parameters,
                  const std::filesystem::path& dir, int show);

}  // namespace qel::platform
