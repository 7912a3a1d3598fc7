#include "screen/files/files.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/fileutil.h"
#include "base/plainname.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/knownfolders.h"

namespace qel::screen {

namespace fs = std::filesystem;

namespace {

constexpr int kCreateAttempts = 8;
constexpr std::size_t kListLimit = 200;
constexpr std::size_t kBrowseLimit = 500;
constexpr std::size_t kOfferLimit = 50;
// Hidden temporary names of uploads in progress.
constexpr std::string_view kPartPrefix = ".qel-upload-";

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
FileAccessFunc& hook() {
  static FileAccessFunc fn;
  return fn;
}

bool isPart(std::string_view name) {
  return name.starts_with(kPartPrefix);
}

fs::path knownFolder(platform::KnownFolder id) {
  auto p = platform::KnownFolderPath(id);
  return p ? *p : fs::path();
}

// The temporary files of this process's uploads, from their creation until they are renamed or
// removed (the lock goes with the file's close, before its rename).
std::mutex partsMu;
std::set<fs::path>& partsInUse() {
  static auto* s = new std::set<fs::path>;
  return *s;
}
void notePart(const fs::path& part, bool inUse) {
  std::lock_guard lk(partsMu);
  if (inUse) {
    partsInUse().insert(part);
  } else {
    partsInUse().erase(part);
  }
}
bool partInUse(const fs::path& part) {
  std::lock_guard lk(partsMu);
  return partsInUse().count(part) > 0;
}

// Removes the temporary upload files of folder that no upload writes: none of this process's,
// and none that another process's open file holds locked (those of an upload that ended with
// its host).
void removeLeftoverParts(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> parts;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isPart(name) && name.ends_with(".part")) parts.push_back(it->path());
  }
  for (const auto& part : parts) {
    if (partInUse(part)) continue;
    auto info = LstatPath(part);
    if (!info || info->dir || info->link) continue;
    auto f = File::OpenRead(part);
    if (!f) continue;
    if ((*f)->TryLockExclusive()) (void)RemoveFile(part);
    (void)(*f)->Close();
  }
}

Error makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir.string(), ec.message());
  return {};
}

}  // namespace

void SetFileAccess(FileAccessFunc wrap) {
  if (!wrap) return;
  std::lock_guard lk(hookMu());
  hook() = std::move(wrap);
}

Error fileAccess(const std::function<Error()>& fn) {
  FileAccessFunc wrap;
  {
    std::lock_guard lk(hookMu());
    wrap = hook();
  }
  if (!wrap) return fn();
  return wrap(fn);
}

void removeAsUser(const fs::path& path) {
  (void)fileAccess([&] {
    (void)RemoveFile(path);
    return Error();
  });
}

std::string uniqueFileName(std::string_view name,
                           const std::function<bool(const std::string&)>& taken) {
  std::string clean = PlainFileName(name);
  if (!taken || !taken(clean)) return clean;
  std::string ext;
  for (std::size_t i = clean.size(); i-- > 0;) {
    if (clean[i] == '/' || clean[i] == '\\') break;
    if (clean[i] == '.') {
      ext = clean.substr(i);
      break;
    }
  }
  std::string stem =
      std::string(TrimSpaceASCII(std::string_view(clean).substr(0, clean.size() - ext.size())));
  if (stem.empty()) stem = "file";
  for (int n = 2; n <= 999; ++n) {
    std::string c = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(c)) return c;
  }
  return stem + " (1000)" + ext;
}

fs::path transferFolder() {
  fs::path tmp = knownFolder(platform::KnownFolder::kTemp);
  if (tmp.empty()) {
    std::error_code ec;
    tmp = fs::temp_directory_path(ec);
  }
  return tmp / "QEL-Transfer";
}

fs::path sessionDesktop() {
  fs::path out;
  (void)fileAccess([&] {
    out = knownFolder(platform::KnownFolder::kDesktop);
    if (out.empty()) {
      fs::path home = knownFolder(platform::KnownFolder::kProfile);
      if (!home.empty()) out = home / "Desktop";
    }
    return Error();
  });
  return out;
}

fs::path sessionHome() {
  fs::path out;
  (void)fileAccess([&] {
    out = knownFolder(platform::KnownFolder::kProfile);
    return Error();
  });
  return out;
}

fs::path clipboardHoldDir() {
  fs::path out;
  Error err = fileAccess([&] {
    fs::path base = knownFolder(platform::KnownFolder::kLocalAppData);
    if (base.empty()) base = knownFolder(platform::KnownFolder::kTemp);
    if (base.empty()) {
      std::error_code ec;
      base = fs::temp_directory_path(ec);
    }
    out = base / "QEL-Clipboard";
    return Error();
  });
  if (err || out.empty()) {
    std::error_code ec;
    fs::path tmp = knownFolder(platform::KnownFolder::kTemp);
    if (tmp.empty()) tmp = fs::temp_directory_path(ec);
    out = tmp / "QEL-Clipboard";
  }
  return out;
}

// ---- hostFile

hostFile::hostFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
hostFile::~hostFile() = default;

Result<std::size_t> hostFile::Read(std::span<std::uint8_t> out) {
  return file_->Read(out);
}

Result<std::int64_t> hostFile::Size() {
  return file_->Size();
}

// ---- transferReceiver

Error uploadWriteError(std::string_view name, const Error& cause) {
  if (Is(cause, ErrNoSpace))
    return Error(fmt::format("на удалённом ПК не хватает места для файла «{}»", name), cause);
  return Error(fmt::format("не удалось записать файл «{}» на удалённом ПК", name), cause);
}

struct transferReceiver::incoming {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t size = 0, received = 0;
  std::unique_ptr<File> file;
  fs::path folder;  // the target folder
  fs::path path;    // the name it is meant to get
  fs::path part;    // the temporary file being written
};

transferReceiver::transferReceiver(TransferRulesPtr rules, fs::path dir)
    : rules_(std::move(rules)), dir_(std::move(dir)) {
  (void)fileAccess([&] { return makeDirs(dir_); });
}

transferReceiver::~transferReceiver() {
  Abort();
}

void transferReceiver::dropActiveLocked() {
  if (!active_) return;
  if (active_->file) (void)active_->file->Close();
  removeAsUser(active_->part);
  notePart(active_->part, false);
  active_.reset();
}

Result<fs::path> transferReceiver::BeginIn(std::uint32_t id, std::int64_t size,
                                           std::string_view name, const fs::path& dir) {
  std::lock_guard lk(mu_);
  dropActiveLocked();
  if (!rules_->AllowsUpload()) return Unexpected(Error("отправка файлов выключена"));
  if (!rules_->AllowsSize(size)) return Unexpected(Error("файл больше разрешённого размера"));
  std::string clean = PlainFileName(name);
  if (!rules_->AllowsName(clean)) return Unexpected(Error("этот тип файла запрещён"));
  fs::path folder = dir.empty() ? sessionDesktop() : dir;
  if (folder.empty()) return Unexpected(Error("рабочий стол недоступен"));

  auto in = std::make_unique<incoming>();
  Error err = fileAccess([&]() -> Error {
    if (Error e = makeDirs(folder)) return e;
    removeLeftoverParts(folder);
    Error last;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      std::string pick =
          uniqueFileName(clean, [&](const std::string& c) { return EntryExists(folder / c); });
      fs::path target = folder / pick;
      if (target.parent_path() != folder) return Error("invalid path");
      if (EntryExists(target)) {
        last = Wrapf(ErrExist, "open {}", target.string());
        continue;
      }
      auto rnd = RandomBytes(6);
      fs::path part =
          folder / (std::string(kPartPrefix) + HexEncode(rnd ? *rnd : Bytes{}) + ".part");
      auto file = File::CreateNew(part, 0600);
      if (!file) {
        last = file.error();
        if (Is(last, ErrNoSpace)) return uploadWriteError(clean, last);
        continue;
      }
      (void)(*file)->TryLockExclusive();
      notePart(part, true);
      in->file = std::move(*file);
      in->path = target;
      in->part = part;
      return Error();
    }
    return last;
  });
  if (err) return Unexpected(err);
  in->id = id;
  in->name = clean;
  in->size = size;
  in->folder = folder;
  fs::path out = in->path;
  active_ = std::move(in);
  return out;
}

Result<bool> transferReceiver::WriteChunk(std::uint32_t id, std::int64_t offset, ByteView data) {
  std::lock_guard lk(mu_);
  if (!active_ || active_->id != id) return Unexpected(Error("no active transfer"));
  if (offset != active_->received) return Unexpected(Error("unexpected offset"));
  if (active_->received + static_cast<std::int64_t>(data.size()) > active_->size)
    return Unexpected(Error("chunk exceeds declared size"));
  if (Error e = active_->file->WriteAll(data))
    return Unexpected(uploadWriteError(active_->name, e));
  active_->received += static_cast<std::int64_t>(data.size());
  return active_->received == active_->size;
}

Result<fs::path> transferReceiver::Finish(std::uint32_t id) {
  std::lock_guard lk(mu_);
  if (!active_ || active_->id != id) return Unexpected(Error("no active transfer"));
  auto in = std::move(active_);
  auto file = std::move(in->file);
  struct unnote {
    const fs::path& part;
    ~unnote() { notePart(part, false); }
  } done{in->part};
  if (in->received != in->size) {
    (void)file->Close();
    removeAsUser(in->part);
    return Unexpected(Error("incomplete transfer"));
  }
  if (Error e = file->Close()) {
    removeAsUser(in->part);
    return Unexpected(uploadWriteError(in->name, e));
  }
  // The finished file takes its name without replacing anything that appeared meanwhile.
  fs::path saved;
  Error err = fileAccess([&]() -> Error {
    fs::path target = in->path;
    Error last;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      Error e = RenameNoReplace(in->part, target);
      if (!e) {
        saved = target;
        return Error();
      }
      last = e;
      if (!Is(e, ErrExist)) return last;
      target = in->folder / uniqueFileName(in->name, [&](const std::string& c) {
                 return EntryExists(in->folder / c);
               });
    }
    return last;
  });
  if (err) {
    removeAsUser(in->part);
    return Unexpected(err);
  }
  return saved;
}

void transferReceiver::Abort() {
  std::lock_guard lk(mu_);
  dropActiveLocked();
}

std::vector<FileListEntry> transferReceiver::List() {
  fs::path dir;
  TransferRulesPtr rules;
  {
    std::lock_guard lk(mu_);
    dir = dir_;
    rules = rules_;
  }
  std::vector<FileListEntry> out;
  (void)fileAccess([&]() -> Error {
    (void)makeDirs(dir);
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (out.size() >= kListLimit) break;
      if (isPart(n) || !rules->AllowsName(n)) continue;
      auto st = StatPath(dir / n);
      if (!st || st->dir) continue;
      out.push_back({n, st->size});
    }
    return Error();
  });
  return out;
}

namespace {

Result<std::unique_ptr<hostFile>> openRead(const fs::path& p) {
  std::unique_ptr<hostFile> f;
  Error err = fileAccess([&]() -> Error {
    auto file = File::OpenRead(p);
    if (!file) return file.error();
    f = std::make_unique<hostFile>(std::move(*file));
    return Error();
  });
  if (err) return Unexpected(err);
  return f;
}

}  // namespace

Result<openedFile> transferReceiver::OpenDownload(std::string_view name) {
  fs::path dir;
  TransferRulesPtr rules;
  {
    std::lock_guard lk(mu_);
    dir = dir_;
    rules = rules_;
  }
  if (!rules->AllowsDownload()) return Unexpected(Error("получение файлов выключено"));
  std::string clean = PlainFileName(name);
  if (!rules->AllowsName(clean)) return Unexpected(Error("этот тип файла запрещён"));
  fs::path p = dir / clean;
  if (p.parent_path() != dir) return Unexpected(Error("invalid path"));
  auto f = openRead(p);
  if (!f) return Unexpected(f.error());
  auto size = (*f)->Size();
  if (!size) return Unexpected(size.error());
  if (!rules->AllowsSize(*size)) return Unexpected(Error("файл больше разрешённого размера"));
  return openedFile{std::move(*f), clean, *size};
}

// ---- clipboard-copied files

std::vector<copiedFile> describeCopied(const std::vector<fs::path>& paths,
                                       const TransferRules& policy) {
  std::vector<copiedFile> out;
  (void)fileAccess([&]() -> Error {
    for (const auto& raw : paths) {
      if (out.size() >= kOfferLimit) break;
      fs::path p = raw.lexically_normal();
      if (!p.is_absolute()) continue;
      auto st = StatPath(p);
      if (!st || st->dir) continue;
      std::string name = PlainFileName(p.filename().string());
      auto size = st->size;
      if (!policy.AllowsName(name) || !policy.AllowsSize(size)) continue;
      out.push_back({p, name, size});
    }
    return Error();
  });
  return out;
}

Result<openedFile> openCopiedFile(const fs::path& path, std::int64_t expect,
                                  const TransferRules& policy) {
  if (!policy.AllowsDownload()) return Unexpected(Error("получение файлов выключено"));
  fs::path p = path.lexically_normal();
  if (!p.is_absolute()) return Unexpected(Error("invalid path"));
  std::string name = PlainFileName(p.filename().string());
  if (!policy.AllowsName(name) || !policy.AllowsSize(expect))
    return Unexpected(Error("этот тип файла запрещён"));
  PathInfo st;
  Error err = fileAccess([&]() -> Error {
    auto info = StatPath(p);
    if (!info) return info.error();
    st = *info;
    return Error();
  });
  if (err) return Unexpected(err);
  if (st.dir || st.size != expect) return Unexpected(Error("file changed"));
  auto f = openRead(p);
  if (!f) return Unexpected(f.error());
  return openedFile{std::move(*f), name, expect};
}

// ---- directory browser

bool oneSegment(std::string_view raw) {
  std::string name = std::string(TrimSpaceASCII(raw));
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:*?\"<>|") == std::string::npos;
}

std::optional<std::string> driveRoot(std::string_view raw) {
  std::string name = std::string(TrimSpaceASCII(raw));
  if (name.size() != 2 || name[1] != ':') return std::nullopt;
  unsigned char c = static_cast<unsigned char>(name[0]);
  if (!std::isalpha(c) || c > 0x7f) return std::nullopt;
  return std::string{static_cast<char>(std::toupper(c)), ':', '\\'};
}

namespace {

// Why a folder cannot be listed, as the viewer shows it.
std::string folderError(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "папка не найдена";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return "нет доступа к папке";
  if (ec == std::errc::not_a_directory) return "это не папка";
  return ec.message();
}

}  // namespace

std::vector<DirEntry> readUserDir(const fs::path& native, std::map<std::string, copiedFile>* files,
                                  dirNote* note) {
  std::vector<DirEntry> out;
  dirNote got;
  Error err = fileAccess([&]() -> Error {
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(native, ec);
    if (ec) {
      got.error = folderError(ec);
      return Error();
    }
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // Names starting with a dot carry the hidden attribute on this platform.
      if (n.empty() || n == "." || n == ".." || n[0] == '.') continue;
      if (out.size() >= kBrowseLimit) {
        got.cut = true;
        break;
      }
      fs::path p = native / n;
      auto st = StatPath(p);
      if (!st) continue;
      DirEntry e;
      e.Name = n;
      e.Dir = st->dir;
      e.Modified = st->modified_unix;
      if (!e.Dir) {
        e.Size = st->size;
        if (files) (*files)[n] = copiedFile{p, n, e.Size};
      }
      out.push_back(std::move(e));
    }
    return Error();
  });
  if (err) got.error = err.Message();
  if (note) *note = std::move(got);
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return ToLowerASCII(a.Name) < ToLowerASCII(b.Name);
  });
  return out;
}

dirBrowser::dirBrowser(std::function<platform::DriveMap()> drives_of)
    : drives_of_(std::move(drives_of)) {}

std::optional<fs::path> dirBrowser::nativeFolder() const {
  if (drives_ || path_.empty()) return std::nullopt;
  return drives_of_().ToNative(path_);
}

std::optional<copiedFile> dirBrowser::file(std::string_view name) const {
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::string, std::vector<DirEntry>> dirBrowser::driveList() {
  path_.clear();
  drives_ = true;
  files_.clear();
  note_ = {};
  std::string all = drives_of_().LogicalDriveStrings();
  std::vector<DirEntry> entries;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string root = all.substr(start, end - start);
    start = end + 1;
    if (root.empty()) continue;
    if (root.back() == '\\') root.pop_back();
    DirEntry e;
    e.Name = root;
    e.Dir = true;
    e.Drive = true;
    entries.push_back(std::move(e));
  }
  return {"Диски", entries};
}

std::pair<std::string, std::vector<DirEntry>> dirBrowser::show(const std::string& path) {
  std::map<std::string, copiedFile> files;
  std::vector<DirEntry> entries;
  note_ = {};
  if (auto native = drives_of_().ToNative(path)) {
    entries = readUserDir(*native, &files, &note_);
  } else {
    note_.error = "папка не найдена";
  }
  path_ = path;
  drives_ = false;
  files_ = std::move(files);
  return {path, entries};
}

std::pair<std::string, std::vector<DirEntry>> dirBrowser::again() {
  if (path_.empty()) return driveList();
  return show(path_);
}

bool dirBrowser::pathIsDir(const std::string& path) {
  auto native = drives_of_().ToNative(path);
  if (!native) return false;
  bool dir = false;
  Error err = fileAccess([&]() -> Error {
    auto st = StatPath(*native);
    if (!st) return st.error();
    dir = st->dir;
    return Error();
  });
  return !err && dir;
}

std::pair<std::string, std::vector<DirEntry>> dirBrowser::Go(std::uint8_t kind,
                                                             std::string_view name) {
  switch (kind) {
    case 1:
      if (drives_) {
        if (auto root = driveRoot(name)) return show(*root);
        return driveList();
      }
      if (oneSegment(name) && !path_.empty()) {
        std::string joined = winpath::Join({path_, std::string(TrimSpaceASCII(name))});
        if (pathIsDir(joined)) return show(joined);
      }
      return again();
    case 2:
      if (!drives_ && !path_.empty()) {
        std::string parent = winpath::Dir(path_);
        if (parent != path_) return show(parent);
      }
      return driveList();
    case 3:
      return driveList();
    default: {
      // The Desktop folder the platform names may not be there (a profile without one): the
      // home folder then, and the drive list when that is missing too.
      for (const fs::path& start : {sessionDesktop(), sessionHome()}) {
        if (start.empty()) continue;
        auto win = drives_of_().ToWindows(start);
        if (win && pathIsDir(*win)) return show(*win);
      }
      return driveList();
    }
  }
}

}  // namespace qel::screen
