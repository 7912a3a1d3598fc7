// Known folders: the machine's and each user's standard folders (Windows known folders,
// SHGetKnownFolderPath).
//
// On Linux they are real folders laid out like a Windows machine under one root: the setting
// QEL_PLATFORM_ROOT when set, else $XDG_DATA_HOME/qel-platform, else
// ~/.local/share/qel-platform. Under the root:
//   ProgramData, Program Files, Program Files (x86), Windows, Windows/System32,
//   ProgramData/Microsoft/Windows/Start Menu, Users/Public/Desktop,
//   Users/<user> with Desktop, Documents, Downloads, AppData/Roaming, AppData/Local,
//   AppData/Local/Temp and AppData/Roaming/Microsoft/Windows/Start Menu.
// Paths are returned whether or not the folder exists; Ensure creates it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace qel::platform {

enum class KnownFolder {
  // Machine-wide.
  kProgramData,      // common application data (%ProgramData%)
  kProgramFiles,     // %ProgramFiles%
  kProgramFilesX86,  // %ProgramFiles(x86)%
  kWindows,          // %SystemRoot%
  kSystem,           // %SystemRoot%\System32
  kCommonStartMenu,  // %ProgramData%\Microsoft\Windows\Start Menu
  kPublicDesktop,    // the desktop shared by all users
  // Per user.
  kProfile,  // %USERPROFILE%
  kDesktop,
  kDocuments,
  kDownloads,
  kRoamingAppData,  // %APPDATA%
  kLocalAppData,    // %LOCALAPPDATA%
  kTemp,            // %TEMP%
  kStartMenu,       // %APPDATA%\Microsoft\Windows\Start Menu
};

// True for the folders that belong to one user.
bool IsPerUser(KnownFolder f);
// A short English name for messages ("ProgramData", "LocalAppData", ...).
std::string_view KnownFolderName(KnownFolder f);

// KnownFolders resolves folders with the settings of one environment.
class KnownFolders {
 public:
  // env must outlive this object.
  explicit KnownFolders(const Environment& env = ProcessEnvironment()) : env_(env) {}

  // The folder that stands for the machine's drive.
  std::filesystem::path Root() const;
  // The current user: USER, else USERNAME, else the account of this process.
  Result<std::string> CurrentUser() const;
  // The folder's path. Per-user folders take a user name (empty: the current user); machine-wide
  // folders ignore it. A user name that is not a plain file name fails
  // ("knownfolders: invalid user name %q").
  Result<std::filesystem::path> Path(KnownFolder f, std::string_view user = {}) const;
  // Path, with the folder and its parents created when missing.
  Result<std::filesystem::path> Ensure(KnownFolder f, std::string_view user = {}) const;

 private:
  const Environment& env_;
};

// Shorthands with the process environment.
std::filesystem::path PlatformRoot();
Result<std::filesystem::path> KnownFolderPath(KnownFolder f, std::string_view user = {});
Result<std::filesystem::path> EnsureKnownFolder(KnownFolder f, std::string_view user = {});

// A folder only the current user may enter, for files of that user that others must not read
// or replace: created when missing (its parents too), else it must be a folder (not a link to
// one) that this user owns ("knownfolders: folder %s is not this user's"); its access is then
// narrowed to that user alone. Linux: mode 0700; Windows: an access list of the user alone.
Error EnsurePrivateFolder(const std::filesystem::path& path);

}  // namespace qel::platform
