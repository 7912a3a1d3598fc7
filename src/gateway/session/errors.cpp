#include "gateway/session/errors.h"

#include <fmt/format.h>

#include <initializer_list>

#include "base/strings.h"
#include "httpserver/server.h"
#include "netutil/websocket.h"

namespace qel::session {

const Error& ErrStreamTimeout = *new Error("таймаут screen-туннеля — обновите агент на офисном ПК");
const Error& ErrSessionClosed = *new Error("сессия закрыта на сервере");
const Error& ErrSealFailed = *new Error("peerpath: sealed relay hello");

namespace {

// Whether the lower-cased text of err holds any of the words.
bool textHasAny(const Error& err, std::initializer_list<std::string_view> words) {
  if (!err) return false;
  const std::string t = ToLowerText(err.Message());
  for (std::string_view w : words) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Error formatWSDialError(const Error& dial) {
  auto* h = As<netutil::HandshakeError>(dial);
  if (!h) return dial;
  std::string body = h->Body().substr(0, 200);
  std::string detail(TrimSpaceASCII(body));
  const int st = h->Status();
  if (detail.empty()) detail = fmt::format("{} {}", st, httpserver::StatusText(st));
  detail = std::string(TrimSpaceASCII(detail));
  std::string text;
  switch (st) {
    case 401:
      text = fmt::format("сессия авторизации истекла — переподключитесь ({})", detail);
      break;
    case 403:
      text = fmt::format("нет доступа к сессии ({})", detail);
      break;
    case 404:
    case 410:
      text = fmt::format("сессия закрыта на сервере ({})", detail);
      break;
    case 504:
      text = fmt::format("агент не ответил вовремя ({})", detail);
      break;
    default:
      text = fmt::format("websocket handshake {}: {}", st, detail);
  }
  return Error(std::make_shared<RefusedError>(st, text), dial);
}

// The classes are read from the error's text, which keeps them for errors that crossed a
// process or a server answer without their type (a relayed "gateway timeout", a wrapped 410).
// Whether the text holds 410 as a number of its own: a port or a count such as 41023 is no
// HTTP status.
static bool hasStatus410(const Error& err) {
  if (!err) return false;
  const std::string& t = err.Message();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = t.find("410"); at != std::string::npos; at = t.find("410", at + 1)) {
    if ((at == 0 || !digit(t[at - 1])) && (at + 3 == t.size() || !digit(t[at + 3]))) return true;
  }
  return false;
}

bool sessionGoneErr(const Error& err) {
  return textHasAny(err, {"session closed", "сессия закрыта", "сеанс был отключен", "not found"}) ||
         hasStatus410(err);
}

bool hostMissingErr(const Error& err) {
  return textHasAny(
      err, {"agent timeout", "агент не ответил", "gateway timeout", "таймаут screen-туннеля"});
}

bool fatalScreenTunnelErr(const Error& err) {
  return sessionGoneErr(err) || textHasAny(err, {"unauthorized", "авторизации истекла"});
}

std::string hostEndedMessage(const Error& err) {
  if (!err || fatalScreenTunnelErr(err)) return "Ваш сеанс был отключен";
  return err.Message();
}

std::string friendlyResumeHint(const Error& err) {
  constexpr std::string_view kDefault = "Не удалось восстановить сеанс после простоя.";
  if (!err || TrimSpaceASCII(err.Message()).empty() || fatalScreenTunnelErr(err))
    return std::string(kDefault);
  if (hostMissingErr(err)) return "Удалённый ПК не ответил. Проверьте, что агент запущен.";
  std::string t = ToLowerText(err.Message());
  if (t.find("авторизации") != std::string::npos)
    return "Срок входа истёк. Войдите в клиент снова, затем подключитесь.";
  if (t.find("offline") != std::string::npos || t.find("не в сети") != std::string::npos)
    return "Удалённый ПК не в сети.";
  return std::string(kDefault);
}

bool sleepCtx(const Context& ctx, Duration d, Clock& clock) {
  return clock.SleepUntilSignal(d, ctx.DoneSignal());
}

}  // namespace qel::session
