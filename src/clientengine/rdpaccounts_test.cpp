#include "clientengine/rdpaccounts.h"

#include <gtest/gtest.h>

#include "clientengine/api_testutil.h"
#include "gateway/api/api.h"
#include "rdpvault/rdpvault.h"

namespace qel::clientengine {
namespace {

using json = nlohmann::json;

class RDPAccounts : public EngineAPI {
 protected:
  Answer Add(const std::string& device, const std::string& user, const std::string& password) {
    return Call("POST", "/v1/rdp-accounts",
                json{{"device_id", device}, {"username", user}, {"password", password}}.dump());
  }
  Answer List(const std::string& device) {
    return Call("GET", "/v1/rdp-accounts?device_id=" + device);
  }
  std::vector<std::string> Users(const std::string& device) {
    std::vector<std::string> out;
    Answer a = List(device);
    EXPECT_EQ(a.status, 200) << a.body;
    for (const auto& acc : a.j["accounts"]) out.push_back(acc["username"]);
    return out;
  }
  // A control-server client of the operator, for writes the engine would not make.
  std::shared_ptr<api::Client> Direct() {
    auto c = api::Client::New(cs_->HTTPURL());
    EXPECT_TRUE(c->Login("op@example.org", "secret1", ""));
    return c;
  }
  controlserver::VaultRecord Vault() { return cs_->Engine().Vault("op@example.org"); }
};

TEST_F(RDPAccounts, ListingBeforeAnyLogin) {
  EXPECT_EQ(List("").status, 400);
  EXPECT_EQ(List("%20").Error(), "нужен компьютер");
  Answer out = List("dev-1");
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.Error(), "сначала войдите");
  ASSERT_EQ(Login().status, 200);
  Answer empty = List("dev-1");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.j, json::parse(R"({"locked":false,"accounts":[]})"));
}

TEST_F(RDPAccounts, TheFirstAddMakesTheVaultAndShowsTheCodeTheServerHolds) {
  ASSERT_EQ(Login().status, 200);
  Answer first = Add(" dev-1 ", " admin ", " pw 1 ");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string code = first.j["recovery_code"];
  EXPECT_EQ(code.size(), 24u);
  EXPECT_TRUE(rdpvault::RecoveryOK(code));
  auto v = Vault();
  auto byCode = rdpvault::UnwrapKey(v.recovery_wrap, rdpvault::NormalizeRecovery(code));
  auto byPassword = rdpvault::UnwrapKey(v.password_wrap, "secret1");
  ASSERT_TRUE(byCode && byPassword);
  EXPECT_EQ(*byCode, *byPassword);
  ASSERT_EQ(v.credentials.size(), 1u);
  // Stored under its own id, the password untrimmed.
  auto l =
      rdpvault::Open(*byCode, "dev-1", first.j["id"].get<std::string>(), v.credentials[0].blob);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->user, "admin");
  EXPECT_EQ(l->password, " pw 1 ");

  Answer second = Add("dev-1", "Иван", "pw2");
  ASSERT_EQ(second.status, 200);
  EXPECT_FALSE(second.j.contains("recovery_code"));
  EXPECT_EQ(Users("dev-1"), (std::vector<std::string>{"admin", "Иван"}));
  EXPECT_TRUE(Users("dev-2").empty());
  Answer listed = List("dev-1");
  EXPECT_EQ(listed.j["accounts"][0]["last_used"], 0);
  EXPECT_FALSE(listed.body.find("pw") != std::string::npos) << "no password reaches the UI";
}

TEST_F(RDPAccounts, AddChecksItsInput) {
  ASSERT_EQ(Login().status, 200);
  std::string cyrillic;
  for (int i = 0; i < 128; i++) cyrillic += "ж";
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, "не разобрать запрос"},
      {R"({"device_id":1})", 400, "не разобрать запрос"},
      {R"({"device_id":" ","username":"a","password":"p"})", 400, "нужны компьютер, имя и пароль"},
      {R"({"device_id":"dev-1","username":"a\nb","password":"p"})", 400,
       "нужны компьютер, имя и пароль"},
      {R"({"device_id":"dev-1","username":"a","password":""})", 400,
       "нужны компьютер, имя и пароль"},
      {json{{"device_id", "dev-1"}, {"username", cyrillic + "ж"}, {"password", "p"}}.dump(), 400,
       "нужны компьютер, имя и пароль"},
      {json{{"device_id", "dev-1"}, {"username", cyrillic}, {"password", "p"}}.dump(), 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/v1/rdp-accounts", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.body;
  }
}

TEST_F(RDPAccounts, NamesAreUniquePerDeviceWithoutRegardToCase) {
  ASSERT_EQ(Login().status, 200);
  ASSERT_EQ(Add("dev-1", "admin", "p1").status, 200);
  Answer dup = Add("dev-1", "Admin", "p2");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.Error(), "такой пользователь уже сохранён");
  // White space of any script around the name is trimmed: the same name again, or no name.
  EXPECT_EQ(Add("dev-1", "\u00A0Admin\u2003", "p2").Error(), "такой пользователь уже сохранён");
  EXPECT_EQ(Add("dev-1", "\u00A0\u3000", "p2").Error(), "нужны компьютер, имя и пароль");
  ASSERT_EQ(Add("dev-1", "Пётр", "p3").status, 200);
  EXPECT_EQ(Add("dev-1", "пётр", "p4").status, 409);
  ASSERT_EQ(Add("dev-1", "Müller", "p6").status, 200);
  EXPECT_EQ(Add("dev-1", "MÜLLER", "p7").status, 409);
  ASSERT_EQ(Add("dev-1", "Σοφία", "p8").status, 200);
  EXPECT_EQ(Add("dev-1", "ΣΟΦΊΑ", "p9").status, 409);
  Answer other = Add("dev-2", "ADMIN", "p5");
  ASSERT_EQ(other.status, 200);
  std::string id = Call("GET", "/v1/rdp-accounts?device_id=dev-1").j["accounts"][0]["id"];

  // Renaming to its own name in other case is fine; an empty password keeps the stored one.
  Answer own = Call("PATCH", "/v1/rdp-accounts/" + id, R"({"username":"ADMIN","password":""})");
  EXPECT_EQ(own.status, 200) << own.body;
  auto secret = RDPSecret(*engine_, "dev-1", id);
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(secret->user, "ADMIN");
  EXPECT_EQ(secret->password, "p1");
  Answer clash = Call("PATCH", "/v1/rdp-accounts/" + id, R"({"username":"ПЁТР","password":"x"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.Error(), "такой пользователь уже сохранён");
  EXPECT_EQ(Call("PATCH", "/v1/rdp-accounts/" + id, R"({"username":" "})").Error(),
            "нужно имя пользователя");
  Answer missing = Call("PATCH", "/v1/rdp-accounts/nope", R"({"username":"a"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "учётка не найдена");

  // The lookup for an RDP open: another device's login is not found; the use is reported.
  auto elsewhere = RDPSecret(*engine_, "dev-2", id);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message(), "учётка не найдена");
  EXPECT_GT(Call("GET", "/v1/rdp-accounts?device_id=dev-1").j["accounts"][0]["last_used"], 0);

  EXPECT_EQ(Call("DELETE", "/v1/rdp-accounts/" + id).status, 200);
  EXPECT_EQ(Users("dev-1"), (std::vector<std::string>{"Пётр", "Müller", "Σοφία"}));
  EXPECT_EQ(Call("DELETE", "/v1/rdp-accounts/nope").status, 200);
  // Also from a server that answers 404 for an id it does not hold.
  cs_->Script({"DELETE", "/api/rdp-vault/credentials/gone", 404, R"({"error":"not found"})",
               "application/json", 1});
  Answer gone = Call("DELETE", "/v1/rdp-accounts/gone");
  EXPECT_EQ(gone.status, 200) << gone.body;
}

TEST_F(RDPAccounts, TwentyLoginsPerDeviceCountAlsoThoseThatDoNotOpen) {
  ASSERT_EQ(Login().status, 200);
  for (int i = 0; i < 19; i++) {
    ASSERT_EQ(Add("dev-1", "u" + std::to_string(i), "p").status, 200) << i;
  }
  ASSERT_TRUE(Direct()->CreateRDPCredential("dev-1", "junk"));
  EXPECT_EQ(Users("dev-1").size(), 19u);
  Answer full = Add("dev-1", "last", "p");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.Error(), "слишком много сохранённых входов");
  EXPECT_EQ(Add("dev-2", "last", "p").status, 200);
}

TEST_F(RDPAccounts, AChangedLoginPasswordLocksTheVaultUntilTheRecoveryCode) {
  ASSERT_EQ(Login().status, 200);
  Answer first = Add("dev-1", "admin", "p1");
  std::string code = first.j["recovery_code"];
  cs_->Engine().AddAccount({"op@example.org", "newpass", "", "Ромашка", "org-1"});
  ASSERT_EQ(Login("", "op@example.org", "newpass").status, 200);
  EXPECT_EQ(List("dev-1").j, json::parse(R"({"locked":true,"accounts":[]})"));
  Answer locked = Add("dev-1", "other", "p");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.Error(), "сохранённые пароли не открываются этим паролем входа");
  auto secret = RDPSecret(*engine_, "dev-1", first.j["id"]);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().SameAs(ErrVaultLocked()));

  std::string wrong = "AAAA-BBBB-CCCC-DDDD-EEEE";
  EXPECT_EQ(Call("POST", "/v1/rdp-vault/recover", json{{"recovery_code", wrong}}.dump()).Error(),
            "код восстановления не подошёл");
  EXPECT_EQ(Call("POST", "/v1/rdp-vault/recover", R"({"recovery_code":"ABCD-0000"})").status, 400);
  std::string typed;
  for (char c : rdpvault::NormalizeRecovery(code))
    typed += static_cast<char>(std::tolower(c)), typed += ' ';
  Answer ok = Call("POST", "/v1/rdp-vault/recover", json{{"recovery_code", typed}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Users("dev-1"), (std::vector<std::string>{"admin"}));
  // The recovery keeps the code and wraps the key under the new password.
  auto v = Vault();
  EXPECT_TRUE(rdpvault::UnwrapKey(v.recovery_wrap, rdpvault::NormalizeRecovery(code)));
  EXPECT_TRUE(rdpvault::UnwrapKey(v.password_wrap, "newpass"));
}

TEST_F(RDPAccounts, RecoveryNeedsAVaultAndALogin) {
  EXPECT_EQ(Call("POST", "/v1/rdp-vault/recover", R"({"recovery_code":"AAAA-BBBB-CCCC-DDDD-EEEE"})")
                .status,
            401);
  ASSERT_EQ(Login().status, 200);
  Answer none =
      Call("POST", "/v1/rdp-vault/recover", R"({"recovery_code":"AAAA-BBBB-CCCC-DDDD-EEEE"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Error(), "сохранённых паролей ещё нет");
  EXPECT_EQ(Call("POST", "/v1/rdp-vault/recover", "[").Error(), "не разобрать запрос");
}

TEST_F(RDPAccounts, FailedServerWritesAreErrorsAndNothingIsCachedAsStored) {
  ASSERT_EQ(Login().status, 200);
  cs_->Script({"PUT", "/api/rdp-vault", 500, R"({"error":"disk full"})", "application/json", 1});
  Answer made = Add("dev-1", "admin", "p1");
  EXPECT_EQ(made.status, 502);
  EXPECT_EQ(made.Error(), "disk full");
  EXPECT_FALSE(made.j.contains("recovery_code"));
  EXPECT_TRUE(Vault().password_wrap.empty());
  // No key was kept: the next add makes the vault anew and shows the code the server holds.
  Answer again = Add("dev-1", "admin", "p1");
  ASSERT_EQ(again.status, 200) << again.body;
  std::string code = again.j["recovery_code"];
  EXPECT_TRUE(rdpvault::UnwrapKey(Vault().recovery_wrap, rdpvault::NormalizeRecovery(code)));
  std::string id = again.j["id"];

  struct {
    controlserver::ScriptedAnswer script;
    std::string method, target, body;
  } writes[] = {
      {{"PATCH", "/api/rdp-vault/credentials/cred-2", 500, R"({"error":"boom"})"},
       "POST",
       "/v1/rdp-accounts",
       R"({"device_id":"dev-1","username":"u2","password":"p"})"},
      {{"PATCH", "/api/rdp-vault/credentials/" + id, 500, R"({"error":"boom"})"},
       "PATCH",
       "/v1/rdp-accounts/" + id,
       R"({"username":"renamed"})"},
      {{"DELETE", "/api/rdp-vault/credentials/" + id, 500, R"({"error":"boom"})"},
       "DELETE",
       "/v1/rdp-accounts/" + id,
       ""},
  };
  for (auto& w : writes) {
    w.script.times = 1;
    cs_->Script(w.script);
    Answer a = Call(w.method, w.target, w.body);
    EXPECT_EQ(a.status, 502) << w.method << " " << w.target << " " << a.body;
    EXPECT_EQ(a.Error(), "boom");
  }
  // The failed add left no login behind, the failed edit and delete changed nothing.
  EXPECT_EQ(Users("dev-1"), (std::vector<std::string>{"admin"}));
  EXPECT_EQ(Vault().credentials.size(), 1u);

  // A recovery whose write fails leaves the vault locked.
  cs_->Engine().AddAccount({"op@example.org", "newpass", "", "Ромашка", "org-1"});
  ASSERT_EQ(Login("", "op@example.org", "newpass").status, 200);
  cs_->Script({"PUT", "/api/rdp-vault", 500, R"({"error":"boom"})", "application/json", 1});
  Answer rec = Call("POST", "/v1/rdp-vault/recover", json{{"recovery_code", code}}.dump());
  EXPECT_EQ(rec.status, 502);
  EXPECT_TRUE(List("dev-1").j["locked"].get<bool>());
}

// An add whose token runs out halfway (the create signs in again) and whose last write fails
// still deletes the credential it made: no unseen login is left to count toward the limit.
TEST_F(RDPAccounts, AFailedAddDeletesItsCredentialAfterAReLogin) {
  ASSERT_EQ(Login().status, 200);
  ASSERT_EQ(Add("dev-1", "admin", "p1").status, 200);
  cs_->Script({"POST", "/api/rdp-vault/credentials", 401, R"({"error":"token expired"})",
               "application/json", 1, 300ms});
  cs_->Script({"PATCH", "/api/rdp-vault/credentials/cred-2", 500, R"({"error":"boom"})",
               "application/json", 1});
  std::thread expire([&] {
    // While the create waits for its refusal, every token so far runs out.
    (void)cs_->WaitRequest(
        [](const controlserver::RequestRecord& r) {
          return r.method == "POST" && r.path == "/api/rdp-vault/credentials";
        },
        10s);
    cs_->Engine().ExpireTokens();
  });
  Answer a = Add("dev-1", "u2", "p2");
  expire.join();
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.Error(), "boom");
  EXPECT_EQ(Vault().credentials.size(), 1u);
  EXPECT_EQ(Users("dev-1"), (std::vector<std::string>{"admin"}));
}

TEST_F(RDPAccounts, AnAddThatFailsAfterMakingTheVaultStillShowsItsCode) {
  ASSERT_EQ(Login().status, 200);
  cs_->Script(
      {"POST", "/api/rdp-vault/credentials", 500, R"({"error":"boom"})", "application/json", 1});
  Answer a = Add("dev-1", "admin", "p1");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.Error(), "boom");
  ASSERT_TRUE(a.j.contains("recovery_code")) << a.body;
  EXPECT_TRUE(rdpvault::UnwrapKey(
      Vault().recovery_wrap, rdpvault::NormalizeRecovery(a.j["recovery_code"].get<std::string>())));
  Answer again = Add("dev-1", "admin", "p1");
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.j.contains("recovery_code"));
}

TEST_F(RDPAccounts, ASignInWithTheSameLoginKeepsTheKey) {
  ASSERT_EQ(Login().status, 200);
  ASSERT_EQ(Add("dev-1", "admin", "p1").status, 200);
  ASSERT_EQ(engine_->CachedVaultKey().size(), 32u);
  ASSERT_EQ(Login().status, 200);
  EXPECT_EQ(engine_->CachedVaultKey().size(), 32u);
  ASSERT_EQ(Login("", "boss@example.org", "secret2").status, 401);  // needs its code
  ASSERT_EQ(Login(R"({"org":"BOSS"})", "boss@example.org", "secret2").status, 200);
  EXPECT_TRUE(engine_->CachedVaultKey().empty());
}

TEST(VaultKeyCache, AKeyReadBeforeAClearIsNotStored) {
  Engine e([](auto...) { return Error(); });
  Bytes key(32, 7);
  std::uint64_t gen = e.VaultGeneration();
  e.ClearVaultKey();  // a sign-in with another login while the key was being unwrapped
  EXPECT_FALSE(e.StoreVaultKey(key, gen));
  EXPECT_TRUE(e.CachedVaultKey().empty());
  EXPECT_TRUE(e.StoreVaultKey(key, e.VaultGeneration()));
  Bytes copy = e.CachedVaultKey();
  EXPECT_EQ(copy, key);
  copy[0] = 0;
  EXPECT_EQ(e.CachedVaultKey(), key) << "the cache hands out copies";
}

TEST_F(RDPAccounts, AnRDPOpenTakesTheSavedLoginAndIsListedWhileItLives) {
  std::mutex mu;
  std::vector<session::ConnectOptions> seen;
  std::vector<session::ActiveSessionPtr> made;
  engine_->SetOpener([&](const Context& ctx, session::ConnectOptions o) {
    auto [sctx, cancel] = WithCancel(ctx);
    auto s =
        std::make_shared<session::ActiveSession>(session::ActiveSession::parts{sctx, cancel, {}});
    std::lock_guard lk(mu);
    s->setSessionID("r-" + std::to_string(made.size() + 1));
    s->Mode = "rdp";
    seen.push_back(o);
    made.push_back(s);
    return Result<session::ActiveSessionPtr>(s);
  });
  EXPECT_EQ(Call("POST", "/v1/rdp", R"({"device_id":"dev-1"})").status, 401);
  ASSERT_EQ(Login().status, 200);
  std::string id = Add("dev-1", "admin", "p1").j["id"];

  Answer a = Call("POST", "/v1/rdp",
                  json{{"device_id", " dev-1 "}, {"account_id", id}, {"console", true}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.j, json::parse(R"({"mode":"rdp","session_id":"r-1"})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Mode, "rdp");
  EXPECT_TRUE(seen[0].LaunchRDP);
  EXPECT_TRUE(seen[0].RDPConsole);
  EXPECT_EQ(seen[0].RDPUser, "admin");
  EXPECT_EQ(seen[0].RDPPassword, "p1");

  Answer plain = Call("POST", "/v1/rdp", R"({"device_id":"dev-1","account_id":"  "})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(seen[1].RDPUser, "");
  EXPECT_EQ(seen[1].RDPPassword, "");
  EXPECT_FALSE(seen[1].RDPConsole);

  Answer other = Call("POST", "/v1/rdp", json{{"device_id", "dev-2"}, {"account_id", id}}.dump());
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.Error(), "учётка не найдена");
  EXPECT_EQ(seen.size(), 2u) << "no session is opened without its login";

  auto listed = [&] {
    std::vector<std::string> ids;
    Answer open = Call("GET", "/v1/rdp-open");
    EXPECT_EQ(open.status, 200) << open.body;
    for (const auto& v : open.j["sessions"]) ids.push_back(v);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"r-1", "r-2"}));
  made[0]->cancel();
  EXPECT_EQ(listed(), (std::vector<std::string>{"r-2"}));
  for (int i = 0; i < 200 && engine_->ScreenCount() != 1; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine_->ScreenCount(), 1u) << "an ended RDP session leaves the table";
}

}  // namespace
}  // namespace qel::clientengine
