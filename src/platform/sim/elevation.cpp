#include "platform/elevation.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sim/elevation.h"

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kElevatedVar = "QEL_ELEVATED_START";
constexpr std::string_view kNotElevated = "none";

fs::path elevationDir() {
  return PlatformRoot() / "Windows" / "Elevation";
}

bool plainId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool UserIsAdministrator(std::uint32_t user) {
  if (user == 0) return true;
  struct group* g = ::getgrnam("sudo");
  if (g == nullptr) return false;
  gid_t admins = g->gr_gid;
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  if (pw.pw_gid == admins) return true;
  int n = 64;
  std::vector<gid_t> groups(n);
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(n);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(n);
  return std::find(groups.begin(), groups.end(), admins) != groups.end();
}

bool IsElevated() {
  // A service runs as LocalSystem, whoever started the service manager's host.
  if (StartedByServiceManager()) return true;
  auto id = detail::SystemEnvironment().Get(kElevatedVar);
  if (!id) return ::geteuid() == 0;
  if (!plainId(*id)) return false;
  auto record = ReadFileLimited(elevationDir() / *id, 64 << 10);
  if (!record) return false;
  auto self = ExecutablePath();
  if (!self) return false;
  std::string program = record->substr(0, record->find('\n'));
  std::error_code ec;
  return fs::equivalent(program, *self, ec);
}

Error SetElevatedForTests(bool elevated) {
  if (!elevated) {
    ::setenv(std::string(kElevatedVar).c_str(), std::string(kNotElevated).c_str(), 1);
    return {};
  }
  auto self = ExecutablePath();
  if (!self) return self.error();
  fs::path d = elevationDir();
  if (Error e = MakeDirs(d, 0700)) return e;
  auto raw = RandomBytes(16);
  if (!raw) return raw.error();
  std::string id = HexEncode(*raw);
  if (Error e = WriteFileAtomic(d / id, self->string() + "\n", 0600)) return e;
  ::setenv(std::string(kElevatedVar).c_str(), id.c_str(), 1);
  return {};
}

int StartElevated(const fs::path& program, const std::string& parameters, const fs::path& dir,
                  int /*show*/) {
  fs::path d = elevationDir();
  if (MakeDirs(d, 0700)) return 5;
  {
    std::ofstream log(d / "starts.log", std::ios::app | std::ios::binary);
    log << program.string() << '\t' << parameters << '\n';
  }
  auto answer = ReadFileLimited(d / "prompt", 64);
  if (answer && ToLowerASCII(TrimSpaceASCII(*answer)) == "no") return 5;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return 2;
  auto raw = RandomBytes(16);
  if (!raw) return 8;
  std::string id = HexEncode(*raw);
  if (WriteFileAtomic(d / id, program.string() + "\n" + parameters + "\n", 0600)) return 5;
  ProcessOptions o;
  o.program = program.string();
  auto words = SplitCommandLine("x " + parameters);
  o.args.assign(words.begin() + (words.empty() ? 0 : 1), words.end());
  o.dir = dir;
  o.hidden = true;
  o.env = {{std::string(kElevatedVar), id}};
  o.std_in = Stdio::Null();
  auto p = StartProcess(o);
  if (!p) {
    fs::remove(d / id, ec);
    return 2;
  }
  return 42;
}

}  // namespace qel::platform
