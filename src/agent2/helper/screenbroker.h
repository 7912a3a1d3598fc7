// The service's side of the screen helpers: whether they are used (QEL_SCREEN_SYSTEM), starting
// a session's screen helper as LocalSystem when its pipe does not answer, and handing screen
// tunnels and their later messages to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agentipc/message.h"
#include "agentstatus/report.h"
#include "base/clock.h"
#include "base/log.h"

namespace qel::agent2 {

// False when QEL_SCREEN_SYSTEM, trimmed, is exactly "0".
bool screenHelperEnabled();

// How the service reaches the screen helpers; the system's by default.
struct ScreenHelperPlatform {
  std::function<Error(std::uint32_t session)> ping;   // a ping, 600 ms for the answer
  std::function<Error(std::uint32_t session)> spawn;  // -screen-helper as LocalSystem
  std::function<Error(std::uint32_t session, const agentipc::Message& m)> send;  // no reply
  std::function<bool()> enabled = screenHelperEnabled;
  Clock* clock = &RealClock();
  std::function<void(Duration)> sleep;  // real sleep when empty
};
ScreenHelperPlatform SystemScreenHelperPlatform();

class ScreenHelpers {
 public:
  explicit ScreenHelpers(ScreenHelperPlatform p = SystemScreenHelperPlatform());
  // True when the session's screen helper answers a ping, after starting one if needed. A failed
  // start or a helper silent for 5 s keeps the session from new starts for 60 s.
  bool ensure(const Logger& log, std::uint32_t session);
  // ensure for every session with a user or a ready session helper.
  void prewarm(const Logger& log, const std::vector<agentstatus::SessionInfo>& sessions);
  // Hands an open_tunnel to the session's screen helper; false: the caller uses the session
  // helper.
  bool forward(const Logger& log, std::uint32_t session, const agentipc::Message& m);
  // Sends a later message of a forwarded tunnel (close_tunnel, drop_direct) to the screen helper
  // that holds it; nothing for other tunnels. Failures are ignored.
  void sendTo(const agentipc::Message& m);
  // Forgets the tunnel (after its close_tunnel).
  void forget(const std::string& tunnel);

 private:
  ScreenHelperPlatform p_;
  std::mutex spawn_mu_;                              // every check and start
  std::map<std::uint32_t, TimePoint> spawn_failed_;  // under spawn_mu_
  std::mutex tunnels_mu_;
  std::map<std::string, std::uint32_t> tunnels_;  // tunnel session id → Windows session
};

}  // namespace qel::agent2
