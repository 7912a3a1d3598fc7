// The agent's control pipe as the screen code sees it (screen::ControlPipe), over the pipes of
// this package: ControlMessage carries the type and error of a pipe Message.
#pragma once

#include "screen/capture/sas.h"

namespace qel::agentipc {

class PipeControl final : public screen::ControlPipe {
 public:
  Result<screen::ControlMessage> DialAndSendNamed(std::string_view pipe, Duration reply_wait,
                                                  const screen::ControlMessage& msg) override;
  Error ServeControl(const Context& ctx, Handler handler) override;
};

// The process's control pipe.
screen::ControlPipe& SystemControlPipe();

}  // namespace qel::agentipc
