// Logical drives (GetLogicalDriveStringsW) and the folders that stand for them.
//
// On Linux drive C: is the platform root (knownfolders.h: the folder that stands for the
// machine's drive) and the letters from D: on are the mount points of other file systems under
// /media, /mnt and /run/media, in the order of the mount table. Windows paths of a drive map to
// native paths below its folder and back; a Windows path can never leave its drive's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

struct Drive {
  char letter = 'C';             // upper case
  std::filesystem::path folder;  // the native folder of the drive's root
};

class DriveMap {
 public:
  DriveMap() = default;
  explicit DriveMap(std::vector<Drive> drives);

  const std::vector<Drive>& drives() const { return drives_; }
  // GetLogicalDriveStringsW: "C:\" "D:\" ..., each followed by a zero character.
  std::string LogicalDriveStrings() const;
  // The native path of an absolute Windows drive path ("C:\Users\a" or "c:/users/a"), cleaned
  // first; nullopt for relative paths, UNC paths and unknown drives.
  std::optional<std::filesystem::path> ToNative(std::string_view win) const;
  // The Windows path of a native path inside a drive's folder (the deepest folder wins);
  // nullopt for paths outside every drive.
  std::optional<std::string> ToWindows(const std::filesystem::path& native) const;

 private:
  std::vector<Drive> drives_;
};

// The machine's drives, read afresh on every call.
DriveMap SystemDrives();

}  // namespace qel::platform
