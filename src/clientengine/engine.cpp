#include "clientengine/engine.h"

#include <algorithm>

#include "clientengine/invite.h"
#include "desktop/clientauth/clientauth.h"
#include "netutil/policy.h"
#include "rdpvault/rdpvault.h"

namespace qel::clientengine {

Engine::Engine(LoginPersist persist) : persist_(std::move(persist)), open_(session::DefaultOpener) {
  if (!persist_) persist_ = clientauth::Persist;
}

void Engine::SetOpener(session::Opener open) {
  std::lock_guard lk(mu_);
  open_ = std::move(open);
}

session::Opener Engine::Opener() const {
  std::lock_guard lk(mu_);
  return open_;
}

void Engine::PutScreen(const std::string& id, std::shared_ptr<LiveScreen> live) {
  std::lock_guard lk(mu_);
  screens_[id] = std::move(live);
}

std::shared_ptr<LiveScreen> Engine::TakeScreen(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = screens_.find(id);
  if (it == screens_.end()) return nullptr;
  auto live = std::move(it->second);
  screens_.erase(it);
  return live;
}

void Engine::ForgetScreen(const std::string& id, const session::ActiveSession* sess) {
  std::lock_guard lk(mu_);
  auto it = screens_.find(id);
  if (it != screens_.end() && it->second && it->second->sess.get() == sess) screens_.erase(it);
}

std::vector<std::shared_ptr<LiveScreen>> Engine::TakeAllScreens() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<LiveScreen>> out;
  for (auto& [id, live] : screens_) out.push_back(std::move(live));
  screens_.clear();
  return out;
}

std::size_t Engine::ScreenCount() const {
  std::lock_guard lk(mu_);
  return screens_.size();
}

std::vector<std::string> Engine::LiveRDPSessions() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, live] : screens_) {
    if (live && live->sess && live->sess->Mode == "rdp" && !live->sess->Done().IsClosed()) {
      out.push_back(id);
    }
  }
  return out;
}

std::shared_ptr<api::Client> Engine::SnapshotClient() const {
  std::lock_guard lk(mu_);
  return client_;
}

Result<std::shared_ptr<api::Client>> Engine::Relogin() {
  KeptLogin l = Login();
  if (l.server.empty() || l.email.empty()) return Unexpected(Error("сначала войдите"));
  auto c = api::Client::New(l.server);
  if (auto r = c->Login(l.email, l.password, l.org); !r) return Unexpected(r.error());
  std::lock_guard lk(mu_);
  client_ = c;
  return c;
}

Result<std::string> Engine::Refresh() {
  auto c = Relogin();
  if (!c) return Unexpected(c.error());
  return (*c)->Token();
}

bool Engine::StoreLogin(std::shared_ptr<api::Client> client, KeptLogin login) {
  std::lock_guard lk(mu_);
  bool changed = login.server != login_.server || login.email != login_.email ||
                 login.password != login_.password;
  client_ = std::move(client);
  login_ = std::move(login);
  return changed;
}

void Engine::StoreGuest(std::shared_ptr<api::Client> client, std::string server) {
  std::lock_guard lk(mu_);
  client_ = std::move(client);
  login_ = KeptLogin{std::move(server), "", "", ""};
}

KeptLogin Engine::Login() const {
  std::lock_guard lk(mu_);
  return login_;
}

void Engine::ClearVaultKey() {
  std::lock_guard lk(vault_mu_);
  rdpvault::Wipe(vault_key_);
  vault_key_.clear();
  vault_gen_++;
}

Bytes Engine::CachedVaultKey() const {
  std::lock_guard lk(vault_mu_);
  return vault_key_;
}

bool Engine::StoreVaultKey(ByteView key, std::uint64_t gen) {
  std::lock_guard lk(vault_mu_);
  if (gen != vault_gen_) return false;
  rdpvault::Wipe(vault_key_);
  vault_key_.assign(key.begin(), key.end());
  return true;
}

std::uint64_t Engine::VaultGeneration() const {
  std::lock_guard lk(vault_mu_);
  return vault_gen_;
}

// A running invite whose child has exited leaves the slot.
void Engine::pruneInviteLocked() {
  if (!invite_ || !invite_->child) return;
  std::lock_guard ck(invite_->child->mu);
  if (invite_->child->done) invite_.reset();
}

std::uint64_t Engine::BeginInvite() {
  std::lock_guard lk(mu_);
  pruneInviteLocked();
  if (invite_) return 0;
  invite_ = std::make_shared<InviteProc>();
  invite_->gen = ++invite_gen_;
  return invite_->gen;
}

bool Engine::PlaceInvite(std::uint64_t gen, std::shared_ptr<InviteProc> inv) {
  std::lock_guard lk(mu_);
  if (!invite_ || invite_->gen != gen || invite_->proc) return false;
  invite_ = std::move(inv);
  return true;
}

bool Engine::HoldsPlaceholder(std::uint64_t gen) const {
  std::lock_guard lk(mu_);
  return invite_ && invite_->gen == gen && !invite_->proc;
}

void Engine::DropPlaceholder(std::uint64_t gen) {
  std::lock_guard lk(mu_);
  if (invite_ && invite_->gen == gen && !invite_->proc) invite_.reset();
}

std::shared_ptr<InviteProc> Engine::TakeInvite() {
  std::lock_guard lk(mu_);
  return std::exchange(invite_, nullptr);
}

std::shared_ptr<InviteProc> Engine::CurrentInvite() {
  std::lock_guard lk(mu_);
  pruneInviteLocked();
  return invite_;
}

std::string OperatorFailureText(const Error& err) {
  if (netutil::IsTransportError(err)) return "нет связи с сервером (" + err.Message() + ")";
  return err.Message();
}

}  // namespace qel::clientengine
