#include "screen/viewer/pixels.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/clock.h"
#include "screen/protocol/records.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

TEST(FrameDelay, BaseIsTheSmallestOffset) {
  std::optional<std::int64_t> base;
  EXPECT_EQ(frameDelayMS(0, 5000, base), -1);
  EXPECT_FALSE(base);
  EXPECT_EQ(frameDelayMS(1'000'000, 5000, base), 0);  // raw 4000 becomes the base
  EXPECT_EQ(frameDelayMS(2'000'000, 6120, base), 120);
  EXPECT_EQ(frameDelayMS(3'000'000, 6500, base), 0);  // a smaller offset: new base 3500
  EXPECT_EQ(frameDelayMS(4'000'000, 4000 + 3500 + 60001, base), -1);
  EXPECT_EQ(*base, 3500);
}

TEST(AvccNALTypes, WalksUnits) {
  Bytes s{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 9, 0x65};
  EXPECT_EQ(avccNALTypes(s), "7:2,8:1,5:9");
  EXPECT_EQ(avccNALTypes(Bytes{0, 0, 0, 0, 0x65}), "");
  EXPECT_EQ(avccNALTypes(Bytes{0, 0, 0, 3}), "");
}

Bytes pixelMsg(int w, int h, std::uint8_t fill, bool delay = false) {
  Bytes m{30};
  PutU16(m, static_cast<std::uint16_t>(w));
  PutU16(m, static_cast<std::uint16_t>(h));
  m.insert(m.end(), static_cast<std::size_t>(w) * h * 4, fill);
  if (delay) PutU32(m, 77);
  return m;
}

TEST(ShmRing, SlotsTurnAndNewSizeMakesNewSection) {
  shmRing ring;
  auto n1 = pixelsToShmNote(ring, pixelMsg(4, 3, 1, true));
  ASSERT_TRUE(n1);
  ASSERT_EQ(n1->size(), 22u);
  std::uint32_t seq = GetU32(*n1, 5);
  EXPECT_EQ((*n1)[9], 0);
  EXPECT_EQ(GetU32(*n1, 10), 0u);
  EXPECT_EQ(GetU32(*n1, 14), 64u);
  EXPECT_EQ(GetU32(*n1, 18), 77u);
  for (int i = 1; i < 4; i++) {
    auto n = pixelsToShmNote(ring, pixelMsg(4, 3, static_cast<std::uint8_t>(i + 1)));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->size(), 18u);
    EXPECT_EQ((*n)[9], i);
    EXPECT_EQ(GetU32(*n, 10), static_cast<std::uint32_t>(i) * 64);
  }
  auto n5 = pixelsToShmNote(ring, pixelMsg(4, 3, 5));
  EXPECT_EQ((*n5)[9], 0);  // the fifth frame overwrites slot 0
  EXPECT_EQ(GetU32(*n5, 5), seq);
  auto big = pixelsToShmNote(ring, pixelMsg(5, 3, 6));
  ASSERT_TRUE(big);
  EXPECT_GT(GetU32(*big, 5), seq);
  EXPECT_EQ((*big)[9], 0);
  EXPECT_EQ(GetU32(*big, 14), 64u);  // 60 rounded up
  // Frames of width 1, or short messages, do not pass the ring.
  EXPECT_FALSE(pixelsToShmNote(ring, pixelMsg(1, 3, 1)));
  Bytes shortMsg = pixelMsg(4, 3, 1);
  shortMsg.pop_back();
  EXPECT_FALSE(pixelsToShmNote(ring, shortMsg));
}

TEST(PixelPipe, BlindCountAsksAt15ThenEvery45) {
  pixelPipe p(NewUnavailableDecoder(), std::make_shared<wsSink>());
  std::vector<int> asked;
  for (int i = 1; i <= 135; i++)
    if (p.noteBlind(false)) asked.push_back(i);
  EXPECT_EQ(asked, (std::vector<int>{15, 45, 90, 135}));
  EXPECT_FALSE(p.noteBlind(true));
  EXPECT_EQ(p.blind(), 0);
}

Bytes v2(ByteView sample, bool key) {
  FrameV2Meta m;
  m.Codec = "h264";
  m.Width = 64;
  m.Height = 32;
  m.Keyframe = key;
  return EncodeFrameV2(sample, m);
}

TEST(DecodeLog, OneLineASecondWithTheWindowsCounts) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("decodelog." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "h264-refine.log").string();
  FakeClock clock;
  // The window is process-wide: far ahead of any other clock, two frames a second apart close
  // whatever window ran before (their line goes nowhere).
  clock.Advance(std::chrono::hours(24 * 365));
  Bytes idr{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 5, 0x65, 1, 2, 3, 4};
  Bytes delta{0, 0, 0, 3, 0x41, 9, 9};
  noteFrameSize(v2(delta, false), 0, clock, "");
  clock.Advance(std::chrono::seconds(1));
  noteFrameSize(v2(delta, false), 0, clock, "");

  // Three frames within the second write nothing; the fourth, a second after the window began,
  // writes the line for all four.
  clock.Advance(std::chrono::milliseconds(100));
  noteFrameSize(v2(delta, false), 0, clock, path);
  clock.Advance(std::chrono::milliseconds(400));
  noteFrameSize(v2(idr, true), 5000, clock, path);
  clock.Advance(std::chrono::milliseconds(400));
  noteFrameSize(v2(delta, false), 5000, clock, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  clock.Advance(std::chrono::milliseconds(100));
  noteFrameSize(v2(delta, false), 0, clock, path);
  // The next window starts with that frame: one more frame within it writes nothing.
  clock.Advance(std::chrono::milliseconds(500));
  noteFrameSize(v2(idr, true), 5000, clock, path);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d) )"
                  R"(max_nal=15 frames=4 keys=1 decoded=2 latest=7 types=1:3\n)");
  EXPECT_TRUE(std::regex_match(text.str(), line)) << text.str();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // A folder that does not exist drops the line.
  clock.Advance(std::chrono::seconds(2));
  noteFrameSize(v2(delta, false), 0, clock, (dir / "missing" / "h264-refine.log").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::screen
