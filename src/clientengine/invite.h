// Support invites: this PC shared through the one-shot program started headless beside the
// engine, which prints its access code and password on one line and serves the screen until its
// standard input closes; and calls that ask a computer of the organisation to connect here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clientengine/engine.h"
#include "httpserver/server.h"
#include "platform/process.h"

namespace qel::clientengine {

// The one-shot child's exit and first output line, as its two tasks deliver them.
struct InviteChild {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> line;
  std::optional<Error> read_error;
};

// The invite slot's content: a placeholder (gen only) while an invite opens, else the running
// invite.
struct InviteProc {
  std::uint64_t gen = 0;
  std::shared_ptr<platform::Process> proc;
  std::shared_ptr<InviteChild> child;
  std::string code, password, name, device_id, host_id, host_via, note;
};

// The route handlers; each returns the status and the JSON body.
using Reply = std::pair<int, std::string>;
Reply InviteStart(Engine& e);
Reply GuestHost(Engine& e, const httpserver::Request& r);
Reply InviteInfo(Engine& e);
Reply InviteStop(Engine& e);
Reply InviteCall(Engine& e, const httpserver::Request& r);
Reply InviteCallStatus(Engine& e, std::string_view id);
Reply InviteCallCancel(Engine& e, const httpserver::Request& r);

// The text a missing one-shot program answers with.
inline constexpr std::string_view kMissingOneshot =
    "Рядом с программой нет qel-oneshot.exe. Приглашение недоступно.";

}  // namespace qel::clientengine
