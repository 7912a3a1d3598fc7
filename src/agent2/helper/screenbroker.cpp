#include "agent2/helper/screenbroker.h"

#include <thread>

#include "agentipc/pipes.h"
#include "agentsession/session.h"
#include "base/strings.h"
#include "platform/env.h"

namespace qel::agent2 {

using namespace std::chrono_literals;

bool screenHelperEnabled() {
  auto v = platform::Getenv("QEL_SCREEN_SYSTEM");
  return !v || TrimSpaceASCII(*v) != "0";
}

ScreenHelperPlatform SystemScreenHelperPlatform() {
  ScreenHelperPlatform p;
  p.ping = agentipc::ScreenHelperReady;
  p.spawn = [](std::uint32_t session) -> Error {
    auto proc = agentsession::StartInSessionAsSystem(session, agentsession::InstallDirAgentExe(),
                                                     {"-screen-helper"});
    return proc ? Error() : proc.error();
  };
  p.send = [](std::uint32_t session, const agentipc::Message& m) -> Error {
    auto r = agentipc::DialAndSendScreen(session, m, 0s);
    return r ? Error() : r.error();
  };
  return p;
}

ScreenHelpers::ScreenHelpers(ScreenHelperPlatform p) : p_(std::move(p)) {
  if (!p_.sleep) p_.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
}

bool ScreenHelpers::ensure(const Logger& log, std::uint32_t session) {
  if (session == 0 || session == agentsession::kNoSession || !p_.enabled()) return false;
  std::lock_guard lk(spawn_mu_);
  if (!p_.ping(session)) {
    spawn_failed_.erase(session);
    return true;
  }
  auto mark = spawn_failed_.find(session);
  if (mark != spawn_failed_.end() && p_.clock->Now() - mark->second < 60s) return false;
  if (Error err = p_.spawn(session)) {
    log.Warn("broker: screen helper spawn failed", {{"host_session", session}, {"err", err}});
    spawn_failed_[session] = p_.clock->Now();
    return false;
  }
  const TimePoint until = p_.clock->Now() + 5s;
  while (p_.clock->Now() < until) {
    p_.sleep(200ms);
    if (!p_.ping(session)) {
      log.Info("broker: screen helper ready", {{"host_session", session}});
      spawn_failed_.erase(session);
      return true;
    }
  }
  log.Warn("broker: screen helper not ready", {{"host_session", session}});
  spawn_failed_[session] = p_.clock->Now();
  return false;
}

void ScreenHelpers::prewarm(const Logger& log,
                            const std::vector<agentstatus::SessionInfo>& sessions) {
  for (const auto& s : sessions) {
    if (!TrimSpaceASCII(s.User).empty() || s.HelperReady) ensure(log, s.ID);
  }
}

bool ScreenHelpers::forward(const Logger& log, std::uint32_t session, const agentipc::Message& m) {
  if (!ensure(log, session)) return false;
  if (Error err = p_.send(session, m)) {
    log.Warn("broker: screen helper refused tunnel; using user helper",
             {{"session", m.SessionID}, {"host_session", session}, {"err", err}});
    return false;
  }
  {
    std::lock_guard lk(tunnels_mu_);
    tunnels_[m.SessionID] = session;
  }
  log.Info("broker: tunnel forwarded to screen helper",
           {{"session", m.SessionID},
            {"host_session", session},
            {"pipe", agentipc::ScreenPipeNameFor(session)}});
  return true;
}

void ScreenHelpers::sendTo(const agentipc::Message& m) {
  std::uint32_t session = 0;
  {
    std::lock_guard lk(tunnels_mu_);
    auto it = tunnels_.find(m.SessionID);
    if (it == tunnels_.end()) return;
    session = it->second;
  }
  (void)p_.send(session, m);
}

void ScreenHelpers::forget(const std::string& tunnel) {
  std::lock_guard lk(tunnels_mu_);
  tunnels_.erase(tunnel);
}

}  // namespace qel::agent2
