// The window channel `qel/window`: a named method channel between the UI and the runner's main
// window, carrying standard-codec messages. The UI calls methods and receives the runner's events
// (`clipboardChanged`, `filesDropped`); the runner answers each call exactly once, on the main
// thread, before the call returns. Everything here runs on the main thread.
//
// The UI library reaches the channel through the virtual calls below only, so it needs none of
// the runner's code linked in: the headers are all it uses.
#pragma once

#include <functional>
#include <string_view>

#include "base/io.h"
#include "uichannel/codec.h"

namespace qel::uichannel {

inline constexpr char kWindowChannelName[] = "qel/window";

class WindowChannel {
 public:
  virtual ~WindowChannel();
  using Reply = std::function<void(const MethodReply&)>;
  using MethodHandler = std::function<MethodReply(const MethodCall&)>;
  using EventHandler = std::function<void(const MethodCall&)>;

  // The UI's call: encoded, answered by the runner's handler, the answer decoded and given to
  // reply once before this returns. Without a handler, or for an unknown method, the answer is
  // "not implemented"; an answer that does not decode is the error "channel".
  virtual void InvokeMethod(std::string_view method, Value args, const Reply& reply);
  // The UI's receiver of the runner's events; replaces an earlier one.
  virtual void SetEventHandler(EventHandler h);

  // The runner's method handler.
  void SetMethodHandler(MethodHandler h) { handler_ = std::move(h); }
  // Sends an event to the UI without waiting for an answer; dropped without a receiver.
  void SendEvent(std::string_view method, Value args);

  // The runner's end at the message level: an encoded call in, an encoded reply out (empty
  // for "not implemented", also for a call that does not decode).
  Bytes HandleMessage(ByteView message);

 private:
  MethodHandler handler_;
  EventHandler events_;
};

}  // namespace qel::uichannel
