// Folders that other accounts can write into, handled by a process with more rights than theirs
// (the service or a SYSTEM helper working in a user's exchange folder).
//
// Every operation goes through an open handle of the folder and never follows a link or junction
// that someone placed in it: entries are opened relative to the handle, a link is refused, a file
// is read only when it is a plain file with a single name (so a hard link to another file is
// refused as well), and a new file is created only where no entry of that name is left.
// Windows: a directory handle with FILE_FLAG_OPEN_REPARSE_POINT and NtCreateFile relative to it.
// Linux: directory descriptors with openat, renameat and unlinkat, O_NOFOLLOW throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/tcptable.h"

namespace qel::platform {

struct FolderEntry {
  std::string name;
  bool dir = false;
  bool link = false;     // a symbolic link, junction or other reparse point
  bool regular = false;  // a plain file
  std::int64_t size = 0;
  WallTime modified;
  UserID owner = 0;
  std::uint64_t links = 0;  // names of the file
  // The file's identity: its volume and its number there (Linux: device and inode; Windows:
  // volume serial number and file index).
  std::uint64_t volume = 0, file_id = 0;
  // Others than its owner and the administrators may change it (Windows: the access list grants
  // write access to another account; Linux: a group or world write bit).
  bool others_write = false;
};

class FolderHandle {
 public:
  FolderHandle() = default;

  // Opens a folder; the last element of path must be a folder, not a link to one (the folders
  // above it are trusted).
  static Result<FolderHandle> Open(const std::filesystem::path& path);

  bool valid() const { return fd_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  // The folder's own details (owner, modification time).
  Result<FolderEntry> Self() const;
  // Sets the folder's owner and access mode (Windows: an access list that lets only that user
  // and the service account in; mode 0700 stands for it).
  Error Protect(UserID owner, unsigned mode) const;

  // The entries, sorted by name, without "." and "..".
  Result<std::vector<FolderEntry>> List() const;
  // One entry as it is (a link is reported as a link); ErrNotExist when absent.
  Result<FolderEntry> Stat(std::string_view name) const;

  // Whether an entry may be at rel, a path of plain names below the folder ("a/b"): false only
  // when a lookup that follows links finds nothing there. One look, no handle opened: a cheap
  // test before a careful one (Sub, Stat) that refuses links.
  bool MayHold(std::string_view rel) const;

  // A sub-folder (never through a link).
  Result<FolderHandle> Sub(std::string_view name) const;
  // Creates the sub-folder when it is missing, then opens it; with fresh, an existing entry of
  // that name is an error (ErrExist).
  Result<FolderHandle> MakeSub(std::string_view name, unsigned mode = 0755,
                               bool fresh = false) const;

  // Reads a plain, single-named file, at most limit bytes (ErrFileTooLarge beyond); info, when
  // given, gets the details of the file that was read.
  Result<std::string> ReadFile(std::string_view name, std::size_t limit,
                               FolderEntry* info = nullptr) const;
  // Opens a plain, single-named file for reading; the caller owns the descriptor.
  Result<int> OpenRead(std::string_view name) const;
  // Its first bytes, at most n.
  Result<std::string> ReadHead(std::string_view name, std::size_t n) const;
  // Its last bytes: reading starts n bytes before its end (at its start when shorter) and takes
  // at most n + 1 bytes, so a file that grows meanwhile gives one byte more.
  Result<std::string> ReadTail(std::string_view name, std::size_t n) const;
  // Writes a new file: an entry of that name is removed first (a link goes, not its target), the
  // file is created exclusively.
  Error WriteNew(std::string_view name, std::string_view data, unsigned mode = 0644) const;
  // Writes a file whole for readers that poll the folder: into NAME.tmp (as WriteNew), then
  // renamed over NAME, so that NAME is never seen part-written. On failure the temporary file
  // is removed and NAME is left as it was.
  Error WriteReplace(std::string_view name, std::string_view data, unsigned mode = 0644) const;
  // Creates a new file only where no entry of that name is (ErrExist otherwise), so that of two
  // processes creating one name only one succeeds.
  Error CreateNew(std::string_view name, std::string_view data, unsigned mode = 0644) const;
  // Copies a plain file from offset to its end into a new file of dst (at most limit bytes read).
  Error CopyTo(std::string_view name, std::int64_t offset, const FolderHandle& dst,
               std::string_view dst_name, std::size_t limit, unsigned mode = 0644) const;

  // Renames within the folder or into another folder handle.
  Error Rename(std::string_view from, std::string_view to) const;
  Error RenameTo(std::string_view from, const FolderHandle& dst, std::string_view to) const;
  // Removes a file, a link or an empty folder; ErrNotExist when absent.
  Error Remove(std::string_view name) const;
  // Removes an entry with all its contents, never following a link out of it.
  Error RemoveAll(std::string_view name) const;

 private:
  std::shared_ptr<int> fd_;
  std::filesystem::path path_;
};

// Closes a descriptor that OpenRead gave and nobody took over.
void CloseDescriptor(int fd);

// A name that stays inside a folder: not empty, not "." or "..", no separator or NUL.
bool IsPlainName(std::string_view name);

}  // namespace qel::platform
