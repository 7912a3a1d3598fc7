#include "uichannel/texture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.h"
#include "platform/temproot_testutil.h"

namespace qel::uichannel {
namespace {

// The local viewer's ring writer, running in a process of its own.
class writerProcess {
 public:
  writerProcess() {
    platform::ProcessOptions o;
    o.program = QEL_RING_WRITER_EXE;
    o.std_in = platform::Stdio::Pipe();
    o.std_out = platform::Stdio::Pipe();
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proc_ = std::move(*p);
    prefix = line();
  }
  ~writerProcess() {
    if (!proc_) return;
    (void)proc_->Stdin()->Close();
    (void)proc_->WaitFor(std::chrono::seconds(10));
  }
  struct slot {
    std::uint32_t seq = 0, index = 0, offset = 0, bytes = 0;
  };
  slot Write(int w, int h, int fill) {
    send("write " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(fill));
    std::istringstream in(line());
    slot s;
    in >> s.seq >> s.index >> s.offset >> s.bytes;
    return s;
  }
  void Close() {
    send("close");
    EXPECT_EQ(line(), "closed");
  }
  std::string prefix;

 private:
  void send(const std::string& s) { ASSERT_FALSE(WriteString(*proc_->Stdin(), s + "\n")); }
  std::string line() {
    std::string out;
    if (!proc_) return out;
    (void)proc_->Stdout()->SetReadDeadline(std::chrono::steady_clock::now() +
                                           std::chrono::seconds(10));
    std::uint8_t c = 0;
    while (true) {
      auto n = proc_->Stdout()->Read(MutableByteView(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }
  platform::ProcessPtr proc_;
};

std::uint64_t sum(const VideoFrame& f) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(f.width) * f.height * 4; i++) {
    s += f.rgba[i];
  }
  return s;
}

TEST(VideoTexture, ShowsEachSlotTheWriterFillsAndMapsASectionOnce) {
  platform::testing::TempRoot root;
  writerProcess w;
  ASSERT_TRUE(w.prefix.starts_with("Local\\QEL_View_")) << w.prefix;
  TextureRegistry t;
  EXPECT_TRUE(t.PublishFrame(w.prefix, 1, 0, 8, 4));  // no texture yet
  std::int64_t id = t.CreateVideoTexture();
  int told = 0;
  t.SetFrameListener(id, [&] { told++; });
  for (int k = 0; k < 4; k++) {
    auto s = w.Write(8, 4, k + 1);
    ASSERT_EQ(s.index, static_cast<std::uint32_t>(k));
    ASSERT_FALSE(t.PublishFrame(w.prefix, s.seq, s.offset, 8, 4));
    auto f = t.CurrentFrame(id);
    ASSERT_TRUE(f);
    EXPECT_EQ(sum(*f), 128u * (k + 1));
    EXPECT_EQ(f->serial, static_cast<std::uint64_t>(k + 1));
  }
  EXPECT_EQ(t.Opens(), 1);
  EXPECT_EQ(told, 4);
  EXPECT_FALSE(t.CurrentFrame(id + 1));
}

TEST(VideoTexture, ANewSectionReplacesTheMappingWhileHeldFramesKeepTheirs) {
  platform::testing::TempRoot root;
  writerProcess w;
  TextureRegistry t;
  std::int64_t id = t.CreateVideoTexture();
  auto a = w.Write(8, 4, 3);
  ASSERT_FALSE(t.PublishFrame(w.prefix, a.seq, a.offset, 8, 4));
  auto held = t.CurrentFrame(id);  // the UI is still drawing this one
  auto b = w.Write(16, 4, 5);      // another size: the writer moves to a new section
  ASSERT_NE(b.seq, a.seq);
  ASSERT_FALSE(t.PublishFrame(w.prefix, b.seq, b.offset, 16, 4));
  EXPECT_EQ(t.Opens(), 2);
  EXPECT_EQ(t.MappedName(), w.prefix + "_" + std::to_string(b.seq));
  EXPECT_EQ(sum(*held), 128u * 3);  // the old section's pixels are still mapped
  EXPECT_EQ(sum(*t.CurrentFrame(id)), 256u * 5);
}

TEST(VideoTexture, RefusesFramesOutsideTheSectionAndRecoversOnTheNext) {
  platform::testing::TempRoot root;
  writerProcess w;
  TextureRegistry t;
  std::int64_t id = t.CreateVideoTexture();
  auto s = w.Write(10, 10, 1);  // 400 bytes, slots of 448
  ASSERT_EQ(s.bytes, 448u);
  // The last slot fits; one byte further, or a larger frame than was written, does not.
  EXPECT_FALSE(t.PublishFrame(w.prefix, s.seq, 3 * 448, 10, 10));
  EXPECT_TRUE(t.PublishFrame(w.prefix, s.seq, 3 * 448 + 49, 10, 10));
  EXPECT_TRUE(t.PublishFrame(w.prefix, s.seq, 0, 65535, 65535));
  EXPECT_TRUE(t.PublishFrame(w.prefix, s.seq, 0xffffffffu, 2, 2));
  // Width or height below 2 and an empty prefix are refused without touching the mapping.
  EXPECT_TRUE(t.PublishFrame(w.prefix, s.seq, 0, 1, 10));
  EXPECT_TRUE(t.PublishFrame("", s.seq, 0, 10, 10));
  EXPECT_EQ(t.Opens(), 1);
  // A section that does not exist is refused and drops the mapping; the next one maps anew.
  EXPECT_TRUE(t.PublishFrame(w.prefix, s.seq + 7, 0, 10, 10));
  EXPECT_EQ(t.MappedName(), "");
  EXPECT_FALSE(t.PublishFrame(w.prefix, s.seq, 0, 10, 10));
  EXPECT_EQ(t.Opens(), 2);
  ASSERT_TRUE(t.CurrentFrame(id));
  t.Release();
  EXPECT_FALSE(t.CurrentFrame(id));
  EXPECT_FALSE(t.Registered());
}

TEST(VideoTexture, SectionNamesCarryTheCounterUnsigned) {
  EXPECT_EQ(screen::shmSectionName("Local\\QEL_View_12", 4294967295u),
            "Local\\QEL_View_12_4294967295");
}

}  // namespace
}  // namespace qel::uichannel
