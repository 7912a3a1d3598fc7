#include "peerpath/drop.h"

#include <map>
#include <string>

namespace qel::peerpath {

namespace {

struct leaseMap {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<lease>, std::less<>> m;
};

leaseMap& leases() {
  static leaseMap* m = new leaseMap;
  return *m;
}

}  // namespace

void lease::request() {
  std::call_once(once_, [this] { ch.TrySend(true); });
}

std::shared_ptr<lease> registerLease(std::string_view session_id) {
  auto l = std::make_shared<lease>();
  auto& lm = leases();
  std::lock_guard lk(lm.mu);
  lm.m.insert_or_assign(std::string(session_id), l);
  return l;
}

void unregisterLease(std::string_view session_id, const std::shared_ptr<lease>& l) {
  auto& lm = leases();
  std::lock_guard lk(lm.mu);
  auto it = lm.m.find(session_id);
  if (it != lm.m.end() && it->second == l) lm.m.erase(it);
}

void RequestDrop(std::string_view session_id) {
  if (session_id.empty()) return;
  std::shared_ptr<lease> l;
  {
    auto& lm = leases();
    std::lock_guard lk(lm.mu);
    auto it = lm.m.find(session_id);
    if (it == lm.m.end()) return;
    l = it->second;
  }
  l->request();
}

}  // namespace qel::peerpath
