// The pipes between real processes: a helper stand-in started into a simulated session through
// the platform's process start, and the control pipe served by another process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agentipc/controlpipe.h"
#include "agentipc/pipes.h"
#include "base/textwriter.h"
#include "platform/fake/fake_desktops.h"
#include "platform/process.h"
#include "platform/sim/sessiontable.h"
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
    (void)proc_->Stdin()->Close();
    if (!proc_->WaitFor(5s)) (void)proc_->KillGroup();
  }
  // The next line of output (without its newline), "" after 5 s or at its end.
  std::string Line() {
    (void)proc_->Stdout()->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::string line;
    std::uint8_t c;
    while (proc_->Stdout()->Read(MutableByteView(&c, 1)) && c != '\n') line.push_back(char(c));
    return line;
  }
  // Ends the child and returns the rest of its output.
  std::string Rest() {
    (void)proc_->Stdin()->Close();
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
  // The service answered (with the error of Linux, which has no secure attention sequence):
  // that ends the request, and nothing is tried here.
  EXPECT_TRUE(e.ok()) << e.Message();
  EXPECT_TRUE(local.sent.empty());
}

// Another local user opens every lock file it can reach and takes its lock while the service
// and a session's helpers are down; they still serve their pipes when they start again.
TEST_F(PipesE2E, LocksOfAnotherUserNeverKeepThePipesFromBeingServed) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
      access("/usr/bin/flock", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and flock to act as another user";
  }
  // A root other users may enter, as a user's default root is.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  auto serveAll = [] {
    Child service("control", platform::MakeToken("SYSTEM", 0), "");
    EXPECT_EQ(service.Line(), "ready " + ControlPipeName());
    Child helper("helper", platform::MakeToken("PC\\bob", 2), "");
    EXPECT_EQ(helper.Line(), "ready " + PipeNameFor(2));
    Child screen("screen", platform::MakeToken("SYSTEM", 2), "");
    EXPECT_EQ(screen.Line(), "ready " + ScreenPipeNameFor(2));
  };
  serveAll();
  // Every file under the pipes folder, and the names earlier builds kept the locks under.
  const auto pipes = root_.path() / ".kernel" / "pipes";
  std::vector<std::filesystem::path> files;
  for (std::string name :
       {"qelgateway2agent%2Ectl", "qelgateway2agent%2Es2", "qelgateway2agent%2Es2%2Escreen"}) {
    files.push_back(pipes / (name + ".lock"));
  }
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(pipes, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    files.push_back(it->path());
  }
  std::vector<platform::ProcessPtr> squatters;
  int held = 0;
  for (const auto& f : files) {
    platform::ProcessOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534",
              "--regid=65534",
              "--clear-groups",
              "/usr/bin/flock",
              "-n",
              f.string(),
              "-c",
              "echo held; exec sleep 30"};
    o.std_out = platform::Stdio::Pipe();
    o.std_err = platform::Stdio::Null();
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    (void)(*p)->Stdout()->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::uint8_t buf[8];
    auto n = (*p)->Stdout()->Read(MutableByteView(buf, sizeof buf));
    if (n && *n > 0) {
      ++held;
      ADD_FAILURE() << "another user holds the lock of " << f;
    }
    squatters.push_back(std::move(*p));
  }
  EXPECT_EQ(held, 0);
  struct stat st {};
  ASSERT_EQ(stat((pipes / ".locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The service and the helpers come back and serve.
  serveAll();
  for (auto& p : squatters) (void)p->KillGroup();
}

}  // namespace
}  // namespace qel::agentipc
