#include "clientengine/agent_install.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "platform/elevation.h"
#include "platform/knownfolders.h"
#include "platform/sim/elevation.h"
#include "product/product.h"

namespace qel::clientengine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct StandardUser : ::testing::Environment {
  void SetUp() override { ASSERT_FALSE(platform::SetElevatedForTests(false)); }
};
const auto* const standard_user = ::testing::AddGlobalTestEnvironment(new StandardUser);

// A signed-in engine whose login is kept as given.
std::unique_ptr<Engine> signedIn(KeptLogin login) {
  auto e = std::make_unique<Engine>([](auto...) { return Error(); });
  e->StoreLogin(api::Client::New("http://127.0.0.1:1"), std::move(login));
  return e;
}

TEST(AgentInstall, ModeArgumentsAndTheElevatedCommand) {
  EXPECT_EQ(InstallAgentArg({"-listen", "x", "--install-agent=\"C:\\a b\\job.json\"\""}),
            "C:\\a b\\job.json");
  EXPECT_EQ(UninstallAgentArg({"--install-agent=j", "--uninstall-agent=r"}), "r");
  EXPECT_FALSE(InstallAgentArg({"--uninstall-agent=r"}));
  ElevationHooks shortName{
      .short_path = [](const fs::path&) { return std::string("C:\\PROGRA~1\\job.json"); }};
  ElevationHooks noShort{.short_path = [](const fs::path&) { return std::string(); }};
  EXPECT_EQ(installCommand("C:\\Users\\a b\\job.json", shortName),
            "--install-agent=C:\\PROGRA~1\\job.json");
  EXPECT_EQ(installCommand("C:\\Users\\a b\\job.json", noShort),
            "--install-agent=\"C:\\Users\\a b\\job.json\"");
  EXPECT_EQ(uninstallCommand("C:\\Users\\ab\\r.json", noShort),
            "--uninstall-agent=C:\\Users\\ab\\r.json");
  EXPECT_EQ(installCommand("C:\\x\"y\\j.json", noShort), "--install-agent=C:\\x\"y\\j.json");
  EXPECT_EQ(installCommand("C:\\x \"y\\j.json", noShort), "--install-agent=\"C:\\x y\\j.json\"");
}

TEST(AgentInstall, TranslatesEnrolmentErrors) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Organization Disabled", "Организация отключена. Установка агента недоступна."},
           {"device belongs to another user",
            "Этот компьютер уже зарегистрирован на другого пользователя. Установка агента "
            "недоступна."},
           {"invalid organization code", "Неверный код организации."},
           {"INVALID CREDENTIALS", "Неверная почта или пароль. Войдите ещё раз и введите пароль."},
           {"super admin accounts cannot enroll",
            "Эта учётная запись не регистрирует компьютеры организации."},
           {"  Something Else \n", "Something Else"},
       }) {
    EXPECT_EQ(TranslateEnrollError(in), want) << in;
    EXPECT_EQ(TranslateEnrollError(TranslateEnrollError(in)), want) << in;
  }
}

TEST(AgentInstall, RouteRefusesWithoutLoginPasswordOrOrganisation) {
  fixtures::TempRoot root;
  Engine none([](auto...) { return Error(); });
  EXPECT_EQ(InstallAgentRoute(none).first, 401);
  EXPECT_EQ(UninstallAgentRoute(none).first, 401);
  EXPECT_EQ(AgentStatusRoute(none).first, 401);
  int starts = 0;
  ElevationHooks h{.run_elevated = [&](const fs::path&, const std::string&) {
    ++starts;
    return Error("elevation failed (5)");
  }};
  auto noPassword = signedIn({"http://s", "op@example.org", "", "ORG"});
  EXPECT_EQ(
      InstallAgentRoute(*noPassword, h),
      std::make_pair(
          400,
          std::string(
              R"({"error":"Войдите ещё раз и введите пароль — он нужен, чтобы зарегистрировать этот ПК."})")));
  auto noOrg = signedIn({"http://s", "op@example.org", "pw", " "});
  EXPECT_EQ(InstallAgentRoute(*noOrg, h).second,
            R"({"error":"Нужен код организации. Войдите с кодом организации."})");
  EXPECT_EQ(starts, 0);
  // A declined prompt leaves no job behind.
  auto ok = signedIn({"http://s", "op@example.org", "pw", "ORG"});
  EXPECT_EQ(
      InstallAgentRoute(*ok, h),
      std::make_pair(502, std::string(R"({"error":"не удалось запросить права администратора"})")));
  EXPECT_EQ(starts, 1);
  auto dir = userInstallDir();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(fs::exists(*dir / kJobFile));
  EXPECT_EQ(UninstallAgentRoute(*ok, h).first, 502);
}

// The route writes a protected job, starts the child with one argument and takes its result.
TEST(AgentInstall, JobAndResultRoundTrip) {
  fixtures::TempRoot root;
  auto dir = userInstallDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, root.path() / "Users" / *platform::KnownFolders().CurrentUser() / "AppData" /
                      "Local" / "Temp");
  std::string seenJob, param;
  ElevationHooks h{.run_elevated = [&](const fs::path&, const std::string& p) {
    param = p;
    seenJob = *ReadFileLimited(*dir / kJobFile, 1 << 20);
    // The child: progress, then its final result.
    std::thread([d = *dir] {
      writeInstallResult(d / kInstallResultFile, false, false, "Связь с сервером…");
      writeInstallResult(d / kInstallResultFile, true, true, "готово");
    }).detach();
    return Error();
  }};
  auto out = installElevated({"http://s", "op@example.org", "пароль 'x'", "ORG", "PC-7"}, h);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "готово");
  EXPECT_EQ(param, "--install-agent=" + (*dir / kJobFile).string());
  auto j = json::parse(seenJob);
  EXPECT_EQ(j.dump().find("пароль"), std::string::npos);  // never in the clear
  auto back = decodeInstallJob(seenJob);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, "пароль 'x'");
  EXPECT_EQ(back->hostname, "PC-7");
  EXPECT_FALSE(fs::exists(*dir / kJobFile));
  EXPECT_FALSE(fs::exists(*dir / kInstallResultFile));
  EXPECT_EQ(decodeInstallJob("{}").error().Message(), "файл установки повреждён");
}

TEST(AgentInstall, WaitGivesUpAfter180sWithoutAnswerAnd300sWithProgress) {
  fixtures::TempRoot root;
  fs::path result = root.path() / "r.json";
  FakeClock clock;
  ElevationHooks h{.clock = &clock, .sleep = [&](Duration d) { clock.Advance(d); }};
  TimePoint start = clock.Now();
  auto r = waitInstallResult(result, h);
  EXPECT_EQ(r.error().Message(),
            "нет ответа от установки. Если окно прав закрыли, нажмите кнопку ещё раз");
  EXPECT_GT(clock.Now() - start, 180s);
  EXPECT_LT(clock.Now() - start, 181s);
  writeInstallResult(result, false, false, "Скачиваю агента…");
  start = clock.Now();
  r = waitInstallResult(result, h);
  EXPECT_EQ(r.error().Message(),
            "установка не завершилась. Если окно прав закрыли, нажмите кнопку ещё раз");
  EXPECT_GE(clock.Now() - start, 300s);
  writeInstallResult(result, true, false, "");
  EXPECT_EQ(waitInstallResult(result, h).error().Message(), "установка не выполнена");
  writeInstallResult(result, true, true, "");
  EXPECT_EQ(*waitInstallResult(result, h),
            "Агент установлен. Этот компьютер доступен для подключения.");
}

TEST(AgentInstall, ChildActsOnlyOnItsOwnUsersJob) {
  fixtures::TempRoot root;
  ASSERT_FALSE(platform::SetElevatedForTests(true));
  auto dir = userInstallDir();
  ASSERT_TRUE(dir);
  fs::path job = *dir / kJobFile;
  // A job file of another user is refused and left alone.
  ASSERT_FALSE(WriteFileAtomic(job, std::string_view("{}"), 0600));
  ASSERT_EQ(::chown(job.c_str(), 4242, 4242), 0);
  EXPECT_EQ(readOwnJob(job).error().Message(), "файл установки принадлежит другому пользователю");
  EXPECT_TRUE(fs::exists(job));
  // A link in its place is refused too.
  fs::remove(job);
  ASSERT_FALSE(WriteFileAtomic(root.path() / "elsewhere.json", std::string_view("{}"), 0600));
  fs::create_symlink(root.path() / "elsewhere.json", job);
  EXPECT_FALSE(readOwnJob(job));
  fs::remove(job);
  // A pending job is taken when fresh, not when 601 s old.
  ASSERT_FALSE(WriteFileAtomic(job, std::string_view("{}"), 0600));
  fs::last_write_time(job, fs::file_time_type::clock::now());
  EXPECT_TRUE(ElevatedPendingInstall());
  fs::last_write_time(job, fs::file_time_type::clock::now() - 601s);
  EXPECT_FALSE(ElevatedPendingInstall());
  ASSERT_FALSE(platform::SetElevatedForTests(false));
  fs::last_write_time(job, fs::file_time_type::clock::now());
  EXPECT_FALSE(ElevatedPendingInstall());  // not elevated
  // The child's own job: read and removed at once; a broken one reported as such.
  ASSERT_FALSE(platform::SetElevatedForTests(true));
  EXPECT_EQ(RunInstallAgent(job), 1);
  EXPECT_FALSE(fs::exists(job));
  EXPECT_EQ(json::parse(*ReadFileLimited(*dir / kInstallResultFile, 4096))["message"],
            "файл установки повреждён");
  ASSERT_FALSE(platform::SetElevatedForTests(false));
}

// The elevated child may run under another administrator's account: a job is taken from a
// folder that only its owner (and the administrators) can write, when the file is that owner's
// or an administrator's. The test runs as root, an administrator.
TEST(AgentInstall, ChildTakesAJobOfTheInvokingUserFromAProtectedFolder) {
  fixtures::TempRoot root;
  ASSERT_EQ(::geteuid(), 0u) << "needs root to give files to other users";
  EXPECT_TRUE(platform::UserIsAdministrator(0));
  EXPECT_FALSE(platform::UserIsAdministrator(4242));
  struct Case {
    const char* what;
    uid_t folder_owner;
    fs::perms folder_mode;
    uid_t file_owner;
    bool taken;
  };
  constexpr auto priv = fs::perms::owner_all;
  constexpr auto open = fs::perms::all;
  for (const Case& c : {
           Case{"own file in own folder", 0, priv, 0, true},
           Case{"the invoking user's file in their folder", 4242, priv, 4242, true},
           Case{"an administrator's file in the user's folder", 4242, priv, 0, true},
           Case{"a third user's file in the user's folder", 4242, priv, 4343, false},
           Case{"another user's file in my folder", 0, priv, 4242, false},
           Case{"a folder that everyone can write", 4242, open, 4242, false},
       }) {
    fs::path dir = root.path() / "Users" / "a" / "AppData" / "Local" / "Temp";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path job = dir / kJobFile;
    ASSERT_FALSE(WriteFileAtomic(job, std::string_view("{}"), 0600));
    ASSERT_EQ(::chown(job.c_str(), c.file_owner, c.file_owner), 0);
    fs::permissions(dir, c.folder_mode);
    ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
    auto r = readOwnJob(job);
    EXPECT_EQ(r.has_value(), c.taken) << c.what;
    if (!c.taken) {
      EXPECT_EQ(r.error().Message(), "файл установки принадлежит другому пользователю") << c.what;
    }
    EXPECT_EQ(fs::exists(job), !c.taken) << c.what;
  }
}

// A result file of the wrong types is no result: the route neither throws nor leaves the job
// (which holds the password) behind; a warning beside a success reaches the reply.
TEST(AgentInstall, RouteReadsOnlyWellTypedResultsAndAlwaysRemovesTheJob) {
  fixtures::TempRoot root;
  auto dir = userInstallDir();
  ASSERT_TRUE(dir);
  auto e = signedIn({"http://s", "op@example.org", "pw", "ORG"});
  struct Case {
    std::string result;
    int status;
    std::string reply;
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"done":"yes","ok":true,"message":"m"})", 502,
           R"({"error":"нет ответа от установки. Если окно прав закрыли, нажмите кнопку ещё раз"})"},
          {R"({"done":true,"ok":1,"message":"m"})", 502,
           R"({"error":"нет ответа от установки. Если окно прав закрыли, нажмите кнопку ещё раз"})"},
          {R"({"done":true,"ok":true,"message":7})", 502,
           R"({"error":"нет ответа от установки. Если окно прав закрыли, нажмите кнопку ещё раз"})"},
          {R"([true])", 502,
           R"({"error":"нет ответа от установки. Если окно прав закрыли, нажмите кнопку ещё раз"})"},
          {R"({"done":true,"ok":true,"message":"m","warning":"значок не запущен"})", 200,
           R"({"ok":true,"message":"m","warning":"значок не запущен"})"},
          {R"({"done":true,"ok":true})", 200,
           R"({"ok":true,"message":"Агент установлен. Этот компьютер доступен для подключения."})"},
      }) {
    FakeClock clock;
    ElevationHooks h{.run_elevated =
                         [&](const fs::path&, const std::string&) {
                           return WriteFileAtomic(*dir / kInstallResultFile, c.result, 0600);
                         },
                     .clock = &clock,
                     .sleep = [&](Duration d) { clock.Advance(d); }};
    EXPECT_EQ(InstallAgentRoute(*e, h), std::make_pair(c.status, c.reply)) << c.result;
    EXPECT_FALSE(fs::exists(*dir / kJobFile)) << c.result;
    EXPECT_FALSE(fs::exists(*dir / kInstallResultFile)) << c.result;
  }
}

// Enrolment against the local control server, with its refusals.
class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::SetElevatedForTests(true));
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s);
    cs = std::move(*s);
    cs->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
  }
  void TearDown() override { ASSERT_FALSE(platform::SetElevatedForTests(false)); }
  std::string err(const std::string& email, const std::string& pw, const std::string& org) {
    auto r = enrollAndInstall(nullptr, cs->HTTPURL() + "//", email, pw, org, "");
    return r ? "<ok>" : r.error().Message();
  }
  fixtures::TempRoot root;
  std::unique_ptr<controlserver::ControlServer> cs;
};

TEST_F(Enrolment, ErrorTexts) {
  EXPECT_EQ(err("op@example.org", "wrong", "ORG7"),
            "Неверная почта или пароль. Войдите ещё раз и введите пароль.");
  EXPECT_EQ(err("op@example.org", "secret1", "ORG8"), "Неверный код организации.");
  EXPECT_EQ(err(" ", "secret1", "ORG7"), "не хватает данных для регистрации агента");
  cs->Script({.path = "/api/enroll/agent", .status = 201, .body = R"({"server":"x"})", .times = 1});
  EXPECT_EQ(err("op@example.org", "secret1", "ORG7"), "сервер не выдал токен агента");
  cs->Script({.path = "/api/enroll/agent", .status = 500, .body = "oops", .times = 1});
  EXPECT_EQ(err("op@example.org", "secret1", "ORG7"), "регистрация не выполнена");
  // Enrolled, but no release published: the download error, and no stage folder left.
  EXPECT_EQ(err("op@example.org", "secret1", "ORG7")
                .rfind("не удалось скачать агента: fetch update manifest: HTTP 404", 0),
            0u);
  EXPECT_FALSE(fs::exists(root.path() / "ProgramData" / "QELGateway2" / "install-stage"));
  ASSERT_FALSE(platform::SetElevatedForTests(false));
  EXPECT_EQ(err("op@example.org", "secret1", "ORG7"), "нужны права администратора");
  auto body = cs->Requests();
  ASSERT_FALSE(body.empty());
  auto enrol =
      std::find_if(body.begin(), body.end(), [](auto& r) { return r.path == "/api/enroll/agent"; });
  ASSERT_NE(enrol, body.end());
  EXPECT_EQ(json::parse(enrol->body)["hostname"].get<std::string>().empty(), false);
}

}  // namespace
}  // namespace qel::clientengine
