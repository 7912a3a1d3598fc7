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
    if (reply) {
      // The service reached SendSAS; its failure is the answer, not a success.
      if (!reply->error.empty()) return Errorf("send_sas: {}", reply->error);
      return {};
    }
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
                            platform::SecureAttention& sas) {
  return std::jthread([ctx, logger, &pipe, &sas] {
    Error err = pipe.ServeControl(
        ctx, [logger, &sas](const ControlMessage& m) { return sasBrokerReply(m, logger, sas); });
    if (err && !ctx.Done() && logger) logger->Warn("sas control pipe", {{"err", err}});
  });
}

}  // namespace qel::screen
