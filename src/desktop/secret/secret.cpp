#include "desktop/secret/secret.h"

#include "base/encoding.h"
#include "platform/dataprotect.h"

namespace qel::secret {

Result<Bytes> cryptProtect(ByteView data, std::string_view description) {
  auto r = platform::ProtectData(data, description, platform::ProtectScope::kCurrentUser);
  if (!r) return Unexpected(Wrap(r.error(), "CryptProtectData failed"));
  return r;
}

Result<Bytes> cryptUnprotect(ByteView blob) {
  auto r = platform::UnprotectData(blob, platform::ProtectScope::kCurrentUser);
  if (!r) return Unexpected(Wrap(r.error(), "CryptUnprotectData failed"));
  return r;
}

Result<std::string> Protect(std::string_view text) {
  if (text.empty()) return std::string();
  auto blob = cryptProtect(AsBytes(text), "");
  if (!blob) return Unexpected(blob.error());
  return Base64Encode(*blob);
}

Result<std::string> Unprotect(std::string_view text) {
  if (text.empty()) return std::string();
  auto blob = Base64Decode(text);
  if (!blob) return Unexpected(blob.error());
  auto plain = cryptUnprotect(*blob);
  if (!plain) return Unexpected(plain.error());
  return std::string(AsString(*plain));
}

}  // namespace qel::secret
