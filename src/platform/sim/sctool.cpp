// The simulated sc.exe: "query NAME" and "failure NAME reset= S actions= ..." answered from the
// simulated service control manager, as the Windows tool prints and applies them.
#include <fmt/format.h>

#include "base/strings.h"
#include "platform/commands.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/sim/simrunner.h"

namespace qel::platform {

namespace {

std::string stateName(std::uint32_t s) {
  switch (s) {
    case kServiceStopped:
      return "STOPPED";
    case kServiceStartPending:
      return "START_PENDING";
    case kServiceStopPending:
      return "STOP_PENDING";
    case kServiceRunning:
      return "RUNNING";
    default:
      return "UNKNOWN";
  }
}

CommandAnswer failed(std::string_view op, const Error& e) {
  std::uint32_t code = SystemErrorCode(e);
  return {
      .exit_code = static_cast<int>(code ? code : 1),
      .stdout_text = fmt::format("[SC] {} FAILED {}:\r\n\r\n{}\r\n\r\n", op, code, e.Message())};
}

CommandAnswer scQuery(const std::vector<std::string>& a) {
  auto st = SystemServiceManager().Query(a[1]);
  if (!st) return failed("EnumQueryServicesStatus:OpenService", st.error());
  return {.stdout_text = fmt::format(
              "\r\nSERVICE_NAME: {}\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
              "        STATE              : {}  {}\r\n",
              a[1], st->state, stateName(st->state))};
}

// "failure NAME reset= SECONDS actions= type/ms[/type/ms...]".
CommandAnswer scFailure(const std::vector<std::string>& a) {
  auto& scm = SystemServiceManager();
  auto cfg = scm.QueryConfig(a[1]);
  if (!cfg) return failed("OpenService", cfg.error());
  FailureActions fa = cfg->failure_actions;
  for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
    if (a[i] == "reset=") fa.reset_period = std::chrono::seconds(std::atoll(a[i + 1].c_str()));
    if (a[i] != "actions=") continue;
    fa.actions.clear();
    std::vector<std::string> parts;
    std::string cur;
    for (char c : a[i + 1] + "/") {
      if (c == '/') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    for (std::size_t k = 0; k + 1 < parts.size(); k += 2) {
      FailureAction act;
      if (parts[k] == "restart") act.type = FailureAction::Type::kRestart;
      if (parts[k] == "reboot") act.type = FailureAction::Type::kReboot;
      if (parts[k] == "run") act.type = FailureAction::Type::kRunCommand;
      act.delay = std::chrono::milliseconds(std::atoll(parts[k + 1].c_str()));
      fa.actions.push_back(act);
    }
  }
  cfg->failure_actions = fa;
  if (Error e = scm.ChangeConfig(*cfg)) return failed("ChangeServiceConfig2", e);
  return {.stdout_text = "[SC] ChangeServiceConfig2 SUCCESS\r\n"};
}

}  // namespace

void AddServiceToolRules(SimulatedRunner& runner) {
  runner.OnCall(
      "sc", [](const std::vector<std::string>& a) { return a.size() == 2 && a[0] == "query"; },
      [](const Context&, const Command& c) { return scQuery(c.args); });
  runner.OnCall(
      "sc", [](const std::vector<std::string>& a) { return a.size() >= 2 && a[0] == "failure"; },
      [](const Context&, const Command& c) { return scFailure(c.args); });
}

}  // namespace qel::platform
