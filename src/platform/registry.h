// The registry as setup uses it: keys of HKEY_LOCAL_MACHINE and their string values
// (RegOpenKeyExW, RegSetValueExW REG_SZ, RegQueryValueExW, RegDeleteValueW).
//
// Linux: a simulation under the platform root: a key is the folder
// Windows/Registry/HKLM/<key path, one folder per element, names compared as stored> and a
// string value is a file in it named "=" and the value name (escaped to one file name) holding the
// text. As on Windows, writing or deleting under HKEY_LOCAL_MACHINE needs an elevated process
// (elevation.h); otherwise it fails with "Access is denied.".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::platform {

// The machine-wide Run key.
inline constexpr std::string_view kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

extern const Error& ErrRegistryAccessDenied;  // "Access is denied."
extern const Error& ErrRegistryNotFound;      // "The system cannot find the file specified."

// Whether a key of HKEY_LOCAL_MACHINE can be opened with the query-value right.
bool MachineKeyExists(std::string_view key);
// Creates the key (and its parents) when missing, then sets a string value.
Error SetMachineString(std::string_view key, std::string_view name, std::string_view value);
// A string value; ErrRegistryNotFound when the key or the value is missing.
Result<std::string> MachineString(std::string_view key, std::string_view name);
// Deletes a value; ErrRegistryNotFound when the key or the value is missing.
Error DeleteMachineValue(std::string_view key, std::string_view name);
// The names of a key's direct subkeys, in the order the registry lists them (by name, case
// ignored); ErrRegistryNotFound when the key is missing. Uninstall entries of both views are read
// this way ("SOFTWARE\WOW6432Node\..." is the 32-bit view's key).
Result<std::vector<std::string>> MachineSubkeys(std::string_view key);
// Creates a key (and its parents); for tests and installers that register classes.
Error CreateMachineKey(std::string_view key);

}  // namespace qel::platform
