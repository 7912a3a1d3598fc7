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
std::string DirName();                 // "QELGateway" / "QELGateway2"
std::string ServiceName();             // the broker service
std::string ServiceDisplay();          // its display name
std::string ServiceDesc();             // its description
std::string PipeBase();                // base name of the agent's pipes
std::string WatchdogServiceName();     // the update/watchdog service
std::string WatchdogServiceDisplay();  // its display name
std::string UpdaterTaskName();         // the updater's scheduled task
std::string AgentExe();                // the agent program's file name
std::string GatewayExe();              // the operator program's file name
std::string GatewayDisplayExe();       // the operator program's second file name
// The mutexes the tray of a Windows session takes, in order: its queue is the session's own, so
// it holds the session's Local name and another session's tray never stands in for it.
std::vector<std::string> TrayMutexNames();
std::vector<std::string> ScreenCodecs();  // offered screen codecs, in order
std::string AgentFeatures();              // comma-separated feature list
std::string RunValueName();               // value under the machine-wide Run key
std::string AppTitle();                   // title of setup's message boxes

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

// What starts the host tray of an install folder: the tray program "qel-tray.exe" with no
// arguments when it is a regular file there, else "wscript.exe" with "//B", "//Nologo" and the
// launcher "start-agent.vbs" of the folder; found is false when neither is there.
struct TrayStart {
  std::string program;
  std::vector<std::string> args;
  bool found = false;
};
TrayStart TrayCommand(const std::filesystem::path& folder);
// The same as one command line for the machine-wide Run value: the tray program's path in double
// quotes, or "wscript.exe //B //Nologo " and the launcher's path in double quotes; empty when
// there is neither.
std::string TrayAutostartCommand(const std::filesystem::path& folder);
// Whether path exists and is not a folder.
bool regularFile(const std::filesystem::path& path);

}  // namespace qel::product
