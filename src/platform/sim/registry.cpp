#include "platform/registry.h"

#include <algorithm>
#include <system_error>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/elevation.h"
#include "platform/knownfolders.h"
#include "platform/sysutil.h"

namespace qel::platform {

namespace fs = std::filesystem;

const Error& ErrRegistryAccessDenied = *new Error("Access is denied.");
const Error& ErrRegistryNotFound = *new Error("The system cannot find the file specified.");

namespace {

// The folder of a key; nullopt for a key path with an empty, "." or ".." element.
std::optional<fs::path> keyDir(std::string_view key) {
  fs::path dir = PlatformRoot() / "Windows" / "Registry" / "HKLM";
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    dir /= detail::EscapeObjectName(part);
    start = end + 1;
  }
  return dir;
}

}  // namespace

bool MachineKeyExists(std::string_view key) {
  auto d = keyDir(key);
  std::error_code ec;
  return d && fs::is_directory(*d, ec);
}

Error CreateMachineKey(std::string_view key) {
  if (!IsElevated()) return ErrRegistryAccessDenied;
  auto d = keyDir(key);
  if (!d) return ErrRegistryNotFound;
  return MakeDirs(*d, 0755);
}

Error SetMachineString(std::string_view key, std::string_view name, std::string_view value) {
  if (Error e = CreateMachineKey(key)) return e;
  return WriteFileAtomic(*keyDir(key) / ("=" + detail::EscapeObjectName(name)), value, 0644);
}

Result<std::string> MachineString(std::string_view key, std::string_view name) {
  auto d = keyDir(key);
  if (!d) return Unexpected(ErrRegistryNotFound);
  auto v = ReadFileLimited(*d / ("=" + detail::EscapeObjectName(name)), 1 << 20);
  if (!v) return Unexpected(ErrRegistryNotFound);
  return *v;
}

Result<std::vector<std::string>> MachineSubkeys(std::string_view key) {
  auto d = keyDir(key);
  std::error_code ec;
  if (!d || !fs::is_directory(*d, ec)) return Unexpected(ErrRegistryNotFound);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(*d, ec)) {
    std::error_code sec;
    if (!entry.is_directory(sec)) continue;  // values are files
    if (auto name = detail::UnescapeObjectName(entry.path().filename().string())) {
      names.push_back(std::move(*name));
    }
  }
  if (ec) return Unexpected(ErrRegistryNotFound);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return detail::ToLowerAscii(a) < detail::ToLowerAscii(b);
  });
  return names;
}

Error DeleteMachineValue(std::string_view key, std::string_view name) {
  if (!IsElevated()) return ErrRegistryAccessDenied;
  auto d = keyDir(key);
  if (!d) return ErrRegistryNotFound;
  std::error_code ec;
  if (!fs::remove(*d / ("=" + detail::EscapeObjectName(name)), ec)) {
    return ec ? Error(ec.message()) : ErrRegistryNotFound;
  }
  return {};
}

}  // namespace qel::platform
