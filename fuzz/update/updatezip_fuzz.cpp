// Unpacking update packages: the UI package under its package rules and the agent package's
// named top-level members, into a scratch folder. Whatever the archive holds, nothing is written
// outside the target folder and no link is made; a UI package that unpacks holds the runner
// whose digest the manifest names, and the engine.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "autoupdate/manifest.h"
#include "autoupdate/stage.h"
#include "clientupdate/uiupdate.h"
#include "util/fuzzconn.h"

namespace fs = std::filesystem;
using qel::fuzz::Check;

namespace {

const fs::path& scratch() {
  static const fs::path* p = [] {
    std::string t = (fs::temp_directory_path() / "qel-fuzz-zip-XXXXXX").string();
    Check(mkdtemp(t.data()) != nullptr, "scratch folder");
    return new fs::path(t);
  }();
  return *p;
}

// Everything under the scratch folder lies inside target, and none of it is a link.
void checkContained(const fs::path& target) {
  for (const auto& e : fs::recursive_directory_iterator(scratch())) {
    Check(!e.is_symlink(), "no link is unpacked");
    auto rel = e.path().lexically_relative(target);
    Check(!rel.empty() && *rel.begin() != "..", "nothing is written outside the target");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();
  std::string_view package = in.Rest();
  fs::path target = scratch() / "target";
  fs::create_directories(target);
  switch (mode % 3) {
    case 0: {
      qel::clientupdate::Manifest m;
      m.exe = std::string(qel::clientupdate::kUiExe);
      // The digest of "ui" (the seeds' runner).
      m.exe_sha256 = "d3ef7de562f9a4a34a9a0b05a112955fdecdd0102c3faae5eeb03a195091a5e4";
      qel::Error e = qel::clientupdate::extractUiZip(package, target, m);
      checkContained(target);
      if (!e) {
        auto ui = qel::autoupdate::fileSHA256(target / qel::clientupdate::UiFile());
        Check(ui && *ui == m.exe_sha256, "an unpacked UI package holds the named runner");
        Check(fs::is_regular_file(target / qel::clientupdate::EngineFile()),
              "an unpacked UI package holds the engine");
      }
      break;
    }
    case 1: {
      std::map<std::string, std::string> wanted = {
          {"qel-agent2.exe", qel::autoupdate::SHA256Hex(qel::AsBytes("agent"))},
          {"qel-updater.exe", qel::autoupdate::SHA256Hex(qel::AsBytes("updater"))}};
      qel::Error e = qel::autoupdate::extractHashedMembers(package, target, wanted);
      checkContained(target);
      if (!e) {
        for (const auto& [name, sum] : wanted) {
          auto got = qel::autoupdate::fileSHA256(target / name);
          Check(got && *got == sum, "an unpacked member has its digest");
        }
      }
      break;
    }
    case 2: {
      (void)qel::autoupdate::extractNamedMembers(package, target, {"qel-tray.exe", "a"});
      checkContained(target);
      auto entry = qel::clientupdate::readZipEntry(package, qel::clientupdate::UiFile());
      if (entry) {
        Check(static_cast<std::int64_t>(entry->size()) <= qel::clientupdate::kUnpackedLimit,
              "an entry read is within the unpacked limit");
      }
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  return 0;
}
