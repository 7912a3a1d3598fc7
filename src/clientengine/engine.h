// The operator engine's one state object: the signed-in control-server client and the login
// kept in memory for one re-login, the live sessions, the cached vault key and the running
// invite. The lock is held only to read or replace that state, never across a network call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "dovrinpkg/dovrin.h"
#include "gateway/api/api.h"
#include "gateway/session/session.h"

namespace qel::platform {
class PrintSpooler;
}

namespace qel::clientengine {

// Stores a login in the client file: server, email, token, org_name, org_code, password,
// remember.
using LoginPersist =
    std::function<Error(std::string_view, std::string_view, std::string_view, std::string_view,
                        std::string_view, std::string_view, bool)>;

// A login as the engine keeps it in memory.
struct KeptLogin {
  std::string server;  // the server that answered, with scheme, without trailing "/"
  std::string email;
  std::string password;
  std::string org;
};

// An open screen or RDP session of the table: the session and the cancel of its lifetime.
struct LiveScreen {
  session::ActiveSessionPtr sess;
  CancelFunc stop;
};
struct InviteProc;  // the running invite

// What an invite runs with: the engine's own executable (its folder holds the one-shot
// program), the agent service's state (installed, running), this computer's name, and the
// invite's time limits.
struct InviteHooks {
  std::function<Result<std::filesystem::path>()> executable;
  std::function<std::pair<bool, bool>()> agent_state;
  std::function<std::string()> hostname;
  Duration line_wait = std::chrono::seconds(40);
  Duration short_stop = std::chrono::seconds(3);
  Duration stop_wait = std::chrono::seconds(8);
  Duration call_pause = std::chrono::seconds(2);
};

// Replacements of the companion lookups and of its installer start; each runs the built-in
// operation while unset (the program sets none).
struct DovrinHooks {
  std::function<dovrinpkg::Seat(const Context&)> seat_source;
  std::function<dovrinpkg::Local()> local;
  std::function<std::optional<dovrinpkg::Release>(const Context&)> published;
  std::function<Error(const Context&)> launcher;
};

class Engine {
 public:
  // persist: clientauth::Persist when null.
  explicit Engine(LoginPersist persist = nullptr);

  // The signed-in client as it is now; null before the first sign-in.
  std::shared_ptr<api::Client> SnapshotClient() const;

  // Signs in again with the kept login and makes the new client current; "сначала войдите"
  // without a kept login (also after a guest entry). Touches neither the kept login, the client
  // file nor the vault key.
  Result<std::shared_ptr<api::Client>> Relogin();
  // The bearer token of a fresh sign-in.
  Result<std::string> Refresh();

  // Calls fn with the current client and, when it fails with an authorisation error, once more
  // with the client of a re-login; a failed re-login's error is returned.
  template <class F>
  auto WithRelogin(const std::shared_ptr<api::Client>& client, F&& fn) -> decltype(fn(*client)) {
    auto r = fn(*client);
    if (r || !api::IsAuthError(r.error())) return r;
    auto fresh = Relogin();
    if (!fresh) return Unexpected(fresh.error());
    return fn(**fresh);
  }

  // A successful sign-in: stores the client and the login. Returns whether the server, e-mail
  // or password differ from the kept ones (the caller then clears the vault key).
  bool StoreLogin(std::shared_ptr<api::Client> client, KeptLogin login);
  // A guest entry: stores the client and its server, empties the kept e-mail, password and
  // organisation.
  void StoreGuest(std::shared_ptr<api::Client> client, std::string server);
  KeptLogin Login() const;

  // Drops the cached vault key (zeroed) and raises its generation.
  void ClearVaultKey();
  std::uint64_t VaultGeneration() const;
  // A copy of the cached vault key (empty when none); the caller wipes it.
  Bytes CachedVaultKey() const;
  // Caches a copy of key unless the generation moved on since gen was read.
  bool StoreVaultKey(ByteView key, std::uint64_t gen);
  // Held across each saved-account operation, before mu_ or the vault lock.
  std::mutex& VaultOp() { return vault_op_; }

  const LoginPersist& persist() const { return persist_; }

  // What remote sessions are opened through (session::DefaultOpener unless replaced).
  void SetOpener(session::Opener open);
  session::Opener Opener() const;
  // The session table: put replaces, take removes and returns, forget removes the entry only
  // while it still holds sess.
  void PutScreen(const std::string& id, std::shared_ptr<LiveScreen> live);
  std::shared_ptr<LiveScreen> TakeScreen(const std::string& id);
  void ForgetScreen(const std::string& id, const session::ActiveSession* sess);
  std::size_t ScreenCount() const;
  // Empties the table and returns what it held.
  std::vector<std::shared_ptr<LiveScreen>> TakeAllScreens();
  // The ids of the table's RDP sessions that have not ended.
  std::vector<std::string> LiveRDPSessions() const;

  // The invite slot. BeginInvite puts a placeholder of a new generation into an empty slot and
  // returns that generation (0 when the slot is taken); PlaceInvite replaces the placeholder of
  // gen by the running invite; DropPlaceholder empties the slot while it holds gen's
  // placeholder; TakeInvite empties the slot and returns what it held. A running invite whose
  // child has exited is dropped from the slot when it is looked at.
  std::uint64_t BeginInvite();
  bool PlaceInvite(std::uint64_t gen, std::shared_ptr<InviteProc> inv);
  bool HoldsPlaceholder(std::uint64_t gen) const;
  void DropPlaceholder(std::uint64_t gen);
  std::shared_ptr<InviteProc> TakeInvite();
  std::shared_ptr<InviteProc> CurrentInvite();

  InviteHooks invite_hooks;
  // The operator's printers (the system's spooler when null).
  platform::PrintSpooler* print_spooler = nullptr;
  DovrinHooks dovrin_hooks;

 private:
  void pruneInviteLocked();

  LoginPersist persist_;

  mutable std::mutex mu_;  // guards the fields below up to the vault's
  std::shared_ptr<api::Client> client_;
  KeptLogin login_;
  std::map<std::string, std::shared_ptr<LiveScreen>> screens_;
  session::Opener open_;
  std::uint64_t invite_gen_ = 0;
  std::shared_ptr<InviteProc> invite_;

  mutable std::mutex vault_mu_;  // guards vault_key_ and vault_gen_; never held with mu_
  std::mutex vault_op_;          // serialises the saved-account operations
  Bytes vault_key_;
  std::uint64_t vault_gen_ = 0;
};

// The text of a failure for the operator: a failure to reach the server (connection, time
// limit, a dropped connection) in Russian with its own text in brackets, any other unchanged.
std::string OperatorFailureText(const Error& err);

}  // namespace qel::clientengine
