#include "screen/files/files_testing.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

namespace qel::screen::testing {

namespace fs = std::filesystem;

fs::path FilesRoot::dir(const std::string& name) const {
  fs::path p = path() / name;
  fs::create_directories(p);
  return p;
}

namespace {

class policyRules final : public TransferRules {
 public:
  policyRules(std::string mode, std::int64_t max, std::string exts)
      : mode_(std::move(mode)), max_(max), exts_(std::move(exts)) {}
  bool AllowsUpload() const override { return mode_ == "upload" || mode_ == "both"; }
  bool AllowsDownload() const override { return mode_ == "download" || mode_ == "both"; }
  bool AllowsSize(std::int64_t n) const override { return n >= 0 && n <= max_; }
  bool AllowsName(std::string_view name) const override {
    if (exts_.empty()) return true;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    std::string list = exts_;
    std::transform(list.begin(), list.end(), list.begin(), ::tolower);
    std::size_t start = 0;
    while (start <= list.size()) {
      auto comma = list.find(',', start);
      std::string e =
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      e.erase(0, e.find_first_not_of(" ."));
      e.erase(e.find_last_not_of(' ') + 1);
      if (!e.empty() && e == ext) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return false;
  }

 private:
  std::string mode_;
  std::int64_t max_;
  std::string exts_;
};

}  // namespace

TransferRulesPtr Rules(std::string mode, std::int64_t max_bytes, std::string exts) {
  return std::make_shared<policyRules>(std::move(mode), max_bytes, std::move(exts));
}

}  // namespace qel::screen::testing
