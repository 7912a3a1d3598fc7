// The formats of the saved RDP logins' vault: the 32-byte vault key, the recovery code, the key
// wrapped under a secret (Argon2id and AES-256-GCM, as compact JSON) and a login sealed under
// the vault key for one device and credential id.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace qel::rdpvault {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRecoveryLength = 20;  // characters without separators
inline constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// 32 bytes from the secure random source.
Result<Bytes> NewKey();
// 20 characters of the alphabet in five groups of four joined by "-".
Result<std::string> NewRecoveryCode();
// Upper case, then only the characters of the alphabet, in order.
std::string NormalizeRecovery(std::string_view code);
bool RecoveryOK(std::string_view code);

// The key (32 bytes) wrapped under the secret; "пусто" for another key length or a blank secret.
Result<std::string> WrapKey(ByteView key, std::string_view secret);
// The key of a wrap; "пусто" for a blank secret, "не открыть ключ" for every other failure.
Result<Bytes> UnwrapKey(std::string_view wrap, std::string_view secret);

struct Login {
  std::string user, password;
};
// The login sealed under the vault key for the device and credential id (standard base64
// without padding of the nonce, the ciphertext and its tag).
Result<std::string> Seal(ByteView key, std::string_view device_id, std::string_view cred_id,
                         std::string_view user, std::string_view password);
// The login of a blob; "не открыть пароль" for every failure.
Result<Login> Open(ByteView key, std::string_view device_id, std::string_view cred_id,
                   std::string_view blob);

// Overwrites the bytes with zeros (not optimised away).
void Wipe(Bytes& b);
void Wipe(std::string& s);

// The wrapping key of a secret and a salt: Argon2id, 1 pass, 64 MiB, 1 lane, 32 bytes.
Result<Bytes> derive(std::string_view secret, ByteView salt);
// AES-256-GCM with no additional data when ad is empty; seal draws a fresh nonce.
Result<std::pair<Bytes, Bytes>> seal(ByteView key, ByteView plain, ByteView ad);  // ct, nonce
Result<Bytes> open(ByteView key, ByteView ct, ByteView nonce, ByteView ad);
// seal with a given nonce (the known-answer tests use it).
Result<Bytes> sealWithNonce(ByteView key, ByteView plain, ByteView nonce, ByteView ad);

}  // namespace qel::rdpvault
