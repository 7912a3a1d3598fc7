#include "gateway/session/errors.h"

#include <gtest/gtest.h>

#include "gateway/api/api.h"
#include "netutil/websocket.h"

namespace qel::session {
namespace {

Error refused(int status, std::string body = "") {
  return Error(std::make_shared<netutil::HandshakeError>(status, netutil::Header{}, body));
}

TEST(DialErrors, RefusalsGetTheOperatorsTextAndClass) {
  struct Case {
    int status;
    std::string body, text;
    bool gone, missing, fatal;
  };
  for (const Case& c : std::vector<Case>{
           {404, "", "сессия закрыта на сервере (404 Not Found)", true, false, true},
           {410, "  ", "сессия закрыта на сервере (410 Gone)", true, false, true},
           {401, "token expired\n", "сессия авторизации истекла — переподключитесь (token expired)",
            false, false, true},
           {403, "", "нет доступа к сессии (403 Forbidden)", false, false, false},
           {504, "", "агент не ответил вовремя (504 Gateway Timeout)", false, true, false},
           {502, "upstream", "websocket handshake 502: upstream", false, false, false},
       }) {
    Error e = formatWSDialError(refused(c.status, c.body));
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(sessionGoneErr(e), c.gone) << c.status;
    EXPECT_EQ(hostMissingErr(e), c.missing) << c.status;
    EXPECT_EQ(fatalScreenTunnelErr(e), c.fatal) << c.status;
  }
  // The detail is cut to 200 bytes of the body.
  Error longBody = formatWSDialError(refused(500, std::string(300, 'x')));
  EXPECT_EQ(longBody.Message(), "websocket handshake 500: " + std::string(200, 'x'));
  // An error without an HTTP answer comes back unchanged.
  Error net("dial tcp: connection refused");
  EXPECT_TRUE(formatWSDialError(net).SameAs(net));
}

TEST(DialErrors, ClassesComeFromTheLowerCasedText) {
  struct Case {
    std::string text;
    bool gone, missing, fatal;
  };
  for (const Case& c : std::vector<Case>{
           // Session gone, and with it fatal.
           {"attach: session closed", true, false, true},
           {"Сессия закрыта на сервере", true, false, true},
           {"Ваш СЕАНС БЫЛ ОТКЛЮЧЕН", true, false, true},
           {"relay: Not Found", true, false, true},
           {"websocket handshake 502: read 410 bytes", true, false, true},
           // Host missing.
           {"relay: Agent Timeout", false, true, false},
           {"Агент не ответил вовремя (504 Gateway Timeout)", false, true, false},
           {"websocket handshake 502: upstream said Gateway Timeout", false, true, false},
           {"ТАЙМАУТ SCREEN-ТУННЕЛЯ — обновите агент на офисном ПК", false, true, false},
           // The authorisation expired: fatal, not gone.
           {"create session: Unauthorized", false, false, true},
           {"сессия АВТОРИЗАЦИИ ИСТЕКЛА — войдите снова", false, false, true},
           // None of them.
           {"broken pipe", false, false, false},
           {"нет доступа к сессии (403 Forbidden)", false, false, false},
           {"websocket handshake 500: 41 0", false, false, false},
           // 410 inside a longer number (a port, a count) is no status.
           {"dial tcp 127.0.0.1:41023: connection refused", false, false, false},
           {"read 24100 bytes", false, false, false},
       }) {
    const Error e = Wrap(Error(c.text), "dial");
    EXPECT_EQ(sessionGoneErr(e), c.gone) << c.text;
    EXPECT_EQ(hostMissingErr(e), c.missing) << c.text;
    EXPECT_EQ(fatalScreenTunnelErr(e), c.fatal) << c.text;
  }
  EXPECT_FALSE(sessionGoneErr(Error()));
  EXPECT_FALSE(hostMissingErr(Error()));
  EXPECT_FALSE(fatalScreenTunnelErr(Error()));
  // The tunnel's own conditions carry the texts of their classes.
  EXPECT_TRUE(sessionGoneErr(Wrap(ErrSessionClosed, "attach")));
  EXPECT_TRUE(hostMissingErr(Wrap(ErrStreamTimeout, "attach")));
  // A refusal of the control server counts by its text too: its default 401 text is fatal,
  // a 401 whose body says something else is not.
  EXPECT_TRUE(fatalScreenTunnelErr(Wrap(api::HTTPError(401, ""), "create session")));
  EXPECT_FALSE(sessionGoneErr(Wrap(api::HTTPError(401, ""), "create session")));
  EXPECT_FALSE(fatalScreenTunnelErr(api::HTTPError(401, R"({"error":"access denied"})")));
  EXPECT_TRUE(fatalScreenTunnelErr(api::HTTPError(403, R"({"error":"unauthorized"})")));
}

TEST(OperatorTexts, EndedMessageAndResumeHint) {
  const std::string kEnded = "Ваш сеанс был отключен";
  const std::string kDefault = "Не удалось восстановить сеанс после простоя.";
  EXPECT_EQ(hostEndedMessage(Error()), kEnded);
  EXPECT_EQ(hostEndedMessage(formatWSDialError(refused(404))), kEnded);
  EXPECT_EQ(hostEndedMessage(Error("broken pipe")), "broken pipe");
  struct Case {
    Error err;
    std::string hint;
  };
  for (const Case& c : std::vector<Case>{
           {Error(), kDefault},
           {Error("  "), kDefault},
           {formatWSDialError(refused(410)), kDefault},
           {formatWSDialError(refused(504)),
            "Удалённый ПК не ответил. Проверьте, что агент запущен."},
           {ErrStreamTimeout, "Удалённый ПК не ответил. Проверьте, что агент запущен."},
           {Error("device offline"), "Удалённый ПК не в сети."},
           {Error("нет авторизации на узле"),
            "Срок входа истёк. Войдите в клиент снова, затем подключитесь."},
           {Error("broken pipe"), kDefault},
       }) {
    EXPECT_EQ(friendlyResumeHint(c.err), c.hint) << c.err.Message();
  }
}

}  // namespace
}  // namespace qel::session
