// Data protection on Linux: AES-256-GCM under a per-scope key file of mode 0600.
#include "platform/dataprotect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "platform/knownfolders.h"
#include "platform/sysutil.h"

namespace qel::platform {
namespace {

constexpr std::string_view kMagic = "QDP";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMaxDescription = 0xffff;

const Error errCannotOpen("dataprotect: the data cannot be opened");

using Key = std::array<std::uint8_t, kKeySize>;

Result<std::filesystem::path> keyPath(ProtectScope scope) {
  KnownFolder f = scope == ProtectScope::kCurrentUser ? KnownFolder::kRoamingAppData
                                                      : KnownFolder::kProgramData;
  auto dir = KnownFolderPath(f);
  if (!dir) return Unexpected(Wrap(dir.error(), "dataprotect"));
  return *dir / "Microsoft" / "Protect" /
         (scope == ProtectScope::kCurrentUser ? "qel-user.key" : "qel-machine.key");
}

Result<Key> readKey(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  std::array<std::uint8_t, kKeySize + 1> buf{};  // one more, to see a longer file
  ssize_t n = ::read(fd, buf.data(), buf.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return Unexpected(PathError("read", path, err));
  if (static_cast<std::size_t>(n) != kKeySize) {
    return Unexpected(Errorf("dataprotect: key file {} is damaged", path.string()));
  }
  Key key{};
  std::copy_n(buf.begin(), kKeySize, key.begin());
  return key;
}

// The scope's key; made on first use. Two processes that make it at once agree on one file: the
// key is written under a name of its own and linked into place only when no key is there yet.
Result<Key> scopeKey(ProtectScope scope, bool create) {
  auto path = keyPath(scope);
  if (!path) return Unexpected(path.error());
  auto key = readKey(*path);
  if (key || !Is(key.error(), ErrNotExist) || !create) return key;
  if (Error e = MakeDirs(path->parent_path(), 0700)) return Unexpected(Wrap(e, "dataprotect"));
  auto fresh = RandomBytes(kKeySize);
  if (!fresh) return Unexpected(fresh.error());
  auto suffix = RandomBytes(8);
  if (!suffix) return Unexpected(suffix.error());
  std::filesystem::path tmp = *path;
  tmp += "." + HexEncode(*suffix) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(PathError("open", tmp, errno));
  bool ok = ::write(fd, fresh->data(), kKeySize) == static_cast<ssize_t>(kKeySize) &&
            ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Unexpected(PathError("write", tmp, err));
  }
  int rc = ::link(tmp.c_str(), path->c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return Unexpected(PathError("link", *path, err));
  return readKey(*path);
}

Bytes header(ProtectScope scope, std::string_view description) {
  Bytes h(kMagic.begin(), kMagic.end());
  h.push_back(kVersion);
  h.push_back(scope == ProtectScope::kCurrentUser ? 0 : 1);
  h.push_back(static_cast<std::uint8_t>(description.size() >> 8));
  h.push_back(static_cast<std::uint8_t>(description.size() & 0xff));
  h.insert(h.end(), description.begin(), description.end());
  return h;
}

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

}  // namespace

Result<Bytes> ProtectData(ByteView data, std::string_view description, ProtectScope scope) {
  if (description.size() > kMaxDescription) {
    return Unexpected(Error("dataprotect: description too long"));
  }
  auto key = scopeKey(scope, true);
  if (!key) return Unexpected(key.error());
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Unexpected(nonce.error());
  Bytes out = header(scope, description);
  const std::size_t aadLen = out.size();
  out.insert(out.end(), nonce->begin(), nonce->end());
  const std::size_t ctOff = out.size();
  out.resize(ctOff + data.size() + kTagSize);
  cipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      c &&
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce->data()) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &len, out.data(), static_cast<int>(aadLen)) == 1 &&
      (data.empty() || EVP_EncryptUpdate(c.get(), out.data() + ctOff, &len, data.data(),
                                         static_cast<int>(data.size())) == 1) &&
      EVP_EncryptFinal_ex(c.get(), out.data() + ctOff + data.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + ctOff + data.size()) == 1;
  if (!ok) return Unexpected(Error("dataprotect: encryption failed"));
  return out;
}

Result<Bytes> UnprotectData(ByteView blob, ProtectScope scope) {
  const std::size_t fixed = kMagic.size() + 4;
  if (blob.size() < fixed + kNonceSize + kTagSize ||
      std::string_view(reinterpret_cast<const char*>(blob.data()), kMagic.size()) != kMagic ||
      blob[kMagic.size()] != kVersion) {
    return Unexpected(errCannotOpen);
  }
  std::uint8_t blobScope = blob[kMagic.size() + 1];
  if (blobScope != (scope == ProtectScope::kCurrentUser ? 0 : 1)) return Unexpected(errCannotOpen);
  std::size_t descLen = (std::size_t{blob[kMagic.size() + 2]} << 8) | blob[kMagic.size() + 3];
  const std::size_t aadLen = fixed + descLen;
  if (blob.size() < aadLen + kNonceSize + kTagSize) return Unexpected(errCannotOpen);
  auto key = scopeKey(scope, false);
  if (!key) {
    if (Is(key.error(), ErrNotExist)) return Unexpected(errCannotOpen);
    return Unexpected(key.error());
  }
  const std::uint8_t* nonce = blob.data() + aadLen;
  const std::uint8_t* ct = nonce + kNonceSize;
  const std::size_t ctLen = blob.size() - aadLen - kNonceSize - kTagSize;
  Bytes tag(ct + ctLen, ct + ctLen + kTagSize);
  Bytes out(ctLen);
  cipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, blob.data(), static_cast<int>(aadLen)) == 1 &&
            (ctLen == 0 ||
             EVP_DecryptUpdate(c.get(), out.data(), &len, ct, static_cast<int>(ctLen)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), out.data() + ctLen, &len) == 1;
  if (!ok) return Unexpected(errCannotOpen);
  return out;
}

}  // namespace qel::platform
