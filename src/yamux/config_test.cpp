#include "yamux/config.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/pipe.h"
#include "yamux/session.h"

namespace qel::yamux {
namespace {

TEST(Config, DefaultsAreTheSystemSettings) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.accept_backlog, 256);
  EXPECT_TRUE(c.enable_keep_alive);
  EXPECT_EQ(c.keep_alive_interval, std::chrono::seconds(30));
  EXPECT_EQ(c.connection_write_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.max_stream_window_size, 256u * 1024);
  EXPECT_EQ(c.stream_open_timeout, std::chrono::seconds(75));
  EXPECT_EQ(c.stream_close_timeout, std::chrono::seconds(300));
  EXPECT_EQ(c.log_output, StderrWriter());
  EXPECT_EQ(c.clock, &RealClock());
  EXPECT_FALSE(VerifyConfig(c));
}

TEST(Config, VerifyNamesTheBadSetting) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* want;  // "" when valid
  };
  const Case cases[] = {
      {"zero backlog", [](Config& c) { c.accept_backlog = 0; }, "backlog must be positive"},
      {"zero keep-alive", [](Config& c) { c.keep_alive_interval = {}; },
       "keep-alive interval must be positive"},
      {"keep-alive off still needs an interval",
       [](Config& c) {
         c.enable_keep_alive = false;
         c.keep_alive_interval = -1s;
       },
       "keep-alive interval must be positive"},
      {"zero write timeout", [](Config& c) { c.connection_write_timeout = {}; },
       "connection write timeout must be positive"},
      {"small window", [](Config& c) { c.max_stream_window_size = 256 * 1024 - 1; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"larger window", [](Config& c) { c.max_stream_window_size = 16 << 20; }, ""},
      {"no open timeout", [](Config& c) { c.stream_open_timeout = {}; }, ""},
      {"negative open timeout", [](Config& c) { c.stream_open_timeout = -1s; },
       "stream open timeout must not be negative"},
      {"no close timeout", [](Config& c) { c.stream_close_timeout = {}; }, ""},
      {"negative close timeout", [](Config& c) { c.stream_close_timeout = -1s; },
       "stream close timeout must not be negative"},
      {"no log", [](Config& c) { c.log_output = nullptr; }, "log output must be set"},
      {"no clock", [](Config& c) { c.clock = nullptr; }, "clock must be set"},
      {"rdp write timeout", [](Config& c) { c.connection_write_timeout = 240s; }, ""},
  };
  for (const auto& tc : cases) {
    Config c = DefaultConfig();
    tc.change(c);
    Error e = VerifyConfig(c);
    if (std::string(tc.want).empty()) {
      EXPECT_FALSE(e) << tc.name << ": " << e.Message();
    } else {
      EXPECT_EQ(e.Message(), std::string("yamux: ") + tc.want) << tc.name;
    }
  }
}

TEST(Config, SessionsRefuseABadConfig) {
  auto [a, b] = Pipe();
  Config c = DefaultConfig();
  c.accept_backlog = -1;
  auto s = Client(a, c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "yamux: backlog must be positive");
  EXPECT_FALSE(Server(nullptr).has_value());
}

}  // namespace
}  // namespace qel::yamux
