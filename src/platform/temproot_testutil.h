// Test helper: a temporary platform root, set as QEL_PLATFORM_ROOT for the life of the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qel::platform::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// A fresh empty folder under the system's temporary folder (removed by the caller).
std::filesystem::path MakeTempDir();

}  // namespace qel::platform::testing
