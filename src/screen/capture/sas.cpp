#include "screen/capture/sas.h"

#include "product/product.h"

namespace qel::screen {

using namespace std::chrono_literals;

std::string ControlPipeName() {
  return product::PipeBase() + ".ctl";
}

Error sendSAS(platform::SecureAttention& sas, bool as_user) {
  if (Error e = sas.Load()) return Wrap(e, "sas.dll");
  if (Error e = sas.SendSAS(as_user)) return Wrap(e, "SendSAS");
  return {};
}

Error SendSASAsService(platform::SecureAttention& sas) {
  return sendSAS(sas, false);
}

Error RequestCtrlAltDel(ControlPipe* pipe, platform::SecureAttention& sas) {
  if (pipe) {
    auto reply = pipe->DialAndSendNamed(ControlPipeName(), 2s, {"send_sas", ""});
    // A well-formed answer of the service ends the request; what it says is not examined.
    if (reply) return {};
  }
  if (!sendSAS(sas, true)) return {};
  return sendSAS(sas, false);
}

ControlMessage sasBrokerReply(const ControlMessage& msg, const Logger* logger,
                              platform::SecureAttention& sas) {
  if (msg.type != "send_sas") return {"status", "unknown"};
  if (Error e = SendSASAsService(sas)) {
    if (logger) logger->Warn("sas", {{"err", e}});
    return {"status", e.Message()};
  }
  if (logger) logger->Info("sas sent");
  return {"status", ""};
}

std::jthread StartSASBroker(const Context& ctx, const Logger* logger, ControlPipe& pipe,
                            platform::SecureAttention& sas, Duration retry) {
  return std::jthread([ctx, logger, &pipe, &sas, retry](std::stop_token stop) {
    auto [serve_ctx, cancel] = WithCancel(ctx);
    std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
    // The pipe may be held for a while (the previous service still ending): each new failure is
    // logged once, and the name is tried again until it is served or the task ends.
    std::string last;
    while (!serve_ctx.Done()) {
      Error err = pipe.ServeControl(serve_ctx, [logger, &sas](const ControlMessage& m) {
        return sasBrokerReply(m, logger, sas);
      });
      if (serve_ctx.Done()) break;
      if (err.Message() != last && logger) {
        logger->Warn("sas control pipe", {{"err", err}, {"retry", retry}});
      }
      last = err.Message();
      serve_ctx.WaitFor(retry);
    }
    cancel();
  });
}

}  // namespace qel::screen
