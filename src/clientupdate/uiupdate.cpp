#include "clientupdate/uiupdate.h"

#include <zip.h>

#include <openssl/evp.h>
#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "autoupdate/manifest.h"
#include "autoupdate/stage.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "clientupdate/release.h"
#include "clientupdate/uiapply.h"
#include "netutil/http.h"
#include "netutil/policy.h"
#include "netutil/url.h"
#include "platform/filemove.h"
#include "platform/programfiles.h"
#include "product/product.h"

namespace qel::clientupdate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstallList = ".qel-installed";

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<netutil::URL> endpoint(std::string_view server) {
  auto u = netutil::ParseURL(TrimSpaceASCII(server));
  if (!u || u->scheme.empty() || u->host.empty()) {
    return Unexpected(Error("не задан адрес сервера"));
  }
  return *u;
}

Result<std::string> absolute(const netutil::URL& base, std::string_view ref) {
  auto r = netutil::ParseURL(ref);
  if (!r) return Unexpected(r.error());
  return netutil::ResolveReference(base, *r).String();
}

// fetchLimited with the update service's texts.
Result<std::string> getLimited(const Context& ctx, const netutil::Client& client,
                               const std::string& url, std::size_t limit) {
  auto body = autoupdate::fetchLimited(ctx, client, url, limit);
  if (body) return body;
  std::string m = body.error().Message();
  if (m == "response too large") return Unexpected(Error("ответ сервера слишком большой"));
  if (m.starts_with("HTTP ")) {
    return Unexpected(Errorf("сервер ответил {}", m.substr(5, 3)));
  }
  return Unexpected(body.error());
}

// Names that Windows reads as another file or a device: trailing dot or space, CON, NUL, COM1...
bool windowsSpecial(std::string_view part) {
  if (part.empty() || part.back() == '.' || part.back() == ' ') return true;
  std::string base = ToLowerASCII(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const std::set<std::string> dev = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (dev.contains(base)) return true;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' &&
      base[3] <= '9') {
    return true;
  }
  return false;
}

// The entry's relative path with slashes, or an error.
Result<std::string> safeZipPath(std::string name) {
  Error bad("небезопасный путь в пакете");
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty() || name.find(':') != std::string::npos) return Unexpected(bad);
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return Unexpected(bad);
      parts.pop_back();
      continue;
    }
    if (windowsSpecial(part)) return Unexpected(bad);
    parts.push_back(part);
  }
  if (parts.empty()) return Unexpected(bad);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  // A case variant of a program name would shadow the real one on Windows.
  for (const std::string& n : {UiFile(), EngineFile()}) {
    if (out != n && EqualFoldASCII(out, n)) return Unexpected(bad);
  }
  return out;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

Result<Manifest> decode(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return Unexpected(Wrap(j.error(), "decode client manifest"));
  if (!j->is_object()) return Unexpected(Error("decode client manifest: not a JSON object"));
  Manifest m;
  for (Error err : {ReadField(*j, "schema", m.schema), ReadField(*j, "channel", m.channel),
                    ReadField(*j, "product", m.product), ReadField(*j, "version", m.version),
                    ReadField(*j, "exe", m.exe), ReadField(*j, "exe_sha256", m.exe_sha256),
                    ReadField(*j, "published_at", m.published_at), ReadField(*j, "url", m.url),
                    ReadField(*j, "sha256", m.sha256), ReadField(*j, "size", m.size)}) {
    if (err) return Unexpected(Wrap(err, "decode client manifest"));
  }
  // A present published_at must be a timestamp, an empty text too.
  if (j->contains("published_at") && !(*j)["published_at"].is_null()) {
    if (auto t = ParseRFC3339(m.published_at); !t) {
      return Unexpected(Wrap(t.error(), "decode client manifest"));
    }
  }
  return m;
}

std::mutex check_mu;

// Removes path when it is a link (so staging never writes through one); true when it is a
// real folder or absent afterwards.
Error refuseLink(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (!ec && fs::is_symlink(st)) fs::remove(p, ec);
  if (!ec && fs::exists(fs::symlink_status(p, ec)) && !fs::is_directory(fs::symlink_status(p)))
    return Errorf("{}: not a folder", p.string());
  return {};
}

Error writeStageFile(const fs::path& p, std::string_view data) {
  return WriteFileAtomic(p, data, 0644);
}

}  // namespace

std::string UiFile() {
  return platform::ProgramFile(kUiExe);
}

std::string EngineFile() {
  return platform::ProgramFile(kEngineExe);
}

Error Manifest::Validate() const {
  if (schema != 1) return Errorf("unsupported client manifest schema {}", schema);
  if (channel != "stable" && channel != "preview") return Error("invalid update channel");
  if (product != "gateway" && product != "native" && product != "ui") {
    return Error("invalid client product");
  }
  if (product == "ui" && exe != kUiExe) return Error("invalid ui executable");
  if (TrimSpaceASCII(version).empty() || TrimSpaceASCII(url).empty() ||
      TrimSpaceASCII(exe).empty()) {
    return Error("incomplete client manifest");
  }
  if (exe.find_first_of("/\\") != std::string::npos || exe == "." || exe == "..") {
    return Error("invalid client executable name");
  }
  if (!isHex64(exe_sha256) || !isHex64(sha256)) return Error("invalid client package hash");
  if (size < 1 || size > kPackageLimit) return Error("invalid client package size");
  return {};
}

Result<Manifest> verifyManifest(ByteView manifest, std::string_view signature) {
  if (Error e = autoupdate::VerifySignature(manifest, signature)) return Unexpected(e);
  auto m = decode(AsString(manifest));
  if (!m) return m;
  if (Error e = m->Validate()) return Unexpected(e);
  return m;
}

Result<Fetched> fetchManifest(const Context& ctx, const netutil::Client& client,
                              std::string_view server, std::string_view product,
                              std::string_view channel) {
  auto base = endpoint(server);
  if (!base) return Unexpected(base.error());
  std::string path = "/api/client-updates/" + netutil::EscapePath(product) + "/" +
                     netutil::EscapePath(channel) + "/";
  auto murl = absolute(*base, path + "manifest");
  auto surl = absolute(*base, path + "signature");
  if (!murl || !surl) return Unexpected(Error("не задан адрес сервера"));
  auto mb = getLimited(ctx, client, *murl, kManifestLimit);
  if (!mb) return Unexpected(Wrap(mb.error(), "манифест обновления"));
  auto sb = getLimited(ctx, client, *surl, kSignatureLimit);
  if (!sb) return Unexpected(Wrap(sb.error(), "подпись обновления"));
  auto m = verifyManifest(AsBytes(*mb), *sb);
  if (!m) return Unexpected(m.error());
  if (m->product != product || m->channel != channel) {
    return Unexpected(Error("манифест относится к другому пакету"));
  }
  return Fetched{*m, std::move(*mb), std::move(*sb)};
}

Result<std::string> fetchPackage(const Context& ctx, const netutil::Client& client,
                                 std::string_view server, const Manifest& m) {
  auto base = endpoint(server);
  if (!base) return Unexpected(base.error());
  auto url = absolute(*base, m.url);
  if (!url) return Unexpected(Wrap(url.error(), "пакет обновления"));
  auto pkg = getLimited(ctx, client, *url, static_cast<std::size_t>(kPackageLimit));
  if (!pkg) return Unexpected(Wrap(pkg.error(), "пакет обновления"));
  if (static_cast<std::int64_t>(pkg->size()) != m.size) {
    return Unexpected(Error("размер пакета не совпал с манифестом"));
  }
  if (!EqualFoldASCII(autoupdate::SHA256Hex(AsBytes(*pkg)), m.sha256)) {
    return Unexpected(Error("хеш пакета не совпал с манифестом"));
  }
  return pkg;
}

namespace {

using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

Result<ZipPtr> openZip(std::string_view package) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &ze);
  zip_t* raw = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!raw) {
    if (src) zip_source_free(src);
    Error e = Wrap(Error(zip_error_strerror(&ze)), "пакет обновления");
    zip_error_fini(&ze);
    return Unexpected(e);
  }
  zip_error_fini(&ze);
  return ZipPtr(raw);
}

// The content of entry i, at most the unpacked limit, handed to sink a piece at a time.
Error readEntryTo(zip_t* raw, zip_uint64_t i, const std::function<Error(ByteView)>& sink) {
  zip_file_t* f = zip_fopen_index(raw, i, 0);
  if (!f) return Errorf("пакет обновления: {}", zip_strerror(raw));
  std::int64_t total = 0;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    zip_int64_t r = zip_fread(f, buf.data(), buf.size());
    if (r < 0) {
      Error e = Errorf("пакет обновления: {}", zip_file_strerror(f));
      zip_fclose(f);
      return e;
    }
    if (r == 0) break;
    total += r;
    if (total > kUnpackedLimit) {
      zip_fclose(f);
      return Error("пакет клиента слишком большой");
    }
    if (Error e = sink(ByteView(buf.data(), static_cast<std::size_t>(r)))) {
      zip_fclose(f);
      return e;
    }
  }
  zip_fclose(f);
  return {};
}

Result<std::string> readEntry(zip_t* raw, zip_uint64_t i) {
  std::string data;
  if (Error e = readEntryTo(raw, i, [&](ByteView b) {
        data.append(reinterpret_cast<const char*>(b.data()), b.size());
        return Error();
      })) {
    return Unexpected(e);
  }
  return data;
}

// Writes entry i into out (created or truncated, mode) as it is read, hashing the same bytes.
Result<std::string> writeEntry(zip_t* raw, zip_uint64_t i, const fs::path& out, unsigned mode) {
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  if (!file) return Unexpected(PathError("open", out, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Unexpected(Error("sha256: init"));
  }
  Error err = readEntryTo(raw, i, [&](ByteView b) -> Error {
    EVP_DigestUpdate(md.get(), b.data(), b.size());
    file.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!file) return PathError("write", out, errno);
    return {};
  });
  file.close();
  if (!err && file.fail()) err = PathError("close", out, errno);
  if (err) return Unexpected(err);
  std::error_code ec;
  fs::permissions(out, static_cast<fs::perms>(mode), ec);
  if (ec) return Unexpected(PathError("chmod", out, ec.value()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return HexEncode(ByteView(digest, len));
}

}  // namespace

Result<std::string> readZipEntry(std::string_view package, std::string_view name) {
  auto z = openZip(package);
  if (!z) return Unexpected(z.error());
  zip_int64_t i = zip_name_locate(z->get(), std::string(name).c_str(), 0);
  if (i < 0) return Unexpected(Errorf("{}: нет в пакете", name));
  return readEntry(z->get(), static_cast<zip_uint64_t>(i));
}

Error extractUiZip(std::string_view package, const fs::path& target, const Manifest& m) {
  auto z = openZip(package);
  if (!z) return z.error();
  zip_t* raw = z->get();
  std::int64_t total = 0;
  std::string ui_hash;
  bool engine = false;
  zip_int64_t n = zip_get_num_entries(raw, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(raw, i, 0, &st) != 0 || !st.name) return Error("пакет обновления: zip");
    std::string name = st.name;
    auto rel = safeZipPath(name);
    if (!rel) return rel.error();
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(raw, i, 0, &opsys, &attr);
    unsigned mode = attr >> 16;
    if (opsys == ZIP_OPSYS_UNIX && (mode & 0170000) == 0120000) {
      return Error("пакет содержит ссылку");
    }
    fs::path out = target / fs::path(*rel);
    bool dir = name.ends_with('/') || name.ends_with('\\') ||
               (opsys == ZIP_OPSYS_UNIX && (mode & 0170000) == 0040000);
    if (dir) {
      if (Error e = MakeDirs(out)) return e;
      continue;
    }
    total += static_cast<std::int64_t>(st.size);
    if (total > kUnpackedLimit) return Error("пакет клиента слишком большой");
    if (Error e = MakeDirs(out.parent_path())) return e;
    // Programs stay runnable where their names carry no ".exe": the package's own programs, and
    // entries the package marks executable.
    unsigned file_mode = autoupdate::updateFileMode(*rel);
    if (*rel == UiFile() || *rel == EngineFile() ||
        (opsys == ZIP_OPSYS_UNIX && (mode & 0111) != 0)) {
      file_mode = 0755;
    }
    // Each entry is written as it is read and hashed in the same pass, never held whole.
    auto hash = writeEntry(raw, static_cast<zip_uint64_t>(i), out, file_mode);
    if (!hash) return hash.error();
    if (*rel == UiFile()) ui_hash = *hash;
    if (*rel == EngineFile()) engine = true;
  }
  if (ui_hash.empty() || !EqualFoldASCII(ui_hash, m.exe_sha256)) {
    return Error("хеш программы не совпал с манифестом");
  }
  if (!engine) return Error("в пакете нет локальной части клиента");
  return {};
}

fs::path uiUpdateDir() {
  return product::ProgramDataBase() / "QEL" / "ui-update";
}

fs::path uiStageDir() {
  return uiUpdateDir() / "next";
}

Error stageUiPackage(std::string_view package, const Manifest& m, std::string_view manifest_bytes,
                     std::string_view signature_bytes) {
  if (m.exe != kUiExe) return Error("invalid ui executable");
  fs::path dir = uiUpdateDir();
  std::error_code ec;
  if (Error e = refuseLink(dir)) return e;
  // Only administrators and the service write here (owner-only write on this platform).
  if (Error e = MakeDirs(dir, 0755)) return e;
  fs::remove(dir / "ready", ec);
  fs::path unpack = dir / "unpack";
  fs::remove_all(unpack, ec);
  auto fail = [&](Error e) {
    fs::remove_all(unpack, ec);
    return e;
  };
  if (Error e = MakeDirs(unpack, 0755)) return fail(e);
  if (Error e = extractUiZip(package, unpack, m)) return fail(e);
  for (auto [name, data] :
       {std::pair{"manifest.json", manifest_bytes}, std::pair{"manifest.sig", signature_bytes},
        std::pair{"client.zip", package}}) {
    if (Error e = writeStageFile(unpack / name, data)) return fail(e);
  }
  fs::remove_all(uiStageDir(), ec);
  fs::rename(unpack, uiStageDir(), ec);
  if (ec) return fail(PathError("rename", unpack, ec.value()));
  nlohmann::ordered_json meta{{"version", m.version}, {"exe_sha256", m.exe_sha256}};
  if (Error e = writeStageFile(dir / "next.meta", meta.dump())) return e;
  return writeStageFile(dir / "ready", m.version);
}

const Error& ErrUiReject = *new Error("ui package rejected");

Result<std::string> readExactHash(const fs::path& file, std::string_view sha256,
                                  std::int64_t size) {
  if (size < 1 || size > kPackageLimit) return Unexpected(ErrUiReject);
  auto data = ReadFileLimited(file, static_cast<std::size_t>(size) + 1);
  if (!data) {
    if (Is(data.error(), ErrFileTooLarge)) return Unexpected(ErrUiReject);
    return Unexpected(data.error());
  }
  if (static_cast<std::int64_t>(data->size()) != size ||
      !EqualFoldASCII(autoupdate::SHA256Hex(AsBytes(*data)), sha256)) {
    return Unexpected(ErrUiReject);
  }
  return data;
}

Result<StagedPackage> readStagedUiPackage() {
  auto mb = ReadFileLimited(uiStageDir() / "manifest.json", kManifestLimit);
  if (!mb) return Unexpected(mb.error());
  auto sb = ReadFileLimited(uiStageDir() / "manifest.sig", kSignatureLimit);
  if (!sb) return Unexpected(sb.error());
  auto m = verifyManifest(AsBytes(*mb), *sb);
  if (!m) return Unexpected(m.error());
  if (m->product != "ui" || m->exe != kUiExe) {
    return Unexpected(Error("staged manifest is not the ui client"));
  }
  auto pkg = readExactHash(uiStageDir() / "client.zip", m->sha256, m->size);
  if (!pkg) return Unexpected(pkg.error());
  return StagedPackage{*m, std::move(*pkg)};
}

bool uiStageSigned() {
  for (auto name : {"manifest.json", "manifest.sig", "client.zip"}) {
    std::error_code ec;
    auto st = fs::symlink_status(uiStageDir() / name, ec);
    if (ec || !fs::is_regular_file(st) || fs::file_size(uiStageDir() / name, ec) == 0) return false;
  }
  return true;
}

bool stagedMatches(const Manifest& m) {
  if (!uiStageSigned()) return false;
  auto meta = ReadFileLimited(uiUpdateDir() / "next.meta", 65536);
  if (!meta) return false;
  auto j = ParseJson(*meta);
  std::string version, hash;
  if (!j || !j->is_object() || ReadField(*j, "version", version) ||
      ReadField(*j, "exe_sha256", hash)) {
    return false;
  }
  auto exe = autoupdate::fileSHA256(uiStageDir() / UiFile());
  return exe && version == m.version && EqualFoldASCII(hash, m.exe_sha256) &&
         EqualFoldASCII(*exe, m.exe_sha256);
}

void clearStaged(std::string_view product) {
  if (product != "ui") return;
  std::error_code ec;
  fs::remove_all(uiUpdateDir(), ec);
}

namespace {

enum class Decision { kCurrentSame, kCurrentInstalled, kStaged, kAvailable };

Decision decide(const Manifest& m, const fs::path& program, std::string& installed) {
  auto hash = autoupdate::fileSHA256(program);
  installed = readLocalVersion(program);
  bool newer = Newer(m.version, installed);
  if (hash && !hash->empty() && EqualFoldASCII(*hash, m.exe_sha256) &&
      (installed.empty() || !newer)) {
    return Decision::kCurrentSame;
  }
  if (!installed.empty() && !newer) return Decision::kCurrentInstalled;
  return stagedMatches(m) ? Decision::kStaged : Decision::kAvailable;
}

const char* kCurrentText = "Установлена последняя версия.";
Outcome staged(const std::string& v) {
  return {"staged", v, "Версия " + v + " скачана. Она откроется при следующем запуске."};
}

// The probe's answer; "available" when a download is due. clear: a current program removes the
// stage.
Result<Outcome> decideUpdate(const Context& ctx, const netutil::Client& client,
                             std::string_view server, std::string_view product,
                             std::string_view channel, const fs::path& program, bool clear,
                             Fetched* fetched) {
  if (TrimSpaceASCII(program.string()).empty()) {
    return Unexpected(Error("не найден файл программы"));
  }
  auto f = fetchManifest(ctx, client, server, product, channel);
  if (!f) return Unexpected(f.error());
  std::string installed;
  const std::string v = f->manifest.version;
  Decision d = decide(f->manifest, program, installed);
  if (fetched) *fetched = std::move(*f);
  switch (d) {
    case Decision::kCurrentSame:
      if (clear) clearStaged(product);
      return Outcome{"current", v, kCurrentText};
    case Decision::kCurrentInstalled:
      return Outcome{"current", installed, kCurrentText};
    case Decision::kStaged:
      return staged(v);
    case Decision::kAvailable:
      break;
  }
  return Outcome{"available", v, "Есть новая версия " + v + "."};
}

}  // namespace

Result<Outcome> Describe(const Context& ctx, const netutil::Client& client, std::string_view server,
                         std::string_view product, std::string_view channel,
                         const fs::path& program) {
  return decideUpdate(ctx, client, server, product, channel, program, false, nullptr);
}

Result<Outcome> Check(const Context& ctx, const netutil::Client& client, std::string_view server,
                      std::string_view product, std::string_view channel, const fs::path& program) {
  std::lock_guard lk(check_mu);
  Fetched fetched;
  const Fetched* f = &fetched;
  auto o = decideUpdate(ctx, client, server, product, channel, program, true, &fetched);
  if (!o || o->state != "available") return o;
  const std::string& v = f->manifest.version;
  auto pkg = fetchPackage(ctx, client, server, f->manifest);
  if (!pkg) return Unexpected(pkg.error());
  if (Error e = stageUiPackage(*pkg, f->manifest, f->manifest_bytes, f->signature_bytes)) {
    clearStaged(product);
    return Unexpected(e);
  }
  return staged(v);
}

const Error& ErrNotClientFolder = *new Error("not a client folder");

Error installVerifiedUi(const fs::path& target, const StagedPackage& p) {
  if (TrimSpaceASCII(p.manifest.version).empty()) return Error("invalid ui executable");
  std::error_code ec;
  // Only a copy this function installed is replaced: a folder holding the program by chance
  // (a download folder) is refused.
  std::set<std::string> ours;
  bool exists = fs::exists(fs::symlink_status(target, ec));
  if (exists) {
    if (fs::is_symlink(fs::symlink_status(target, ec)) || !fs::is_directory(target, ec)) {
      return Wrap(ErrNotClientFolder, target.string());
    }
    auto list = ReadFileLimited(target / kInstallList, 1 << 20);
    bool empty = fs::is_empty(target, ec);
    if (!list && !empty) return Wrap(ErrNotClientFolder, target.string());
    if (list) {
      std::size_t i = 0;
      while (i < list->size()) {
        std::size_t j = list->find('\n', i);
        if (j == std::string::npos) j = list->size();
        if (j > i) ours.insert(list->substr(i, j - i));
        i = j + 1;
      }
    }
  }
  fs::path parent = target.parent_path();
  if (Error e = MakeDirs(parent)) return e;
  auto rnd = RandomBytes(8);
  if (!rnd) return rnd.error();
  fs::path fresh = parent / (".client-new-" + HexEncode(*rnd));
  if (!fs::create_directory(fresh, ec) || ec) return Errorf("{}: {}", fresh.string(), ec.message());
  auto fail = [&](Error e) {
    fs::remove_all(fresh, ec);
    return e;
  };
  if (Error e = extractUiZip(p.package, fresh, p.manifest)) return fail(e);
  std::string version(TrimSpaceASCII(p.manifest.version));
  if (Error e = WriteFileAtomic(fresh / "release-version.txt", version + "\n")) return fail(e);
  // The install list: every file of the new copy.
  std::string list;
  std::set<std::string> installed;
  for (auto it = fs::recursive_directory_iterator(fresh, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), fresh).generic_string();
    installed.insert(rel);
    list += rel + "\n";
  }
  list += std::string(kInstallList) + "\n";
  if (Error e = WriteFileAtomic(fresh / kInstallList, list)) return fail(e);
  // Files the user put into the old copy move along into the new one.
  if (exists) {
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), target).generic_string();
      if (ours.contains(rel) || installed.contains(rel)) continue;
      fs::create_directories((fresh / rel).parent_path(), ec);
      fs::copy_file(it->path(), fresh / rel, ec);
      if (ec) return fail(Errorf("{}: {}", it->path().string(), ec.message()));
    }
  }
  fs::path old = target;
  old += ".old";
  fs::remove_all(old, ec);
  if (exists) {
    if (Error e = platform::MovePath(target, old)) return fail(e);
  }
  if (Error e = platform::MovePath(fresh, target)) {
    if (exists) (void)platform::MovePath(old, target);
    return fail(e);
  }
  fs::remove_all(old, ec);
  return {};
}

Error InstallUiClient(const Context& ctx, std::string_view server, const fs::path& target) {
  if (!uiClientOS()) return Error("клиент поддерживается начиная с Windows 10");
  netutil::Client client =
      netutil::HTTPClient(netutil::NeedsTLSSkipVerify(server), std::chrono::seconds(600));
  auto f = fetchManifest(ctx, client, server, "ui", "stable");
  if (!f) return f.error();
  auto pkg = fetchPackage(ctx, client, server, f->manifest);
  if (!pkg) return pkg.error();
  return installVerifiedUi(target, {f->manifest, std::move(*pkg)});
}

}  // namespace qel::clientupdate
