#include "app/engineclient.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <optional>

#include "app/app_testutil.h"
#include "app/loginpage.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::s;
using testutil::waitFor;

// Runs one call and waits (bounded) for its outcome.
EngineReply await(const std::function<void(EngineCallback)>& call) {
  std::optional<EngineReply> got;
  call([&](const EngineReply& r) { got = r; });
  EXPECT_TRUE(waitFor([&] { return got.has_value(); }, 10000));
  return got.value_or(EngineReply::Fail("no answer"));
}

TEST(ReadJson, TurnsRepliesIntoObjectsOrTheEngineError) {
  struct Case {
    int status;
    QByteArray body;
    bool failed;
    QString error;  // for failures with a fixed text
    QJsonObject object;
  };
  const Case cases[] = {
      {200, "", false, {}, {}},
      {200, "[1,2]", false, {}, {}},
      {200, "5", false, {}, {}},
      {200, "\"x\"", false, {}, {}},
      {200, R"({"a":"б"})", false, {}, {{"a", "б"}}},
      {404, R"({"error":"нет такого"})", true, "нет такого", {{"error", "нет такого"}}},
      {502, "{}", true, "Ошибка 502"},
      {500, R"({"error":null})", true, "Ошибка 500", {{"error", QJsonValue::Null}}},
      {401, "", true, "Ошибка 401"},
      {400, R"({"error":7})", true, "7", {{"error", 7}}},
      {409,
       R"({"error":"x","recovery_code":"ABCD"})",
       true,
       "x",
       {{"error", "x"}, {"recovery_code", "ABCD"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    EngineReply r = readJson(c.status, c.body);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(s(r.error), s(c.error));
    EXPECT_EQ(r.object, c.object);
  }
  // A plain-text error body fails with the JSON reader's error, not the status text; so does
  // malformed UTF-8, with its own text.
  EngineReply plain = readJson(405, "405 method not allowed\n");
  EXPECT_TRUE(plain.failed);
  EXPECT_TRUE(plain.error.startsWith("Ответ не разобран как JSON")) << s(plain.error);
  EngineReply bad = readJson(200, QByteArray("{\"a\":\"\xff\"}"));
  EXPECT_TRUE(bad.failed);
  EXPECT_EQ(s(bad.error), "Ответ не в кодировке UTF-8.");
  EXPECT_TRUE(readJson(200, "{\"a\":").failed);
}

TEST(CleanError, ShowsTextsAsTheOperatorShouldSeeThem) {
  const std::pair<QString, QString> cases[] = {
      {"Exception: нужен сервер", "нужен сервер"},
      {"exception: нужен сервер", "exception: нужен сервер"},
      {"Post \"https://s/api/login\": dial tcp 10.0.0.1:443: connectex: No connection could be "
       "made because the target machine actively refused it.",
       kServerUnreachable},
      {"Exception: Connection Refused", kServerUnreachable},
      {"lookup x: no such host", kServerUnreachable},
      {"Неверная почта или пароль", "Неверная почта или пароль"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(s(cleanError(in)), s(want)) << s(in);
}

TEST(EngineClient, SendsEachVerbOnAFreshConnection) {
  FakeEngine engine;
  EngineAt at(engine.base());
  engine.on("GET /v1/saved", {200, R"({"server":"s"})"});
  engine.on("POST /v1/login", {200, R"({"org_name":"Ромашка"})"});
  engine.on("PATCH /v1/devices/d1/label", {200, R"({"label":"x"})"});
  engine.on("DELETE /v1/rdp-accounts/a1", {200, "{}"});

  EXPECT_EQ(await([](auto cb) { getJson(nullptr, "/v1/saved", cb); }).object["server"], "s");
  EngineReply login = await([](auto cb) {
    postJson(nullptr, "/v1/login", QJsonObject{{"email", "о@x"}}, cb);
  });
  EXPECT_EQ(login.object["org_name"], "Ромашка");
  EXPECT_FALSE(await([](auto cb) {
                 patchJson(nullptr, "/v1/devices/d1/label", QJsonObject{{"label", "x"}}, cb);
               }).failed);
  EXPECT_FALSE(await([](auto cb) { deleteJson(nullptr, "/v1/rdp-accounts/a1", cb); }).failed);

  const auto& seen = engine.requests();
  ASSERT_EQ(seen.size(), 4);
  EXPECT_EQ(engine.connections(), 4);  // no connection reuse
  for (int i = 0; i < 4; i++) EXPECT_EQ(seen[i].connection, i + 1);
  EXPECT_EQ(s(seen[1].headers.value("content-type")), "application/json");
  EXPECT_EQ(seen[1].json(), (QJsonObject{{"email", "о@x"}}));
  EXPECT_EQ(s(seen[2].method), "PATCH");
  EXPECT_EQ(s(seen[2].headers.value("content-type")), "application/json");
  EXPECT_FALSE(seen[0].headers.contains("content-type"));
  EXPECT_FALSE(seen[3].headers.contains("content-type"));
  for (const auto& r : seen) EXPECT_FALSE(r.headers.contains("cookie"));
}

TEST(EngineClient, ShowsEngineErrorsUnchanged) {
  FakeEngine engine;
  EngineAt at(engine.base());
  engine.on("POST /v1/login", {401, R"({"error":"Exception: неверный пароль"})"});
  engine.on("GET /v1/devices", {502, "{}"});
  engine.on("POST /v1/screen", {405, "Method Not Allowed\n", "text/plain"});
  EngineReply login = await([](auto cb) { postJson(nullptr, "/v1/login", QJsonObject{}, cb); });
  EXPECT_EQ(s(login.error), "Exception: неверный пароль");
  EXPECT_EQ(s(cleanError(login.error)), "неверный пароль");
  EXPECT_EQ(s(await([](auto cb) { getJson(nullptr, "/v1/devices", cb); }).error), "Ошибка 502");
  EngineReply plain = await([](auto cb) { postJson(nullptr, "/v1/screen", QJsonObject{}, cb); });
  EXPECT_TRUE(plain.error.startsWith("Ответ не разобран как JSON")) << s(plain.error);
  // The router's own 404 for an unknown route is plain text too.
  EXPECT_TRUE(await([](auto cb) {
                getJson(nullptr, "/v1/nothing", cb);
              }).error.startsWith("Ответ не разобран как JSON"));
}

TEST(EngineClient, AnEngineThatIsNotThereGivesTheRestartText) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  QString base = QString("http://127.0.0.1:%1").arg(closed.serverPort());
  closed.close();
  EngineAt at(base);
  EXPECT_EQ(s(await([](auto cb) { getJson(nullptr, "/v1/saved", cb); }).error), kEngineDown);
  EXPECT_EQ(s(await([](auto cb) { postJson(nullptr, "/v1/login", QJsonObject{}, cb); }).error),
            kEngineDown);
  bool done = false;
  deleteSession("s1", [&] { done = true; });
  EXPECT_TRUE(waitFor([&] { return done; }));
}

// The waits are the routes' own, shortened here 1000-fold (180 s -> 180 ms).
std::chrono::milliseconds thousandfold(std::chrono::milliseconds nominal) {
  return nominal / 1000;
}

TEST(EngineClient, AReplyThatDoesNotBeginInTimeFailsWithATimeOut) {
  FakeEngine engine;
  EngineAt at(engine.base(), thousandfold);
  engine.on("POST /v1/screen", {200, R"({"session_id":"s"})", "application/json", true});
  engine.on("GET /v1/devices", {200, "{}", "application/json", true});
  EngineReply slow = await([](auto cb) { postJson(nullptr, "/v1/screen", QJsonObject{}, cb); });
  EXPECT_EQ(s(slow.error), "Время ожидания ответа истекло (180 с).");
  EngineReply get = await([](auto cb) { getJson(nullptr, "/v1/devices", cb); });
  EXPECT_EQ(s(get.error), "Время ожидания ответа истекло (30 с).");
  EXPECT_EQ(engine.requests("POST /v1/screen").size(), 1);  // nothing retried
}

TEST(EngineClient, AnAnswerWithinTheWaitSucceeds) {
  FakeEngine engine;
  QPointer<QTimer> wait;
  EngineAt at(engine.base());  // the nominal 180 s: longer than any wait of this test
  engineSettings().on_wait = [&](QTimer* t) { wait = t; };
  engine.on("POST /v1/screen", {.hold = true});
  std::optional<EngineReply> got;
  bool stopped = false;
  postJson(nullptr, "/v1/screen", QJsonObject{}, [&](const EngineReply& r) {
    got = r;
    stopped = wait && !wait->isActive();  // the start of the reply ended the wait
  });
  // The request is in and its wait runs: the answer comes within it.
  ASSERT_TRUE(waitFor(
      [&] { return engine.requests("POST /v1/screen").size() == 1 && wait && wait->isActive(); }));
  EXPECT_EQ(wait->interval(), 180000);
  engine.on("POST /v1/screen", {200, R"({"session_id":"s"})"});
  engine.release("POST /v1/screen");
  ASSERT_TRUE(waitFor([&] { return got.has_value(); }, 10000));
  EXPECT_FALSE(got->failed) << s(got->error);
  EXPECT_EQ(got->object["session_id"], "s");
  EXPECT_TRUE(stopped);
}

TEST(EngineClient, AnswersForAGoneCallerAreDropped) {
  FakeEngine engine;
  QList<QPointer<QTimer>> waits;  // each goes with its reply, once that has finished
  EngineAt at(engine.base());
  engineSettings().on_wait = [&](QTimer* t) { waits << t; };
  engine.on("GET /v1/saved", {.hold = true});
  // One caller is gone before its request is sent, one while it waits for the answer, and one
  // stays.
  auto* before = new QObject();
  auto* during = new QObject();
  bool called_before = false, called_during = false, called_staying = false;
  getJson(before, "/v1/saved", [&](const EngineReply&) { called_before = true; });
  delete before;
  getJson(during, "/v1/saved", [&](const EngineReply&) { called_during = true; });
  getJson(nullptr, "/v1/saved", [&](const EngineReply&) { called_staying = true; });
  ASSERT_TRUE(waitFor([&] { return engine.requests("GET /v1/saved").size() == 3; }));
  delete during;
  engine.on("GET /v1/saved", {200, "{}"});
  engine.release("GET /v1/saved");
  ASSERT_TRUE(waitFor([&] {
    return waits.size() == 3 &&
           std::none_of(waits.begin(), waits.end(), [](const auto& w) { return !w.isNull(); });
  }));
  EXPECT_TRUE(called_staying);
  EXPECT_FALSE(called_before);
  EXPECT_FALSE(called_during);
}

TEST(DeleteSession, SendsTheIdAsItStandsAndNothingForAnEmptyOne) {
  FakeEngine engine;
  EngineAt at(engine.base());
  engine.on("DELETE /v1/screen/abc-1", {200, "{}"});
  bool empty_done = false;
  deleteSession("", [&] { empty_done = true; });
  EXPECT_TRUE(empty_done);
  bool done = false;
  deleteSession("abc-1", [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  ASSERT_EQ(engine.requests().size(), 1);
  EXPECT_EQ(s(engine.requests()[0].path), "/v1/screen/abc-1");
}

TEST(EngineClient, DotSegmentIdsNeverLeaveTheUI) {
  FakeEngine engine;
  EngineAt at(engine.base());
  engine.on("PATCH /v1/devices/a%2F..%3Fx/label", {200, R"({"label":"x"})"});
  for (QString id : {".", ".."}) {
    struct Call {
      const char* what;
      std::function<void(EngineCallback)> run;
    } calls[] = {
        {"patch",
         [&](auto cb) { patchJson(nullptr, "/v1/devices/" + routeId(id) + "/label", {}, cb); }},
        {"delete", [&](auto cb) { deleteJson(nullptr, "/v1/rdp-accounts/" + routeId(id), cb); }},
        {"get", [&](auto cb) { getJson(nullptr, "/v1/invite/call/" + routeId(id) + "?x=1", cb); }},
    };
    for (const auto& c : calls) {
      EngineReply r = await(c.run);
      EXPECT_TRUE(r.failed) << c.what << " " << s(id);
      EXPECT_EQ(s(r.error), kBadRouteId) << c.what << " " << s(id);
    }
    bool done = false;
    deleteSession(id, [&] { done = true; });
    EXPECT_TRUE(done);
  }
  // Dots inside an id, and an id that holds "/" and "?", stay one segment.
  EXPECT_FALSE(await([](auto cb) {
                 patchJson(nullptr, "/v1/devices/" + routeId("a/..?x") + "/label", {}, cb);
               }).failed);
  ASSERT_EQ(engine.requests().size(), 1);
  EXPECT_EQ(s(engine.requests()[0].path), "/v1/devices/a%2F..%3Fx/label");
}

TEST(ClientUpdateStatus, SendsOnlyTheFlagsAskedForWithTheirWaits) {
  FakeEngine engine;
  std::vector<std::chrono::milliseconds> waits;
  EngineAt at(engine.base(), [&](std::chrono::milliseconds n) {
    waits.push_back(n);
    return n;
  });
  engine.on("POST /v1/client/update", {200, R"({"state":"available","version":"2"})"});
  std::vector<QJsonObject> got;
  auto run = [&](const QString& server, bool probe, bool apply) {
    bool done = false;
    clientUpdateStatus(nullptr, server, probe, apply, [&](const QJsonObject& o) {
      got.push_back(o);
      done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; }));
  };
  run("  https://s/ ", true, false);
  run("", false, true);
  run("x", false, false);
  auto seen = engine.requests("POST /v1/client/update");
  ASSERT_EQ(seen.size(), 3);
  EXPECT_EQ(seen[0].json(), (QJsonObject{{"server", "https://s/"}, {"probe", true}}));
  EXPECT_EQ(seen[1].json(), (QJsonObject{{"server", ""}, {"apply", true}}));
  EXPECT_EQ(seen[2].json(), (QJsonObject{{"server", "x"}}));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{30s, 600s, 30s}));
  EXPECT_EQ(got[0]["state"], "available");

  // Any failure is an empty answer.
  engine.on("POST /v1/client/update", {500, R"({"error":"сломалось"})"});
  run("x", true, false);
  EXPECT_TRUE(got.back().isEmpty());
  engine.on("POST /v1/client/update", {200, "[\"state\"]"});
  run("x", true, false);
  EXPECT_TRUE(got.back().isEmpty());
}

TEST(ClientUpdateLabel, OffersOnlyAvailableAndStaged) {
  EXPECT_EQ(s(clientUpdateLabel("available").value()), "Есть новая версия. Обновить?");
  EXPECT_EQ(s(clientUpdateLabel("staged").value()), "Новая версия скачана. Перезапустить?");
  for (QString st : {"current", "applied", "", "Available", "other"}) {
    EXPECT_FALSE(clientUpdateLabel(st).has_value()) << s(st);
  }
}

}  // namespace
}  // namespace qel::app
