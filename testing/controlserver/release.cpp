#include "controlserver/release.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zip.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "platform/programfiles.h"

namespace qel::controlserver {

namespace {

constexpr std::string_view kTestBuildSeed =
    "fa803466784ad7140a52bf78a2405e0dbd6b4e3f75567b1c8dd742bc1df77968";

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexEncode(ByteView(d, sizeof d));
}

}  // namespace

ReleaseKey::ReleaseKey() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  key_ = k;
  std::size_t n = 32;
  pub_.resize(32);
  EVP_PKEY_get_raw_public_key(k, pub_.data(), &n);
}

ReleaseKey::ReleaseKey(std::string_view seed_hex) {
  auto seed = HexDecode(seed_hex);
  if (!seed || seed->size() != 32) throw std::runtime_error("release key: bad seed");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), 32);
  if (!k) throw std::runtime_error("release key: bad seed");
  key_ = k;
  std::size_t n = 32;
  pub_.resize(32);
  EVP_PKEY_get_raw_public_key(k, pub_.data(), &n);
}

ReleaseKey::~ReleaseKey() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string ReleaseKey::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  Bytes sig(64);
  std::size_t n = sig.size();
  EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  EVP_MD_CTX_free(md);
  return Base64Encode(ByteView(sig));
}

const ReleaseKey& TestBuildReleaseKey() {
  static const auto* k = new ReleaseKey(kTestBuildSeed);
  return *k;
}

std::string ZipOf(const std::map<std::string, std::string>& files) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (!z) throw std::runtime_error("zip: cannot create");
  zip_source_keep(out);
  for (const auto& [name, data] : files) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = s ? zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) throw std::runtime_error("zip: cannot add " + name);
    // Stored, not deflated: test packages carry large debug programs.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip: cannot close");
  std::string bytes;
  if (zip_source_open(out) == 0) {
    char buf[1 << 16];
    zip_int64_t n;
    while ((n = zip_source_read(out, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<std::size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&ze);
  return bytes;
}

AgentRelease MakeChannelRelease(const ReleaseKey& key,
                                const std::map<std::string, std::string>& files,
                                const AgentReleaseSpec& spec) {
  AgentRelease r;
  r.package = ZipOf(files);
  r.package_path =
      spec.package_path.empty() ? "/downloads/agent-" + spec.channel + ".zip" : spec.package_path;
  auto digest = [&](const std::string& name) {
    auto it = files.find(name);
    return it == files.end() ? std::string(64, '0') : sha256Hex(it->second);
  };
  nlohmann::ordered_json m{{"schema", 1},
                           {"channel", spec.channel},
                           {"build", digest("qel-agent2.exe")},
                           {"agent_sha256", digest("qel-agent2.exe")},
                           {"gateway_sha256", digest("qel-gateway2.exe")},
                           {"updater_sha256", digest("qel-updater.exe")},
                           {"agent2_sha256", digest("qel-agent2.exe")},
                           {"gateway2_sha256", digest("qel-gateway2.exe")},
                           {"version", spec.version},
                           {"published_at", spec.published_at},
                           {"url", r.package_path},
                           {"sha256", sha256Hex(r.package)},
                           {"size", r.package.size()}};
  r.manifest = m.dump();
  r.signature = key.Sign(r.manifest);
  return r;
}

AgentRelease MakeAgentRelease(const ReleaseKey& key,
                              const std::map<std::string, std::string>& files,
                              std::string_view version) {
  return MakeChannelRelease(
      key, files, {.version = std::string(version), .package_path = "/downloads/agent-stable.zip"});
}

AgentRelease MakeClientRelease(const ReleaseKey& key,
                               const std::map<std::string, std::string>& files,
                               std::string_view version) {
  AgentRelease r;
  r.package = ZipOf(files);
  r.package_path = "/downloads/client-ui.zip";
  auto it = files.find(platform::ProgramFile(platform::kRunnerProgram));
  nlohmann::ordered_json m{
      {"schema", 1},
      {"channel", "stable"},
      {"product", "ui"},
      {"version", version},
      {"exe", "qel_ui.exe"},
      {"exe_sha256", it == files.end() ? std::string(64, '0') : sha256Hex(it->second)},
      {"published_at", "2026-12-01T10:00:00Z"},
      {"url", r.package_path},
      {"sha256", sha256Hex(r.package)},
      {"size", r.package.size()}};
  r.manifest = m.dump();
  r.signature = key.Sign(r.manifest);
  return r;
}

}  // namespace qel::controlserver
