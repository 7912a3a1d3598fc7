// The signed update manifests (the agent's and the UI package's) and the companion installer's
// release record. The harness signs the input with the key that test builds trust, so that the
// decoders behind the signature check are reached; a manifest that is accepted keeps the field
// limits, and a changed byte or a signature of other bytes is refused. The first input byte
// picks what is read.
#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <string>

#include "autoupdate/manifest.h"
#include "base/encoding.h"
#include "clientupdate/uiupdate.h"
#include "dovrinpkg/dovrin.h"
#include "util/fuzzconn.h"

using qel::Bytes;
using qel::ByteView;
using qel::fuzz::Check;

namespace {

// The fixed test release key (its public half is QEL_UPDATE_RELEASE_KEY of the test presets).
constexpr std::string_view kTestSeed =
    "fa803466784ad7140a52bf78a2405e0dbd6b4e3f75567b1c8dd742bc1df77968";

EVP_PKEY* key() {
  static EVP_PKEY* k = [] {
    auto seed = qel::HexDecode(kTestSeed);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), 32);
  }();
  return k;
}

Bytes publicKey() {
  Bytes pub(32);
  std::size_t n = pub.size();
  EVP_PKEY_get_raw_public_key(key(), pub.data(), &n);
  return pub;
}

std::string sign(ByteView data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  std::size_t n = sig.size();
  Check(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key()) == 1 &&
            EVP_DigestSign(md.get(), sig.data(), &n, data.data(), data.size()) == 1,
        "the harness signs");
  return qel::Base64Encode(sig);
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A copy of data with one byte changed.
Bytes tampered(ByteView data, std::size_t at) {
  Bytes t(data.begin(), data.end());
  t[at % t.size()] ^= 0x01;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  qel::fuzz::Input in(raw, size);
  std::uint8_t mode = in.Byte();
  std::string_view rest = in.Rest();
  ByteView data(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  switch (mode % 4) {
    case 0: {
      static const Bytes pub = publicKey();
      std::string sig = sign(data);
      auto m = qel::autoupdate::parseAndVerifyManifestWithKey(data, sig, pub);
      if (!m) break;
      Check(!m->Validate(), "an accepted agent manifest is valid");
      Check(!data.empty() &&
                !qel::autoupdate::parseAndVerifyManifestWithKey(tampered(data, mode), sig, pub),
            "a changed agent manifest is refused");
      break;
    }
    case 1: {
      std::string sig = sign(data);
      auto m = qel::clientupdate::verifyManifest(data, sig);
      if (!m) break;
      Check(m->size >= 1 && m->size <= qel::clientupdate::kPackageLimit,
            "UI manifest: package size within the limit");
      Check(hex64(m->sha256) && hex64(m->exe_sha256), "UI manifest: digests are 64 hex digits");
      Check(m->exe.find_first_of("/\\") == std::string::npos,
            "UI manifest: the program is a bare name");
      Check(!data.empty() && !qel::clientupdate::verifyManifest(tampered(data, mode), sig),
            "a changed UI manifest is refused");
      break;
    }
    case 2: {
      // The input as the signature text of a fixed manifest: never accepted, never a crash.
      static const std::string manifest = R"({"schema":1,"channel":"stable"})";
      Check(!qel::clientupdate::verifyManifest(qel::AsBytes(manifest), rest),
            "a signature the key did not make is refused");
      break;
    }
    case 3: {
      auto r = qel::dovrinpkg::parseRelease(rest);
      if (!r) break;
      Check(r->Published(), "a release record that reads is published");
      for (const std::string* s : {&r->version, &r->engine_sha256}) {
        Check(s->empty() || (!std::isspace(static_cast<unsigned char>(s->front())) &&
                             !std::isspace(static_cast<unsigned char>(s->back()))),
              "release fields are trimmed");
      }
      break;
    }
  }
  return 0;
}
