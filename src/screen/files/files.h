// File exchange with a viewer: the file-access hook, file-name rules, the host's folders, the
// transfer receiver (one incoming file at a time), clipboard-copied files and the directory
// browser. Host paths are native; the browser's titles are Windows paths of the platform's
// drives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "platform/drives.h"
#include "screen/protocol/layouts.h"

namespace qel::screen {

// What the tunnel's transfer policy allows (the host's TransferPolicy behind it).
class TransferRules {
 public:
  virtual ~TransferRules() = default;
  virtual bool AllowsUpload() const = 0;
  virtual bool AllowsDownload() const = 0;
  virtual bool AllowsSize(std::int64_t n) const = 0;
  virtual bool AllowsName(std::string_view name) const = 0;
};
using TransferRulesPtr = std::shared_ptr<const TransferRules>;

// The file-access hook: every operation that opens, creates, lists, examines or removes a path
// runs inside it (by default directly; the session helper runs it as the session's user).
using FileAccessFunc = std::function<Error(const std::function<Error()>& fn)>;
void SetFileAccess(FileAccessFunc wrap);  // a null wrap is ignored
Error fileAccess(const std::function<Error()>& fn);
// Removes one file through the hook, ignoring the result.
void removeAsUser(const std::filesystem::path& path);

// The name reduced by PlainFileName (base/plainname.h), or "stem (n).ext" for the first n from 2
// that taken does not claim ("stem (1000).ext" when all are).
std::string uniqueFileName(std::string_view name,
                           const std::function<bool(const std::string&)>& taken);

// Folders: the transfer folder (QEL-Transfer in the process's temporary folder), the session
// user's Desktop (empty when unknown) and the clipboard holding folder (QEL-Clipboard in the
// user's local application data).
std::filesystem::path transferFolder();
std::filesystem::path sessionDesktop();
// The session user's home folder (empty when unknown).
std::filesystem::path sessionHome();
std::filesystem::path clipboardHoldDir();

// A file opened for reading; closed when destroyed.
class hostFile {
 public:
  explicit hostFile(std::unique_ptr<File> file);
  ~hostFile();
  hostFile(const hostFile&) = delete;
  hostFile& operator=(const hostFile&) = delete;
  // Up to out.size() bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<std::uint8_t> out);
  Result<std::int64_t> Size();

 private:
  std::unique_ptr<File> file_;
};

struct openedFile {
  std::unique_ptr<hostFile> file;
  std::string name;
  std::int64_t size = 0;
};

// A file the session user copied, as offered to the viewer.
struct copiedFile {
  std::filesystem::path path;
  std::string name;
  std::int64_t size = 0;
  bool operator==(const copiedFile&) const = default;
};

// What the viewer is told of a failed write of an upload: the file's name and what went wrong,
// never the host's path (the cause, kept behind the text, has it for the log).
Error uploadWriteError(std::string_view name, const Error& cause);

// Receives the viewer's uploads, one at a time. Data go to a hidden temporary file beside the
// target, which takes its final name only once every byte has arrived; the file is locked while
// it is written, and the next upload into a folder removes the temporary files there that
// nobody writes any more (left by a host that ended in the middle of an upload).
class transferReceiver {
 public:
  // Creates the transfer folder (a failure is ignored).
  explicit transferReceiver(TransferRulesPtr rules, std::filesystem::path dir = transferFolder());
  ~transferReceiver();

  // Starts an upload into dir (the session Desktop when empty); the path it is meant for.
  Result<std::filesystem::path> BeginIn(std::uint32_t id, std::int64_t size, std::string_view name,
                                        const std::filesystem::path& dir);
  // Whether the file is complete.
  Result<bool> WriteChunk(std::uint32_t id, std::int64_t offset, ByteView data);
  // The saved file's path.
  Result<std::filesystem::path> Finish(std::uint32_t id);
  void Abort();
  std::vector<FileListEntry> List();
  Result<openedFile> OpenDownload(std::string_view name);
  TransferRulesPtr Policy() const { return rules_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct incoming;
  void dropActiveLocked();

  std::mutex mu_;
  TransferRulesPtr rules_;
  std::filesystem::path dir_;
  std::unique_ptr<incoming> active_;
};

// The offered files among paths (absolute, existing plain files whose name and size the policy
// allows); at most 50.
std::vector<copiedFile> describeCopied(const std::vector<std::filesystem::path>& paths,
                                       const TransferRules& policy);
// Opens an offered file again, failing with "file changed" when it is no longer the same size.
Result<openedFile> openCopiedFile(const std::filesystem::path& path, std::int64_t expect,
                                  const TransferRules& policy);

// What a folder read left out: more entries than were kept, or why it could not be read.
struct dirNote {
  bool cut = false;
  std::string error;
};

// The browser of the session user's drives and folders.
class dirBrowser {
 public:
  // drives_of gives the machine's drives at each use.
  explicit dirBrowser(std::function<platform::DriveMap()> drives_of = platform::SystemDrives);
  // Kinds: 1 enter name, 2 parent, 3 drive list, anything else the session Desktop (the home
  // folder when the Desktop folder is not there, the drive list when neither is).
  std::pair<std::string, std::vector<DirEntry>> Go(std::uint8_t kind, std::string_view name);
  // About the listing the last Go gave.
  const dirNote& note() const { return note_; }
  // The folder shown (a Windows path), empty for the drive list or nothing.
  const std::string& path() const { return path_; }
  bool drives() const { return drives_; }
  // The native folder shown, when one is.
  std::optional<std::filesystem::path> nativeFolder() const;
  // The plain file of that name in the folder shown.
  std::optional<copiedFile> file(std::string_view name) const;

 private:
  std::pair<std::string, std::vector<DirEntry>> show(const std::string& path);
  std::pair<std::string, std::vector<DirEntry>> again();
  std::pair<std::string, std::vector<DirEntry>> driveList();
  bool pathIsDir(const std::string& path);

  std::function<platform::DriveMap()> drives_of_;
  std::string path_;
  bool drives_ = false;
  std::map<std::string, copiedFile> files_;
  dirNote note_;
};

// Name checks of the browser: one folder element; a drive name ("d:") as its root ("D:\").
bool oneSegment(std::string_view name);
std::optional<std::string> driveRoot(std::string_view name);
// Reads a folder for the browser: at most 500 visible entries, folders first, then by name;
// plain files also go into files. note (when given) tells whether visible entries were left
// out and why the folder could not be read.
std::vector<DirEntry> readUserDir(const std::filesystem::path& native,
                                  std::map<std::string, copiedFile>* files,
                                  dirNote* note = nullptr);

}  // namespace qel::screen
