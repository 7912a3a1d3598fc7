#include "agentipc/pipes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "agentipc/controlpipe.h"
#include "base/pipe.h"
#include "base/textwriter.h"
#include "fixtures/flood.h"
#include "platform/pipes.h"
#include "platform/temproot_testutil.h"
#include "product/product.h"
#include "screen/capture/sas.h"
#include "screen/host/host.h"

namespace qel::agentipc {
namespace {

using namespace std::chrono_literals;

// Line 2, a root of its own, and this process as LocalSystem in session 0 (the broker) unless
// a test says otherwise.
class Pipes : public ::testing::Test {
 protected:
  Pipes() {
    product::UseV2();
    Become("SYSTEM", 0);
  }
  ~Pipes() override {
    product::UseClassic();
    unsetenv("QEL_PLATFORM_SESSION");
    unsetenv("QEL_PLATFORM_ACCOUNT");
  }
  static void Become(const char* account, int session) {
    setenv("QEL_PLATFORM_ACCOUNT", account, 1);
    setenv("QEL_PLATFORM_SESSION", std::to_string(session).c_str(), 1);
  }
  platform::testing::TempRoot root_;
};

TEST_F(Pipes, NamesFollowTheProductLineAndMatchTheScreenCode) {
  struct Case {
    int line;
    std::uint32_t session;
    const char* helper;
    const char* screen;
  } cases[] = {
      {2, 0, R"(\\.\pipe\QELGateway2Agent)", R"(\\.\pipe\QELGateway2Agent.s0.screen)"},
      {2, 3, R"(\\.\pipe\QELGateway2Agent.s3)", R"(\\.\pipe\QELGateway2Agent.s3.screen)"},
      {1, 3, R"(\\.\pipe\QELGatewayAgent.s3)", R"(\\.\pipe\QELGatewayAgent.s3.screen)"},
      {1, 0, R"(\\.\pipe\QELGatewayAgent)", R"(\\.\pipe\QELGatewayAgent.s0.screen)"},
  };
  for (const auto& c : cases) {
    c.line == 2 ? product::UseV2() : product::UseClassic();
    EXPECT_EQ(PipeNameFor(c.session), c.helper);
    EXPECT_EQ(ScreenPipeNameFor(c.session), c.screen);
    EXPECT_EQ(PipeNameFor(c.session), screen::helperPipeHint(c.session));
    EXPECT_EQ(ControlPipeName(), screen::ControlPipeName());
    EXPECT_EQ(ControlPipeName(), product::PipeBase() + ".ctl");
  }
  product::UseV2();
  Become("alice", 5);
  EXPECT_EQ(HelperPipeName(), R"(\\.\pipe\QELGateway2Agent.s5)");
  EXPECT_EQ(HelperPipeName(), screen::helperPipeHint());
}

TEST(Message, EncodesInFieldOrderAndLeavesOutEmptyValues) {
  EXPECT_EQ(Encode(Message{.Type = "ping"}), "{\"type\":\"ping\"}\n");
  Message m{.Type = "open_tunnel", .SessionID = "s1", .Mode = "screen", .Token = "tok"};
  m.MaxFileBytes = 0;
  m.HostSessionID = 2;
  m.PeerEnabled = true;
  m.PeerKey = "a2V5";
  m.Identity = "user";
  EXPECT_EQ(Encode(m),
            "{\"type\":\"open_tunnel\",\"session_id\":\"s1\",\"mode\":\"screen\",\"token\":"
            "\"tok\",\"host_session_id\":2,\"peer_enabled\":true,\"peer_key\":\"a2V5\","
            "\"identity\":\"user\"}\n");
  auto back = Decode(Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  auto extra = Decode(R"({"type":"pong","future_key":[1],"desktop":"Winlogon"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Desktop, "Winlogon");
  EXPECT_FALSE(Decode("{not json"));
  EXPECT_FALSE(Decode(R"({"type":"x","host_session_id":-1})"));
  std::string newline_inside = Encode(Message{.Type = "status", .Error = "a\nb"});
  EXPECT_EQ(newline_inside.find('\n'), newline_inside.size() - 1);
}

// A server on the legacy pipe that runs one scripted step per connection.
class ScriptedServer {
 public:
  using Step = std::function<void(ConnHandle)>;
  explicit ScriptedServer(Step step) {
    auto l = ListenHelperFor(ctx_, 0);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener_ = *l;
    thread_ = std::jthread([l = listener_, step] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        step(NewConn(*c));
      }
    });
  }
  ~ScriptedServer() { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_ = [this] {
    auto [c, f] = WithCancel(Context());
    ctx_ = c;
    return f;
  }();
  std::shared_ptr<Listener> listener_;
  std::jthread thread_;
};

TEST_F(Pipes, RequestsAndReplyWaits) {
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedServer server([&](ConnHandle c) {
    auto m = c->Recv();
    if (!m) return;
    {
      std::lock_guard lk(mu);
      seen.push_back(m->Type);
    }
    if (m->Type == "ping") (void)c->Send(Message{.Type = "pong", .Identity = "system"});
    if (m->Type == "hang") (void)c->Recv();  // waits for the client to go
    (void)c->Close();
  });
  auto pong = DialAndSend(Message{.Type = "ping"}, 2s);
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->Type, "pong");
  EXPECT_EQ(pong->Identity, "system");

  // No wait: nothing is read, the line still reaches the server.
  auto none = DialAndSend(Message{.Type = "clear_direct"}, 0s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Message{});

  // A server that closes without answering: end of stream, not a time-out.
  auto closed = DialAndSend(Message{.Type = "close_tunnel"}, 5s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrEOF)) << closed.error().Message();

  // A server that never answers: the reply wait's time-out.
  auto hung = DialAndSend(Message{.Type = "hang"}, 50ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(IsTimeout(hung.error())) << hung.error().Message();

  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lk(mu);
      if (seen.size() == 4) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lk(mu);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "clear_direct"), seen.end());
}

TEST_F(Pipes, NobodyServingFailsAtOnceAndNamesAreExclusive) {
  auto start = std::chrono::steady_clock::now();
  auto r = DialAndSendTo(4, Message{.Type = "ping"}, 600ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("dial helper: ")) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  auto [ctx, cancel] = WithCancel(Context());
  auto first = ListenScreenHelper(ctx, 2);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = ListenScreenHelper(ctx, 2);
  ASSERT_FALSE(second);
  EXPECT_EQ(platform::SystemErrorCode(second.error()), platform::kErrorAccessDenied);
  std::string text = second.error().Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(text.find("access is denied"), std::string::npos) << text;
  // The first keeps serving.
  std::jthread t([l = *first] {
    auto c = l->Accept();
    if (!c) return;
    auto conn = NewConn(*c);
    if (conn->Recv()) (void)conn->Send(Message{.Type = "pong", .Identity = "system"});
  });
  auto pong = ScreenHelperReady(2);
  EXPECT_FALSE(pong) << pong.Message();
  cancel();
  // Once the context ended the name is free again.
  auto again = ListenScreenHelper(Context(), 2);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(Pipes, LinesAreBoundedAndPartialLinesDropped) {
  auto [ctx, cancel] = WithCancel(Context());
  auto l = ListenHelperFor(ctx, 0);
  ASSERT_TRUE(l);
  auto client = DialPipeNamed(PipeName(), 1s);
  ASSERT_TRUE(client);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  auto server = NewConn(*accepted);

  std::string longest = Encode(Message{.Type = "open_tunnel", .Token = std::string(900000, 't')});
  std::string too_long(kMaxLine + 10, 'x');
  std::jthread writer([c = *client, longest, too_long] {
    (void)c->Write(AsBytes(longest));
    (void)c->Write(AsBytes(too_long));
  });
  auto ok = server->Recv();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Token.size(), 900000u);
  auto bad = server->Recv();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("line longer than"), std::string::npos);
  writer.join();

  // A line without its newline, then the client's close: the reader drops it.
  auto c2 = DialPipeNamed(PipeName(), 1s);
  ASSERT_TRUE(c2);
  auto a2 = (*l)->Accept();
  ASSERT_TRUE(a2);
  (void)(*c2)->Write(AsBytes(std::string(R"({"type":"ping"})")));
  (void)(*c2)->Close();
  auto dropped = NewConn(*a2)->Recv();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(Is(dropped.error(), ErrEOF));
}

// A peer that sends its lines a byte at a time: the longest line is taken whole, the next byte
// past the limit ends the connection, and the work stays in proportion to the bytes (a reader
// that searched all it held after every byte would take minutes here).
TEST(PipeLines, LinesSentAByteAtATimeKeepTheLimit) {
  auto [client, server] = Pipe({.max_read_chunk = 1});
  std::string longest = Encode(Message{.Type = "ping"});
  longest.insert(longest.size() - 2, kMaxLine - longest.size(), ' ');  // spaces before the '}'
  ASSERT_EQ(longest.size(), kMaxLine);
  std::string too_long(kMaxLine + 1, 'x');
  std::jthread writer([c = client, longest, too_long] {
    (void)c->Write(AsBytes(longest));
    (void)c->Write(AsBytes(too_long));
  });
  Conn conn(server);
  auto ok = conn.Recv();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Type, "ping");
  auto bad = conn.Recv();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("line longer than"), std::string::npos);
}

TEST_F(Pipes, SessionServerRule) {
  auto bob = platform::MakeToken("PC\\bob", 2);
  auto system2 = platform::MakeToken("SYSTEM", 2);
  struct Case {
    platform::Token server;
    std::optional<platform::Token> user;
    bool ok;
  } cases[] = {
      {bob, bob, true},
      {system2, bob, true},
      {system2, std::nullopt, true},
      {platform::MakeToken("PC\\mallory", 2), bob, false},
      {platform::MakeToken("PC\\bob", 3), bob, false},
      {platform::MakeToken("SYSTEM", 0), bob, false},
      {bob, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Error e = checkSessionServer(77, c.server, 2, c.user);
    EXPECT_EQ(!e, c.ok) << c.server.user << " in " << c.server.session << ": " << e.Message();
  }
}

TEST_F(Pipes, ControlPipeCarriesSendSas) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread server([&, ctx = ctx] {
    EXPECT_FALSE(ServeControl(ctx, [](const Message& m) {
      return Message{.Type = "status", .Error = m.Type == "send_sas" ? "" : "unknown"};
    }));
  });
  PipeControl pipe;
  Result<screen::ControlMessage> reply = Unexpected(Error("not tried"));
  for (int i = 0; i < 200 && !reply; ++i) {
    reply = pipe.DialAndSendNamed(ControlPipeName(), 2s, {"send_sas", ""});
    if (!reply) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, (screen::ControlMessage{"status", ""}));
  auto other = pipe.DialAndSendNamed(ControlPipeName(), 2s, {"what", ""});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error, "unknown");
  cancel();
}

// The pipes folder reachable by other users, as the control pipe's clients need it.
void openPipesFolder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (fs::path p : {root, root / ".kernel", root / ".kernel" / "pipes"}) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
}

// A ping on the control pipe within a second.
bool controlAnswers() {
  auto r = DialAndSendNamed(ControlPipeName(), Message{.Type = "ping"}, 1s);
  return r && r->Type == "pong";
}

TEST_F(Pipes, ControlPipeBoundsFloodsSilentClientsAndDescriptorShortage) {
  openPipesFolder(root_.path());
  auto [ctx, cancel] = WithCancel(Context());
  Serving serving{.read_timeout = 1500ms, .limits = {.total = 12, .per_user = 4}};
  std::jthread server([&, ctx = ctx] {
    EXPECT_FALSE(ServeControl(
        ctx, [](const Message&) { return Message{.Type = "pong"}; }, serving));
  });
  for (int i = 0; i < 200 && !controlAnswers(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(controlAnswers());
  const fixtures::FloodCase cases[] = {
      {.name = "another user, silent",
       .mode = "silent",
       .count = 300,
       .user = fixtures::kOtherUser,
       .held = 4,
       .dropped_within = 4s},
      {.name = "this user, silent", .mode = "silent", .count = 300, .held = 4, .own_served = false},
  };
  EXPECT_EQ(fixtures::RunFloodTable(cases, "pipe:" + ControlPipeName(), controlAnswers,
                                    fixtures::OwnFigures),
            "");
  // Clients that arrive while the service has no descriptor left are answered once it has;
  // the pipe stays.
  if (fixtures::ShortageTestable()) {
    auto left = fixtures::FloodDuringShortage("ping", "pipe:" + ControlPipeName(), 3, 300ms, 5s);
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(*left, 0);
  }
  EXPECT_TRUE(controlAnswers());
  cancel();
}

}  // namespace
}  // namespace qel::agentipc
