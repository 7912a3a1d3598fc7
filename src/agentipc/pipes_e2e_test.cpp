// The pipes between real processes: a helper stand-in started into a simulated session through
// the platform's process start, and the control pipe served by another process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "agentipc/controlpipe.h"
#include "agentipc/pipes.h"
#include "base/textwriter.h"
#include "platform/fake/fake_desktops.h"
#include "platform/process.h"
#include "platform/temproot_testutil.h"
#include "product/product.h"

namespace qel::agentipc {
namespace {

using namespace std::chrono_literals;

std::string childProgram() {
  return std::string(QEL_TEST_BINARY_DIR) + "/src/agentipc/agentipc_e2e_child";
}

// A child with piped standard streams whose output is read line by line within a bound.
class Child {
 public:
  Child(std::string role, platform::Token token, std::string desktop) {
    platform::ProcessOptions o;
    o.program = childProgram();
    o.args = {std::move(role)};
    o.std_in = platform::Stdio::Pipe();
    o.std_out = platform::Stdio::Pipe();
    o.token = token;
    o.env_token = token;
    o.desktop = std::move(desktop);
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proc_ = std::move(*p);
  }
  ~Child() {
    if (!proc_) return;
    proc_->Stdin()->Close();
    if (!proc_->WaitFor(5s)) proc_->KillGroup();
  }
  // The next line of output (without its newline), "" after 5 s or at its end.
  std::string Line() {
    proc_->Stdout()->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::string line;
    std::uint8_t c;
    while (proc_->Stdout()->Read(MutableByteView(&c, 1)) && c != '\n') line.push_back(char(c));
    return line;
  }
  // Ends the child and returns the rest of its output.
  std::string Rest() {
    proc_->Stdin()->Close();
    std::string all;
    for (std::string l = Line(); !l.empty(); l = Line()) all += l + "\n";
    return all;
  }
  explicit operator bool() const { return proc_ != nullptr; }

 private:
  platform::ProcessPtr proc_;
};

class PipesE2E : public ::testing::Test {
 protected:
  PipesE2E() {
    product::UseV2();
    platform::SessionTable t;
    t.console = 2;
    t.sessions = {{0, "Services", platform::kWTSDisconnected, "", "", "", 0},
                  {2, "Console", platform::kWTSActive, "bob", "PC", ":0", 0}};
    EXPECT_FALSE(t.Save());
    // This process is the broker: LocalSystem in session 0.
    setenv("QEL_PLATFORM_ACCOUNT", "SYSTEM", 1);
    setenv("QEL_PLATFORM_SESSION", "0", 1);
  }
  ~PipesE2E() override {
    unsetenv("QEL_PLATFORM_ACCOUNT");
    unsetenv("QEL_PLATFORM_SESSION");
  }
  platform::testing::TempRoot root_;
};

TEST_F(PipesE2E, BrokerTalksToAHelperInItsSession) {
  Child helper("helper", platform::MakeToken("PC\\bob", 2), "winsta0\\default");
  ASSERT_TRUE(helper);
  ASSERT_EQ(helper.Line(), "ready " + PipeNameFor(2));

  auto pong = DialAndSendTo(2, Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Type, "pong");
  EXPECT_EQ(pong->Identity, "user");
  EXPECT_EQ(pong->Desktop, "winsta0\\default");
  EXPECT_FALSE(HelperReady(2));

  Message open{.Type = "open_tunnel", .SessionID = "t-1", .Mode = "screen", .Token = "dev-tok"};
  open.HostSessionID = 2;
  open.PeerKey = "a2V5a2V5";
  ASSERT_TRUE(DialAndSendTo(2, open, 0s));
  auto line = helper.Line();
  auto got = Decode(line);
  ASSERT_TRUE(got) << line;
  EXPECT_EQ(*got, open);
}

TEST_F(PipesE2E, SquattingHelperPipeGetsNothing) {
  auto out = std::make_shared<TextWriter>();
  SetLogger(std::make_shared<Logger>(out));
  // Another user's process holds session 2's helper pipe name.
  Child squatter("helper", platform::MakeToken("PC\\mallory", 2), "winsta0\\default");
  ASSERT_TRUE(squatter);
  ASSERT_EQ(squatter.Line(), "ready " + PipeNameFor(2));
  Message open{.Type = "open_tunnel", .SessionID = "t-2", .Token = "dev-tok"};
  auto r = DialAndSendTo(2, open, 0s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("runs as PC\\mallory"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(squatter.Rest(), "") << "the squatter must not see the request";
  EXPECT_TRUE(out->Has("pipe server refused"));
  EXPECT_FALSE(out->Has("dev-tok"));
  SetLogger(nullptr);
}

TEST_F(PipesE2E, ScreenPipeWantsLocalSystem) {
  {
    Child user_server("screen", platform::MakeToken("PC\\bob", 2), "winsta0\\default");
    ASSERT_TRUE(user_server);
    ASSERT_EQ(user_server.Line(), "ready " + ScreenPipeNameFor(2));
    Error e = ScreenHelperReady(2);
    EXPECT_NE(e.Message().find("is not LocalSystem"), std::string::npos) << e.Message();
    ASSERT_FALSE(DialAndSendScreen(2, Message{.Type = "clear_direct"}, 0s));
    EXPECT_EQ(user_server.Rest(), "");
  }
  Child screen_helper("screen", platform::MakeToken("SYSTEM", 2), "winsta0\\Winlogon");
  ASSERT_TRUE(screen_helper);
  ASSERT_EQ(screen_helper.Line(), "ready " + ScreenPipeNameFor(2));
  auto pong = DialAndSendScreen(2, Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Identity, "system");
  EXPECT_EQ(pong->Desktop, "winsta0\\Winlogon");
}

TEST_F(PipesE2E, ControlPipeServedByTheServiceProcess) {
  Child service("control", platform::MakeToken("SYSTEM", 0), "");
  ASSERT_TRUE(service);
  ASSERT_EQ(service.Line(), "ready " + ControlPipeName());
  // The screen code of a helper in session 2 asks for Ctrl+Alt+Del.
  setenv("QEL_PLATFORM_ACCOUNT", "PC\\bob", 1);
  setenv("QEL_PLATFORM_SESSION", "2", 1);
  platform::FakeSecureAttention local;
  Error e = screen::RequestCtrlAltDel(&SystemControlPipe(), local);
  // The service answered (Linux has no secure attention sequence), so nothing was sent here.
  EXPECT_TRUE(e.Message().starts_with("send_sas: sas.dll: ")) << e.Message();
  EXPECT_TRUE(local.sent.empty());
}

}  // namespace
}  // namespace qel::agentipc
