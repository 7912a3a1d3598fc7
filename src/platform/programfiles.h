// File names of the system's own programs on this platform. The system names its programs the
// Windows way ("qel_ui.exe", "qel-client-engine.exe", "qel-oneshot.exe"), and those names stay
// the data that records and messages carry; every path to such a program on disk is built from
// ProgramFile, so a port differs from Windows only here. On Linux a program has no ".exe".
#pragma once

#include <string>
#include <string_view>

namespace qel::platform {

// The system's names of the programs that look for each other in their own folder.
inline constexpr std::string_view kRunnerProgram = "qel_ui.exe";
inline constexpr std::string_view kEngineProgram = "qel-client-engine.exe";
inline constexpr std::string_view kOneshotProgram = "qel-oneshot.exe";

// The file name of the program the system calls name (Linux: name without a final ".exe" in
// any case; any other name unchanged).
std::string ProgramFile(std::string_view name);

}  // namespace qel::platform
