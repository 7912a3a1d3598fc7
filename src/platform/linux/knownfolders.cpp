#include "platform/knownfolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/sysutil.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

// The account of this process from the user database, empty when it has none.
struct Account {
  std::string name;
  std::string home;
};

Account ProcessAccount() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return {found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::string NonEmpty(const Environment& env, std::string_view name) {
  auto v = env.Get(name);
  return v ? *v : std::string();
}

// A user name becomes one folder name, so it must be a plain file name on both systems.
bool ValidUserName(std::string_view user) {
  if (user.empty() || user == "." || user == ".." || user.size() > 255) return false;
  for (unsigned char c : user) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

fs::path KnownFolders::Root() const {
  if (std::string root = NonEmpty(env_, "QEL_PLATFORM_ROOT"); !root.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    return (ec ? fs::path(root) : abs).lexically_normal();
  }
  // XDG says a relative XDG_DATA_HOME is to be ignored.
  if (std::string xdg = NonEmpty(env_, "XDG_DATA_HOME"); !xdg.empty() && xdg[0] == '/') {
    return (fs::path(xdg) / "qel-platform").lexically_normal();
  }
  std::string home = NonEmpty(env_, "HOME");
  if (home.empty()) home = ProcessAccount().home;
  if (!home.empty()) return (fs::path(home) / ".local/share/qel-platform").lexically_normal();
  return fs::path("/tmp") / ("qel-platform-" + std::to_string(geteuid()));
}

Result<std::string> KnownFolders::CurrentUser() const {
  std::string user = NonEmpty(env_, "USER");
  if (user.empty()) user = NonEmpty(env_, "USERNAME");
  if (user.empty()) user = ProcessAccount().name;
  if (user.empty()) return Unexpected(Error("knownfolders: current user unknown"));
  if (!ValidUserName(user))
    return Unexpected(Errorf("knownfolders: invalid user name \"{}\"", user));
  return user;
}

Result<fs::path> KnownFolders::Path(KnownFolder f, std::string_view user) const {
  const fs::path root = Root();
  switch (f) {
    case KnownFolder::kProgramData:
      return root / "ProgramData";
    case KnownFolder::kProgramFiles:
      return root / "Program Files";
    case KnownFolder::kProgramFilesX86:
      return root / "Program Files (x86)";
    case KnownFolder::kWindows:
      return root / "Windows";
    case KnownFolder::kSystem:
      return root / "Windows" / "System32";
    case KnownFolder::kCommonStartMenu:
      return root / "ProgramData" / "Microsoft" / "Windows" / "Start Menu";
    case KnownFolder::kPublicDesktop:
      return root / "Users" / "Public" / "Desktop";
    default:
      break;
  }

  std::string name(user);
  if (name.empty()) {
    auto current = CurrentUser();
    if (!current) return Unexpected(current.error());
    name = *current;
  } else if (!ValidUserName(name)) {
    return Unexpected(Errorf("knownfolders: invalid user name \"{}\"", name));
  }
  const fs::path profile = root / "Users" / name;
  switch (f) {
    case KnownFolder::kProfile:
      return profile;
    case KnownFolder::kDesktop:
      return profile / "Desktop";
    case KnownFolder::kDocuments:
      return profile / "Documents";
    case KnownFolder::kDownloads:
      return profile / "Downloads";
    case KnownFolder::kRoamingAppData:
      return profile / "AppData" / "Roaming";
    case KnownFolder::kLocalAppData:
      return profile / "AppData" / "Local";
    case KnownFolder::kTemp:
      return profile / "AppData" / "Local" / "Temp";
    case KnownFolder::kStartMenu:
      return profile / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu";
    default:
      break;
  }
  return Unexpected(Error("knownfolders: unknown folder"));
}

Result<fs::path> KnownFolders::Ensure(KnownFolder f, std::string_view user) const {
  auto path = Path(f, user);
  if (!path) return path;
  std::error_code ec;
  fs::create_directories(*path, ec);
  if (ec) {
    return Unexpected(Wrapf(detail::ErrnoError(ec.value()), "knownfolders: create {} folder {}",
                            KnownFolderName(f), path->string()));
  }
  return path;
}

fs::path PlatformRoot() {
  return KnownFolders().Root();
}

Result<fs::path> KnownFolderPath(KnownFolder f, std::string_view user) {
  return KnownFolders().Path(f, user);
}

Result<fs::path> EnsureKnownFolder(KnownFolder f, std::string_view user) {
  return KnownFolders().Ensure(f, user);
}

Error EnsurePrivateFolder(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return Wrapf(detail::ErrnoError(ec.value()), "knownfolders: create {}",
                 path.parent_path().string());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Wrapf(detail::ErrnoError(errno), "knownfolders: create {}", path.string());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Wrapf(detail::ErrnoError(errno), "knownfolders: {}", path.string());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Errorf("knownfolders: folder {} is not this user's", path.string());
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return Wrapf(detail::ErrnoError(errno), "knownfolders: protect {}", path.string());
  }
  return Error();
}

}  // namespace qel::platform
