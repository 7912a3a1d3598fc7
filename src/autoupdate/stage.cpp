#include "autoupdate/stage.h"

#include <zip.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "autoupdate/manifest.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "netutil/url.h"

namespace qel::autoupdate {

namespace fs = std::filesystem;

namespace {

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using zipPtr = std::unique_ptr<zip_t, zipCloser>;

Result<zipPtr> openZip(std::string_view data) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!src) {
    Error e(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Unexpected(e);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    zip_source_free(src);
    Error e = Errorf("zip: {}", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Unexpected(e);
  }
  zip_error_fini(&ze);
  return zipPtr(z);
}

// Calls fn(name, index, declared size) for each top-level file entry, in archive order, after
// the size checks; fn's error ends the walk.
Error walkTopLevel(zip_t* z,
                   const std::function<Error(const std::string&, zip_uint64_t, std::int64_t)>& fn,
                   const std::function<bool(const std::string&)>& wanted) {
  std::int64_t sum = 0;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !st.name) continue;
    std::string name = st.name;
    if (name.empty() || name.back() == '/') continue;  // a folder
    std::string base = fs::path(name).filename().string();
    if (base != name || base == "." || base.empty() || name.find('\\') != std::string::npos)
      continue;
    if (!wanted(name)) continue;
    auto size = static_cast<std::int64_t>(st.size);
    if (size > kMaxPackageBytes) return Errorf("update entry \"{}\" is too large", name);
    sum += size;
    if (sum > kMaxPackageBytes) return Error("uncompressed update package is too large");
    if (Error e = fn(name, static_cast<zip_uint64_t>(i), size)) return e;
  }
  return {};
}

Result<std::string> readEntry(zip_t* z, zip_uint64_t index, const std::string& name) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return Unexpected(Errorf("zip: {}", zip_strerror(z)));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t r = zip_fread(f, buf, sizeof buf);
    if (r < 0) {
      Error e = Errorf("zip: {}", zip_file_strerror(f));
      zip_fclose(f);
      return Unexpected(e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
    if (static_cast<std::int64_t>(out.size()) > kMaxPackageBytes) {
      zip_fclose(f);
      return Unexpected(Errorf("update entry \"{}\" is too large", name));
    }
  }
  zip_fclose(f);
  return out;
}

}  // namespace

unsigned updateFileMode(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".exe" ? 0755 : 0644;
}

Result<std::string> fetchLimited(const Context& ctx, const netutil::Client& client,
                                 std::string_view url, std::size_t limit) {
  auto resp = client.Get(ctx, url);
  if (!resp) return Unexpected(resp.error());
  if (resp->status_code != 200) {
    resp->body->Close();
    return Unexpected(Errorf("HTTP {}", resp->status));
  }
  auto body = resp->ReadBody(limit + 1);
  if (!body) {
    resp->body->Close();
    if (body.error().Message() == "http: response body too large") {
      return Unexpected(Error("response too large"));
    }
    return Unexpected(body.error());
  }
  if (body->size() > limit) return Unexpected(Error("response too large"));
  return body;
}

Error extractHashedMembers(std::string_view package, const fs::path& folder,
                           const std::map<std::string, std::string>& wanted) {
  auto z = openZip(package);
  if (!z) return z.error();
  std::set<std::string> written;
  Error err = walkTopLevel(
      z->get(),
      [&](const std::string& name, zip_uint64_t index, std::int64_t) -> Error {
        auto data = readEntry(z->get(), index, name);
        if (!data) return data.error();
        if (ToLowerASCII(SHA256Hex(AsBytes(*data))) != ToLowerASCII(wanted.at(name))) {
          return Errorf("{} hash mismatch", name);
        }
        if (Error e = WriteFileAtomic(folder / name, *data, updateFileMode(name))) return e;
        written.insert(name);
        return {};
      },
      [&](const std::string& name) { return wanted.count(name) && !written.count(name); });
  if (err) return err;
  for (const auto& [name, _] : wanted) {
    if (!written.count(name)) return Errorf("update package is missing {}", name);
  }
  return {};
}

Error extractNamedMembers(std::string_view package, const fs::path& folder,
                          const std::vector<std::string>& names) {
  auto z = openZip(package);
  if (!z) return z.error();
  std::set<std::string> want(names.begin(), names.end());
  return walkTopLevel(
      z->get(),
      [&](const std::string& name, zip_uint64_t index, std::int64_t) -> Error {
        auto data = readEntry(z->get(), index, name);
        if (!data) return data.error();
        return WriteFileAtomic(folder / name, *data, updateFileMode(name));
      },
      [&](const std::string& name) { return want.count(name) > 0; });
}

Result<std::string> resolveUpdatePath(std::string_view server, std::string_view path) {
  std::string s(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto base = netutil::ParseURL(s + "/");
  if (!base) return Unexpected(base.error());
  auto ref = netutil::ParseURL(path);
  if (!ref) return Unexpected(ref.error());
  return netutil::ResolveReference(*base, *ref).String();
}

Result<SignedManifest> fetchSignedManifest(const Context& ctx, const netutil::Client& client,
                                           std::string_view server, std::string_view channel,
                                           ByteView key) {
  std::string route = fmt::format("/api/agent-updates/{}/", channel);
  auto murl = resolveUpdatePath(server, route + "manifest");
  if (!murl) return Unexpected(murl.error());
  auto surl = resolveUpdatePath(server, route + "signature");
  if (!surl) return Unexpected(surl.error());
  SignedManifest out;
  auto manifest = fetchLimited(ctx, client, *murl, 65536);
  if (!manifest) return Unexpected(Wrap(manifest.error(), "fetch update manifest"));
  auto sig = fetchLimited(ctx, client, *surl, 4096);
  if (!sig) return Unexpected(Wrap(sig.error(), "fetch update signature"));
  auto m = parseAndVerifyManifestWithKey(AsBytes(*manifest), *sig, key);
  if (!m) return Unexpected(m.error());
  if (m->Channel != channel) return Unexpected(Error("update manifest channel mismatch"));
  return SignedManifest{std::move(*m), std::move(*manifest), std::move(*sig)};
}

Result<std::string> downloadVerifiedPackage(const Context& ctx, const netutil::Client& client,
                                            std::string_view server, const Manifest& m) {
  if (!netutil::ParseURL(m.URL)) {
    return Unexpected(Wrap(netutil::ParseURL(m.URL).error(), "invalid package URL"));
  }
  auto url = resolveUpdatePath(server, m.URL);
  if (!url) return Unexpected(Wrap(url.error(), "invalid package URL"));
  auto pkg = fetchLimited(ctx, client, *url, static_cast<std::size_t>(kMaxPackageBytes));
  if (!pkg) return Unexpected(Wrap(pkg.error(), "download update package"));
  if (static_cast<std::int64_t>(pkg->size()) != m.Size) {
    return Unexpected(Errorf("update package size mismatch: got {}, want {}", pkg->size(), m.Size));
  }
  if (SHA256Hex(AsBytes(*pkg)) != m.SHA256) {
    return Unexpected(Error("update package SHA-256 mismatch"));
  }
  return pkg;
}

Result<std::string> stageStableAgentBinariesWithKey(const Context& ctx,
                                                    const netutil::Client* client,
                                                    std::string_view server, const fs::path& folder,
                                                    Progress progress, ByteView public_key) {
  if (!client) return Unexpected(Error("http client is nil"));
  if (!progress) progress = [](const std::string&) {};
  progress("Проверяю подпись выпуска…");
  auto fetched = fetchSignedManifest(ctx, *client, server, "stable", public_key);
  if (!fetched) return Unexpected(fetched.error());
  const Manifest* m = &fetched->manifest;
  if (m->Agent2SHA256.empty() || m->UpdaterSHA256.empty()) {
    return Unexpected(Error("stable package has no 2.0 agent"));
  }
  progress("Скачиваю агента…");
  auto pkg = downloadVerifiedPackage(ctx, *client, server, *m);
  if (!pkg) return Unexpected(pkg.error());
  if (Error e = MakeDirs(folder, 0755)) return Unexpected(e);
  if (Error e = extractHashedMembers(
          *pkg, folder,
          {{"qel-agent2.exe", m->Agent2SHA256}, {"qel-updater.exe", m->UpdaterSHA256}})) {
    return Unexpected(e);
  }
  if (Error e = extractNamedMembers(*pkg, folder, {"qel-tray.exe"})) return Unexpected(e);
  return m->Version;
}

Result<std::string> StageStableAgentBinaries(const Context& ctx, const netutil::Client* client,
                                             std::string_view server, const fs::path& folder,
                                             Progress progress) {
  return stageStableAgentBinariesWithKey(ctx, client, server, folder, std::move(progress),
                                         ReleasePublicKey());
}

}  // namespace qel::autoupdate
