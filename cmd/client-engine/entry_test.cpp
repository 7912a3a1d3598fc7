#include "client-engine/entry.h"

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "clientupdate/uiapply.h"
#include "fixtures/environment.h"
#include "platform/elevation.h"
#include "platform/sim/elevation.h"

namespace qel::enginemain {
namespace {

TEST(Listen, Table) {
  struct Case {
    std::string_view addr;
    bool ok;
  } cases[] = {
      {"127.0.0.1:47321", true}, {"[::1]:47321", true},    {"localhost:5000", true},
      {"127.0.0.1", false},      {"0.0.0.0:47321", false}, {"127.0.0.2:47321", false},
      {":47321", false},         {"[::]:1", false},        {"LOCALHOST:1", false},
      {"example.org:80", false}, {"127.0.0.1:1:2", false}, {"", false},
  };
  for (const auto& c : cases) {
    Error e = CheckListen(c.addr);
    EXPECT_EQ(!e, c.ok) << c.addr;
    if (e) {
      EXPECT_EQ(e.Message(), "listen must be 127.0.0.1 or localhost");
    }
  }
}

TEST(Modes, OneOffModesComeFirst) {
  fixtures::TempRoot root;
  ASSERT_FALSE(platform::SetElevatedForTests(false));
  // The apply mode waits for the runner's process without real time passing.
  auto env = clientupdate::DefaultApplyEnv();
  std::vector<std::uint32_t> waited;
  env.pause = [](Duration) {};
  env.wait_process = [&](std::uint32_t pid, Duration) {
    waited.push_back(pid);
    return Error();
  };
  EXPECT_EQ(Main({"engine", "--apply-ui-client=C:\\ui", "--wait-pid=4", "--install-agent=j"}, env),
            1);
  EXPECT_EQ(waited, std::vector<std::uint32_t>{4});
  // The install child without its job reports that in the result file beside it.
  std::string job = (root.path() / "job.json").string();
  EXPECT_EQ(Main({"engine", "--install-agent=\"" + job + "\"", "-listen", "0.0.0.0:1"}), 1);
  auto result = ReadFileLimited(root.path() / "qel-ui-agent-result.json", 4096);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"done":true,"ok":false,"message":"файл установки не найден"})");
  // The uninstall child of a standard user cannot reach the service manager.
  std::string res = (root.path() / "r.json").string();
  EXPECT_EQ(Main({"engine", "--uninstall-agent=" + res}), 1);
  EXPECT_EQ(
      *ReadFileLimited(res, 4096),
      R"({"done":true,"ok":false,"message":"Не удалось удалить агент: OpenSCManager: Access is denied."})");
  ASSERT_FALSE(platform::SetElevatedForTests(true));
  EXPECT_EQ(Main({"engine", "--uninstall-agent=" + res}), 0);
  EXPECT_EQ(*ReadFileLimited(res, 4096),
            R"({"done":true,"ok":true,"message":"На этом компьютере агента уже нет."})");
  ASSERT_FALSE(platform::SetElevatedForTests(false));
  EXPECT_EQ(Main({"engine", "-listen", "127.0.0.2:1"}), 1);
  EXPECT_EQ(Main({"engine", "-nosuchflag"}), 2);
  EXPECT_EQ(Main({"engine", "-h"}), 0);
}

}  // namespace
}  // namespace qel::enginemain
