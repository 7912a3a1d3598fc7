// Data protection: sealing a small secret so that only the same user (or, in the machine scope,
// only this computer) can open it again (Windows: CryptProtectData / CryptUnprotectData with
// CRYPTPROTECT_UI_FORBIDDEN, and CRYPTPROTECT_LOCAL_MACHINE for the machine scope).
//
// Linux: AES-256-GCM under a random key kept in a key file of mode 0600 per scope: the user's
// under %APPDATA%\Microsoft\Protect, the machine's under %ProgramData%\Microsoft\Protect. The
// blob carries a version, the scope and the description, all bound by the GCM tag; a blob of
// another user, another machine (another root) or another scope does not open.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace qel::platform {

enum class ProtectScope {
  kCurrentUser,
  kLocalMachine,
};

// The sealed blob of data. The description is kept in the blob (Windows shows it nowhere
// without asking); empty data gives a blob too.
Result<Bytes> ProtectData(ByteView data, std::string_view description,
                          ProtectScope scope = ProtectScope::kCurrentUser);

// The data that ProtectData sealed. Fails for a blob of another scope, user or machine, and for
// a blob that was changed ("dataprotect: the data cannot be opened").
Result<Bytes> UnprotectData(ByteView blob, ProtectScope scope = ProtectScope::kCurrentUser);

}  // namespace qel::platform
