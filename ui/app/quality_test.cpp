#include "quality.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/app_testutil.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::app {
namespace {

TEST(QualityTarget, ModesAndWidths) {
  struct Case {
    const char* mode;
    int level;
    int width;
    const char* codec;
    QualityTarget want;
  };
  const Case cases[] = {
      {"low", 2, 1920, "h264", {960, 50, 15}},    {"med", 2, 1920, "h264", {1440, 70, 24}},
      {"high", 2, 1920, "h264", {1920, 85, 30}},  {"max", 2, 1920, "h264", {1920, 95, 30}},
      {"auto", 2, 1920, "h264", {1920, 78, 30}},  {"auto", 0, 1920, "jpeg", {1280, 55, 12}},
      {"auto", 0, 1920, "h264", {1920, 55, 15}},  {"auto", 1, 1920, "jpeg", {1600, 65, 20}},
      {"auto", 3, 1920, "jpeg", {1920, 88, 30}},  {"auto", 9, 1920, "h264", {1920, 88, 30}},
      {"auto", -4, 1920, "h264", {1920, 55, 15}}, {"low", 2, 800, "h264", {640, 50, 15}},
      {"med", 2, 800, "h264", {800, 70, 24}},     {"low", 2, 3840, "h264", {1920, 50, 15}},
      {"med", 2, 3840, "h264", {2560, 70, 24}},   {"max", 2, 3840, "h264", {2560, 95, 30}},
      {"auto", 2, 3840, "h264", {2560, 78, 30}},  {"auto", 0, 3840, "jpeg", {1280, 55, 12}},
      {"auto", 1, 3840, "jpeg", {1600, 65, 20}},  {"auto", 2, 3840, "jpeg", {2560, 78, 30}},
      {"high", 2, 0, "h264", {1920, 85, 30}},     {"high", 2, 500, "h264", {640, 85, 30}},
      {"bogus", 2, 1920, "h264", {1920, 78, 30}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qualityTarget(c.mode, c.level, c.width, c.codec), c.want)
        << c.mode << " " << c.level << " " << c.width << " " << c.codec;
  }
}

TEST(QualityTarget, LiveLabel) {
  EXPECT_EQ(liveLabelFor(24, "h264").toStdString(), "24 fps · H.264");
  EXPECT_EQ(liveLabelFor(5, "jpeg").toStdString(), "5 fps · JPEG");
  EXPECT_EQ(liveLabelFor(5, "vp9").toStdString(), "5 fps · vp9");
  EXPECT_EQ(liveLabelFor(5, "").toStdString(), "5 fps");
  EXPECT_TRUE(liveLabelFor(0, "h264").isEmpty());
}

struct Seen {
  int width, quality, fps;
  bool operator==(const Seen&) const = default;
};

class Quality : public ::testing::Test {
 protected:
  // The quality messages sent, as the host reads them.
  std::vector<Seen> sent() {
    std::vector<Seen> out;
    for (const screen::Msg& m : testutil::readFrames(frames)) {
      EXPECT_EQ(m.type, screen::MsgQuality);
      EXPECT_EQ(m.payload.size(), 4u);
      if (m.payload.size() < 4) continue;
      out.push_back({screen::GetU16(m.payload, 0), m.payload[2], m.payload[3]});
    }
    frames.clear();
    return out;
  }
  QJsonObject stats(double actual, const char* codec, double skipped = 0, double sendMs = 0) {
    QJsonObject o{
        {"actual_fps", actual}, {"skipped", skipped}, {"send_ms", sendMs}, {"target_fps", 30}};
    if (codec) o["codec"] = codec;
    return o;
  }
  StreamQuality::TimePoint at(int seconds) {
    return StreamQuality::TimePoint{} + std::chrono::hours(1) + std::chrono::seconds(seconds);
  }
  std::vector<QByteArray> frames;
  std::vector<QString> labels;
  StreamQuality q{[this](QByteArray f) { frames.push_back(std::move(f)); },
                  [this](const QString& l) { labels.push_back(l); }};
};

TEST_F(Quality, SendsTheChosenMode) {
  q.setDisplayWidth(1920);
  q.sendQuality();
  q.setMode("low");
  q.setMode("auto");
  EXPECT_EQ(sent(), (std::vector<Seen>{{1920, 78, 30}, {960, 50, 15}, {1920, 78, 30}}));
}

TEST_F(Quality, LabelFollowsTheStatistics) {
  ASSERT_TRUE(q.onStats(stats(24.9, "h264"), at(0)));
  ASSERT_TRUE(q.onStats(stats(24.2, "h264"), at(5)));
  ASSERT_TRUE(q.onStats(stats(0.6, "h264"), at(10)));
  EXPECT_EQ(q.liveLabel().toStdString(), "24 fps · H.264");
  EXPECT_EQ(labels.size(), 1u);
  // A value of the wrong kind: the whole message is ignored.
  EXPECT_FALSE(q.onStats({{"actual_fps", "30"}, {"codec", "jpeg"}}, at(11)));
  EXPECT_EQ(q.codec(), "h264");
}

TEST_F(Quality, CodecChangeResendsInTheAutomaticMode) {
  q.setDisplayWidth(1920);
  q.onStats(stats(10, "jpeg"), at(0));
  EXPECT_EQ(q.codec(), "jpeg");
  // The codec's targets, then the calm report raises the level (nothing changed for 8 s).
  EXPECT_EQ(sent(), (std::vector<Seen>{{1920, 78, 30}, {1920, 88, 30}}));
  q.onStats(stats(10, nullptr), at(1));  // no codec: kept
  EXPECT_EQ(q.codec(), "jpeg");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Quality, CongestionThresholds) {
  // H.264 at 30 fps: 75 skipped or over 26.67 ms; JPEG (20 fps): 50 skipped or over 40 ms.
  struct Case {
    const char* codec;
    double skipped, sendMs;
    bool congested;
  };
  const Case cases[] = {{"h264", 75, 0, true},    {"h264", 74, 0, false}, {"h264", 0, 26.7, true},
                        {"h264", 0, 26.6, false}, {"jpeg", 50, 0, true},  {"jpeg", 49, 0, false},
                        {"jpeg", 0, 40.1, true},  {"jpeg", 0, 40, false}};
  for (const Case& c : cases) {
    StreamQuality s(nullptr, nullptr);
    s.onStats(stats(10, c.codec, c.skipped, c.sendMs), at(0));
    EXPECT_EQ(s.congestStreak(), c.congested ? 1 : 0)
        << c.codec << " " << c.skipped << " " << c.sendMs;
  }
}

TEST_F(Quality, AutomaticLevelFallsAndClimbs) {
  q.setDisplayWidth(1920);
  auto congested = stats(10, "h264", 100);
  auto calm = stats(30, "h264");
  // One congested report then a calm one: the streak resets, the level stays.
  q.onStats(congested, at(0));
  q.onStats(calm, at(5));
  EXPECT_EQ(q.autoLevel(), 2);
  EXPECT_TRUE(sent().empty());
  // Two in a row lower it by one.
  q.onStats(congested, at(10));
  q.onStats(congested, at(15));
  EXPECT_EQ(q.autoLevel(), 1);
  EXPECT_EQ(sent(), (std::vector<Seen>{{1920, 65, 20}}));
  q.onStats(congested, at(20));
  q.onStats(congested, at(25));
  q.onStats(congested, at(30));
  q.onStats(congested, at(35));
  EXPECT_EQ(q.autoLevel(), 0);  // stays at 0 under continuing congestion
  EXPECT_EQ(sent(), (std::vector<Seen>{{1920, 55, 15}}));
  // Calm: up by one only 8 s after the last congestion or change.
  q.onStats(calm, at(40));
  EXPECT_EQ(q.autoLevel(), 0);
  q.onStats(calm, at(43));
  EXPECT_EQ(q.autoLevel(), 1);
  q.onStats(calm, at(48));
  EXPECT_EQ(q.autoLevel(), 1);
  q.onStats(calm, at(51));
  q.onStats(calm, at(59));
  q.onStats(calm, at(67));
  EXPECT_EQ(q.autoLevel(), 3);
  EXPECT_EQ(sent(), (std::vector<Seen>{{1920, 65, 20}, {1920, 78, 30}, {1920, 88, 30}}));
  // A fixed mode ignores congestion.
  q.setMode("high");
  sent();
  q.onStats(congested, at(70));
  q.onStats(congested, at(75));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(q.autoLevel(), 3);
}

}  // namespace
}  // namespace qel::app
