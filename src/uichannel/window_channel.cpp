#include "uichannel/window_channel.h"

#include <string>

namespace qel::uichannel {

WindowChannel::~WindowChannel() = default;

void WindowChannel::SetEventHandler(EventHandler h) {
  events_ = std::move(h);
}

void WindowChannel::InvokeMethod(std::string_view method, Value args, const Reply& reply) {
  Bytes answer = HandleMessage(EncodeMethodCall({std::string(method), std::move(args)}));
  auto r = DecodeReply(answer);
  if (!reply) return;
  if (!r) {
    reply(MethodReply::Failure("channel", r.error().Message()));
    return;
  }
  reply(*r);
}

Bytes WindowChannel::HandleMessage(ByteView message) {
  auto call = DecodeMethodCall(message);
  if (!call || !handler_) return {};
  return EncodeReply(handler_(*call));
}

void WindowChannel::SendEvent(std::string_view method, Value args) {
  if (!events_) return;
  auto call = DecodeMethodCall(EncodeMethodCall({std::string(method), std::move(args)}));
  if (call) events_(*call);
}

}  // namespace qel::uichannel
