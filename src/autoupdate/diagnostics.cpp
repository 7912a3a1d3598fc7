#include "autoupdate/diagnostics.h"

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "autoupdate/manifest.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "platform/folderhandle.h"
#include "product/product.h"

namespace qel::autoupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPrintTail = 16384;
constexpr std::size_t kLogTail = 1048576;
constexpr std::size_t kCrashTail = 262144;

// Whole files of the update folder ("/" separates folders).
constexpr const char* kWholeFiles[] = {"status.json", "updater.log", "pending/manifest.json",
                                       "current/manifest.json"};
// The print exchange files and their names in the archive.
constexpr std::pair<const char*, const char*> kPrintFiles[] = {
    {"response.json", "print-response.json"},
    {"trace.txt", "print-trace.txt"},
    {"last-error.txt", "print-last-error.txt"},
    {"last-ok.txt", "print-last-ok.txt"},
    {"ports.txt", "print-ports.txt"}};
constexpr const char* kLogs[] = {
    "agent-broker.log",       "agent-helper.log",       "agent.log",
    "agent-screen.log",       "agent-broker-crash.log", "agent-helper-crash.log",
    "agent-screen-crash.log", "agent-crash.log",        "support-view.log",
    "tray-helper.log"};

// What marks a secret: tokens (any key or header naming one, bearer and JWT values), keys and
// passwords. Matched on the lower-cased text.
constexpr std::string_view kSecretPatterns[] = {
    "token",         "bearer ",     "jwt",    "password", "passwd", "пароль",
    "private_key",   "private key", "secret", "api_key",  "apikey", "update-signing",
    "authorization", "key=",        "key\":", "key\" :"};

// The zip extra field of Unix times ("UT").
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;

class archive {
 public:
  archive(WallTime now) : now_(std::chrono::system_clock::to_time_t(now)) {
    zip_error_init(&ze_);
    out_ = zip_source_buffer_create(nullptr, 0, 0, &ze_);
    if (out_) {
      zip_ = zip_open_from_source(out_, ZIP_TRUNCATE, &ze_);
      if (zip_) {
        zip_source_keep(out_);
      } else {
        zip_source_free(out_);
        out_ = nullptr;
      }
    }
  }
  ~archive() {
    if (zip_) zip_discard(zip_);
    if (out_) zip_source_free(out_);
    zip_error_fini(&ze_);
  }
  bool ok() const { return zip_ != nullptr; }

  Error Add(const std::string& name, std::string data) {
    if (total_ + data.size() > kDiagnosticsBudget) return Error("diagnostics package too large");
    const std::string& kept = data_.emplace_back(std::move(data));
    zip_source_t* s = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
    if (!s) return Errorf("zip: {}", zip_strerror(zip_));
    zip_int64_t idx = zip_file_add(zip_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      return Errorf("zip: {}", zip_strerror(zip_));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 0) != 0 || setTimeUTC(i) != 0) {
      return Errorf("zip: {}", zip_strerror(zip_));
    }
    total_ += kept.size();
    return {};
  }

  // The entry's time in UTC: the DOS fields hold the UTC wall time (libzip's own setter would
  // store local time), and the extended-timestamp field (0x5455) the exact time, for readers
  // that know it.
  int setTimeUTC(zip_uint64_t i) {
    std::tm t{};
    gmtime_r(&now_, &t);
    if (t.tm_year < 80) {  // DOS dates begin in 1980
      t = std::tm{};
      t.tm_year = 80;
      t.tm_mday = 1;
    }
    auto dos_time = static_cast<zip_uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    auto dos_date =
        static_cast<zip_uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    if (zip_file_set_dostime(zip_, i, dos_time, dos_date, 0) != 0) return -1;
    auto unix_time = static_cast<std::uint32_t>(now_);
    const zip_uint8_t ut[5] = {
        1,  // the modification time follows
        static_cast<zip_uint8_t>(unix_time), static_cast<zip_uint8_t>(unix_time >> 8),
        static_cast<zip_uint8_t>(unix_time >> 16), static_cast<zip_uint8_t>(unix_time >> 24)};
    return zip_file_extra_field_set(zip_, i, kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut,
                                    ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
  }

  Result<Bytes> Close() {
    if (zip_close(zip_) != 0) return Unexpected(Errorf("zip: {}", zip_strerror(zip_)));
    zip_ = nullptr;
    Bytes out;
    if (zip_source_open(out_) != 0) return Unexpected(Error("zip: cannot read the archive"));
    std::uint8_t buf[4096];
    zip_int64_t n;
    while ((n = zip_source_read(out_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    zip_source_close(out_);
    if (n < 0) return Unexpected(Error("zip: cannot read the archive"));
    return out;
  }

 private:
  zip_error_t ze_;
  zip_source_t* out_ = nullptr;
  zip_t* zip_ = nullptr;
  std::time_t now_;
  std::size_t total_ = 0;
  std::list<std::string> data_;  // the entries' bytes, kept until the archive is written
};

// The folder of a relative name ("pending/manifest.json" -> the handle of "pending"), never
// through a link.
Result<platform::FolderHandle> folderOf(const platform::FolderHandle& root, std::string_view rel,
                                        std::string& leaf) {
  platform::FolderHandle dir = root;
  for (std::size_t slash; (slash = rel.find('/')) != std::string_view::npos;) {
    auto sub = dir.Sub(rel.substr(0, slash));
    if (!sub) return Unexpected(sub.error());
    dir = std::move(*sub);
    rel.remove_prefix(slash + 1);
  }
  leaf = std::string(rel);
  return dir;
}

Error addWhole(archive& zip, const platform::FolderHandle* root, const std::string& rel) {
  if (!root) return {};
  std::string leaf;
  auto dir = folderOf(*root, rel, leaf);
  if (!dir) return {};
  // Plain, single-named files of at most the budget; anything else is left out.
  auto data = dir->ReadFile(leaf, kDiagnosticsBudget);
  if (!data || containsSecrets(*data)) return {};
  return zip.Add(rel, std::move(*data));
}

Error addTail(archive& zip, const platform::FolderHandle* dir, const std::string& name,
              const std::string& entry, std::size_t tail) {
  if (!dir) return {};
  auto data = dir->ReadTail(name, tail);
  if (!data) return {};
  return zip.Add(entry, redactSecretLines(*data));
}

std::optional<platform::FolderHandle> openDir(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  auto h = platform::FolderHandle::Open(p);
  if (!h) return std::nullopt;
  return std::move(*h);
}

const platform::FolderHandle* ptr(const std::optional<platform::FolderHandle>& h) {
  return h ? &*h : nullptr;
}

}  // namespace

bool containsSecrets(std::string_view text) {
  std::string lower = ToLowerASCII(text);
  for (std::string_view p : kSecretPatterns) {
    if (lower.find(p) != std::string::npos) return true;
  }
  // Capitalised Cyrillic is not lowered above.
  return text.find("Пароль") != std::string_view::npos ||
         text.find("ПАРОЛЬ") != std::string_view::npos;
}

std::string redactSecretLines(std::string_view text) {
  if (!containsSecrets(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view piece = text.substr(0, len);
    if (containsSecrets(piece)) {
      out += "[redacted]\n";
    } else {
      out.append(piece);
    }
    text.remove_prefix(len);
  }
  return out;
}

DiagnosticsSources DefaultDiagnosticsSources(std::vector<PrintFolder> print_folders) {
  return {UpdateDir(), product::ConfigDir(), std::move(print_folders), nullptr};
}

Result<Bytes> BuildDiagnosticsZip(const DiagnosticsSources& src) {
  WallTime now = (src.clock ? *src.clock : RealClock()).WallNow();
  archive zip(now);
  if (!zip.ok()) return Unexpected(Error("zip: cannot create the archive"));
  std::string meta = fmt::format("collected_at={}\nupdate_dir={}\n",
                                 FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now)),
                                 src.update_dir.string());
  if (Error e = zip.Add("meta.txt", std::move(meta))) return Unexpected(e);
  auto updates = openDir(src.update_dir);
  for (const char* rel : kWholeFiles) {
    if (Error e = addWhole(zip, ptr(updates), rel)) return Unexpected(e);
  }
  for (const PrintFolder& pf : src.print_folders) {
    auto dir = openDir(pf.path);
    for (auto [file, entry] : kPrintFiles) {
      if (Error e = addTail(zip, ptr(dir), file, "logs/" + pf.label + "/" + entry, kPrintTail)) {
        return Unexpected(e);
      }
    }
  }
  auto config = openDir(src.config_dir);
  for (const char* name : kLogs) {
    std::string n = name;
    std::size_t tail = n.ends_with("-crash.log") ? kCrashTail : kLogTail;
    if (Error e = addTail(zip, ptr(config), n, "logs/" + n, tail)) return Unexpected(e);
  }
  return zip.Close();
}

}  // namespace qel::autoupdate
