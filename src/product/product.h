// The product line (1 or 2) of this process and every Windows object name and folder that
// depends on it. The line is process-wide and read at the moment each name is asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel::product {

inline constexpr std::int32_t LineClassic = 1;
inline constexpr std::int32_t LineV2 = 2;

// The current line (LineClassic at start).
std::int32_t Current();
// True when the line is 2.
bool IsV2();
// Stores line 2.
void UseV2();
// Stores line 1.
void UseClassic();
// Raises the line to 2 when the last element of dir is "QELGateway2" (any case, trailing
// separators ignored); otherwise leaves it unchanged.
void DetectFromDir(std::string_view dir);

// Names selected by the line.
std::string DirName();                      // "QELGateway" / "QELGateway2"
std::string ServiceName();                  // the broker service
std::string ServiceDisplay();               // its display name
std::string ServiceDesc();                  // its description
std::string PipeBase();                     // base name of the agent's pipes
std::string WatchdogServiceName();          // the update/watchdog service
std::string WatchdogServiceDisplay();       // its display name
std::string UpdaterTaskName();              // the updater's scheduled task
std::string AgentExe();                     // the agent program's file name
std::string GatewayExe();                   // the operator program's file name
std::string GatewayDisplayExe();            // the operator program's second file name
std::vector<std::string> TrayMutexNames();  // global, then local tray mutex
std::vector<std::string> ScreenCodecs();    // offered screen codecs, in order
std::string AgentFeatures();                // comma-separated feature list
std::string RunValueName();                 // value under the machine-wide Run key
std::string AppTitle();                     // title of setup's message boxes

// Folders (each a base folder joined with DirName); nothing is created.
// %ProgramFiles%, or C:\Program Files when the variable is empty.
std::filesystem::path InstallDir();
// %ProgramData%, or C:\ProgramData when the variable is empty.
std::filesystem::path ConfigDir();
// %LocalAppData%, else %USERPROFILE%\AppData\Local, else the relative AppData\Local.
std::filesystem::path LocalAppDataDir();

// The base folders the three above join with DirName (also used for the other line's
// folders).
std::filesystem::path ProgramFilesBase();
std::filesystem::path ProgramDataBase();
std::filesystem::path LocalAppDataBase();

}  // namespace qel::product
