// The session helper's tunnel for an open_tunnel message: the message's values, the helper's
// own where the message leaves them out.
#include <gtest/gtest.h>

#include "agent2/helper.h"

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

}  // namespace
}  // namespace qel::agent2
