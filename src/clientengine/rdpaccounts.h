// The saved RDP logins of the signed-in operator: the vault key as the engine reads, creates,
// caches and writes it back, the loopback routes that list, add, edit and delete the logins of a
// device and unlock the vault with its recovery code, and the lookup of a login for an RDP open.
// Every operation here holds the engine's vault operation lock for its whole run.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "clientengine/engine.h"
#include "httpserver/server.h"

namespace qel::clientengine {

// The error of a vault whose password wrap does not open with the login password.
const Error& ErrVaultLocked();

// GET /v1/rdp-accounts?device_id=ID.
std::pair<int, std::string> ListRDPAccounts(Engine& e, const httpserver::Request& r);
// POST /v1/rdp-accounts.
std::pair<int, std::string> AddRDPAccount(Engine& e, const httpserver::Request& r);
// PATCH /v1/rdp-accounts/{id}.
std::pair<int, std::string> EditRDPAccount(Engine& e, const httpserver::Request& r,
                                           const std::string& id);
// DELETE /v1/rdp-accounts/{id}.
std::pair<int, std::string> DeleteRDPAccount(Engine& e, const std::string& id);
// POST /v1/rdp-vault/recover.
std::pair<int, std::string> RecoverRDPVault(Engine& e, const httpserver::Request& r);

struct RDPLogin {
  std::string user, password;
};
// The saved login account_id of device_id, for an RDP open.
Result<RDPLogin> RDPSecret(Engine& e, const std::string& device_id, const std::string& account_id);

}  // namespace qel::clientengine
