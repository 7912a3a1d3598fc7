#include "setup/firewall.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/commands.h"
#include "platform/sim/simrunner.h"

namespace qel::setup {
namespace {

using platform::ArgsStartWith;
using platform::CommandAnswer;
using platform::SimulatedRunner;

std::vector<std::string> Show(const std::string& rule) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + rule};
}

std::vector<std::string> Add(const std::string& rule, const std::string& path) {
  return {"advfirewall",     "firewall",    "add",          "rule",
          "name=" + rule,    "dir=in",      "action=allow", "protocol=UDP",
          "program=" + path, "profile=any", "enable=yes"};
}

TEST(DirectUDPRuleName, FromTheFileNameAlone) {
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\Program Files\\QELGateway2\\qel-agent2.exe", "QEL-Direct-UDP-Agent"},
           {"C:\\Program Files\\QEL\\QEL-Gateway.exe", "QEL-Direct-UDP-Gateway"},
           {"C:\\gateway\\qel-agent2.exe", "QEL-Direct-UDP-Agent"},
           {"/opt/qel/QEL_UI.EXE", "QEL-Direct-UDP-Gateway"},
           {"/opt/qel/qel_ui", "QEL-Direct-UDP-Gateway"},
           {"/opt/qel/qel_ui.exe.bak", "QEL-Direct-UDP-Agent"},
       }) {
    EXPECT_EQ(directUDPRuleName(c.path), c.want) << c.path;
  }
}

class AllowDirectUDPTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimulatedRunner> runner = std::make_shared<SimulatedRunner>();
  platform::ScopedCommandRunner scoped{runner};
};

TEST_F(AllowDirectUDPTest, AMatchingRuleOnlyRunsTheListing) {
  const std::string path = "/opt/QEL Gateway2/qel-agent2.exe";
  runner->On("netsh", Show("QEL-Direct-UDP-Agent"),
             {0, "Rule Name: QEL-Direct-UDP-Agent\nProgram: /OPT/qel gateway2/QEL-AGENT2.EXE\n"});
  ASSERT_FALSE(AllowDirectUDP("  " + path + "\n"));
  ASSERT_EQ(runner->Calls().size(), 1u);
  EXPECT_EQ(runner->Calls()[0].args, Show("QEL-Direct-UDP-Agent"));
  EXPECT_TRUE(runner->Calls()[0].hidden);
}

TEST_F(AllowDirectUDPTest, ARuleForAnotherProgramOrNoRuleIsReplaced) {
  const std::string path = "/opt/qel/qel-agent2.exe";
  for (CommandAnswer show : {CommandAnswer{0, "Program: /old/place/qel-agent2.exe"},
                             CommandAnswer{1, "No rules match the specified criteria."}}) {
    runner->ClearRules();
    runner->ClearCalls();
    runner->On("netsh", Show("QEL-Direct-UDP-Agent"), show);
    runner->On("netsh", ArgsStartWith({"advfirewall", "firewall", "delete"}),
               {0, "Deleted 1 rule"});
    runner->On("netsh", ArgsStartWith({"advfirewall", "firewall", "add"}), {0, "Ok."});
    ASSERT_FALSE(AllowDirectUDP(path));
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule",
                                                       "name=QEL-Direct-UDP-Agent"}));
    EXPECT_EQ(calls[2].args, Add("QEL-Direct-UDP-Agent", path));
  }
}

TEST_F(AllowDirectUDPTest, TheAddErrorIsReturnedWithTheToolOutput) {
  runner->On("netsh", ArgsStartWith({"advfirewall"}), {1, ""});
  runner->On("netsh", ArgsStartWith({"advfirewall", "firewall", "add"}),
             {1, "  The requested operation requires elevation.\r\n"});
  Error err = AllowDirectUDP("/opt/qel/qel-agent2.exe");
  EXPECT_EQ(err.Message(), "exit status 1: The requested operation requires elevation.");
  // Without output the error is the process error alone.
  EXPECT_EQ(runNetshOutput({"advfirewall", "x"}).error().Message(), "exit status 1");
}

TEST_F(AllowDirectUDPTest, AnEmptyPathDoesNothingAndARelativeOneIsMadeAbsolute) {
  EXPECT_FALSE(AllowDirectUDP("   "));
  EXPECT_TRUE(runner->Calls().empty());
  runner->On("netsh", ArgsStartWith({"advfirewall"}), {0, ""});
  ASSERT_FALSE(AllowDirectUDP("qel-agent2.exe"));
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args[8],
            "program=" + (std::filesystem::current_path() / "qel-agent2.exe").string());
}

}  // namespace
}  // namespace qel::setup
