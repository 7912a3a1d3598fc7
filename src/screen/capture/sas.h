// The secure attention sequence (Ctrl+Alt+Del): asked of the service over the agent's control
// pipe, or sent directly; and the service-side broker that answers "send_sas" on that pipe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/desktops.h"

namespace qel::screen {

// One message of the agent's pipes, as far as this code reads and writes it: "type" always,
// "error" left out when empty.
struct ControlMessage {
  std::string type;
  std::string error;
  bool operator==(const ControlMessage&) const = default;
};

// What this code needs of the agent's control pipe; the agent runtime provides it.
class ControlPipe {
 public:
  virtual ~ControlPipe() = default;
  // Opens the named pipe (within 3 s), writes msg as one line and, when reply_wait is above 0,
  // reads one reply line within that time. The reply (empty when none was awaited), or the
  // error of opening ("dial helper: ..."), writing, reading or decoding.
  virtual Result<ControlMessage> DialAndSendNamed(std::string_view pipe, Duration reply_wait,
                                                  const ControlMessage& msg) = 0;
  // Serves the service's control pipe until ctx ends: one message per connection, read within
  // 3 s, handed to handler, its reply written back. Nil when it ended with ctx, else the
  // listen or accept error.
  using Handler = std::function<ControlMessage(const ControlMessage&)>;
  virtual Error ServeControl(const Context& ctx, Handler handler) = 0;
};

// The service's control pipe: "\\.\pipe\QELGateway2Agent.ctl" on product line 2, without the
// digit on line 1 (the process's current line).
std::string ControlPipeName();

// SendSAS of sas.dll: "sas.dll: ..." when it does not load, "SendSAS: ..." when it fails.
Error sendSAS(platform::SecureAttention& sas, bool as_user);
Error SendSASAsService(platform::SecureAttention& sas = platform::SystemSecureAttention());

// Asks for Ctrl+Alt+Del: of the service over the control pipe (2 s for its answer); when the
// pipe cannot be used (or pipe is null), SendSAS as the user, then not as the user. Any
// well-formed answer of the service counts as sent, also one that carries an error.
Error RequestCtrlAltDel(ControlPipe* pipe,
                        platform::SecureAttention& sas = platform::SystemSecureAttention());

// The broker's answer to one control-pipe message.
ControlMessage sasBrokerReply(const ControlMessage& msg, const Logger* logger,
                              platform::SecureAttention& sas);

// Starts the task that serves the control pipe with the broker's answers until ctx ends. When
// the pipe cannot be served (its name held by another process, say), the error is logged
// ("sas control pipe", once for each new error) and serving is tried again every retry. The
// task ends, and its thread is joined, when the returned object goes.
std::jthread StartSASBroker(const Context& ctx, const Logger* logger, ControlPipe& pipe,
                            platform::SecureAttention& sas = platform::SystemSecureAttention(),
                            Duration retry = std::chrono::seconds(2));

}  // namespace qel::screen
