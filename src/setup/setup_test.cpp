#include "setup/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fileutil.h"
#include "fixtures/environment.h"
#include "platform/commands.h"
#include "platform/elevation.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sim/elevation.h"
#include "platform/sim/simrunner.h"
#include "product/product.h"

namespace qel::setup {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const fs::path& file) {
  auto t = ReadFileLimited(file, 1 << 20);
  return t ? *t : std::string("<missing>");
}

struct Elevated {
  Elevated() { EXPECT_FALSE(platform::SetElevatedForTests(true)); }
  ~Elevated() { (void)platform::SetElevatedForTests(false); }
};

// Every test starts as a standard user's process, whoever runs the tests.
class StandardUser : public ::testing::Environment {
  void SetUp() override { ASSERT_FALSE(platform::SetElevatedForTests(false)); }
};
const auto* const standard_user = ::testing::AddGlobalTestEnvironment(new StandardUser);

TEST(LocalDeviceID, ReadsTheTrimmedDeviceIDOfTheAgentFile) {
  fixtures::TempRoot root;
  product::UseV2();
  fs::path file = root.path() / "ProgramData" / "QELGateway2" / "agent.json";
  EXPECT_EQ(LocalDeviceID(), "");  // no file
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"server":"https://a","token":"t","device_id":"  dev-7 \n"})", "dev-7"},
           {R"({"device_id":""})", ""},
           {R"({"token":"t"})", ""},
           {R"({"device_id":7})", ""},
           {R"(["device_id"])", ""},
           {"{not json", ""},
       }) {
    writeFile(file, c.text);
    EXPECT_EQ(LocalDeviceID(), c.want) << c.text;
  }
  product::UseClassic();
}

TEST(AgentCredentials, ChoosesTheFirstNamedServerAndChecksCompleteness) {
  struct Case {
    std::string json, server, token, err;
    bool insecure = false;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"active_url":"https://10.0.0.5:8443","servers":["https://gw.example.org/"],
               "server":"https://10.0.0.6","token":" tk "})",
            "https://gw.example.org", "tk", ""},
           {R"({"server":"192.0.2.7","token":"t"})", "https://192.0.2.7", "t", ""},
           {R"({"server":"192.0.2.7:443","token":"t"})", "https://192.0.2.7:443", "t", ""},
           {R"({"active_url":"https://[::1]:9/","server":"https://10.1.1.1","token":"t",
               "allow_insecure":true})",
            "https://[::1]:9", "t", "", true},
           {R"({"server":"  ","token":"  "})", "", "", "agent credentials incomplete"},
           {R"({"server":"https://a","token":""})", "", "", "agent credentials incomplete"},
       }) {
    auto r = ParseAgentCredentials(c.json);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->server, c.server) << c.json;
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(r->allow_insecure, c.insecure);
  }
  EXPECT_FALSE(ParseAgentCredentials("{broken"));
}

TEST(AgentCredentials, IPTest) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"10.0.0.1", true},
           {"https://10.0.0.1:8443/x", true},
           {"[2001:db8::1]", true},
           {"https://[2001:db8::1]:1", true},
           {"10.0.0.1:8443", false},
           {"gw.example.org", false},
           {"https://gw.example.org", false},
       }) {
    EXPECT_EQ(endpointIsIP(text), want) << text;
  }
}

TEST(AgentStatus, InstalledNeedsProgramAndConfigAndBuildIdFallsBackToTheDigest) {
  fixtures::TempRoot root;
  product::UseV2();
  fs::path inst = product::InstallDir();
  writeFile(inst / "qel-agent2.exe", "abc");
  EXPECT_FALSE(LocalAgentStatus("").installed);  // no agent.json, no service
  writeFile(product::ConfigDir() / "agent.json", R"({"device_id":" d1 "})");
  writeFile(inst / "agent.build", "  \n");
  AgentStatus s = LocalAgentStatus("other");
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.build, "ba7816bf8f01cfea414140de");  // SHA-256 of "abc", 12 bytes
  EXPECT_EQ(s.device_id, "d1");
  EXPECT_TRUE(s.outdated);
  EXPECT_EQ(s.start_hint, "Пуск → QEL Agent");
  writeFile(inst / "agent.build", " b-7\n");
  s = LocalAgentStatus("b-7");
  EXPECT_EQ(s.build, "b-7");
  EXPECT_FALSE(s.outdated);
  EXPECT_FALSE(LocalAgentStatus("").outdated);
  product::UseClassic();
}

TEST(ShellUtil, EscapePSDoublesEveryQuoteKindPowerShellEndsALiteralWith) {
  EXPECT_EQ(escapePS("O'Brien"), "O''Brien");
  EXPECT_EQ(escapePS("a\u2018b\u2019c\u201Ad\u201Be"),
            "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be");
  EXPECT_EQ(escapePS("\u201Cq\u201D"), "\u201Cq\u201D");  // double typographic quotes stay
  // A hostile name stays inside one literal: every quote PowerShell ends it with is doubled.
  std::string hostile = "x'; Remove-Item C:\\ -Recurse; '\u2019";
  std::string lit = "'" + escapePS(hostile) + "'";
  int singles = 0;
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    if (lit[i] == '\'') ++singles;
  }
  EXPECT_EQ(singles % 2, 0);
  EXPECT_NE(lit.find("''; Remove-Item"), std::string::npos);
}

TEST(ShellUtil, TrayCommandPrefersTheTrayProgram) {
  fixtures::TempRoot root;
  fs::path d = root.path() / "inst";
  fs::create_directories(d);
  EXPECT_FALSE(product::TrayCommand(d).found);
  EXPECT_EQ(product::TrayAutostartCommand(d), "");
  writeFile(d / "start-agent.vbs", "x");
  auto t = product::TrayCommand(d);
  EXPECT_EQ(t.program, "wscript.exe");
  EXPECT_EQ(t.args,
            (std::vector<std::string>{"//B", "//Nologo", (d / "start-agent.vbs").string()}));
  EXPECT_EQ(product::TrayAutostartCommand(d),
            "wscript.exe //B //Nologo \"" + (d / "start-agent.vbs").string() + "\"");
  writeFile(d / "qel-tray.exe", "x");
  EXPECT_EQ(product::TrayCommand(d).program, (d / "qel-tray.exe").string());
  EXPECT_EQ(product::TrayAutostartCommand(d), "\"" + (d / "qel-tray.exe").string() + "\"");
}

TEST(ShellUtil, RunValueNeedsElevationAndDeletingAMissingValueIsNoError) {
  fixtures::TempRoot root;
  EXPECT_EQ(SetRunValue("QELAgent2", "x").Message(), "Access is denied.");
  Elevated admin;
  EXPECT_TRUE(IsAdmin());
  EXPECT_FALSE(DeleteRunValue("QELAgent2"));
  ASSERT_FALSE(SetRunValue("QELAgent2", "\"C:\\a b\\qel-tray.exe\""));
  EXPECT_EQ(*platform::MachineString(platform::kRunKey, "QELAgent2"), "\"C:\\a b\\qel-tray.exe\"");
  EXPECT_FALSE(DeleteRunValue("QELAgent2"));
  EXPECT_FALSE(platform::MachineString(platform::kRunKey, "QELAgent2"));
}

TEST(ShellUtil, ShortcutsWithApostrophesAndTheTransferShortcut) {
  fixtures::TempRoot root;
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped(runner);
  fs::path dir = root.path() / "Users" / "O'Brien’s" / "Desktop";
  // PowerShell answers the user's desktop; the all-users desktop falls back to %PUBLIC%.
  runner->On("powershell", {"-NoProfile", "-Command", "[Environment]::GetFolderPath('Desktop')"},
             {.stdout_text = dir.string() + "\r\n"});
  auto dirs = transferShortcutDirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1], dir);
  fs::path inst = root.path() / "Program Files" / "QEL 'x'";
  fs::create_directories(inst);
  PlaceTransferFolderShortcut(inst);
  EXPECT_EQ(readFile(inst / "Open-QEL-Transfer.cmd"), transferOpenCmd());
  auto sc = platform::ReadShortcut(dir / "QEL Transfer.lnk");
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->program, (inst / "Open-QEL-Transfer.cmd").string());
  EXPECT_EQ(sc->dir, inst);
  ASSERT_TRUE(platform::ReadShortcut(dirs[0] / "QEL Transfer.lnk"));
  // The same folder twice gives one entry.
  runner->On("powershell",
             {"-NoProfile", "-Command", "[Environment]::GetFolderPath('CommonDesktopDirectory')"},
             {.stdout_text = dir.string()});
  EXPECT_EQ(transferShortcutDirs().size(), 1u);
}

TEST(H264Notice, StatusFileAndMessage) {
  fixtures::TempRoot root;
  fs::path status = root.path() / "ProgramData" / "QELGateway2" / "h264-status.txt";
  fs::path boxes = root.path() / "Windows" / "MessageBoxes";
  int probes = 0;
  auto with = [&](bool available, Error reason) {
    return H264Probe{.available = [available] { return available; },
                     .probe =
                         [&probes, reason] {
                           probes++;
                           return reason;
                         }};
  };
  product::UseClassic();
  notifyH264IfMissingWith(with(false, Error("x")));
  EXPECT_FALSE(fs::exists(status));  // line 1: nothing
  product::UseV2();
  notifyH264IfMissingWith(with(true, Error("x")));
  EXPECT_EQ(readFile(status), "ok\n");
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(fs::exists(boxes / "1.txt"));
  auto runner = std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped(runner);
  // Yes: the Windows features dialog, started and not waited for; No: the help page through the
  // shell's open; Cancel: nothing.
  struct Case {
    const char* answer;
    std::vector<std::string> call;  // program, then arguments
  };
  int box = 0;
  for (const Case& c : {Case{"yes", {"optionalfeatures.exe"}},
                        Case{"no",
                             {"xdg-open",
                              "https://support.microsoft.com/topic/media-feature-pack-list-for-"
                              "windows-n-editions-c1c6fffa-d052-8338-7a79-a4bb980a700a"}},
                        Case{"cancel", {}}}) {
    runner->ClearCalls();
    writeFile(boxes / "answer", std::string(c.answer) + "\n");
    notifyH264IfMissingWith(
        with(false, Error("CMSH264EncoderMFT: 0x80004001 (need Desktop / Media Feature Pack)")));
    EXPECT_EQ(readFile(status),
              "unavailable\nCMSH264EncoderMFT: 0x80004001 (need Desktop / Media Feature Pack)\n");
    EXPECT_EQ(readFile(boxes / (std::to_string(++box) + ".txt")),
              "QEL.GATEWAY 2.0\n" + h264NoticeText());
    auto calls = runner->Calls();
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty()) << c.answer;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << c.answer;
    std::vector<std::string> got{calls[0].program};
    got.insert(got.end(), calls[0].args.begin(), calls[0].args.end());
    EXPECT_EQ(got, c.call) << c.answer;
    EXPECT_FALSE(calls[0].wait) << c.answer;
    EXPECT_FALSE(calls[0].hidden) << c.answer;
  }
  notifyH264IfMissingWith(with(false, Error()));
  EXPECT_EQ(readFile(status), "unavailable\nencoder not registered\n");
  product::UseClassic();
}

TEST(H264Notice, EngineProbeFindsNoEncoderWithoutTheEncoderLibrary) {
  fixtures::TempRoot root;
  product::UseV2();
  NotifyH264IfMissing();
  std::string s = readFile(root.path() / "ProgramData" / "QELGateway2" / "h264-status.txt");
  EXPECT_EQ(s.rfind("unavailable\nCMSH264EncoderMFT: 0x", 0), 0u) << s;
  {
    Elevated admin;
    ASSERT_FALSE(platform::CreateMachineKey(
        "SOFTWARE\\WOW6432Node\\Classes\\CLSID\\{6CA50366-BDFA-4C62-B78F-85A47FF45EE8}"));
  }
  NotifyH264IfMissing();
  EXPECT_EQ(readFile(root.path() / "ProgramData" / "QELGateway2" / "h264-status.txt"), "ok\n");
  product::UseClassic();
}

}  // namespace
}  // namespace qel::setup
