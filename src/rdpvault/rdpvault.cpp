#include "rdpvault/rdpvault.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace qel::rdpvault {

namespace {

constexpr std::uint32_t kPasses = 1;
constexpr std::uint32_t kMemoryKiB = 64 * 1024;
constexpr std::uint32_t kLanes = 1;

Error emptyErr() {
  return Error("пусто");
}
Error keyErr() {
  return Error("не открыть ключ");
}
Error loginErr() {
  return Error("не открыть пароль");
}

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool blank(std::string_view s) {
  return TrimSpaceText(s).empty();
}

Bytes associated(std::string_view device_id, std::string_view cred_id) {
  Bytes ad(device_id.begin(), device_id.end());
  ad.push_back('\n');
  ad.insert(ad.end(), cred_id.begin(), cred_id.end());
  return ad;
}

// Wipes a byte buffer when it goes out of scope.
struct wiped {
  Bytes& b;
  ~wiped() { Wipe(b); }
};

}  // namespace

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

Result<Bytes> NewKey() {
  return RandomBytes(kKeySize);
}

Result<std::string> NewRecoveryCode() {
  auto r = RandomBytes(kRecoveryLength);
  if (!r) return Unexpected(r.error());
  std::string out;
  for (std::size_t i = 0; i < r->size(); i++) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kRecoveryAlphabet[(*r)[i] & 31]);
  }
  return out;
}

std::string NormalizeRecovery(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kRecoveryAlphabet.find(c) != std::string_view::npos) out.push_back(c);
  }
  return out;
}

bool RecoveryOK(std::string_view code) {
  return NormalizeRecovery(code).size() == kRecoveryLength;
}

Result<Bytes> derive(std::string_view secret, ByteView salt) {
  Bytes out(kKeySize);
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, secret.data(), secret.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK)
    return Unexpected(Error(std::string("argon2id: ") + argon2_error_message(rc)));
  return out;
}

Result<Bytes> sealWithNonce(ByteView key, ByteView plain, ByteView nonce, ByteView ad) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize)
    return Unexpected(Error("aes-gcm: key"));
  cipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + kTagSize);
  int n = 0, fin = 0;
  bool ok =
      c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
  if (ok && !ad.empty())
    ok = EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  ok = ok &&
       EVP_EncryptUpdate(c.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) ==
           1 &&
       EVP_EncryptFinal_ex(c.get(), out.data() + n, &fin) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
  if (!ok) {
    Wipe(out);
    return Unexpected(Error("aes-gcm: seal failed"));
  }
  return out;
}

Result<std::pair<Bytes, Bytes>> seal(ByteView key, ByteView plain, ByteView ad) {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Unexpected(nonce.error());
  auto ct = sealWithNonce(key, plain, *nonce, ad);
  if (!ct) return Unexpected(ct.error());
  return std::pair{std::move(*ct), std::move(*nonce)};
}

Result<Bytes> open(ByteView key, ByteView ct, ByteView nonce, ByteView ad) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize || ct.size() < kTagSize) {
    return Unexpected(Error("aes-gcm: bad input"));
  }
  cipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::size_t len = ct.size() - kTagSize;
  Bytes out(len);
  Bytes tag(ct.end() - kTagSize, ct.end());
  int n = 0, fin = 0;
  bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
  if (ok && !ad.empty())
    ok = EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  ok = ok && EVP_DecryptUpdate(c.get(), out.data(), &n, ct.data(), static_cast<int>(len)) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(c.get(), out.data() + n, &fin) == 1;
  if (!ok) {
    Wipe(out);
    return Unexpected(Error("aes-gcm: open failed"));
  }
  return out;
}

Result<std::string> WrapKey(ByteView key, std::string_view secret) {
  if (key.size() != kKeySize || blank(secret)) return Unexpected(emptyErr());
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return Unexpected(salt.error());
  auto wk = derive(secret, *salt);
  if (!wk) return Unexpected(wk.error());
  wiped w{*wk};
  auto sealed = seal(*wk, key, {});
  if (!sealed) return Unexpected(sealed.error());
  auto b64 = [](ByteView b) { return Base64Encode(b, Base64::kRawStd); };
  return std::string("{\"v\":1,\"s\":\"") + b64(*salt) + "\",\"n\":\"" + b64(sealed->second) +
         "\",\"c\":\"" + b64(sealed->first) + "\"}";
}

Result<Bytes> UnwrapKey(std::string_view wrap, std::string_view secret) {
  if (blank(secret)) return Unexpected(emptyErr());
  auto j = ParseJson(wrap);
  if (!j || !j->is_object()) return Unexpected(keyErr());
  auto text = [&](const char* k) -> std::optional<Bytes> {
    auto it = j->find(k);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    auto b = Base64Decode(it->get<std::string>(), Base64::kRawStd);
    if (!b) return std::nullopt;
    return std::move(*b);
  };
  auto v = j->find("v");
  if (v == j->end() || !v->is_number() || v->get<double>() != 1) return Unexpected(keyErr());
  auto salt = text("s"), nonce = text("n"), ct = text("c");
  if (!salt || salt->size() != kSaltSize || !nonce || nonce->size() != kNonceSize || !ct) {
    return Unexpected(keyErr());
  }
  auto wk = derive(secret, *salt);
  if (!wk) return Unexpected(keyErr());
  wiped w{*wk};
  auto key = open(*wk, *ct, *nonce, {});
  if (!key) return Unexpected(keyErr());
  if (key->size() != kKeySize) {
    Wipe(*key);
    return Unexpected(keyErr());
  }
  return key;
}

Result<std::string> Seal(ByteView key, std::string_view device_id, std::string_view cred_id,
                         std::string_view user, std::string_view password) {
  std::string plain = DumpJson(nlohmann::ordered_json{{"u", user}, {"p", password}});
  Bytes pb(plain.begin(), plain.end());
  Wipe(plain);
  wiped w{pb};
  auto sealed = seal(key, pb, associated(device_id, cred_id));
  if (!sealed) return Unexpected(sealed.error());
  Bytes blob = std::move(sealed->second);
  blob.insert(blob.end(), sealed->first.begin(), sealed->first.end());
  return Base64Encode(blob, Base64::kRawStd);
}

Result<Login> Open(ByteView key, std::string_view device_id, std::string_view cred_id,
                   std::string_view blob) {
  auto raw = Base64Decode(blob, Base64::kRawStd);
  if (!raw || raw->size() < kNonceSize) return Unexpected(loginErr());
  ByteView all(*raw);
  auto plain =
      open(key, all.subspan(kNonceSize), all.first(kNonceSize), associated(device_id, cred_id));
  if (!plain) return Unexpected(loginErr());
  wiped w{*plain};
  auto j = ParseJson(AsString(*plain));
  if (!j || !j->is_object()) return Unexpected(loginErr());
  Login out;
  auto u = j->find("u"), p = j->find("p");
  if (u != j->end() && u->is_string()) out.user = u->get<std::string>();
  if (p != j->end() && p->is_string()) out.password = p->get<std::string>();
  if ((u != j->end() && !u->is_string() && !u->is_null()) ||
      (p != j->end() && !p->is_string() && !p->is_null())) {
    return Unexpected(loginErr());
  }
  return out;
}

}  // namespace qel::rdpvault
