// The session helper's tunnel for an open_tunnel message: the message's values, the helper's
// own where the message leaves them out.
#include <gtest/gtest.h>

#include "agent2/helper/helper.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "agentipc/pipes.h"
#include "fixtures/environment.h"
#include "fixtures/flood.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

TEST(HelperTunnel, MessageValuesWinAndTheHelpersFillTheGaps) {
  const HelperDefaults own{.http_base = "http://own",
                           .ws_base = "ws://own",
                           .token = "own-token",
                           .rdp_addr = "127.0.0.1:3389"};
  struct Case {
    const char* name;
    agentipc::Message m;
    std::string http, ws, token, rdp, mode;
    bool insecure;
  };
  agentipc::Message full{.Type = "open_tunnel",
                         .SessionID = "t1",
                         .Mode = "rdp",
                         .WSBase = "ws://msg",
                         .HTTPBase = " http://msg ",
                         .Token = "msg-token",
                         .RDPAddr = "10.0.0.1:3390",
                         .AllowInsecure = true};
  const Case cases[] = {
      {"all from the message", full, " http://msg ", "ws://msg", "msg-token", "10.0.0.1:3390",
       "rdp", true},
      {"none in the message",
       {.Type = "open_tunnel", .SessionID = "t1"},
       "http://own",
       "ws://own",
       "own-token",
       "127.0.0.1:3389",
       "screen",
       false},
      {"blank http base",
       {.Type = "open_tunnel", .SessionID = "t1", .HTTPBase = "  "},
       "http://own",
       "ws://own",
       "own-token",
       "127.0.0.1:3389",
       "screen",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperTunnel t = helperTunnel(Logger(), c.m, own, 3, "pipe-3");
    EXPECT_EQ(t.http_base, c.http);
    EXPECT_EQ(t.ws_base, c.ws);
    EXPECT_EQ(t.token, c.token);
    EXPECT_EQ(t.req.RDPAddr, c.rdp);
    EXPECT_EQ(t.req.Mode, c.mode);
    EXPECT_EQ(t.req.AllowInsecure, c.insecure);
    EXPECT_EQ(t.req.SessionID, "t1");
    EXPECT_EQ(t.req.WTSSession, 3u);
    EXPECT_EQ(t.req.Pipe, "pipe-3");
    EXPECT_FALSE(t.req.ControlAt);
  }
  HelperDefaults insecure = own;
  insecure.allow_insecure = true;
  EXPECT_TRUE(helperTunnel(Logger(), {.Type = "open_tunnel"}, insecure, 3, "p").req.AllowInsecure);
}

// A helper pipe of session 3 served by servePipe with short times: another user can't reach it
// (its socket is the helper's user's alone), this user's flood is bounded, silent clients are
// let go, and clients that come while descriptors ran out are answered afterwards.
TEST(HelperPipe, BoundsFloodsSilentClientsAndDescriptorShortage) {
  using namespace std::chrono_literals;
  fixtures::TempRoot root;
  product::UseV2();
  setenv("QEL_PLATFORM_ACCOUNT", "alice", 1);
  setenv("QEL_PLATFORM_SESSION", "3", 1);
  namespace fs = std::filesystem;
  for (fs::path p : {root.path(), root.path() / ".kernel", root.path() / ".kernel" / "pipes"}) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                           fs::perms::group_read | fs::perms::group_exec);
  }
  auto [ctx, cancel] = WithCancel(Context());
  auto ln = agentipc::ListenHelperFor(ctx, 3);
  ASSERT_TRUE(ln) << ln.error().Message();
  std::jthread server([&, ctx = ctx, l = *ln] {
    EXPECT_FALSE(servePipe(
        ctx, l,
        [](agentipc::Conn& c, const agentipc::Message& m) {
          if (m.Type == "ping") (void)c.Send(agentipc::Message{.Type = "pong"});
          return false;
        },
        agentipc::Serving{.read_timeout = 1500ms, .limits = {.total = 12, .per_user = 4}}));
  });
  const std::string pipe = agentipc::PipeNameFor(3);
  auto own = [&] {
    auto r = agentipc::DialAndSendNamed(pipe, agentipc::Message{.Type = "ping"}, 1s);
    return r && r->Type == "pong";
  };
  ASSERT_TRUE(own());
  const fixtures::FloodCase cases[] = {
      {.name = "another user, silent", .mode = "silent", .user = fixtures::kOtherUser, .held = 0},
      {.name = "this user, silent",
       .mode = "silent",
       .count = 300,
       .held = 4,
       .own_served = false,
       .dropped_within = 4s},
  };
  EXPECT_EQ(fixtures::RunFloodTable(cases, "pipe:" + pipe, own, fixtures::OwnFigures), "");
  if (fixtures::ShortageTestable()) {
    auto left = fixtures::FloodDuringShortage("ping", "pipe:" + pipe, 3, 300ms, 5s);
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(*left, 0);
  }
  EXPECT_TRUE(own());
  cancel();
  server.join();
  unsetenv("QEL_PLATFORM_ACCOUNT");
  unsetenv("QEL_PLATFORM_SESSION");
  product::UseClassic();
}

}  // namespace
}  // namespace qel::agent2
