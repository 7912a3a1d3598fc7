#include "clientengine/routes.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net.h"
#include "clientengine/api_testutil.h"
#include "clientengine/screens.h"
#include "controlserver/server.h"
#include "desktop/clientauth/clientauth.h"
#include "desktop/config/agent.h"
#include "desktop/config/client.h"
#include "fixtures/environment.h"
#include "netutil/policy.h"

namespace qel::clientengine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST_F(EngineAPI, MethodsAndUnknownPaths) {
  auto routes = Routes();
  EXPECT_EQ(routes.size(), 32u);
  for (const auto& r : routes) {
    std::string path = r.pattern;
    if (auto p = path.find("{id}"); p != std::string::npos) path.replace(p, 4, "x1");
    std::string other = r.method == "PUT" ? "GET" : "PUT";
    Answer a = Call(other, path);
    EXPECT_EQ(a.status, 405) << other << " " << path;
    // Routed: a 404 may only be the handler's own JSON answer (no invite open).
    EXPECT_NE(Call(r.method, path).body, "404 page not found\n") << r.method << " " << path;
  }
  for (std::string p : {"/v1/nothing", "/v1/devices/x", "/v1/devices//label", "/", "/v1/saved/x"}) {
    Answer a = Call("GET", p);
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.body, "404 page not found\n") << p;
  }
}

TEST_F(EngineAPI, RequestsBeforeSignIn) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/v1/dovrin/seat", "", 401, "сначала войдите"},
      {"GET", "/v1/devices", "", 401, "сначала войдите"},
      {"GET", "/v1/host-sessions?device_id=dev-1", "", 401, "сначала войдите"},
      {"GET", "/v1/host-sessions?device_id=%20", "", 400, "нужен компьютер"},
      {"POST", "/v1/login", "", 400, "не разобрать запрос"},
      {"POST", "/v1/login", R"({"server":"s","email":"e"})", 400, "нужны сервер, почта и пароль"},
      {"POST", "/v1/login", R"({"server":"s","email":5,"password":"p"})", 400,
       "не разобрать запрос"},
      {"POST", "/v1/oneshot", R"({"code":"1234 5678","password":"123456"})", 400,
       "нужны код из 9 цифр и пароль из 6"},
      {"POST", "/v1/oneshot", R"({"code":"123-456-789","password":"12 34 56"})", 401,
       "сначала войдите"},
      {"POST", "/v1/oneshot", "[", 400, "не разобрать запрос"},
      {"POST", "/v1/oneshot", R"({"code":"123456789","password":"123456"} trailing)", 401,
       "сначала войдите"},
      {"POST", "/v1/guest", R"({"code":"123456789","password":"123456"})", 400, "нужен сервер"},
      {"POST", "/v1/guest", R"({"server":"x","code":"12345678","password":"123456"})", 400,
       "нужны код из 9 цифр и пароль из 6"},
      {"PATCH", "/v1/devices/%20/label", R"({"label":"x"})", 400, "нужен компьютер"},
      {"PATCH", "/v1/devices/dev-1/label", "nope", 400, "не разобрать запрос"},
      {"PATCH", "/v1/devices/dev-1/label", R"({"label":"x"})", 401, "сначала войдите"},
      {"POST", "/v1/screen", "{}", 400, "нужен компьютер"},
      {"POST", "/v1/screen", R"({"device_id":"  "})", 400, "нужен компьютер"},
      {"POST", "/v1/screen", R"({"device_id":7})", 400, "не разобрать запрос"},
      {"POST", "/v1/screen", R"({"device_id":"dev-1"})", 401, "сначала войдите"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(a.Error(), c.error) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(a.content_type, "application/json") << c.target;
    EXPECT_EQ(a.body.back(), '\n');
  }
  Answer saved = Call("GET", "/v1/saved");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.j,
            json::parse(R"({"server":"","email":"","org":"","password":"","remember":false})"));
  EXPECT_TRUE(cs_->Requests().empty());
}

TEST_F(EngineAPI, HostAndOriginTable) {
  struct Case {
    std::string host;
    bool ok;
  } hosts[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:47321", true},
      {"localhost", true},
      {"localhost:5000", true},
      {"[::1]:47321", true},
      {"::1", true},
      {"[::1]", true},
      {"LOCALHOST:1", true},
      {"127.0.0.2", false},
      {"example.org", false},
      {"", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:x", false},
      {"[::2]:1", false},
      {"localhost.evil:80", false},
      {"127.0.0.1.nip.io", false},
      {"[127.0.0.1]:1", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(httpserver::LoopbackHost(c.host), c.ok) << c.host;
  struct OCase {
    std::string origin;
    bool ok;
  } origins[] = {
      {"http://127.0.0.1:47321", true},
      {"https://localhost", true},
      {"http://[::1]:8080", true},
      {"null", false},
      {"https://example.org", false},
      {"file://localhost", false},
      {"http://localhost.evil.org", false},
      {"http://user@localhost", false},
      {"ws://127.0.0.1", false},
  };
  for (const auto& c : origins) EXPECT_EQ(httpserver::LoopbackOrigin(c.origin), c.ok) << c.origin;

  Answer evil = Call("GET", "/v1/saved", "", "Host: evil.example\r\n");
  EXPECT_EQ(evil.status, 403);
  EXPECT_FALSE(evil.Error().empty());
  Answer site = Call("POST", "/v1/login", R"({"server":"x","email":"a","password":"b"})",
                     "Origin: https://evil.example\r\n");
  EXPECT_EQ(site.status, 403);
  EXPECT_TRUE(cs_->Requests().empty());
  EXPECT_EQ(Call("GET", "/v1/saved", "", "Host: localhost:47321\r\n").status, 200);
  EXPECT_EQ(Call("GET", "/v1/dovrin/seat", "", "Host: 127.0.0.1\r\n").status, 401);
  EXPECT_EQ(
      Call("GET", "/v1/saved", "", "Host: [::1]:47321\r\nOrigin: http://localhost:3000\r\n").status,
      200);
}

// Heads alone are sent: every answer comes before any body byte, so the head was checked first.
TEST_F(EngineAPI, HeadIsCheckedBeforeTheBodyAndRefusalsAreErrorReplies) {
  const std::string host = "Host: 127.0.0.1:47321\r\n";
  struct Case {
    std::string name, head;
    int status;
    std::string error;  // the error reply's text ("": a plain-text answer)
  } cases[] = {
      {"foreign origin, big print job",
       "POST /v1/print HTTP/1.1\r\n" + host +
           "Origin: https://evil.example\r\nContent-Length: 33554432\r\n\r\n",
       403, "доступ запрещён: запрос не из приложения на этом компьютере"},
      {"foreign host",
       "POST /v1/login HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 99\r\n\r\n", 403,
       "доступ запрещён: запрос не из приложения на этом компьютере"},
      {"own host, then a foreign one",
       "GET /v1/saved HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400,
       "не разобрать запрос: bad request: more than one Host"},
      {"two origins",
       "GET /v1/saved HTTP/1.1\r\n" + host +
           "Origin: http://127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n",
       400, "не разобрать запрос: bad request: more than one Origin"},
      {"unknown route", "POST /v1/nothing HTTP/1.1\r\n" + host + "Content-Length: 99\r\n\r\n", 404,
       ""},
      {"oversized body", "POST /v1/login HTTP/1.1\r\n" + host + "Content-Length: 9000000\r\n\r\n",
       413, "запрос слишком большой"},
      {"chunked body", "POST /v1/login HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       501, "тело запроса частями не поддерживается"},
  };
  for (const auto& c : cases) {
    auto conn = DialTCP(Context(), addr_, 5s);
    ASSERT_TRUE(conn);
    (void)(*conn)->SetDeadline(RealClock().Now() + 3s);  // well within the server's 10 s
    ASSERT_FALSE(WriteString(**conn, c.head));
    auto all = ReadAll(**conn, 1 << 20);
    ASSERT_TRUE(all) << c.name << ": " << all.error().Message();
    std::string text(AsString(*all));
    EXPECT_EQ(std::atoi(text.substr(9, 3).c_str()), c.status) << c.name << ": " << text;
    std::string body = text.substr(text.find("\r\n\r\n") + 4);
    if (c.error.empty()) continue;
    EXPECT_NE(text.find("Content-Type: application/json"), std::string::npos) << c.name;
    auto j = ParseJson(body);
    ASSERT_TRUE(j) << c.name << ": " << body;
    EXPECT_EQ((*j)["error"], c.error) << c.name;
  }
  EXPECT_TRUE(cs_->Requests().empty());
}

TEST_F(EngineAPI, SignInDevicesLabelsAndOneReLogin) {
  Answer bad = Login("", "op@example.org", "wrong");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Error(), "неверный email или пароль");
  EXPECT_EQ(engine_->SnapshotClient(), nullptr);

  Answer ok = Login(R"({"remember":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.j, json::parse(R"({"org_name":"Ромашка"})"));
  ASSERT_EQ(persisted_.size(), 1u);
  EXPECT_EQ(persisted_[0].server, cs_->HTTPURL());
  EXPECT_EQ(persisted_[0].email, "op@example.org");
  EXPECT_EQ(persisted_[0].org_name, "Ромашка");
  EXPECT_FALSE(persisted_[0].token.empty());
  EXPECT_TRUE(persisted_[0].remember);

  Answer list = Call("GET", "/v1/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.j, json::parse(R"({"devices":[
      {"id":"dev-1","name":"PC-1","label":"","status":"online","org_name":"Ромашка","rdp_ready":"true","express_ready":"true","oneshot":"false","this_pc":"false"},
      {"id":"dev-2","name":"PC-2","label":"","status":"offline","org_name":"Ромашка","rdp_ready":"false","express_ready":"false","oneshot":"false","this_pc":"false"}]})"));

  Answer hs = Call("GET", "/v1/host-sessions?device_id=+dev-1+&device_id=dev-2");
  ASSERT_EQ(hs.status, 200) << hs.body;
  EXPECT_EQ(
      hs.body,
      R"({"device_id":"dev-1","host_sessions":[{"id":1,"user":"anna","is_console":true},{"id":3,"state":"disconnected"}]})"
      "\n");
  Answer none = Call("GET", "/v1/host-sessions?device_id=unknown");
  EXPECT_EQ(none.body, R"({"device_id":"unknown","host_sessions":[]})"
                       "\n");

  std::string cyr;
  for (int i = 0; i < 130; i++) cyr += "ж";
  Answer lab = Call("PATCH", "/v1/devices/dev-1/label", json{{"label", "  " + cyr + " "}}.dump());
  ASSERT_EQ(lab.status, 200) << lab.body;
  EXPECT_EQ(lab.j["label"].get<std::string>().size(), 240u);  // 120 letters of 2 bytes
  Answer lost = Call("PATCH", "/v1/devices/ghost/label", R"({"label":"x"})");
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(lost.Error(), "компьютер не найден");

  // An expired token: one re-login with the kept login, then the same call again.
  std::size_t before = LoginsSeen();
  cs_->Engine().ExpireTokens();
  Answer again = Call("GET", "/v1/devices");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(LoginsSeen(), before + 1);
  EXPECT_EQ(persisted_.size(), 1u);  // a re-login touches no file
  // Signed in, the seat answers (no host agent is installed here).
  Answer seat = Call("GET", "/v1/dovrin/seat");
  EXPECT_EQ(seat.status, 200);
  EXPECT_EQ(seat.body, R"({"installed":false,"enabled":false})"
                       "\n");

  // A 401 whose words are no expired token is no authorisation error: no re-login, the
  // server's text reaches the UI.
  before = LoginsSeen();
  cs_->Script(
      {.path = "/api/devices", .status = 401, .body = R"({"error":"доступ закрыт"})", .times = 1});
  Answer denied = Call("GET", "/v1/devices");
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(denied.Error(), "доступ закрыт");
  EXPECT_EQ(LoginsSeen(), before);

  // Without remember nothing is stored.
  EXPECT_EQ(Login().status, 200);
  EXPECT_EQ(persisted_.size(), 1u);
  // The server refused only the wrong password, the unknown device and the expired token.
  EXPECT_EQ(cs_->Faults().size(), 3u);
}

TEST_F(EngineAPI, DotSegmentIdsAreRefusedOnEveryIdRoute) {
  ASSERT_EQ(Login().status, 200);
  std::size_t seen = cs_->Requests().size();
  int routes = 0;
  for (const auto& r : Routes()) {
    auto at = r.pattern.find("{id}");
    if (at == std::string::npos) continue;
    ++routes;
    for (std::string id : {".", "..", "%2E%2E", "%2e", ".%2E"}) {
      std::string path = r.pattern;
      path.replace(at, 4, id);
      Answer a = Call(r.method, path, R"({"label":"x","username":"u","password":"p"})");
      EXPECT_EQ(a.status, 400) << r.method << " " << path;
      EXPECT_EQ(a.Error(), kBadID) << r.method << " " << path;
    }
  }
  EXPECT_EQ(routes, 5);
  // Nothing reached the server.
  EXPECT_EQ(cs_->Requests().size(), seen);
  // An id taken from a body meets the same refusal on its way to the server.
  Answer cancel = Call("POST", "/v1/invite/cancel", R"({"session_id":".."})");
  EXPECT_GE(cancel.status, 400) << cancel.body;
  for (const auto& req : cs_->Requests()) {
    EXPECT_EQ(req.path.find("/../"), std::string::npos) << req.path;
    EXPECT_FALSE(req.path.ends_with("/..")) << req.path;
  }
}

TEST_F(EngineAPI, VaultKeyIsClearedOnlyByAnotherLogin) {
  ASSERT_EQ(Login().status, 200);
  auto gen = engine_->VaultGeneration();
  ASSERT_EQ(Login().status, 200);  // same server, e-mail and password
  EXPECT_EQ(engine_->VaultGeneration(), gen);
  ASSERT_EQ(Login(R"({"org":"ANY"})").status, 200);  // only the organisation code differs
  EXPECT_EQ(engine_->VaultGeneration(), gen);
  ASSERT_EQ(Login(R"({"org":"BOSS"})", "boss@example.org", "secret2").status, 200);
  EXPECT_EQ(engine_->VaultGeneration(), gen + 1);
  EXPECT_EQ(engine_->Login().org, "BOSS");
}

TEST_F(EngineAPI, GuestEntryAndOneshotClaims) {
  cs_->Engine().AddGuestCode({"111222333", "444555", "dev-2"});
  cs_->Engine().AddOneshot({"999888777", "123123", "dev-1"});
  Answer g =
      Call("POST", "/v1/guest",
           json{{"server", cs_->HTTPURL() + "//"}, {"code", "111 222 333"}, {"password", "444-555"}}
               .dump());
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.j, json::parse(R"({"device_id":"dev-2","name":"PC-2"})"));
  EXPECT_EQ(engine_->Login().email, "");
  Answer claim = Call("POST", "/v1/oneshot", R"({"code":"999888777","password":"123123"})");
  EXPECT_EQ(claim.status, 502);  // a guest may not claim
  // The guest's token expires: there is no kept login to sign in again with.
  cs_->Engine().ExpireTokens();
  Answer d = Call("GET", "/v1/devices");
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(d.Error(), "сначала войдите");
  Answer wrong =
      Call("POST", "/v1/guest",
           json{{"server", cs_->HTTPURL()}, {"code", "111222333"}, {"password", "000000"}}.dump());
  EXPECT_EQ(wrong.status, 502);
  EXPECT_EQ(wrong.Error(), "неверный код или пароль");

  ASSERT_EQ(Login().status, 200);
  claim = Call("POST", "/v1/oneshot", R"({"code":"999 888 777","password":"123 123"})");
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(claim.j, json::parse(R"({"device_id":"dev-1","name":"PC-1"})"));
}

TEST_F(EngineAPI, ServerWithoutSchemeIsTriedOverHTTPS) {
  std::string hostport = cs_->HTTPURL().substr(std::string("http://").size());
  Answer a = Call(
      "POST", "/v1/login",
      json{{"server", " " + hostport + "///"}, {"email", "op@example.org"}, {"password", "secret1"}}
          .dump());
  // Nobody answers there: no refusal of the login, but no connection.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.Error().rfind("нет связи с сервером (", 0), 0u) << a.Error();
  EXPECT_NE(a.Error().find("\"https://" + hostport + "/api/auth/login\""), std::string::npos)
      << a.Error();
}

// A remembered login whose client file cannot be written: the sign-in stands, and the answer
// says the login was not remembered.
TEST_F(EngineAPI, ALoginThatCannotBeRememberedSaysSo) {
  auto body = [&](bool remember) {
    return json{{"server", cs_->HTTPURL()},
                {"email", "op@example.org"},
                {"password", "secret1"},
                {"remember", remember}}
        .dump();
  };
  Answer ok = Call("POST", "/v1/login", body(true));
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.j.contains("remembered")) << ok.body;
  {
    std::lock_guard lk(mu_);
    persist_error_ = Error("open client.json: is a directory");
  }
  Answer a = Call("POST", "/v1/login", body(true));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.j["remembered"], false) << a.body;
  EXPECT_EQ(a.j["warning"], "Вход не запомнен: не удалось записать файл входа.");
  Answer f = Call("POST", "/v1/login", body(false));
  EXPECT_EQ(f.j["warning"], "Запомненный вход не удалён: не удалось записать файл входа.");
  EXPECT_TRUE(engine_->SnapshotClient());
}

TEST_F(EngineAPI, SavedLoginFromTheClientFile) {
  (void)clientauth::Persist(cs_->HTTPURL(), "op@example.org", "tok", "Ромашка", "ORG", "пароль",
                            true);
  Answer s = Call("GET", "/v1/saved");
  EXPECT_EQ(s.j, json::parse(json{
                     {"server", cs_->HTTPURL()},
                     {"email", "op@example.org"},
                     {"org", "ORG"},
                     {"password", "пароль"},
                     {"remember",
                      true}}.dump()));
  auto cfg = *config::LoadClient();
  cfg.secret = "not base64";
  cfg.remember = false;
  ASSERT_FALSE(config::SaveClient(cfg));
  s = Call("GET", "/v1/saved");
  EXPECT_EQ(s.j["password"], "");
  EXPECT_EQ(s.j["remember"], true);
}

TEST(Labels, CutCodePoints) {
  EXPECT_EQ(CutCodePoints("abc", 2), "ab");
  EXPECT_EQ(CutCodePoints("жжж", 2), "жж");
  EXPECT_EQ(CutCodePoints("ж", 5), "ж");
  EXPECT_EQ(CutCodePoints("", 5), "");
}

TEST(Devices, ExpressReady) {
  struct Case {
    std::string_view v;
    bool ready;
  } cases[] = {{"2026.10.08-q2", true}, {" 2026.10.08-2 ", true}, {"2026.10.08-q1", false},
               {"2026.10.09-q0", true}, {"2026.10.07-q9", false}, {"", false},
               {"1.2.3", false}};
  for (const auto& c : cases) EXPECT_EQ(ExpressReady(c.v), c.ready) << c.v;
}

// A session as an opener hands it back: a context of its own, no server client.
session::ActiveSessionPtr fakeSession(const Context& ctx, std::string id, std::string url) {
  auto [sctx, cancel] = WithCancel(ctx);
  auto s =
      std::make_shared<session::ActiveSession>(session::ActiveSession::parts{sctx, cancel, {}});
  s->setSessionID(std::move(id));
  s->ViewerURL = std::move(url);
  s->Mode = "screen";
  return s;
}

TEST_F(EngineAPI, ScreenOpenFillsTheOptionsAndTheTableUntilDelete) {
  std::mutex mu;
  std::vector<session::ConnectOptions> seen;
  session::ActiveSessionPtr made;
  engine_->SetOpener([&](const Context& ctx, session::ConnectOptions o) {
    std::lock_guard lk(mu);
    seen.push_back(o);
    made = fakeSession(ctx, "s-1", "http://127.0.0.1:5555/");
    return Result<session::ActiveSessionPtr>(made);
  });
  ASSERT_EQ(Login().status, 200);
  Answer a = Call("POST", "/v1/screen",
                  R"({"device_id":" dev-1 ","name":" PC-1 ","host_session_id":3,"console":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.j,
            json::parse(R"({"session_id":"s-1","viewer_ws":"ws://127.0.0.1:5555/ws?pixels=1"})"));
  ASSERT_EQ(seen.size(), 1u);
  const auto& o = seen[0];
  EXPECT_EQ(o.Server, cs_->HTTPURL());
  EXPECT_EQ(o.Token, engine_->SnapshotClient()->Token());
  EXPECT_EQ(o.DeviceID, "dev-1");
  EXPECT_EQ(o.DeviceName, "PC-1");
  EXPECT_EQ(o.Mode, "screen");
  EXPECT_EQ(o.HostSessionID, 3u);
  EXPECT_FALSE(o.RDPConsole);
  EXPECT_FALSE(o.LaunchRDP);
  EXPECT_FALSE(o.Support);
  EXPECT_TRUE(o.Headless);
  EXPECT_TRUE(o.RefreshAuth);
  EXPECT_EQ(engine_->ScreenCount(), 1u);
  // The session outlives its request; DELETE ends it and empties the table.
  EXPECT_FALSE(made->Done().IsClosed());
  Answer d = Call("DELETE", "/v1/screen/s-1");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.j, json::parse(R"({"status":"closed"})"));
  EXPECT_TRUE(made->Done().IsClosed());
  EXPECT_EQ(engine_->ScreenCount(), 0u);
  EXPECT_EQ(Call("DELETE", "/v1/screen/unknown").j, json::parse(R"({"status":"closed"})"));
}

// A screen session that ends by itself stays in the table until DELETE names it (which then
// deletes its server session); an RDP session leaves the table when it ends.
TEST_F(EngineAPI, OnlyAnRDPSessionLeavesTheTableByItself) {
  session::ActiveSessionPtr made;
  engine_->SetOpener([&](const Context& ctx, session::ConnectOptions o) {
    made = fakeSession(ctx, o.Mode == "rdp" ? "r-1" : "s-2", "http://127.0.0.1:5556/");
    made->Mode = o.Mode;
    return Result<session::ActiveSessionPtr>(made);
  });
  ASSERT_EQ(Login().status, 200);
  ASSERT_EQ(Call("POST", "/v1/screen", R"({"device_id":"dev-1"})").status, 200);
  session::ActiveSessionPtr screen = made;
  screen->cancel();  // as the tunnel does after telling the viewer "ended"
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine_->ScreenCount(), 1u);
  EXPECT_EQ(Call("DELETE", "/v1/screen/s-2").status, 200);
  EXPECT_EQ(engine_->ScreenCount(), 0u);

  ASSERT_EQ(Call("POST", "/v1/rdp", R"({"device_id":"dev-1"})").status, 200);
  EXPECT_EQ(engine_->ScreenCount(), 1u);
  made->cancel();
  for (int i = 0; i < 200 && engine_->ScreenCount() != 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine_->ScreenCount(), 0u);
}

// The session routes read a body's first JSON value as every other route does; the options carry
// this PC's own agent as the viewer device.
TEST_F(EngineAPI, SessionBodiesFollowTheCommonRuleAndNameThisPCsAgent) {
  ASSERT_FALSE(MakeDirs(config::AgentConfigFile().parent_path()));
  ASSERT_FALSE(WriteFileAtomic(config::AgentConfigFile(),
                               std::string_view(R"({"server":"x","device_id":" own-pc "})"), 0600));
  std::vector<session::ConnectOptions> seen;
  engine_->SetOpener([&](const Context& ctx, session::ConnectOptions o) {
    seen.push_back(o);
    return Result<session::ActiveSessionPtr>(
        fakeSession(ctx, "s-" + std::to_string(seen.size()), "http://127.0.0.1:5557/"));
  });
  ASSERT_EQ(Login().status, 200);
  for (const char* body :
       {R"({"device_id":"dev-1"} trailing)", R"({"device_id":"dev-1"}{"x":1})"}) {
    EXPECT_EQ(Call("POST", "/v1/screen", body).status, 200) << body;
    EXPECT_EQ(Call("POST", "/v1/rdp", body).status, 200) << body;
  }
  EXPECT_EQ(Call("POST", "/v1/screen", "trailing").status, 400);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].ViewerDeviceID, "own-pc");
}

// An open that takes longer than its limit is cancelled and answered; the routes' limit is
// 180 s.
TEST_F(EngineAPI, AnOpenPastItsLimitIsCancelled) {
  EXPECT_EQ(kOpenLimit, 180s);
  engine_->SetOpener(
      [&](const Context& ctx, session::ConnectOptions) -> Result<session::ActiveSessionPtr> {
        if (!ctx.WaitFor(10s)) return Unexpected(Error("not cancelled"));
        return Unexpected(Error("экран не открылся: время истекло"));
      });
  ASSERT_EQ(Login().status, 200);
  httpserver::Request r;
  r.method = "POST";
  r.body = R"({"device_id":"dev-1"})";
  auto start = std::chrono::steady_clock::now();
  auto [status, body] = OpenScreen(*engine_, r, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(json::parse(body)["error"], "экран не открылся: время истекло");
  EXPECT_EQ(engine_->ScreenCount(), 0u);
}

TEST_F(EngineAPI, ScreenOpenFailuresAndOneRetryAfterAnExpiredToken) {
  std::vector<std::string> tokens;
  int calls = 0;
  engine_->SetOpener([&](const Context& ctx,
                         session::ConnectOptions o) -> Result<session::ActiveSessionPtr> {
    tokens.push_back(o.Token);
    if (++calls == 1) return Unexpected(Error("сессия авторизации истекла — войдите снова"));
    if (calls == 2) return fakeSession(ctx, "s-3", "ftp://127.0.0.1:1/");
    if (calls == 3) return Unexpected(Error("агент не в сети"));
    return Unexpected(Wrap(
        netutil::MakeURLError("Post", "http://127.0.0.1:9/api/sessions", Error("unexpected EOF")),
        "create session"));
  });
  ASSERT_EQ(Login().status, 200);
  std::size_t logins = LoginsSeen();
  // An authorisation failure signs in again and opens once more; a page address that is not
  // http closes the session and answers 502.
  Answer a = Call("POST", "/v1/screen", R"({"device_id":"dev-1"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.Error(), "адрес окна экрана не локальный http");
  EXPECT_EQ(LoginsSeen(), logins + 1);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  Answer b = Call("POST", "/v1/screen", R"({"device_id":"dev-1"})");
  EXPECT_EQ(b.status, 502);
  EXPECT_EQ(b.Error(), "агент не в сети");
  // A server that drops the connection is no English text for the operator.
  Answer c = Call("POST", "/v1/screen", R"({"device_id":"dev-1"})");
  EXPECT_EQ(c.status, 502);
  EXPECT_EQ(c.Error().rfind("нет связи с сервером (create session: ", 0), 0u) << c.Error();
  EXPECT_EQ(engine_->ScreenCount(), 0u);
}

// The engine's end on a stop signal closes every session of the table as DELETE does.
TEST_F(EngineAPI, ClosingAllSessionsEndsEachAndEmptiesTheTable) {
  std::vector<session::ActiveSessionPtr> made;
  engine_->SetOpener([&](const Context& ctx, session::ConnectOptions) {
    made.push_back(fakeSession(ctx, "s-" + std::to_string(made.size()), "http://127.0.0.1:5/"));
    return Result<session::ActiveSessionPtr>(made.back());
  });
  ASSERT_EQ(Login().status, 200);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Call("POST", "/v1/screen", R"({"device_id":"dev-1"})").status, 200);
  }
  EXPECT_EQ(engine_->ScreenCount(), 3u);
  CloseAllScreens(*engine_);
  EXPECT_EQ(engine_->ScreenCount(), 0u);
  for (auto& s : made) EXPECT_TRUE(s->Done().IsClosed()) << s->SessionID();
}

TEST_F(EngineAPI, AnOpenTheUIAbandonsIsCancelled) {
  Signal started, cancelled;
  engine_->SetOpener(
      [&](const Context& ctx, session::ConnectOptions) -> Result<session::ActiveSessionPtr> {
        started.Close();
        if (ctx.WaitFor(10s)) cancelled.Close();
        return Unexpected(ctx.Err() ? ctx.Err() : Error("not cancelled"));
      });
  ASSERT_EQ(Login().status, 200);
  auto c = DialTCP(Context(), addr_, 5s);
  ASSERT_TRUE(c);
  std::string body = R"({"device_id":"dev-1"})";
  ASSERT_FALSE(WriteString(**c, "POST /v1/screen HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(started.WaitFor(5s));
  (void)(*c)->Close();
  EXPECT_TRUE(cancelled.WaitFor(5s));
  EXPECT_EQ(engine_->ScreenCount(), 0u);
}

TEST(ViewerWebSocket, PageAddressToWebsocket) {
  struct Case {
    std::string in, out, err;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:5555/", "ws://127.0.0.1:5555/ws?pixels=1", ""},
           {" https://127.0.0.1:8443/page?x=1#top ", "wss://127.0.0.1:8443/ws?pixels=1", ""},
           {"file:///tmp/x", "", "адрес окна экрана не локальный http"},
       }) {
    auto r = ViewerWebSocket(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace qel::clientengine
