#include "base/connlimit.h"

#include <map>
#include <mutex>

#include "base/net.h"

namespace qel {

struct ConnLimiter::State {
  ConnLimits limits;
  std::mutex mu;
  int open = 0;
  std::map<std::optional<std::uint32_t>, int> per_user;
};

ConnLimiter::ConnLimiter(ConnLimits limits) : s_(std::make_shared<State>()) {
  s_->limits = limits;
}

ConnSlot ConnLimiter::Admit(std::optional<std::uint32_t> user) {
  std::lock_guard lk(s_->mu);
  const ConnLimits& l = s_->limits;
  int& mine = s_->per_user[user];
  if ((l.total > 0 && s_->open >= l.total) || (l.per_user > 0 && mine >= l.per_user)) {
    if (mine == 0) s_->per_user.erase(user);
    return nullptr;
  }
  ++s_->open;
  ++mine;
  return ConnSlot(static_cast<void*>(s_.get()), [s = s_, user](void*) {
    std::lock_guard lk(s->mu);
    --s->open;
    if (auto it = s->per_user.find(user); it != s->per_user.end() && --it->second == 0) {
      s->per_user.erase(it);
    }
  });
}

int ConnLimiter::Open() const {
  std::lock_guard lk(s_->mu);
  return s_->open;
}

std::optional<std::uint32_t> LocalPeerUser(Conn& conn) {
  auto* creds = Capability<PeerCredentialer>(conn);
  if (!creds) return std::nullopt;
  auto peer = creds->Peer();
  if (!peer) return std::nullopt;
  return peer->uid;
}

}  // namespace qel
