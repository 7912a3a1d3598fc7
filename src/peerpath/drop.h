// Drop leases: each live host session holds one, through which the agent tells it to leave its
// direct path for the relay.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/sync.h"

namespace qel::peerpath {

// A lease carries at most one drop request in its life.
class lease {
 public:
  // Holds the request until a silence task takes it.
  Chan<bool> ch{1};

  // Puts the one request into the channel; later calls do nothing.
  void request();

 private:
  std::once_flag once_;
};

// Makes a lease and stores it under the session id, replacing any lease stored there.
std::shared_ptr<lease> registerLease(std::string_view session_id);
// Removes the entry only while it still holds that lease.
void unregisterLease(std::string_view session_id, const std::shared_ptr<lease>& l);
// Tells the session with this id to leave its direct path (once per lease).
void RequestDrop(std::string_view session_id);

}  // namespace qel::peerpath
