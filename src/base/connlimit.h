// Bounds on the connections a server serves at once: all clients together and each client user
// alone, so that one user's flood leaves room for the others.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/conn.h"

namespace qel {

struct ConnLimits {
  int total = 0;     // connections of all clients (0: unbounded)
  int per_user = 0;  // connections of one client user (0: unbounded); unknown users share one
};

// A connection's place within the limits; given back when the last copy is dropped.
using ConnSlot = std::shared_ptr<void>;

class ConnLimiter {
 public:
  explicit ConnLimiter(ConnLimits limits = {});
  // A slot for one connection of user (nullopt: the user is not known), or null when a bound is
  // reached.
  ConnSlot Admit(std::optional<std::uint32_t> user);
  // Connections holding a slot now.
  int Open() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The user of the process at the other end of a local (Unix socket) connection; nullopt for
// other connections.
std::optional<std::uint32_t> LocalPeerUser(Conn& conn);

}  // namespace qel
