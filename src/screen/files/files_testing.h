// Test helpers of the file side: a temporary platform root and transfer rules of a policy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/temproot_testutil.h"
#include "screen/files/files.h"

namespace qel::screen::testing {

// A fresh platform root (QEL_PLATFORM_ROOT) for the life of the object.
class FilesRoot {
 public:
  const std::filesystem::path& path() const { return root_.path(); }
  // A folder under the root, created.
  std::filesystem::path dir(const std::string& name) const;

 private:
  platform::testing::TempRoot root_;
};

// Rules of a policy: mode ("both", "upload", "download", "off"), largest size, extension list.
TransferRulesPtr Rules(std::string mode, std::int64_t max_bytes, std::string exts);

}  // namespace qel::screen::testing
