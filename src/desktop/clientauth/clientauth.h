// The remembered login: storing or forgetting the last sign-in in client.json, and reading the
// remembered password back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/config/client.h"

namespace qel::clientauth {

// Stores (remember) or forgets (!remember) a login in client.json. The server of a sign-in is
// kept either way; the bearer token is never stored; the password is kept data-protected. A file
// that cannot be read starts afresh (one that is there but does not parse is kept beside it as
// client.json.bad and logged); the error is that of writing the file.
Error Persist(std::string_view server, std::string_view email, std::string_view token,
              std::string_view org_name, std::string_view org_code, std::string_view password,
              bool remember);

// The remembered password of a record; "" without a record or secret, or when it does not open.
std::string LoadSecret(const std::optional<config::ClientConfig>& cfg);

}  // namespace qel::clientauth
