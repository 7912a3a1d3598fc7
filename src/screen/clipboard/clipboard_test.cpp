#include "screen/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/fake/fake_clipboard.h"
#include "screen/files/files_testing.h"
#include "screen/files/filestream.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeClipboard;

Bytes utf16z(std::u16string_view s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c & 0xff));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

TEST(DropFiles, LayoutAndRoundTrip) {
  auto b = buildDropFiles({"C:\\a.txt", "", "D:\\б"});
  ASSERT_TRUE(b);
  Bytes want{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  for (auto x : utf16z(u"C:\\a.txt")) want.push_back(x);
  for (auto x : utf16z(u"D:\\б")) want.push_back(x);
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(*b, want);
  EXPECT_EQ(parseDropFiles(*b), (std::vector<std::string>{"C:\\a.txt", "D:\\б"}));
  EXPECT_EQ(buildDropFiles({"", ""}).error().Message(), "empty clipboard");
  EXPECT_FALSE(buildDropFiles({std::string("a\0b", 3)}));
}

TEST(ClipboardText, RoundTripAndRefusals) {
  FakeClipboard cb;
  std::string text = "Привет, 世界 😀 tab\t";
  ASSERT_FALSE(SetClipboardUTF8(cb, text));
  EXPECT_EQ(cb.Contents()[platform::kCfUnicodeText], utf16z(u"Привет, 世界 😀 tab\t"));
  EXPECT_EQ(GetClipboardUTF8(cb).value(), text);
  EXPECT_FALSE(cb.IsOpen());

  int opens = cb.Opens();
  EXPECT_TRUE(SetClipboardUTF8(cb, std::string("a\0b", 3)));
  EXPECT_EQ(cb.Opens(), opens);  // refused before the clipboard is touched

  // An unpaired surrogate reads as U+FFFD; reading stops at the first zero unit.
  Bytes odd = utf16z(u"x");
  odd.insert(odd.begin() + 2, {0x00, 0xD8});
  odd.insert(odd.end(), {'y', 0, 0, 0});
  cb.Put({{platform::kCfUnicodeText, odd}});
  EXPECT_EQ(GetClipboardUTF8(cb).value(), "x\xEF\xBF\xBD");

  cb.SetBusy(true);
  EXPECT_FALSE(GetClipboardUTF8(cb));
  EXPECT_TRUE(ClipboardFiles(cb).empty());
  EXPECT_TRUE(SetClipboardUTF8(cb, "x"));
}

TEST(ClipboardFiles, PlacedWithDropEffect) {
  FakeClipboard cb;
  ASSERT_FALSE(SetClipboardFiles(cb, {"/h/a.txt", "/h/b.txt"}));
  EXPECT_EQ(ClipboardFiles(cb), (std::vector<std::string>{"/h/a.txt", "/h/b.txt"}));
  auto fmt = cb.RegisterFormat("Preferred DropEffect").value();
  EXPECT_EQ(cb.Contents()[fmt], (Bytes{5, 0, 0, 0}));
}

TEST(PlaceClipboardFile, ReadsTheListAndDeletesIt) {
  FakeClipboard cb;
  auto dir = fs::temp_directory_path();
  fs::path list = dir / "qel-clip-test.txt";
  std::ofstream(list, std::ios::binary) << "/x/a.txt\r\n\r\n/x/b.txt\n\n";
  ASSERT_FALSE(PlaceClipboardFile(cb, list));
  EXPECT_FALSE(fs::exists(list));
  EXPECT_EQ(ClipboardFiles(cb), (std::vector<std::string>{"/x/a.txt", "/x/b.txt"}));
  std::ofstream(list, std::ios::binary) << "\r\n\n";
  EXPECT_EQ(PlaceClipboardFile(cb, list).Message(), "empty clipboard");
  EXPECT_FALSE(fs::exists(list));
  EXPECT_TRUE(PlaceClipboardFile(cb, list));  // gone: a read error
}

TEST(ClipboardSnap, Json) {
  EXPECT_EQ(EncodeClipboardSnap({7, {}, ""}), R"({"seq":7})");
  EXPECT_EQ(EncodeClipboardSnap({7, {"/a"}, "t"}), R"({"seq":7,"files":["/a"],"text":"t"})");
  EXPECT_EQ(DecodeClipboardSnap(R"({"Seq":3,"text":"x","other":1})").value(),
            (ClipboardSnap{3, {}, "x"}));
  EXPECT_FALSE(DecodeClipboardSnap("nope"));
}

class memWriter final : public Writer {
 public:
  Result<std::size_t> Write(ByteView b) override {
    if (fail) return Unexpected(Error("closed"));
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
  std::string out;
  bool fail = false;
};

TEST(ClipboardWatch, LinesAtStartAndPerChange) {
  FakeClipboard cb;
  ASSERT_FALSE(SetClipboardUTF8(cb, "start"));
  memWriter w;
  int sleeps = 0;
  std::uint32_t emptySeq = 0;
  auto sleep = [&](Duration) {
    ++sleeps;
    if (sleeps == 2) (void)SetClipboardUTF8(cb, "second");
    if (sleeps == 4) {
      cb.Put({});  // emptied: reported only after four more reads
      emptySeq = cb.SequenceNumber();
    }
    if (sleeps == 20) {
      (void)SetClipboardUTF8(cb, "third");
      w.fail = true;
    }
    return sleeps < 40;
  };
  RunClipboardWatch(cb, w, sleep);
  std::vector<std::string> lines;
  std::istringstream in(w.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << w.out;
  EXPECT_EQ(DecodeClipboardSnap(lines[0])->Text, "start");
  EXPECT_EQ(DecodeClipboardSnap(lines[1])->Text, "second");
  auto empty = DecodeClipboardSnap(lines[2]).value();
  EXPECT_TRUE(empty.Text.empty() && empty.Files.empty());
  EXPECT_EQ(empty.Seq, emptySeq);
  EXPECT_EQ(sleeps, 20);  // ends at the failed write
}

TEST(PathsUnderDir, Table) {
  EXPECT_TRUE(pathsUnderDir({"/h/Hold/a.txt", "/h/hold/b"}, "/h/hold/"));
  EXPECT_FALSE(pathsUnderDir({"/h/hold/sub/a.txt"}, "/h/hold"));
  EXPECT_FALSE(pathsUnderDir({"/h/hold/a", "/x/b"}, "/h/hold"));
  EXPECT_FALSE(pathsUnderDir({}, "/h/hold"));
  EXPECT_FALSE(pathsUnderDir({"/a"}, ""));
}

struct sentMsg {
  std::uint8_t type;
  Bytes payload;
};

class ClipboardStreamTest : public ::testing::Test {
 protected:
  testing::FilesRoot root;
  FakeClipboard cb;
  FakeClock clock;
  Chan<sentMsg> out{256};
  std::unique_ptr<fileStream> files;
  std::shared_ptr<clipboardStream> clip;
  fs::path hold = root.dir("hold");

  void SetUp() override { resetUserClipboardForTest(); }
  void TearDown() override { resetUserClipboardForTest(); }
  void make(const std::string& mode) {
    auto write = [this](std::uint8_t t, ByteView p) {
      out.Send({t, Bytes(p.begin(), p.end())});
      return Error();
    };
    fileStreamDeps fd;
    fd.write = write;
    fd.go = [](std::string_view, std::function<void()>) {};
    fd.transferDir = root.path() / "transfer";
    files = std::make_unique<fileStream>(fd, testing::Rules(mode, 1000, ""));
    clipboardDeps d;
    d.clipboard = &cb;
    d.write = write;
    d.files = files.get();
    d.holdDir = [this] { return hold; };
    d.clock = &clock;
    clip = std::make_shared<clipboardStream>(d);
  }
  std::vector<sentMsg> drain() {
    std::vector<sentMsg> v;
    while (auto m = out.TryRecv()) v.push_back(*m);
    return v;
  }
  std::string text(const sentMsg& m) { return std::string(m.payload.begin(), m.payload.end()); }
};

TEST_F(ClipboardStreamTest, TextChanges) {
  ASSERT_FALSE(SetClipboardUTF8(cb, "before"));
  make("both");
  clip->tick();
  EXPECT_TRUE(drain().empty());  // what was there before the viewer came stays
  ASSERT_FALSE(SetClipboardUTF8(cb, "one"));
  clip->tick();
  ASSERT_FALSE(SetClipboardUTF8(cb, "one"));  // the same text again
  clip->tick();
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, MsgClipboard);
  EXPECT_EQ(text(got[0]), "one");

  // Text from the viewer is not sent back.
  EXPECT_TRUE(clip->PlaceText("from viewer"));
  EXPECT_EQ(GetClipboardUTF8(cb).value(), "from viewer");
  clip->tick();
  EXPECT_TRUE(drain().empty());

  ASSERT_FALSE(SetClipboardUTF8(cb, std::string(300000, 'x')));
  clip->tick();
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.size(), 262144u);
}

// Ticks on an unchanged clipboard read no content; the next change is read and sent.
TEST_F(ClipboardStreamTest, AnUnchangedClipboardIsNotRead) {
  ASSERT_FALSE(SetClipboardUTF8(cb, "before"));
  make("both");
  clip->tick();
  int opens = cb.Opens();
  for (int i = 0; i < 5; ++i) clip->tick();
  EXPECT_EQ(cb.Opens(), opens);
  EXPECT_TRUE(drain().empty());
  ASSERT_FALSE(SetClipboardUTF8(cb, "after"));
  clip->tick();
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0]), "after");
}

TEST_F(ClipboardStreamTest, FileOffers) {
  fs::path a = root.dir("docs") / "a.txt";
  std::ofstream(a) << "aaa";
  make("upload");
  ASSERT_FALSE(SetClipboardFiles(cb, {a.string()}));
  clip->tick();
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, MsgFileOffer);
  EXPECT_EQ(got[0].payload.size(), 6u);  // generation and no files

  make("both");
  ASSERT_FALSE(SetClipboardFiles(cb, {a.string()}));
  clip->tick();
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(GetU16(got[0].payload, 4), 1);
  // A text copy withdraws the offer before the text goes.
  ASSERT_FALSE(SetClipboardUTF8(cb, "later"));
  clip->tick();
  got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, MsgFileOffer);
  EXPECT_EQ(GetU16(got[0].payload, 4), 0);
  EXPECT_EQ(text(got[1]), "later");

  // Files this host placed from uploads are not offered back.
  std::ofstream(hold / "up.txt") << "u";
  ASSERT_FALSE(SetClipboardFiles(cb, {(hold / "up.txt").string()}));
  clip->tick();
  EXPECT_TRUE(drain().empty());
}

TEST_F(ClipboardStreamTest, UploadsPlacedTogether) {
  make("both");
  for (const char* n : {"1.txt", "2.txt", "3.txt"}) {
    clip->queueClip(hold / n);
    clock.Advance(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(ClipboardFiles(cb).empty());
  clock.Advance(std::chrono::milliseconds(400));  // 600 ms after the third
  std::vector<std::string> placed;
  for (int i = 0; i < 200 && placed.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    placed = ClipboardFiles(cb);
  }
  EXPECT_EQ(placed, (std::vector<std::string>{(hold / "1.txt").string(), (hold / "2.txt").string(),
                                              (hold / "3.txt").string()}));
  // The placement itself is not reported as a change.
  for (int i = 0; i < 200 && cb.IsOpen(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clip->tick();
  EXPECT_TRUE(drain().empty());
}

TEST_F(ClipboardStreamTest, SnapshotsOnly) {
  RequireUserClipboard();
  make("both");
  ASSERT_FALSE(SetClipboardUTF8(cb, "direct"));
  clip->tick();
  EXPECT_TRUE(drain().empty());  // nothing is read from the clipboard directly
  NoteClipboardSnap({12345, {}, "from watcher"});
  clip->tick();
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0]), "from watcher");
}

}  // namespace
}  // namespace qel::screen
