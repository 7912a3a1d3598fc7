// One-shot access as a process against the local control server: the headless mode prints the
// credentials, serves a screen session to a viewer with the one-shot token and closes the access
// when its standard input ends.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "product/product.h"
#include "relay/wsconn.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace qel::agent2 {
namespace {

using controlserver::ControlServer;
using namespace std::chrono_literals;

// Reads one line from the pipe within the limit.
std::string ReadLine(platform::PipeReader& r, Duration limit) {
  (void)r.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::string line;
  char ch = 0;
  while (line.empty() || line.back() != '\n') {
    auto n = r.Read(MutableByteView(reinterpret_cast<std::uint8_t*>(&ch), 1));
    if (!n || *n == 0) break;
    line.push_back(ch);
  }
  return line;
}

TEST(OneshotE2E, HeadlessServesAScreenSessionUntilStandardInputEnds) {
  product::UseV2();
  fixtures::TempRoot root;
  auto server = ControlServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  auto paint = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  (*paint)->FillRoot(platform::x11::Rgb{90, 90, 90});

  platform::ProcessOptions o;
  o.program = QEL_AGENT2_EXE;
  o.args = {"--oneshot-headless", "--server", srv.HTTPURL()};
  o.env = {{"QEL_PLATFORM_ROOT", root.path().string()}, {"DISPLAY", (*x)->display()}};
  o.end_with_owner = true;
  o.std_in = platform::Stdio::Pipe();
  o.std_out = platform::Stdio::Pipe();
  auto p = platform::StartProcess(o);
  ASSERT_TRUE(p) << p.error().Message();
  auto& proc = **p;

  std::string line = ReadLine(*proc.Stdout(), 20s);
  ASSERT_FALSE(line.empty());
  auto creds = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(creds.is_object()) << line;
  EXPECT_FALSE(creds.contains("token")) << line;
  auto access = srv.OneshotByCode(creds.value("code", ""));
  ASSERT_TRUE(access) << line;
  EXPECT_EQ(creds["device_id"], access->device_id);
  EXPECT_EQ(creds["password"], access->password);
  ASSERT_TRUE(srv.WaitAgentConnected(access->device_id, 15s));
  auto status = srv.WaitAgentMessage(
      [&](const controlserver::AgentMessage& m) {
        return m.device_id == access->device_id && m.type == "agent_status";
      },
      15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->json.value("rdp_ready", true), false);

  // A viewer's screen session on the one-shot device.
  auto session = srv.CreateSession(
      {.device_id = access->device_id, .mode = "screen", .open_on_viewer = false});
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_FALSE(srv.OpenTunnel(session->id));
  netutil::Dialer dialer{.handshake_timeout = 10s};
  netutil::Header h;
  h.Set("Authorization", "Bearer " + session->viewer_token);
  auto ws = dialer.Dial(Context(), srv.WSURL() + "/ws/tunnel/" + session->id + "/viewer", h);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto mux = yamux::Client(std::make_shared<relay::WSConn>(ws->conn), yamux::DefaultConfig());
  ASSERT_TRUE(mux) << mux.error().Message();
  auto [sctx, scancel] = WithTimeout(Context(), 10s);
  auto stream = (*mux)->Open(sctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  screen::testViewer viewer(*stream);
  auto hello = viewer.WaitFor(screen::MsgHello, 15s);
  ASSERT_TRUE(hello) << viewer.err().Message();
  EXPECT_EQ(screen::GetU16(hello->payload, 0), 320);
  auto frame = viewer.WaitFor(screen::MsgFrame, 15s);
  ASSERT_TRUE(frame) << viewer.err().Message();
  (*stream)->Close();
  scancel();
  (*mux)->Close();

  // The end of standard input closes the access and ends the process.
  EXPECT_FALSE(srv.OneshotByCode(access->code)->closed);
  ASSERT_FALSE(proc.Stdin()->Close());
  auto st = proc.WaitFor(15s);
  if (!st) (void)proc.Kill();
  ASSERT_TRUE(st) << "the headless mode did not end with its input";
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_TRUE(srv.OneshotByCode(access->code)->closed);
  // Nothing but the line went to standard output.
  (void)proc.Stdout()->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  std::uint8_t rest[64];
  auto more = proc.Stdout()->Read(rest);
  EXPECT_TRUE(!more || *more == 0);
  EXPECT_TRUE(srv.Faults().empty()) << ::testing::PrintToString(srv.Faults());

  std::ifstream in(product::LocalAppDataDir() / "oneshot.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("msg=\"oneshot open\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"oneshot closed\""), std::string::npos) << log;
  EXPECT_EQ(log.find(access->code), std::string::npos) << log;
}

}  // namespace
}  // namespace qel::agent2
