// The service's side of the screen helpers: the switch, starts with their 60 s back-off, and the
// hand-over of tunnels and their later messages.
#include "agent2/helper/screenbroker.h"

#include <gtest/gtest.h>

#include "base/textwriter.h"
#include "fixtures/environment.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;

TEST(ScreenHelperSwitch, OnlyATrimmedZeroSwitchesItOff) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, true}, {"0", false},    {" 0 ", false},
                        {"00", true},         {"false", true}, {"", true}};
  for (const auto& c : cases) {
    fixtures::EnvOverride env("QEL_SCREEN_SYSTEM", c.value);
    EXPECT_EQ(screenHelperEnabled(), c.enabled) << c.value.value_or("(unset)");
  }
}

// A scripted platform: which sessions answer pings, whether starts work, what was sent.
struct Scripted {
  FakeClock clock;
  std::map<std::uint32_t, bool> answers;
  bool answer_after_spawn = true;
  Error spawn_err;
  Error send_err;
  std::vector<std::uint32_t> spawned;
  std::vector<std::pair<std::uint32_t, std::string>> sent;
  ScreenHelperPlatform Platform() {
    ScreenHelperPlatform p;
    p.enabled = [] { return true; };
    p.clock = &clock;
    p.sleep = [this](Duration d) { clock.Advance(d); };
    p.ping = [this](std::uint32_t s) { return answers[s] ? Error() : Error("no pipe"); };
    p.spawn = [this](std::uint32_t s) {
      spawned.push_back(s);
      if (!spawn_err && answer_after_spawn) answers[s] = true;
      return spawn_err;
    };
    p.send = [this](std::uint32_t s, const agentipc::Message& m) {
      sent.emplace_back(s, m.Type + ":" + m.SessionID);
      return send_err;
    };
    return p;
  }
};

TEST(ScreenHelpers, FailedStartBacksOffForAMinuteAndAnAnswerClearsIt) {
  Scripted s;
  s.spawn_err = Error("no token");
  auto out = std::make_shared<TextWriter>();
  Logger log(out);
  ScreenHelpers h(s.Platform());
  EXPECT_FALSE(h.ensure(log, 2));
  EXPECT_TRUE(out->Has("broker: screen helper spawn failed"));
  s.clock.Advance(59s);
  EXPECT_FALSE(h.ensure(log, 2));
  EXPECT_EQ(s.spawned.size(), 1u) << "no start within 60 s";
  s.clock.Advance(2s);
  s.spawn_err = {};
  EXPECT_TRUE(h.ensure(log, 2));
  EXPECT_EQ(s.spawned.size(), 2u);
  EXPECT_TRUE(out->Has("broker: screen helper ready"));

  // A helper that never answers: 5 s of pings, then the mark; an answer in between clears it.
  s.answer_after_spawn = false;
  s.answers[3] = false;
  TimePoint began = s.clock.Now();
  EXPECT_FALSE(h.ensure(log, 3));
  EXPECT_GE(s.clock.Now() - began, 5s);
  EXPECT_TRUE(out->Has("broker: screen helper not ready"));
  s.answers[3] = true;  // started by someone else meanwhile
  EXPECT_TRUE(h.ensure(log, 3));
  s.answers[3] = false;
  EXPECT_FALSE(h.ensure(log, 3));
  EXPECT_EQ(s.spawned.size(), 4u) << "the answered ping cleared the mark";

  EXPECT_FALSE(h.ensure(log, 0));
  EXPECT_FALSE(h.ensure(log, 0xFFFFFFFFu));
}

TEST(ScreenHelpers, ForwardedTunnelsGetTheirLaterMessages) {
  Scripted s;
  s.answers[2] = true;
  auto out = std::make_shared<TextWriter>();
  Logger log(out);
  ScreenHelpers h(s.Platform());
  EXPECT_TRUE(h.forward(log, 2, {.Type = "open_tunnel", .SessionID = "t1"}));
  h.sendTo({.Type = "drop_direct", .SessionID = "t1"});
  h.sendTo({.Type = "close_tunnel", .SessionID = "other"});
  h.forget("t1");
  h.sendTo({.Type = "close_tunnel", .SessionID = "t1"});
  using Sent = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(s.sent, (Sent{{2, "open_tunnel:t1"}, {2, "drop_direct:t1"}}));

  s.send_err = Error("broken pipe");
  EXPECT_FALSE(h.forward(log, 2, {.Type = "open_tunnel", .SessionID = "t2"}));
  EXPECT_TRUE(out->Has("broker: screen helper refused tunnel; using user helper"));
  s.sent.clear();
  h.sendTo({.Type = "close_tunnel", .SessionID = "t2"});
  EXPECT_TRUE(s.sent.empty());
}

TEST(ScreenHelpers, PrewarmTakesSessionsWithAUserOrAReadyHelper) {
  Scripted s;
  ScreenHelpers h(s.Platform());
  h.prewarm(
      Logger(),
      {{.ID = 2, .User = "PC\\bob"}, {.ID = 3, .User = "  "}, {.ID = 4, .HelperReady = true}});
  EXPECT_EQ(s.spawned, (std::vector<std::uint32_t>{2, 4}));
}

}  // namespace
}  // namespace qel::agent2
