#include "autoupdate/status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "autoupdate/manifest.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "product/build.h"
#include "product/product.h"

namespace qel::autoupdate {
namespace {

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string readTrimmed(const std::filesystem::path& p) {
  auto t = ReadFileLimited(p, 1 << 16);
  return t ? trimmed(*t) : std::string();
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

std::string EncodeStatus(Status s, WallTime now) {
  if (s.UpdatedAt == WallTime{}) s.UpdatedAt = now;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["state"] = ToValidUTF8(s.State);
  if (!s.Message.empty()) o["message"] = ToValidUTF8(s.Message);
  if (!s.ErrorCode.empty()) o["error_code"] = s.ErrorCode;
  if (s.NotifyUser) o["notify_user"] = true;
  if (!s.Build.empty()) o["build"] = ToValidUTF8(s.Build);
  if (!s.Version.empty()) o["version"] = ToValidUTF8(s.Version);
  o["updated_at"] = FormatRFC3339Nano(s.UpdatedAt);
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Error WriteStatus(Status s) {
  return writeAtomic(StatusFile(), EncodeStatus(std::move(s), std::chrono::system_clock::now()));
}

Result<Status> ReadStatus() {
  auto text = ReadFileLimited(StatusFile(), 1 << 20);
  if (!text) return Unexpected(text.error());
  auto j = ParseJson(*text);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("update status is not a JSON object"));
  Status s;
  std::string at;
  for (Error err : {ReadField(*j, "state", s.State), ReadField(*j, "message", s.Message),
                    ReadField(*j, "error_code", s.ErrorCode),
                    ReadField(*j, "notify_user", s.NotifyUser), ReadField(*j, "build", s.Build),
                    ReadField(*j, "version", s.Version), ReadField(*j, "updated_at", at)}) {
    if (err) return Unexpected(err);
  }
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) return Unexpected(t.error());
    s.UpdatedAt = *t;
  }
  return s;
}

std::string checkErrorCode(const Error& err) {
  if (!err) return "DOWNLOAD_FAILED";
  std::string t = err.Message();
  for (auto part :
       {"signature", "schema", "invalid ", "incomplete update", "channel mismatch", "downgrad"}) {
    if (contains(t, part)) return "SIG_INVALID";
  }
  for (auto part : {"SHA-256", "size mismatch", "too large"}) {
    if (contains(t, part)) return "HASH_MISMATCH";
  }
  return "DOWNLOAD_FAILED";
}

Status CheckErrorStatus(const Error& err) {
  Status s;
  s.State = "check_error";
  s.Message = err.Message();
  s.ErrorCode = checkErrorCode(err);
  s.NotifyUser = true;
  s.UpdatedAt = std::chrono::system_clock::now();
  return s;
}

bool looksLikeBuildHash(std::string_view raw) {
  std::string s = trimmed(raw);
  if (s.size() < 12 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::optional<int> compareReleaseVersions(std::string_view a, std::string_view b) {
  static const std::regex re(R"(^(\d{4})\.(\d{2})\.(\d{2})-q(\d+)$)");
  auto parts = [](std::string_view v) -> std::optional<std::array<std::uint64_t, 4>> {
    std::string t = trimmed(v);
    std::smatch m;
    if (!std::regex_match(t, m, re)) return std::nullopt;
    std::array<std::uint64_t, 4> out{};
    for (int i = 0; i < 4; ++i) {
      std::string g = m[i + 1].str();
      auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), out[i]);
      if (ec != std::errc() || p != g.data() + g.size()) return std::nullopt;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

std::filesystem::path buildIDPath(const std::filesystem::path& program) {
  if (ToLowerASCII(program.filename().string()) == "qel-watchdog.exe") {
    product::DetectFromDir(program.parent_path().string());
    return program.parent_path() / product::AgentExe();
  }
  return program;
}

Result<std::string> CurrentBuildID() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Unexpected(exe.error());
  return fileSHA256(buildIDPath(*exe));
}

Error WriteDisplayVersion(std::string_view version) {
  std::string v = trimmed(version);
  if (v.empty()) return {};
  if (Error err = MakeDirs(UpdateDir())) return err;
  std::ofstream out(UpdateDir() / "display-version.txt", std::ios::binary | std::ios::trunc);
  out << v << "\n";
  out.close();
  if (!out) return Error("write display-version.txt failed");
  return {};
}

std::string readDisplayVersionFileOnly() {
  return readTrimmed(UpdateDir() / "display-version.txt");
}

std::string readReleaseVersionBesideExe(const std::filesystem::path& folder) {
  return readTrimmed(folder / "release-version.txt");
}

std::string readDisplayVersionFile() {
  if (auto exe = platform::ExecutablePath()) {
    std::string v = readReleaseVersionBesideExe(exe->parent_path());
    if (!v.empty()) return v;
  }
  return readDisplayVersionFileOnly();
}

LocalVersions collectLocalVersionsIn(const std::filesystem::path& dir, std::string agent_sha,
                                     std::string_view built_in) {
  LocalVersions lv;
  lv.AgentSHA256 = std::move(agent_sha);
  // The operator program of this product line: its canonical name, else its display name.
  if (auto h = fileSHA256(dir / product::GatewayExe())) {
    lv.GatewaySHA256 = *h;
  } else if (auto h2 = fileSHA256(dir / product::GatewayDisplayExe())) {
    lv.GatewaySHA256 = *h2;
  }
  if (auto h = fileSHA256(dir / "qel-updater.exe")) lv.UpdaterSHA256 = *h;
  std::string version;
  if (auto m = ReadInstalledManifest()) {
    std::string v = trimmed(m->Version);
    std::string want = channelAgentHash(*m);
    if (!v.empty() && !looksLikeBuildHash(v) && !want.empty() && want == lv.AgentSHA256) {
      version = v;
    }
  }
  if (version.empty()) version = readReleaseVersionBesideExe(dir);
  if (version.empty()) version = readDisplayVersionFileOnly();
  if (version.empty()) {
    if (auto s = ReadStatus()) {
      std::string v = trimmed(s->Version);
      if (!v.empty() && !looksLikeBuildHash(v)) version = v;
    }
  }
  // A build of this tree names its own release; only a build without one shows its hash.
  if (version.empty()) version = trimmed(built_in);
  if (version.empty())
    version = lv.AgentSHA256.substr(0, std::min<std::size_t>(12, lv.AgentSHA256.size()));
  lv.AgentVersion = lv.GatewayVersion = lv.UpdaterVersion = version;
  return lv;
}

LocalVersions CollectLocalVersions() {
  auto exe = platform::ExecutablePath();
  if (!exe) return {};
  auto id = CurrentBuildID();
  return collectLocalVersionsIn(exe->parent_path(), id ? *id : std::string(),
                                product::ReleaseVersion());
}

}  // namespace qel::autoupdate
