// The peer path's cryptography: the session key, the hello record and its MAC, the per-connection
// key schedule and the AES-256-GCM frame cipher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace qel::peerpath {

// Sizes and bounds of the wire.
inline constexpr std::size_t kKeySize = 32;           // session key
inline constexpr std::size_t kMaxSessionID = 64;      // session id bytes in a hello
inline constexpr std::size_t kHelloNonceSize = 16;    // fresh random bytes of each hello
inline constexpr std::size_t kMacSize = 32;           // HMAC-SHA256
inline constexpr std::size_t kHelloHeadSize = 6;      // magic, role, length
inline constexpr std::size_t kHelloFixedSize = 54;    // a hello is this plus the session id
inline constexpr std::size_t kMaxChunk = 16384;       // plaintext bytes of one frame, at most
inline constexpr std::size_t kTagSize = 16;           // GCM tag
inline constexpr std::size_t kCounterSize = 8;        // frame counter
inline constexpr std::uint32_t kMinFrameLen = 24;     // counter and tag of an empty chunk
inline constexpr std::uint32_t kMaxFrameLen = 65536;  // the largest n a reader accepts
inline constexpr std::size_t kFrameNonceSize = 12;

inline constexpr std::uint8_t kRoleHost = 1;
inline constexpr std::uint8_t kRoleViewer = 2;

inline constexpr std::string_view kHelloMagic = "QEL1";
inline constexpr std::string_view kInfoHostToViewer = "qel1 host->viewer";
inline constexpr std::string_view kInfoViewerToHost = "qel1 viewer->host";

using Key = std::array<std::uint8_t, kKeySize>;
using HelloNonce = std::array<std::uint8_t, kHelloNonceSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using FrameNonce = std::array<std::uint8_t, kFrameNonceSize>;

// Standard base64 (with padding) of the 32-byte session key; empty when the text is empty, does
// not decode or decodes to another length.
Bytes DecodeKey(std::string_view text);

// HMAC-SHA256(key, role || session id || nonce): the MAC of a hello.
Mac helloMAC(ByteView key, std::uint8_t role, ByteView session_id, ByteView nonce);

// The hello bytes: magic, role, length, session id, nonce, MAC.
Bytes encodeHello(ByteView key, std::uint8_t role, std::string_view session_id,
                  const HelloNonce& nonce);

// The two keys of one connection, derived from the session key and both hellos' nonces.
struct DirectionKeys {
  Key host_to_viewer{};
  Key viewer_to_host{};
};
// HKDF-SHA256 with salt = host nonce || viewer nonce and the session key as input key.
Result<DirectionKeys> deriveKeys(ByteView session_key, const HelloNonce& host_nonce,
                                 const HelloNonce& viewer_nonce);

// The 12-byte frame nonce: role, three zero bytes, counter big-endian.
FrameNonce frameNonce(std::uint8_t role, std::uint64_t counter);

// AES-256-GCM with one fixed key, for one direction of a connection. Not safe for concurrent
// use; each direction has its own under its own lock.
class gcmCipher {
 public:
  static Result<std::unique_ptr<gcmCipher>> New(ByteView key);
  ~gcmCipher();
  gcmCipher(const gcmCipher&) = delete;
  gcmCipher& operator=(const gcmCipher&) = delete;

  // Writes plaintext.size() + kTagSize bytes (ciphertext, then tag) to out.
  Error Seal(const FrameNonce& nonce, ByteView plaintext, std::uint8_t* out);
  // Checks and decrypts ciphertext-and-tag into out (sealed.size() - kTagSize bytes).
  Error Open(const FrameNonce& nonce, ByteView sealed, std::uint8_t* out);

 private:
  struct Impl;
  explicit gcmCipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::peerpath
