#include "peerpath/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <string>

#include "base/encoding.h"

namespace qel::peerpath {

namespace {

Error opensslError(std::string_view what) {
  return Errorf("peerpath: {} failed", what);
}

}  // namespace

Bytes DecodeKey(std::string_view text) {
  if (text.empty()) return {};
  auto key = Base64Decode(text, Base64::kStd);
  if (!key || key->size() != kKeySize) return {};
  return std::move(*key);
}

Mac helloMAC(ByteView key, std::uint8_t role, ByteView session_id, ByteView nonce) {
  Bytes msg;
  msg.reserve(1 + session_id.size() + nonce.size());
  msg.push_back(role);
  msg.insert(msg.end(), session_id.begin(), session_id.end());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  Mac mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac.data(),
       &len);
  return mac;
}

Bytes encodeHello(ByteView key, std::uint8_t role, std::string_view session_id,
                  const HelloNonce& nonce) {
  ByteView sid = AsBytes(session_id);
  Mac mac = helloMAC(key, role, sid, nonce);
  // Filled in place: appending trips GCC 12's overflow warnings at -O3.
  Bytes out(kHelloMagic.size() + 2 + sid.size() + nonce.size() + mac.size());
  std::uint8_t* at = out.data();
  std::memcpy(at, kHelloMagic.data(), kHelloMagic.size());
  at += kHelloMagic.size();
  *at++ = role;
  *at++ = static_cast<std::uint8_t>(sid.size());
  if (!sid.empty()) std::memcpy(at, sid.data(), sid.size());
  at += sid.size();
  std::memcpy(at, nonce.data(), nonce.size());
  at += nonce.size();
  std::memcpy(at, mac.data(), mac.size());
  return out;
}

Result<DirectionKeys> deriveKeys(ByteView session_key, const HelloNonce& host_nonce,
                                 const HelloNonce& viewer_nonce) {
  std::array<std::uint8_t, 2 * kHelloNonceSize> salt{};
  std::memcpy(salt.data(), host_nonce.data(), kHelloNonceSize);
  std::memcpy(salt.data() + kHelloNonceSize, viewer_nonce.data(), kHelloNonceSize);

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Unexpected(opensslError("hkdf fetch"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) return Unexpected(opensslError("hkdf context"));

  auto expand = [&](std::string_view info, Key& out) -> bool {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(session_key.data()), session_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  };
  DirectionKeys keys;
  bool ok = expand(kInfoHostToViewer, keys.host_to_viewer) &&
            expand(kInfoViewerToHost, keys.viewer_to_host);
  EVP_KDF_CTX_free(kctx);
  if (!ok) return Unexpected(opensslError("hkdf"));
  return keys;
}

FrameNonce frameNonce(std::uint8_t role, std::uint64_t counter) {
  FrameNonce n{};
  n[0] = role;
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

struct gcmCipher::Impl {
  Key key{};
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

gcmCipher::gcmCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
gcmCipher::~gcmCipher() = default;

Result<std::unique_ptr<gcmCipher>> gcmCipher::New(ByteView key) {
  if (key.size() != kKeySize) return Unexpected(Error("peerpath: cipher key must be 32 bytes"));
  auto impl = std::make_unique<Impl>();
  std::memcpy(impl->key.data(), key.data(), kKeySize);
  return std::unique_ptr<gcmCipher>(new gcmCipher(std::move(impl)));
}

// The contexts are keyed once; each frame only sets its nonce.
Error gcmCipher::Seal(const FrameNonce& nonce, ByteView plaintext, std::uint8_t* out) {
  Impl& m = *impl_;
  if (!m.enc) {
    m.enc = EVP_CIPHER_CTX_new();
    if (!m.enc ||
        EVP_EncryptInit_ex(m.enc, EVP_aes_256_gcm(), nullptr, m.key.data(), nullptr) != 1) {
      return opensslError("cipher init");
    }
  }
  int len = 0;
  if (EVP_EncryptInit_ex(m.enc, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return opensslError("seal");
  }
  if (!plaintext.empty() && EVP_EncryptUpdate(m.enc, out, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return opensslError("seal");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(m.enc, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(m.enc, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    return opensslError("seal");
  }
  return {};
}

Error gcmCipher::Open(const FrameNonce& nonce, ByteView sealed, std::uint8_t* out) {
  Impl& m = *impl_;
  if (sealed.size() < kTagSize) return Error("peerpath: message authentication failed");
  if (!m.dec) {
    m.dec = EVP_CIPHER_CTX_new();
    if (!m.dec ||
        EVP_DecryptInit_ex(m.dec, EVP_aes_256_gcm(), nullptr, m.key.data(), nullptr) != 1) {
      return opensslError("cipher init");
    }
  }
  std::size_t ct = sealed.size() - kTagSize;
  int len = 0;
  if (EVP_DecryptInit_ex(m.dec, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return opensslError("open");
  }
  if (ct > 0 && EVP_DecryptUpdate(m.dec, out, &len, sealed.data(), static_cast<int>(ct)) != 1) {
    return opensslError("open");
  }
  if (EVP_CIPHER_CTX_ctrl(m.dec, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(sealed.data() + ct)) != 1) {
    return opensslError("open");
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(m.dec, out + len, &fin) != 1) {
    // Nothing of a frame that fails authentication is handed out.
    if (ct > 0) OPENSSL_cleanse(out, ct);
    return Error("peerpath: message authentication failed");
  }
  return {};
}

}  // namespace qel::peerpath
