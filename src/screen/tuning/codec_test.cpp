#include "screen/tuning/codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qel::screen {
namespace {

using V = std::vector<std::string>;

TEST(PickSessionCodec, Cases) {
  struct Case {
    V host, viewer;
    std::string remembered, want;
  } cases[] = {
      {{"h264", "jpeg"}, {"jpeg", "h264"}, "", "h264"},
      {{"jpeg"}, {"h264"}, "", "jpeg"},
      {{"h264"}, {"vp8"}, "", "h264"},  // the host's first entry
      {{}, {"h264"}, "", "jpeg"},
      {{"h264", "jpeg"}, {}, "h264", "h264"},
      {{"jpeg"}, {}, "h264", "jpeg"},
      {{"h264", "jpeg"}, {}, "", "jpeg"},
      {{"h264", "jpeg"}, {"H264"}, "", "jpeg"},      // only an exact "h264" counts
      {{"h264", "jpeg"}, {"jpeg"}, "h264", "jpeg"},  // the viewer's list wins over memory
      {{"vp9", "h264"}, {"vp8"}, "", "vp9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickSessionCodec(c.host, c.viewer, c.remembered), c.want)
        << testing::PrintToString(c.host) << " " << testing::PrintToString(c.viewer) << " "
        << c.remembered;
  }
}

TEST(CodecMemory, StoresAndIgnores) {
  CodecMemory m;
  EXPECT_EQ(m.Load(), "");
  auto t = m.LoadTune();
  EXPECT_EQ(t.fps, 0);
  EXPECT_EQ(t.adapted, 0);
  m.Store("h264");
  m.Store("");
  EXPECT_EQ(m.Load(), "h264");
  m.StoreTune(1600, 70, 20);
  m.StoreTune(800, 30, 0);  // no fps: ignored
  m.StoreTune(800, 30, -1);
  m.StoreAdapted(55);
  m.StoreAdapted(0);
  t = m.LoadTune();
  EXPECT_EQ(t.scaleW, 1600);
  EXPECT_EQ(t.quality, 70);
  EXPECT_EQ(t.fps, 20);
  EXPECT_EQ(t.adapted, 55);
}

TEST(CodecMemory, ConcurrentStreams) {
  CodecMemory m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&m, i] {
      for (int k = 1; k <= 500; ++k) {
        m.Store(i % 2 ? "h264" : "jpeg");
        m.StoreTune(k, k, k);
        auto t = m.LoadTune();
        // The three tune values are stored together.
        if (t.scaleW != t.quality || t.quality != t.fps) ADD_FAILURE() << "torn tune";
        m.StoreAdapted(k);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string c = m.Load();
  EXPECT_TRUE(c == "h264" || c == "jpeg");
}

class LiveCodecFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-codec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "QELGateway2";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string read() {
    std::ifstream f(dir_ / "screen-codec.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path root_, dir_;
};

TEST_F(LiveCodecFile, WritesTheNormalisedCodec) {
  struct Case {
    std::string codec, want;
  } cases[] = {{"  H264 \t", "h264\n"}, {"", "jpeg\n"}, {"   ", "jpeg\n"}, {"jpeg", "jpeg\n"}};
  for (const auto& c : cases) {
    WriteLiveScreenCodec(c.codec, 2, dir_);
    EXPECT_EQ(read(), c.want) << c.codec;
  }
  mode_t um = umask(0);
  umask(um);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "screen-codec.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~um);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "screen-codec.txt.tmp"));
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~um);
}

TEST_F(LiveCodecFile, OnlyOnProductLineTwo) {
  WriteLiveScreenCodec("h264", 1, dir_);
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(LiveCodecFile, ErrorsAreIgnored) {
  // The configuration folder's place is taken by a file: nothing is written, nothing fails.
  std::ofstream(dir_.string()) << "x";
  WriteLiveScreenCodec("h264", 2, dir_);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_));
}

}  // namespace
}  // namespace qel::screen
