#include "agentipc/controlpipe.h"

#include "agentipc/pipes.h"

namespace qel::agentipc {

namespace {

Message toMessage(const screen::ControlMessage& m) {
  Message out;
  out.Type = m.type;
  out.Error = m.error;
  return out;
}

}  // namespace

Result<screen::ControlMessage> PipeControl::DialAndSendNamed(std::string_view pipe,
                                                             Duration reply_wait,
                                                             const screen::ControlMessage& msg) {
  auto reply = agentipc::DialAndSendNamed(pipe, toMessage(msg), reply_wait);
  if (!reply) return Unexpected(reply.error());
  return screen::ControlMessage{reply->Type, reply->Error};
}

Error PipeControl::ServeControl(const Context& ctx, Handler handler) {
  return agentipc::ServeControl(ctx, [&handler](const Message& m) {
    return toMessage(handler(screen::ControlMessage{m.Type, m.Error}));
  });
}

screen::ControlPipe& SystemControlPipe() {
  static PipeControl pipe;
  return pipe;
}

}  // namespace qel::agentipc
