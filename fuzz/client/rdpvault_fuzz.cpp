// The RDP login vault's stored blobs: a sealed login and a wrapped vault key, as read back from
// storage. A blob that opens gives a login that seals and opens again as itself; anything else
// fails with the vault's one message and never a crash. The first input byte picks the kind:
// a raw login blob, a login whose sealed plaintext the input gives, or a key wrap.
#include <string>

#include "base/encoding.h"
#include "rdpvault/rdpvault.h"
#include "util/fuzzconn.h"

namespace rdpvault = qel::rdpvault;
using qel::Bytes;
using qel::fuzz::Check;

namespace {

const Bytes& vaultKey() {
  static const Bytes* k = new Bytes(rdpvault::kKeySize, 0x5A);
  return *k;
}

constexpr std::string_view kDevice = "dev-1", kCred = "cred-7";

void checkOpened(const qel::Result<rdpvault::Login>& l) {
  if (!l) {
    Check(l.error().Message() == "не открыть пароль", "a blob that does not open says so");
    return;
  }
  auto sealed = rdpvault::Seal(vaultKey(), kDevice, kCred, l->user, l->password);
  Check(sealed.has_value(), "an opened login seals");
  auto again = rdpvault::Open(vaultKey(), kDevice, kCred, *sealed);
  Check(again.has_value() && again->user == l->user && again->password == l->password,
        "a login sealed again opens as itself");
  // Sealed for one credential, the blob opens for no other.
  Check(!rdpvault::Open(vaultKey(), kDevice, "cred-8", *sealed), "a blob is bound to its id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      checkOpened(rdpvault::Open(vaultKey(), kDevice, kCred, in.Rest()));
      break;
    case 1: {
      // The input's plaintext sealed as the vault seals a login.
      std::string_view plain = in.Rest();
      Bytes nonce(rdpvault::kNonceSize, 0x11);
      std::string ad = std::string(kDevice) + "\n" + std::string(kCred);
      auto ct = rdpvault::sealWithNonce(vaultKey(), qel::AsBytes(plain), nonce, qel::AsBytes(ad));
      Check(ct.has_value(), "plaintext seals");
      Bytes blob = nonce;
      blob.insert(blob.end(), ct->begin(), ct->end());
      checkOpened(rdpvault::Open(vaultKey(), kDevice, kCred,
                                 qel::Base64Encode(blob, qel::Base64::kRawStd)));
      break;
    }
    case 2: {
      auto key = rdpvault::UnwrapKey(in.Rest(), "секрет");
      if (key) {
        Check(key->size() == rdpvault::kKeySize, "an unwrapped key is 32 bytes");
      } else {
        Check(key.error().Message() == "не открыть ключ", "a wrap that does not open says so");
      }
      break;
    }
  }
  return 0;
}
