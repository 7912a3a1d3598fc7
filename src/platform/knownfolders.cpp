// Which known folders are each user's, and their names: the same on every system.
#include "platform/knownfolders.h"

namespace qel::platform {

bool IsPerUser(KnownFolder f) {
  switch (f) {
    case KnownFolder::kProgramData:
    case KnownFolder::kProgramFiles:
    case KnownFolder::kProgramFilesX86:
    case KnownFolder::kWindows:
    case KnownFolder::kSystem:
    case KnownFolder::kCommonStartMenu:
    case KnownFolder::kPublicDesktop:
      return false;
    default:
      return true;
  }
}

std::string_view KnownFolderName(KnownFolder f) {
  switch (f) {
    case KnownFolder::kProgramData:
      return "ProgramData";
    case KnownFolder::kProgramFiles:
      return "ProgramFiles";
    case KnownFolder::kProgramFilesX86:
      return "ProgramFilesX86";
    case KnownFolder::kWindows:
      return "Windows";
    case KnownFolder::kSystem:
      return "System";
    case KnownFolder::kCommonStartMenu:
      return "CommonStartMenu";
    case KnownFolder::kPublicDesktop:
      return "PublicDesktop";
    case KnownFolder::kProfile:
      return "Profile";
    case KnownFolder::kDesktop:
      return "Desktop";
    case KnownFolder::kDocuments:
      return "Documents";
    case KnownFolder::kDownloads:
      return "Downloads";
    case KnownFolder::kRoamingAppData:
      return "RoamingAppData";
    case KnownFolder::kLocalAppData:
      return "LocalAppData";
    case KnownFolder::kTemp:
      return "Temp";
    case KnownFolder::kStartMenu:
      return "StartMenu";
  }
  return "unknown";
}

}  // namespace qel::platform
