#include "gateway/api/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controlserver/server.h"

namespace qel::api {
namespace {

using controlserver::ControlServer;
using controlserver::ScriptedAnswer;

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Engine().AddAccount({"op@example.org", "pa\"ss\\1", "ORG1", "Ромашка", "org-1"});
    auto d = server_->CreateDevice({"dev-1", "", "PC-1"});
    ASSERT_TRUE(d);
    nlohmann::json hs = nlohmann::json::array(
        {{{"id", 2}, {"user", "anna"}, {"state", "active"}, {"is_console", true}}});
    server_->Engine().SetDeviceInfo(
        "dev-1", {"бухгалтерия", "2026.10.08-q2", true, "org-1", "", hs, "2026-12-01T10:00:00Z"});
    client_ = Client::New(server_->HTTPURL() + "//");
  }

  // A signed-in client.
  void SignIn() {
    auto org = client_->Login("op@example.org", "pa\"ss\\1", "ORG1");
    ASSERT_TRUE(org) << org.error().Message();
    EXPECT_EQ(*org, "Ромашка");
  }

  void Script(std::string method, std::string path, int status, std::string body) {
    ScriptedAnswer a;
    a.method = std::move(method);
    a.path = std::move(path);
    a.status = status;
    a.body = std::move(body);
    a.times = 1;
    server_->Script(a);
  }

  // The last request the server got for path.
  controlserver::RequestRecord Last(const std::string& path) {
    auto all = server_->Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->path == path) return *it;
    }
    ADD_FAILURE() << "no request for " << path;
    return {};
  }

  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(APITest, LoginSetsTheTokenAndSendsTheOrgCodeOnlyWhenGiven) {
  EXPECT_EQ(client_->Base(), server_->HTTPURL());
  SignIn();
  EXPECT_FALSE(client_->Token().empty());
  auto r = Last("/api/auth/login");
  EXPECT_EQ(r.body, R"({"email":"op@example.org","password":"pa\"ss\\1","org_code":"ORG1"})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(r.header.Has("Authorization"));

  auto other = Client::New(server_->HTTPURL());
  auto bad = other->Login("op@example.org", "wrong", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "неверный email или пароль");
  EXPECT_FALSE(IsAuthError(bad.error()));
  EXPECT_EQ(other->Token(), "");
  EXPECT_EQ(Last("/api/auth/login").body, R"({"email":"op@example.org","password":"wrong"})");

  Script("POST", "/api/auth/login", 500, "<html>");
  auto broken = other->Login("a", "b", "");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("parse"), std::string::npos) << broken.error().Message();
  // A 200 whose reply does not fit the record is no sign-in: the token stays as it was.
  for (std::string_view reply :
       {R"([])", R"("ok")", R"({"token":5})", R"({"token":"t","org":"Org"})",
        R"({"token":"t","org":{"name":7}})"}) {
    Script("POST", "/api/auth/login", 200, std::string(reply));
    auto odd = other->Login("a", "b", "");
    EXPECT_FALSE(odd) << reply;
    EXPECT_EQ(other->Token(), "") << reply;
  }
}

TEST_F(APITest, ListsDevicesAndTellsAnExpiredToken) {
  SignIn();
  auto list = client_->ListDevices();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const Device& d = (*list)[0];
  EXPECT_EQ(d.id, "dev-1");
  EXPECT_EQ(d.name, "PC-1");
  EXPECT_EQ(d.label, "бухгалтерия");
  EXPECT_EQ(d.status, "offline");
  EXPECT_TRUE(d.rdp_ready);
  EXPECT_EQ(d.agent_version, "2026.10.08-q2");
  EXPECT_EQ(d.org_name, "Ромашка");
  ASSERT_TRUE(d.last_seen);
  ASSERT_EQ(d.host_sessions.size(), 1u);
  EXPECT_EQ(d.host_sessions[0], (HostSession{2, "anna", "active", "", true, false}));
  EXPECT_EQ(Last("/api/devices").header.Get("Authorization"), "Bearer " + client_->Token());
  EXPECT_TRUE(server_->Faults().empty()) << server_->Faults()[0];

  server_->Engine().ExpireTokens();
  auto expired = client_->ListDevices();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "token expired");
  EXPECT_TRUE(IsAuthError(expired.error()));
}

TEST_F(APITest, DecodeDevicesTable) {
  struct Case {
    std::string body;
    int count;  // -1: an error
    std::string error;
  } cases[] = {
      {R"([{"id":"a"},{"id":"b","last_seen":null}])", 2, ""},
      {R"([{"id":"a","last_seen":"yesterday"}])", -1, ""},
      {R"({"data":null,"items":[{"id":"x"}]})", 0, ""},
      {R"({"items":[{"id":"x"}]})", 1, ""},
      {R"({"devices":[{"id":"x","rdp_ready":"yes"}]})", -1, ""},
      {R"({"other":[]})", -1, "devices response did not contain a devices array"},
      {"not json", -1, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeDevices(c.body);
    if (c.count < 0) {
      ASSERT_FALSE(r) << c.body;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().Message(), c.error);
      }
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
      EXPECT_EQ(static_cast<int>(r->size()), c.count) << c.body;
    }
  }
}

TEST_F(APITest, LabelOfAnIdWithSlashesStaysOneSegment) {
  ASSERT_TRUE(server_->CreateDevice({"a/b?c#d", "", "odd"}));
  SignIn();
  std::string label = "кв. \"7\"\t\\ конец";
  auto got = client_->UpdateDeviceLabel("a/b?c#d", label);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, label);
  EXPECT_EQ(Last("/api/devices/a%2Fb%3Fc%23d/label").body,
            (nlohmann::json{{"label", label}}.dump()));
  auto missing = client_->UpdateDeviceLabel("nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "компьютер не найден");
  Script("PATCH", "/api/devices/dev-1/label", 401, "");
  auto unauth = client_->UpdateDeviceLabel("dev-1", "x");
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().Message(), "update label failed (401 Unauthorized)");
  EXPECT_TRUE(IsAuthError(unauth.error()));
}

TEST_F(APITest, DotSegmentIdsAreRefusedBeforeAnyRequest) {
  SignIn();
  const std::size_t seen = server_->Requests().size();
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  for (std::string id : {".", ".."}) {
    const std::string want = "netutil: id \"" + id + "\" cannot be a path segment";
    std::vector<std::pair<const char*, Error>> calls = {
        {"label", errOf(client_->UpdateDeviceLabel(id, "x"))},
        {"delete session", client_->DeleteSession(id)},
        {"post peer", client_->PostPeer(id, "1.2.3.4:5", "udp")},
        {"support invite", errOf(client_->CreateSupportInvite(id, "dev-1", "screen"))},
        {"get session", errOf(client_->GetSession(id))},
        {"get peer", errOf(client_->GetPeer(id))},
        {"update credential", client_->UpdateRDPCredential(id, "blob")},
        {"delete credential", client_->DeleteRDPCredential(id)},
        {"touch credential", client_->TouchRDPCredential(id)},
    };
    for (const auto& [what, err] : calls) EXPECT_EQ(err.Message(), want) << what << " " << id;
  }
  EXPECT_EQ(server_->Requests().size(), seen);
}

TEST_F(APITest, SessionsAndTheirPeerOffers) {
  SignIn();
  auto s = client_->CreateSession("dev-1", "", false, 0, "");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->mode, "rdp");
  EXPECT_EQ(Last("/api/sessions").body, R"({"device_id":"dev-1","relay_wrap":true})");
  auto full = client_->CreateSession("dev-1", "screen", true, 3, "viewer-9");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->mode, "screen");
  EXPECT_EQ(
      Last("/api/sessions").body,
      R"({"device_id":"dev-1","viewer_device_id":"viewer-9","mode":"screen","support":true,"host_session_id":3,"relay_wrap":true})");

  auto info = client_->GetSession(s->id);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->id, s->id);
  EXPECT_EQ(info->status, "open");
  auto offer = client_->GetPeer(s->id);
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_TRUE(offer->relay_wrap);
  EXPECT_EQ(offer->stun, server_->STUNAddr());
  EXPECT_EQ(offer->key.size(), 44u);
  EXPECT_FALSE(client_->PostPeer(s->id, "127.0.0.1:4000", "relay"));
  EXPECT_EQ(server_->GetSession(s->id)->peer.viewer_udp, "127.0.0.1:4000");
  EXPECT_FALSE(client_->DeleteSession(s->id));
  EXPECT_EQ(server_->GetSession(s->id)->status, "closed");
  EXPECT_TRUE(server_->Faults().empty()) << server_->Faults()[0];

  auto bad = client_->PostPeer(s->id, "nowhere", "relay");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "peer post: 410 Gone");
  EXPECT_EQ(RefusedStatus(bad), 410);
  auto gone = client_->GetPeer("missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "peer: 404 Not Found");
  EXPECT_EQ(RefusedStatus(gone.error()), 404);
  auto nosession = client_->GetSession("missing");
  ASSERT_FALSE(nosession);
  EXPECT_EQ(nosession.error().Message(), "сеанс не найден");
  // The status, not the text, tells what happened.
  EXPECT_EQ(RefusedStatus(nosession.error()), 404);
  EXPECT_FALSE(TokenRefused(nosession.error()));
  // Deleting is fine whatever the server answers; only getting no answer is an error.
  EXPECT_FALSE(client_->DeleteSession("missing"));
}

TEST_F(APITest, CreateSessionRefusals) {
  SignIn();
  struct Case {
    int status;
    std::string body, want;
    bool elsewhere;
  } cases[] = {
      {201, R"({"session_id":"s1"})", "", false},
      {200, "{}", "session failed: 200 OK", false},
      {401, "", "сессия авторизации истекла — войдите снова", false},
      {409, R"({"error":"agent_on_other_node","message":"на другом узле"})", "agent_on_other_node",
       false},
      {409,
       R"({"error":"agent_on_other_node","relay_url":"https://node2/","message":"на другом узле"})",
       "на другом узле", true},
      {503, R"({"error":"агент не в сети"})", "агент не в сети", false},
  };
  for (const auto& c : cases) {
    Script("POST", "/api/sessions", c.status, c.body);
    auto r = client_->CreateSession("dev-1", "", false, 0, "");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->id, "s1");
      EXPECT_EQ(r->mode, "rdp");
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.want) << c.body;
    auto* e = As<AgentElsewhereError>(r.error());
    EXPECT_EQ(e != nullptr, c.elsewhere) << c.body;
    if (e) {
      EXPECT_EQ(e->RelayURL(), "https://node2");
    }
  }
}

TEST_F(APITest, OneshotClaimBindAndGuestCodes) {
  server_->Engine().AddOneshot({"123456789", "654321", "dev-1"});
  server_->Engine().AddGuestCode({"111222333", "444555", "dev-1"});
  SignIn();
  auto claimed = client_->ClaimOneshot("123456789", "654321");
  ASSERT_TRUE(claimed) << claimed.error().Message();
  EXPECT_EQ(claimed->device_id, "dev-1");
  EXPECT_EQ(claimed->name, "PC-1");
  auto wrong = client_->ClaimOneshot("123456789", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "неверный пароль");
  EXPECT_FALSE(IsAuthError(wrong.error()));
  EXPECT_FALSE(client_->BindOneshot("123456789", "dev-1"));
  auto nobind = client_->BindOneshot("999999999", "dev-1");
  ASSERT_TRUE(nobind);
  EXPECT_EQ(nobind.Message(), "код не найден");

  auto guest = Client::New(server_->HTTPURL());
  auto g = guest->GuestConnect("111222333", "444555");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->device_id, "dev-1");
  EXPECT_FALSE(guest->Token().empty());
  EXPECT_FALSE(Last("/api/guest/code").header.Has("Authorization"));
  auto seen = guest->ListDevices();
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(seen->size(), 1u);

  struct Case {
    std::string path;
    int status;
    std::string body, want;
  } cases[] = {
      {"/api/oneshot/claim", 200, "{}", "сервер не вернул компьютер"},
      {"/api/oneshot/claim", 401, R"({"error":"Неверный ПАРОЛЬ"})", "Неверный ПАРОЛЬ"},
      {"/api/oneshot/claim", 401, "", "сессия авторизации истекла — войдите снова"},
      {"/api/oneshot/claim", 500, "", "oneshot claim failed: 500 Internal Server Error"},
      {"/api/oneshot/bind", 500, "", "bind failed: 500 Internal Server Error"},
      {"/api/guest/code", 200, R"({"token":"t"})", "сервер не вернул компьютер"},
      {"/api/guest/code", 404, "", "Сервер ещё не принимает гостевой вход."},
      {"/api/guest/code", 404, R"({"error":" 404 Page Not Found "})",
       "Сервер ещё не принимает гостевой вход."},
      {"/api/guest/code", 403, R"({"error":"  код истёк "})", "код истёк"},
  };
  for (const auto& c : cases) {
    Script("POST", c.path, c.status, c.body);
    Error e;
    if (c.path == "/api/oneshot/claim") {
      auto r = client_->ClaimOneshot("123456789", "654321");
      if (!r) e = r.error();
    } else if (c.path == "/api/oneshot/bind") {
      e = client_->BindOneshot("123456789", "dev-1");
    } else {
      auto r = guest->GuestConnect("111222333", "444555");
      if (!r) e = r.error();
    }
    ASSERT_TRUE(e) << c.path << " " << c.body;
    EXPECT_EQ(e.Message(), c.want) << c.path << " " << c.body;
  }
  EXPECT_FALSE(IsAuthError(Error("Неверный ПАРОЛЬ")));
}

TEST_F(APITest, VaultAndInviteCalls) {
  SignIn();
  Script("GET", "/api/rdp-vault", 404, "");
  auto none = client_->GetRDPVault();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->credentials.empty());
  Script(
      "GET", "/api/rdp-vault", 200,
      R"({"password_wrap":"pw","recovery_wrap":"rw","credentials":[{"id":"c1","device_id":"dev-1","blob":"b","last_used":17}]})");
  auto rec = client_->GetRDPVault();
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->password_wrap, "pw");
  ASSERT_EQ(rec->credentials.size(), 1u);
  EXPECT_EQ(rec->credentials[0].last_used, 17);

  Script("PUT", "/api/rdp-vault", 200, "");
  EXPECT_FALSE(client_->PutRDPVault("p\"w", "r"));
  EXPECT_EQ(Last("/api/rdp-vault").body, R"({"password_wrap":"p\"w","recovery_wrap":"r"})");
  Script("POST", "/api/rdp-vault/credentials", 200, R"({"id":"c2"})");
  auto id = client_->CreateRDPCredential("dev-1", "blob");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "c2");
  EXPECT_EQ(Last("/api/rdp-vault/credentials").body, R"({"blob":"blob","device_id":"dev-1"})");
  Script("POST", "/api/rdp-vault/credentials", 200, "{}");
  EXPECT_EQ(client_->CreateRDPCredential("dev-1", "blob").error().Message(), "credential id");
  Script("POST", "/api/rdp-vault/credentials/c%2F1/used", 200, "");
  EXPECT_FALSE(client_->TouchRDPCredential("c/1"));
  EXPECT_EQ(Last("/api/rdp-vault/credentials/c%2F1/used").body, "{}");
  Script("PATCH", "/api/rdp-vault/credentials/c1", 404, "");
  EXPECT_EQ(client_->UpdateRDPCredential("c1", "b").Message(), "сервер ещё не хранит пароли RDP");
  Script("DELETE", "/api/rdp-vault/credentials/c1", 204, "");
  EXPECT_EQ(client_->DeleteRDPCredential("c1").Message(), "request failed (204)");
  Script("PUT", "/api/rdp-vault", 201, R"({"message":"занято"})");
  EXPECT_EQ(client_->PutRDPVault("p", "r").Message(), "занято");

  Script("POST", "/api/devices/dev-1/support-invite", 201,
         R"({"session_id":"s9","mode":"screen","timeout_seconds":90})");
  auto inv = client_->CreateSupportInvite("dev-1", "dev-2", "screen");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->session_id, "s9");
  EXPECT_EQ(inv->timeout_seconds, 90);
  EXPECT_EQ(Last("/api/devices/dev-1/support-invite").body,
            R"({"host_device_id":"dev-2","mode":"screen"})");
  Script("POST", "/api/devices/dev-1/support-invite", 200, "");
  EXPECT_EQ(client_->CreateSupportInvite("dev-1", "dev-2", "screen").error().Message(),
            "support invite failed: 200 OK");

  Script("GET", "/api/sessions/s9/invite-result", 202, R"({"status":"waiting"})");
  RawReply raw;
  EXPECT_FALSE(client_->AuthedGet("/api/sessions/s9/invite-result", raw));
  EXPECT_EQ(raw.status, 202);
  EXPECT_EQ(raw.body, R"({"status":"waiting"})");
  Script("GET", "/api/sessions/s9/invite-result", 401, R"({"message":"срок входа истёк"})");
  Error e = client_->AuthedGet("/api/sessions/s9/invite-result", raw);
  EXPECT_EQ(e.Message(), "срок входа истёк");
  EXPECT_TRUE(IsAuthError(e));
  EXPECT_EQ(raw.status, 401);
}

TEST_F(APITest, RedirectsAreNotFollowed) {
  SignIn();
  ScriptedAnswer a;
  a.path = "/api/devices";
  a.status = 302;
  a.body = "";
  a.times = 1;
  server_->Script(a);
  auto r = client_->ListDevices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "request failed (302)");
  EXPECT_EQ(server_->Requests().size(), 2u);  // the sign-in and the one refused call
}

TEST(HTTPErrorTest, TextsAndAuthorisation) {
  struct Case {
    int status;
    std::string body, want;
    bool auth;
  } cases[] = {
      {401, R"({"message":"not authorized here"})", "not authorized here", true},
      {401, "", "сессия авторизации истекла — войдите снова", true},
      {401, R"({"error":"Неверный пароль"})", "Неверный пароль", false},
      {403, R"({"error":"","message":"нет прав"})", "нет прав", false},
      {500, "oops", "request failed (500)", false},
      {400, R"({"error":"Token Is Expired"})", "Token Is Expired", true},
      {401, R"({"error":"Invalid credentials"})", "Invalid credentials", false},
      // A 401 counts by its words, as any other refusal: not every 401 is an expired token.
      {401, R"({"error":"access denied"})", "access denied", false},
      {403, R"({"error":"access denied"})", "access denied", false},
  };
  for (const auto& c : cases) {
    Error e = HTTPError(c.status, c.body);
    EXPECT_EQ(e.Message(), c.want) << c.body;
    EXPECT_EQ(IsAuthError(e), c.auth) << c.body;
    EXPECT_EQ(RefusedStatus(e), c.status) << c.body;
    EXPECT_EQ(TokenRefused(e), c.status == 401) << c.body;
    // Wrapping keeps the status reachable.
    EXPECT_EQ(RefusedStatus(Wrap(e, "create session")), c.status);
  }
  // Untyped texts never count as a refused token.
  EXPECT_FALSE(TokenRefused(Error("update label failed (401 Unauthorized)")));
  EXPECT_EQ(RefusedStatus(Error("request failed (401)")), 0);
  EXPECT_FALSE(IsAuthError(Error()));
  EXPECT_TRUE(IsAuthError(Error("СРОК ВХОДА ИСТЁК")));
  EXPECT_TRUE(IsAuthError(Error("update label failed (401 Unauthorized)")));
}

}  // namespace
}  // namespace qel::api
