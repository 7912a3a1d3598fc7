#include "platform/codesign.h"

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/strings.h"

namespace qel::platform {

namespace fs = std::filesystem;

std::string_view DetachedSignatureSuffix() {
  return ".sig";
}

Error VerifyCodeSignature(const fs::path& program, std::string_view publisher) {
  auto key = HexDecode(TrimSpaceASCII(publisher));
  if (!key || key->size() != 32) return Error("codesign: no publisher key is configured");
  fs::path sig_file = program;
  sig_file += std::string(DetachedSignatureSuffix());
  auto sig_text = ReadFileLimited(sig_file, 4096);
  if (!sig_text) return Wrap(sig_text.error(), "codesign: no signature");
  auto sig = Base64Decode(TrimSpaceASCII(*sig_text));
  if (!sig) return Wrap(sig.error(), "codesign: unreadable signature");
  auto data = ReadFileLimited(program, kCodeSignMaxProgram);
  if (!data) return Wrap(data.error(), "codesign: read program");
  if (!VerifyEd25519(AsBytes(*data), *sig, *key)) {
    return Error("codesign: the signature is not the publisher's");
  }
  return {};
}

}  // namespace qel::platform
