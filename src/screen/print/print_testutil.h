// Test helpers of the print package: a temporary print folder with its spooler, and small XPS
// archives built in memory.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "platform/printing.h"

namespace qel::screen::testing {

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A zip archive of the named entries (stored in this order).
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries);
// An XPS-like archive whose print ticket sets JobCopiesAllDocuments to copies (none: no ticket).
std::string xpsWithCopies(const std::string& copies);

// Writes a file whole (the test's own files).
void writeFile(const std::filesystem::path& p, const std::string& data);
std::string readFile(const std::filesystem::path& p);

}  // namespace qel::screen::testing
