// Machine-wide settings files that only the service account and administrators may replace and
// every user may read (the agent's configuration file), and files that only their user and the
// administrators may read (a user's secrets).
//
// Windows: the file's access list grants SYSTEM and Administrators full control and Users read.
// Linux: mode 0644 (the owner, root when the service writes it, reads and writes; everybody else
// reads); whether this process may replace the file is what access(2) says of the file and of
// its folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qel::platform {

// nil when this process may replace path: the file is writable (or absent) and its folder lets
// the process create and rename files. Otherwise an error that says which is denied
// ("machinefile: %s is not writable by this process: permission denied").
Error CheckMayReplace(const std::filesystem::path& path);

// Whether only administrators (and the service account) may change the file: on Windows its
// access list grants write access to SYSTEM, Administrators and TrustedInstaller alone; on Linux
// the file and its folder belong to root or to this process's user (the service account) and
// give no write access to group or others. False when the file cannot be read.
bool OnlyAdminsMayWrite(const std::filesystem::path& path);

// Gives a freshly written file the protection of a machine settings file.
Error ProtectMachineFile(const std::filesystem::path& path);

// Writes a machine settings file whole: into a temporary file of its own in the same folder
// ("NAME.<random>.tmp", so that processes saving at the same time never share one), protected
// as above, flushed, then renamed onto path; a reader sees the old or the new file, never a part.
// On failure the temporary file is removed and path keeps its old content.
Error WriteMachineFile(const std::filesystem::path& path, std::string_view data);

// Writes a file that holds a secret of the current user (an access token) whole, in the same way,
// readable and writable by the current user and administrators only. Windows: a protected access
// list granting the user, SYSTEM and Administrators full control and nobody else anything.
// Linux: mode 0600 (the owner; root reads every file).
Error WritePrivateFile(const std::filesystem::path& path, std::string_view data);

}  // namespace qel::platform
