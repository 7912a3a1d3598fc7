// The errors of a viewer tunnel and what the operator is told about them. Classes are decided
// from the lower-cased text of an error, so they hold for texts that come from a server answer
// or another process as well as for this package's own errors.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qel::session {

// A relay websocket handshake the server refused with an HTTP status.
class RefusedError final : public ErrorDetail {
 public:
  RefusedError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int Status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

// "таймаут screen-туннеля — обновите агент на офисном ПК": the host never took the first stream.
extern const Error& ErrStreamTimeout;
// "сессия закрыта на сервере": the server reports the session closed or unknown.
extern const Error& ErrSessionClosed;
// "peerpath: sealed relay hello": the hello that seals the relay failed; the session ends.
extern const Error& ErrSealFailed;

// The error a failed websocket dial reports: a refused handshake (netutil::HandshakeError)
// becomes a RefusedError with the operator's text for its status; anything else is unchanged.
Error formatWSDialError(const Error& dial);

// The session is gone on the server: the text holds "session closed", "сессия закрыта",
// "сеанс был отключен", "not found" or "410".
bool sessionGoneErr(const Error& err);
// The host did not answer: "agent timeout", "агент не ответил", "gateway timeout" or
// "таймаут screen-туннеля".
bool hostMissingErr(const Error& err);
// Session gone, or the authorisation has expired: "unauthorized" or "авторизации истекла".
bool fatalScreenTunnelErr(const Error& err);

// "Ваш сеанс был отключен" for no error or a fatal one, else the error's text.
std::string hostEndedMessage(const Error& err);
// The hint shown when a resume has failed.
std::string friendlyResumeHint(const Error& err);

// Waits d on clock; false when ctx ended first.
bool sleepCtx(const Context& ctx, Duration d, Clock& clock = RealClock());

}  // namespace qel::session
