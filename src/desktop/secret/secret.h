// The remembered password's wrapper around the platform's data protection for the current user:
// the protected bytes as standard base64 text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace qel::secret {

// The base64 text of the protected UTF-8 bytes of text; "" for "".
Result<std::string> Protect(std::string_view text);
// The text that Protect protected; "" for "". Text that is not base64 gives the decoder's error,
// a blob that does not open here gives the platform's.
Result<std::string> Unprotect(std::string_view text);

// Protects bytes for the current user with a description (none when empty), never prompting.
Result<Bytes> cryptProtect(ByteView data, std::string_view description);
// Opens what cryptProtect protected.
Result<Bytes> cryptUnprotect(ByteView blob);

}  // namespace qel::secret
