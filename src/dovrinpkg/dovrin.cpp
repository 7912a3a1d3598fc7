#include "dovrinpkg/dovrin.h"

#include <charconv>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "autoupdate/manifest.h"
#include "base/file.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "platform/codesign.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/machinefile.h"
#include "platform/registry.h"
#include "product/product.h"

#ifndef QEL_DOVRIN_PUBLISHER_KEY
#define QEL_DOVRIN_PUBLISHER_KEY ""
#endif

namespace qel::dovrinpkg {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReplyLimit = 1 << 20;
constexpr std::size_t kSignatureLimit = 4096;

std::string trim(std::string_view s) {
  return std::string(TrimSpaceASCII(s));
}

std::string serverURL(std::string_view server, std::string_view path) {
  std::string s = trim(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + std::string(path);
}

// Reads at most limit bytes of a body and closes it; a read error keeps what came before it.
std::string readUpTo(netutil::Response& r, std::size_t limit) {
  std::string out;
  std::uint8_t buf[16 * 1024];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    auto n = r.body->Read(MutableByteView(buf, want));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  r.body->Close();
  return out;
}

// A context of its own limit under parent, cancelled when it goes out of scope (after the
// body was read).
struct limitedContext {
  limitedContext(const Context& parent, Duration limit) : limit(limit) {
    std::tie(ctx, cancel) = WithTimeout(parent, limit);
  }
  ~limitedContext() { cancel(); }
  Duration limit;
  Context ctx;
  CancelFunc cancel;
};

// One GET of the server's path on lc's context with a client of the same limit.
Result<netutil::Response> get(const limitedContext& lc, std::string_view server,
                              std::string_view path, bool insecure,
                              const netutil::Header& header = {}) {
  auto req = netutil::NewRequest("GET", serverURL(server, path));
  if (!req) return Unexpected(req.error());
  req->header = header;
  return netutil::HTTPClient(insecure, lc.limit).Do(lc.ctx, std::move(*req));
}

}  // namespace

// ---- Seat ------------------------------------------------------------------------------------

Result<SeatAnswer> QueryDovrinSeat(const Context& ctx, const setup::AgentCredentials& creds) {
  if (trim(creds.server).empty() || trim(creds.token).empty()) {
    return Unexpected(Error("missing agent endpoint"));
  }
  netutil::Header h;
  h.Set("X-Agent-Token", trim(creds.token));
  limitedContext lc(ctx, 25s);
  auto res = get(lc, creds.server, kBootstrapPath, creds.allow_insecure, h);
  if (!res) return Unexpected(res.error());
  std::string body = readUpTo(*res, kReplyLimit);
  if (res->status_code != 200) return Unexpected(Errorf("bootstrap status {}", res->status_code));
  auto j = ParseJson(body);
  if (!j) return Unexpected(j.error());
  SeatAnswer a;
  if (!j->is_object() || ReadField(*j, "state", a.state) || ReadField(*j, "org_name", a.org_name)) {
    return Unexpected(Error("bootstrap reply is not a seat"));
  }
  a.state = trim(a.state);
  a.org_name = trim(a.org_name);
  return a;
}

Seat LocalDovrinSeat(const Context& ctx) {
  if (!setup::LocalAgentInstalled()) return {};
  auto creds = setup::LocalAgentCredentials();
  if (!creds) return {true, false, "unbound", ""};
  auto a = QueryDovrinSeat(ctx, *creds);
  if (!a) return {true, false, "unreachable", ""};
  return {true, a->state == "enabled", a->state, a->org_name};
}

// ---- Installed and published -----------------------------------------------------------------

std::optional<fs::path> localEnginePath() {
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    std::string dir = trim(platform::Getenv(var).value_or(""));
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / kEngineFolder / kEngineExe;
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return p;
  }
  return std::nullopt;
}

std::string dovrinReleaseVersion(const fs::path& engine) {
  auto text = ReadFileLimited(engine.parent_path() / kReleaseFile, kReplyLimit);
  if (!text) return {};
  std::string t = trim(*text);
  return trim(std::string_view(t).substr(0, t.find_first_of("\r\n")));
}

std::string uninstallDisplayVersion(std::string_view root) {
  auto keys = platform::MachineSubkeys(root);
  if (!keys) return {};
  for (const auto& k : *keys) {
    std::string key = std::string(root) + "\\" + k;
    auto name = platform::MachineString(key, "DisplayName");
    auto version = platform::MachineString(key, "DisplayVersion");
    if (!name || !version) continue;
    if (trim(*name).starts_with(kDisplayPrefix)) return trim(*version);
  }
  return {};
}

std::string dovrinDisplayVersion() {
  std::string v = uninstallDisplayVersion(kUninstallRoot);
  if (v.empty()) v = uninstallDisplayVersion(kUninstallRoot32);
  return v;
}

Local InstalledDovrin() {
  auto engine = localEnginePath();
  if (!engine) return {};
  Local l;
  l.Installed = true;
  l.Version = dovrinReleaseVersion(*engine);
  if (l.Version.empty()) l.Version = dovrinDisplayVersion();
  return l;
}

std::optional<Release> parseRelease(std::string_view body) {
  auto j = ParseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  Release r;
  if (ReadField(*j, "version", r.version) || ReadField(*j, "engine_sha256", r.engine_sha256)) {
    return std::nullopt;
  }
  r.version = trim(r.version);
  r.engine_sha256 = ToLowerASCII(trim(r.engine_sha256));
  if (!r.Published()) return std::nullopt;
  return r;
}

std::optional<Release> FetchDovrinRelease(const Context& ctx) {
  auto creds = setup::LocalAgentCredentials();
  if (!creds) return std::nullopt;
  limitedContext lc(ctx, 8s);
  auto res = get(lc, creds->server, kVersionPath, creds->allow_insecure);
  if (!res) return std::nullopt;
  std::string body = readUpTo(*res, kReplyLimit);
  if (res->status_code != 200) return std::nullopt;
  return parseRelease(body);
}

// ---- Action ----------------------------------------------------------------------------------

std::optional<std::vector<std::int64_t>> splitVersion(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || n < 0) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool versionOlder(std::string_view installed_raw, std::string_view published_raw) {
  std::string installed = trim(installed_raw), published = trim(published_raw);
  if (published.empty() || installed == published) return false;
  auto p = splitVersion(published);
  if (!p) return false;
  auto i = installed.empty() ? std::nullopt : splitVersion(installed);
  if (!i) return true;
  for (std::size_t k = 0; k < std::max(i->size(), p->size()); k++) {
    std::int64_t a = k < i->size() ? (*i)[k] : 0, b = k < p->size() ? (*p)[k] : 0;
    if (a != b) return a < b;
  }
  return false;
}

bool sameHash(std::string_view a, std::string_view b) {
  return ToLowerASCII(TrimSpaceASCII(a)) == ToLowerASCII(TrimSpaceASCII(b));
}

std::string Action(const Local& installed, const Release& published, bool is_published) {
  if (!installed.Installed) return "install";
  if (!is_published) return "ready";
  if (!trim(installed.EngineSHA256).empty() && !trim(published.engine_sha256).empty()) {
    return sameHash(installed.EngineSHA256, published.engine_sha256) ? "ready" : "update";
  }
  return versionOlder(installed.Version, published.version) ? "update" : "ready";
}

std::string fileSHA256(const fs::path& path) {
  auto h = autoupdate::fileSHA256(path);
  return h ? *h : std::string();
}

// ---- Installer -------------------------------------------------------------------------------

std::string PublisherKey() {
  return QEL_DOVRIN_PUBLISHER_KEY;
}

fs::path CheckedInstallerDir() {
  return product::ProgramDataBase() / "QEL" / "dovrin-setup";
}

namespace {

// Streams at most limit + 1 bytes of the body into a new file at path (an old entry of that
// name goes first, never followed). Error texts are the route's.
Error downloadTo(netutil::Response& res, const fs::path& path, std::int64_t limit) {
  (void)RemoveFile(path);
  auto f = File::CreateNew(path, 0600);
  if (!f) return Error(std::string(kPrepareFailed));
  auto fail = [&] {
    (void)(*f)->Close();
    (void)RemoveFile(path);
    return Error(std::string(kDownloadFailed));
  };
  std::int64_t total = 0;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    std::int64_t want = std::min<std::int64_t>(sizeof buf, limit + 1 - total);
    if (want <= 0) break;
    auto n = res.body->Read(MutableByteView(buf, static_cast<std::size_t>(want)));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      res.body->Close();
      return fail();
    }
    if (Error e = (*f)->WriteAll(ByteView(buf, *n))) {
      res.body->Close();
      return fail();
    }
    total += static_cast<std::int64_t>(*n);
  }
  res.body->Close();
  if (total == 0 || total > limit) return fail();
  if (Error e = (*f)->Close()) {
    (void)RemoveFile(path);
    return Error(std::string(kDownloadFailed));
  }
  return {};
}

// Copies a file into a new file of the checked folder (an old entry of that name goes first).
// The program keeps the right to run where files carry one.
Error copyInto(const fs::path& from, const fs::path& to, unsigned mode) {
  (void)RemoveFile(to);
  auto in = File::OpenRead(from);
  if (!in) return in.error();
  auto out = File::CreateNew(to, mode);
  if (!out) return out.error();
  std::uint8_t buf[64 * 1024];
  for (;;) {
    auto n = (*in)->Read(std::span<std::uint8_t>(buf, sizeof buf));
    if (!n) return n.error();
    if (*n == 0) break;
    if (Error e = (*out)->WriteAll(ByteView(buf, *n))) return e;
  }
  return (*out)->Close();
}

// The checked folder, made when missing; refused when it is a link or others may write it.
Result<fs::path> checkedDir() {
  fs::path dir = CheckedInstallerDir();
  if (auto st = LstatPath(dir); st && (st->link || !st->dir)) {
    return Unexpected(Error("checked installer folder is not a plain folder"));
  }
  if (Error e = MakeDirs(dir, 0755)) return Unexpected(e);
  return dir;
}

std::mutex& launchMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Error LaunchDovrinSetup(const Context& ctx, const LaunchOptions& o) {
  std::lock_guard one(launchMu());
  auto creds = setup::LocalAgentCredentials();
  if (!creds || trim(creds->server).empty()) return Error(std::string(kDownloadFailed));
  limitedContext lc(ctx, o.timeout);
  auto res = get(lc, creds->server, kInstallerPath, creds->allow_insecure);
  if (!res) return Error(std::string(kDownloadFailed));
  if (res->status_code != 200) {
    (void)readUpTo(*res, kReplyLimit);
    return Error(std::string(kNotPublished));
  }
  auto temp = platform::EnsureKnownFolder(platform::KnownFolder::kTemp);
  if (!temp) {
    res->body->Close();
    return Error(std::string(kPrepareFailed));
  }
  fs::path download = *temp / kInstallerName;
  if (Error e = downloadTo(*res, download, o.limit)) return e;

  // Where signatures travel beside the program, the signature comes from the route beside it.
  std::string suffix(platform::DetachedSignatureSuffix());
  fs::path download_sig = download;
  download_sig += suffix;
  auto dropDownload = [&] {
    (void)RemoveFile(download);
    if (!suffix.empty()) (void)RemoveFile(download_sig);
  };
  if (!suffix.empty()) {
    auto sig = get(lc, creds->server, std::string(kInstallerPath) + suffix, creds->allow_insecure);
    std::string text;
    if (sig) text = readUpTo(*sig, kSignatureLimit + 1);
    if (!sig || sig->status_code != 200 || text.empty() || text.size() > kSignatureLimit ||
        WriteFileAtomic(download_sig, text, 0600)) {
      dropDownload();
      return Error(std::string(kDownloadFailed));
    }
  }

  // The copy that is checked is the one started: it lies where only administrators write, so
  // nobody can swap it between the check and the start.
  auto dir = checkedDir();
  if (!dir) {
    dropDownload();
    return Error(std::string(kPrepareFailed));
  }
  fs::path checked = *dir / kInstallerName;
  fs::path checked_sig = checked;
  checked_sig += suffix;
  auto dropChecked = [&] {
    (void)RemoveFile(checked);
    if (!suffix.empty()) (void)RemoveFile(checked_sig);
  };
  if (copyInto(download, checked, 0755) ||
      (!suffix.empty() && copyInto(download_sig, checked_sig, 0644)) ||
      !platform::OnlyAdminsMayWrite(checked)) {
    dropChecked();
    dropDownload();
    return Error(std::string(kPrepareFailed));
  }
  std::string publisher = o.publisher.empty() ? PublisherKey() : o.publisher;
  if (Error e = platform::VerifyCodeSignature(checked, publisher)) {
    dropChecked();
    dropDownload();
    return Error(std::string(kDownloadFailed));
  }
  Error started = o.start ? o.start(checked) : setup::RunElevatedVisible(checked);
  if (started) return Error(std::string(kLaunchRefused));
  return {};
}

}  // namespace qel::dovrinpkg
