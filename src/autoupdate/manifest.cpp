#include "autoupdate/manifest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "product/product.h"

#ifndef QEL_UPDATE_RELEASE_KEY
#define QEL_UPDATE_RELEASE_KEY ""
#endif

namespace qel::autoupdate {
namespace {

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

Error checkSignature(ByteView data, std::string_view signature, ByteView key) {
  // Line breaks inside the text are ignored as well as white space around it.
  std::string text;
  for (char c : TrimSpaceASCII(signature)) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  auto sig = Base64Decode(text);
  if (!sig) return Wrap(sig.error(), "decode manifest signature");
  // A build without a release key refuses every manifest; the text says why.
  if (key.empty()) return Error(std::string(kNoReleaseKey));
  if (key.size() != 32) return Error("invalid embedded update public key");
  if (sig->size() != 64 || !VerifyEd25519(data, *sig, key)) {
    return Error("invalid update manifest signature");
  }
  return {};
}

Result<Manifest> decodeManifest(ByteView data) {
  auto j = ParseJson(AsString(data));
  if (!j) return Unexpected(Wrap(j.error(), "decode update manifest"));
  if (!j->is_object()) {
    return Unexpected(Error("decode update manifest: manifest is not a JSON object"));
  }
  Manifest m;
  std::string published;
  for (Error err :
       {ReadField(*j, "schema", m.Schema), ReadField(*j, "channel", m.Channel),
        ReadField(*j, "build", m.Build), ReadField(*j, "agent_sha256", m.AgentSHA256),
        ReadField(*j, "gateway_sha256", m.GatewaySHA256),
        ReadField(*j, "updater_sha256", m.UpdaterSHA256),
        ReadField(*j, "agent2_sha256", m.Agent2SHA256),
        ReadField(*j, "gateway2_sha256", m.Gateway2SHA256), ReadField(*j, "version", m.Version),
        ReadField(*j, "published_at", published), ReadField(*j, "url", m.URL),
        ReadField(*j, "sha256", m.SHA256), ReadField(*j, "size", m.Size)}) {
    if (err) return Unexpected(Wrap(err, "decode update manifest"));
  }
  if (!published.empty()) {
    auto t = ParseRFC3339(published);
    if (!t) return Unexpected(Wrap(t.error(), "decode update manifest"));
    m.PublishedAt = *t;
  }
  return m;
}

Result<Manifest> readManifestFrom(const std::filesystem::path& dir) {
  auto data = ReadFileLimited(dir / "manifest.json", 1 << 20);
  if (!data) return Unexpected(data.error());
  auto sig = ReadFileLimited(dir / "manifest.sig", 1 << 16);
  if (!sig) return Unexpected(sig.error());
  return ParseAndVerifyManifest(AsBytes(*data), *sig);
}

}  // namespace

Error Manifest::Validate() const {
  if (Schema != 1) return Errorf("unsupported update manifest schema {}", Schema);
  if (Channel != "stable" && Channel != "preview") return Error("invalid update channel");
  if (!isHex64(Build)) return Error("invalid agent build hash");
  if (!isHex64(AgentSHA256)) return Error("invalid agent executable hash");
  if (!isHex64(GatewaySHA256)) return Error("invalid Gateway executable hash");
  if (!isHex64(UpdaterSHA256)) return Error("invalid updater executable hash");
  if (!Agent2SHA256.empty() && !isHex64(Agent2SHA256)) {
    return Error("invalid agent2 executable hash");
  }
  if (!Gateway2SHA256.empty() && !isHex64(Gateway2SHA256)) {
    return Error("invalid gateway2 executable hash");
  }
  if (!isHex64(SHA256)) return Error("invalid package hash");
  if (TrimSpaceASCII(Version).empty() || TrimSpaceASCII(URL).empty() || Size <= 0) {
    return Error("incomplete update manifest");
  }
  return {};
}

Bytes ReleasePublicKey() {
  auto key = HexDecode(QEL_UPDATE_RELEASE_KEY);
  if (!key) return {};
  return *key;
}

Result<Manifest> parseAndVerifyManifestWithKey(ByteView data, std::string_view signature,
                                               ByteView public_key) {
  if (Error err = checkSignature(data, signature, public_key)) return Unexpected(err);
  auto m = decodeManifest(data);
  if (!m) return m;
  if (Error err = m->Validate()) return Unexpected(err);
  return m;
}

Result<Manifest> ParseAndVerifyManifest(ByteView data, std::string_view signature) {
  Bytes key = ReleasePublicKey();
  return parseAndVerifyManifestWithKey(data, signature, key);
}

Error VerifySignature(ByteView data, std::string_view signature) {
  Bytes key = ReleasePublicKey();
  return checkSignature(data, signature, key);
}

std::string channelAgentHash(const Manifest& m) {
  if (product::IsV2() && !m.Agent2SHA256.empty()) return m.Agent2SHA256;
  return m.AgentSHA256;
}

std::string channelGatewayHash(const Manifest& m) {
  if (product::IsV2() && !m.Gateway2SHA256.empty()) return m.Gateway2SHA256;
  return m.GatewaySHA256;
}

std::string SHA256Hex(ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return HexEncode(ByteView(out, n));
}

Result<std::string> fileSHA256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof(buf));
    if (in.gcount() > 0) EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return Unexpected(PathError("read", path, EIO));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), out, &n);
  return HexEncode(ByteView(out, n));
}

std::filesystem::path UpdateDir() {
  return product::ConfigDir() / "updates";
}
std::filesystem::path StatusFile() {
  return UpdateDir() / "status.json";
}

Result<Manifest> ReadPendingManifest() {
  return readManifestFrom(UpdateDir() / "pending");
}
Result<Manifest> ReadInstalledManifest() {
  return readManifestFrom(UpdateDir() / "current");
}

Error writeAtomic(const std::filesystem::path& path, std::string_view data) {
  if (Error err = MakeDirs(path.parent_path())) return err;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return PathError("open", tmp, errno);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return PathError("write", tmp, EIO);
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::rename(tmp, path, ec);
  if (ec) return PathError("rename", tmp, ec.value());
  return {};
}

}  // namespace qel::autoupdate
