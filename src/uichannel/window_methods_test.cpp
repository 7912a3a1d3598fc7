#include "uichannel/window_methods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/clipboard.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/temproot_testutil.h"
#include "screen/clipboard/clipboard.h"
#include "uichannel/texture.h"
#include "uichannel/window_channel.h"

namespace qel::uichannel {
namespace {

struct fakeHost : WindowHost {
  Placement placement{10, 20, 1280, 720, true};
  std::vector<std::string> log;
  Placement SavePlacement() override {
    log.push_back("save");
    return placement;
  }
  void ShowFullscreen() override {
    log.push_back("fullscreen");
    placement = {0, 0, 1920, 1080, false};
  }
  void RestorePlacement(const Placement& p) override {
    log.push_back("restore");
    placement = p;
  }
  void RemoteCursorChanged() override { cursor_changes++; }
  bool ToolkitHoldsClipboard() override { return holds; }
  int cursor_changes = 0;
  bool holds = false;
};

// The fake clipboard, counting every call that would ask the clipboard's owner.
struct askingClipboard : platform::Clipboard {
  platform::fake::FakeClipboard inner;
  int asks = 0;
  std::uint32_t SequenceNumber() override { return inner.SequenceNumber(); }
  bool IsFormatAvailable(std::uint32_t f) override {
    asks++;
    return inner.IsFormatAvailable(f);
  }
  Error Open() override {
    asks++;
    return inner.Open();
  }
  void Close() override { inner.Close(); }
  Error Empty() override { return inner.Empty(); }
  Result<Bytes> GetData(std::uint32_t f) override {
    asks++;
    return inner.GetData(f);
  }
  Error SetData(std::uint32_t f, ByteView d) override { return inner.SetData(f, d); }
  Result<std::uint32_t> RegisterFormat(std::string_view n) override {
    return inner.RegisterFormat(n);
  }
};

struct fakeDialogs : FileDialogs {
  std::vector<std::string> files;
  std::optional<std::string> save, folder;
  std::string asked_name = "-";
  std::vector<std::string> PickFiles() override { return files; }
  std::optional<std::string> SaveFile(const std::string& name) override {
    asked_name = name;
    return save;
  }
  std::optional<std::string> PickFolder() override { return folder; }
};

class WindowMethodsTest : public ::testing::Test {
 protected:
  WindowMethodsTest() : methods_(channel_, host_, dialogs_, &clip_, textures_) {
    channel_.SetEventHandler([this](const MethodCall& c) { events_.push_back(c); });
  }
  MethodReply call(std::string_view method, Value args = {}) {
    MethodReply out;
    int answers = 0;
    channel_.InvokeMethod(method, std::move(args), [&](const MethodReply& r) {
      out = r;
      answers++;
    });
    EXPECT_EQ(answers, 1) << method;
    return out;
  }
  static void expectError(const MethodReply& r, std::string_view code, std::string_view msg) {
    EXPECT_EQ(r.kind, MethodReply::Kind::kError);
    EXPECT_EQ(r.error.code, code);
    EXPECT_EQ(r.error.message, msg);
  }
  static Value rect(int x, int y, int w, int h) {
    return Value(ValueMap{{"x", Value(x)}, {"y", Value(y)}, {"w", Value(w)}, {"h", Value(h)}});
  }

  WindowChannel channel_;
  fakeHost host_;
  fakeDialogs dialogs_;
  platform::fake::FakeClipboard clip_;
  TextureRegistry textures_;
  WindowMethods methods_;
  std::vector<MethodCall> events_;
};

TEST_F(WindowMethodsTest, ArgumentErrorsCarryTheirCodes) {
  struct Case {
    std::string method;
    Value args;
    std::string code, message;
  };
  Value cursorNoPixels(ValueMap{{"pixels", Value("x")},
                                {"width", Value(1)},
                                {"height", Value(1)},
                                {"hotX", Value(0)},
                                {"hotY", Value(0)}});
  std::vector<Case> cases = {
      {"setFullscreen", Value(1), "bad_args", "expected bool"},
      {"setFullscreen", Value(), "bad_args", "expected bool"},
      {"remoteCursorRect", Value(ValueList{}), "bad_args", "expected rect"},
      {"remoteCursorRect", Value(ValueMap{{"x", Value(1)}, {"y", Value(1)}, {"w", Value(1)}}),
       "bad_args", "expected rect"},
      {"setRemoteCursor", cursorNoPixels, "bad_args", "expected cursor bitmap"},
      {"setRemoteCursor", Value(ValueMap{{"pixels", Value(Bytes(4))}}), "bad_args",
       "expected cursor bitmap"},
      {"setClipboardFiles", Value(ValueList{}), "clipboard", "не удалось положить файлы в буфер"},
      {"setClipboardFiles", Value(ValueList{Value(1), Value("")}), "clipboard",
       "не удалось положить файлы в буфер"},
      {"setClipboardFiles", Value("/a"), "clipboard", "не удалось положить файлы в буфер"},
      // No texture yet.
      {"updateVideoFrame",
       Value(ValueMap{{"prefix", Value("p")},
                      {"seq", Value(1)},
                      {"offset", Value(0)},
                      {"w", Value(2)},
                      {"h", Value(2)}}),
       "bad_args", "expected a video frame slot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    expectError(call(c.method, c.args), c.code, c.message);
  }
  EXPECT_EQ(call("noSuchMethod").kind, MethodReply::Kind::kNotImplemented);
  EXPECT_EQ(call("setfullscreen", Value(true)).kind, MethodReply::Kind::kNotImplemented);
  EXPECT_TRUE(host_.log.empty());
}

TEST_F(WindowMethodsTest, FullscreenRestoresThePlacementFromBeforeTheFirstCall) {
  Placement before = host_.placement;
  EXPECT_EQ(call("setFullscreen", Value(false)).kind, MethodReply::Kind::kSuccess);
  EXPECT_TRUE(host_.log.empty());
  call("setFullscreen", Value(true));
  call("setFullscreen", Value(true));
  call("setFullscreen", Value(false));
  EXPECT_EQ(host_.log, (std::vector<std::string>{"save", "fullscreen", "restore"}));
  EXPECT_EQ(host_.placement, before);
  EXPECT_TRUE(host_.placement.maximized);
  // Closing the window while fullscreen leaves it first.
  call("setFullscreen", Value(true));
  methods_.Release();
  EXPECT_EQ(host_.log.back(), "restore");
}

TEST_F(WindowMethodsTest, RemoteCursorFollowsItsLimits) {
  Bytes px(2 * 2 * 4, 0xff);
  auto cursor = [&](int w, int h, Bytes p) {
    return Value(ValueMap{{"pixels", Value(std::move(p))},
                          {"width", Value(w)},
                          {"height", Value(h)},
                          {"hotX", Value(9)},
                          {"hotY", Value(-3)}});
  };
  EXPECT_EQ(call("setRemoteCursor", cursor(2, 2, px)).kind, MethodReply::Kind::kSuccess);
  ASSERT_TRUE(methods_.ActiveCursor());
  EXPECT_EQ(methods_.ActiveCursor()->hot_x, 1);  // clamped into the bitmap
  EXPECT_EQ(methods_.ActiveCursor()->hot_y, 0);
  // Width 300, or too few bytes: null, and the previous cursor stays.
  EXPECT_EQ(call("setRemoteCursor", cursor(300, 2, Bytes(300 * 2 * 4))).kind,
            MethodReply::Kind::kSuccess);
  EXPECT_EQ(call("setRemoteCursor", cursor(3, 2, px)).kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(methods_.ActiveCursor()->width, 2);
  EXPECT_EQ(call("clearRemoteCursor").kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(methods_.ActiveCursor(), nullptr);
}

TEST(CursorImage, MaskMarksPixelsBelowAlpha16AndPadsRowsToWords) {
  Bytes px(17 * 1 * 4, 0);
  px[0 * 4 + 3] = 15;    // transparent
  px[1 * 4 + 3] = 16;    // drawn
  px[16 * 4 + 3] = 255;  // drawn, in the third mask byte
  auto c = BuildCursorImage(px, 17, 1, 0, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mask_stride, 4);
  ASSERT_EQ(c->mask.size(), 4u);
  EXPECT_EQ(c->mask[0], 0xbf);  // pixel 0 and 2..7 transparent, pixel 1 drawn
  EXPECT_EQ(c->mask[1], 0xff);
  EXPECT_EQ(c->mask[2], 0x00);  // pixel 16 drawn; the padding bits stay 0
  EXPECT_FALSE(BuildCursorImage(px, 0, 1, 0, 0));
  EXPECT_FALSE(BuildCursorImage(Bytes(257 * 4), 257, 1, 0, 0));
  EXPECT_TRUE(BuildCursorImage(Bytes(256 * 256 * 4), 256, 256, 0, 0));
}

TEST_F(WindowMethodsTest, DropsInsideThePictureSendTheFirst50Paths) {
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; i++) sixty.push_back("/f" + std::to_string(i));
  methods_.FilesDropped(5, 5, sixty);  // no rectangle yet
  EXPECT_TRUE(events_.empty());
  call("remoteCursorRect", rect(10, 10, 100, 50));
  for (auto [x, y] : {std::pair{9, 20}, {110, 20}, {50, 60}}) methods_.FilesDropped(x, y, sixty);
  EXPECT_TRUE(events_.empty());
  methods_.FilesDropped(10, 10, {"", ""});
  EXPECT_TRUE(events_.empty());
  methods_.FilesDropped(10, 10, sixty);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].method, "filesDropped");
  const ValueList* l = events_[0].args.Get<ValueList>();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 50u);
  EXPECT_EQ(*(*l)[49].Get<std::string>(), "/f49");
  // A width of 0 empties the rectangle again.
  call("remoteCursorRect", rect(10, 10, 0, 50));
  methods_.FilesDropped(10, 10, sixty);
  EXPECT_EQ(events_.size(), 1u);
  methods_.ClipboardChanged();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].method, "clipboardChanged");
  EXPECT_TRUE(events_[1].args.IsNull());
}

TEST_F(WindowMethodsTest, ClipboardFilesWinOverPictures) {
  auto png = *clip_.RegisterFormat("PNG");
  Bytes pic = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0};
  auto drop = screen::buildDropFiles({"/tmp/a.txt", "/tmp/b.txt"});
  ASSERT_TRUE(drop);
  clip_.Put({{platform::kCfHDrop, *drop}, {png, pic}});
  MethodReply probe = call("clipboardProbe");
  ASSERT_EQ(probe.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(*probe.result.Find("files")->Get<bool>(), true);
  EXPECT_EQ(*probe.result.Find("image")->Get<bool>(), false);
  EXPECT_EQ(*probe.result.Find("seq")->Get<std::int64_t>(), clip_.SequenceNumber());
  EXPECT_EQ(*call("clipboardImage").result.Get<Bytes>(), Bytes{});
  EXPECT_EQ(call("clipboardFiles").result,
            Value(ValueList{Value("/tmp/a.txt"), Value("/tmp/b.txt")}));

  clip_.Put({{png, pic}});
  probe = call("clipboardProbe");
  EXPECT_EQ(*probe.result.Find("image")->Get<bool>(), true);
  EXPECT_EQ(*call("clipboardImage").result.Get<Bytes>(), pic);
  EXPECT_EQ(call("clipboardFiles").result, Value(ValueList{}));
  clip_.Put({{png, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}});  // not a PNG
  EXPECT_EQ(*call("clipboardImage").result.Get<Bytes>(), Bytes{});
}

// While the window's toolkit holds the clipboard (text the UI put there), the clipboard
// questions are answered without asking the owner, which is the asking thread itself.
TEST(WindowMethodsClipboard, TheToolkitsOwnClipboardIsNotAskedForFilesOrPictures) {
  WindowChannel channel;
  fakeHost host;
  fakeDialogs dialogs;
  askingClipboard clip;
  TextureRegistry textures;
  WindowMethods methods(channel, host, dialogs, &clip, textures);
  auto drop = screen::buildDropFiles({"/tmp/a.txt"});
  ASSERT_TRUE(drop);
  clip.inner.Put({{platform::kCfHDrop, *drop}});
  auto call = [&](std::string_view m) {
    MethodReply out;
    channel.InvokeMethod(m, {}, [&](const MethodReply& r) { out = r; });
    return out;
  };
  host.holds = true;
  EXPECT_EQ(call("clipboardFiles").result, Value(ValueList{}));
  MethodReply probe = call("clipboardProbe");
  EXPECT_EQ(*probe.result.Find("files")->Get<bool>(), false);
  EXPECT_EQ(*probe.result.Find("image")->Get<bool>(), false);
  EXPECT_EQ(*probe.result.Find("seq")->Get<std::int64_t>(), clip.SequenceNumber());
  EXPECT_EQ(*call("clipboardImage").result.Get<Bytes>(), Bytes{});
  EXPECT_EQ(clip.asks, 0);
  // Held by another program again: asked as before.
  host.holds = false;
  EXPECT_EQ(call("clipboardFiles").result, Value(ValueList{Value("/tmp/a.txt")}));
  EXPECT_EQ(*call("clipboardProbe").result.Find("files")->Get<bool>(), true);
  EXPECT_GT(clip.asks, 0);
}

TEST_F(WindowMethodsTest, ClipboardImageLimitIs16MiB) {
  auto png = *clip_.RegisterFormat("PNG");
  Bytes pic(kClipboardImageLimit, 0);
  pic[0] = 0x89;
  pic[1] = 'P';
  pic[2] = 'N';
  pic[3] = 'G';
  clip_.Put({{png, pic}});
  MethodReply r = call("clipboardImage");
  ASSERT_EQ(r.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(r.result.Get<Bytes>()->size(), kClipboardImageLimit);
  pic.push_back(0);
  clip_.Put({{png, pic}});
  expectError(call("clipboardImage"), "too_big", "картинка больше 16 МБ");
}

// A w × 2 device-independent bitmap: rows given top first, stored as the header says.
Bytes dib(int bits, bool topDown, const std::vector<Bytes>& rowsTopFirst, int w) {
  Bytes d(40, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, static_cast<std::uint32_t>(w));
  put32(8, static_cast<std::uint32_t>(topDown ? -2 : 2));
  d[12] = 1;
  d[14] = static_cast<std::uint8_t>(bits);
  std::vector<Bytes> rows = rowsTopFirst;
  if (!topDown) std::reverse(rows.begin(), rows.end());
  for (auto r : rows) {
    while (r.size() % 4) r.push_back(0);
    d.insert(d.end(), r.begin(), r.end());
  }
  return d;
}

TEST(ClipboardBitmap, ConvertsDeviceIndependentBitmapsToPng) {
  // Blue, green, red (and alpha) per pixel.
  Bytes top24 = {255, 0, 0, 0, 255, 0}, bottom24 = {0, 0, 255, 9, 9, 9};
  Bytes top32 = {255, 0, 0, 0, 0, 255, 0, 0}, bottom32 = {0, 0, 255, 0, 9, 9, 9, 0};
  auto a = DibToPng(dib(24, false, {top24, bottom24}, 2));
  auto b = DibToPng(dib(24, true, {top24, bottom24}, 2));
  auto c = DibToPng(dib(32, false, {top32, bottom32}, 2));  // no alpha anywhere: opaque
  auto flipped = DibToPng(dib(24, false, {bottom24, top24}, 2));
  ASSERT_TRUE(a && b && c && flipped);
  EXPECT_EQ(Bytes(a->begin(), a->begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ((*a)[19], 2);  // IHDR width
  EXPECT_EQ((*a)[23], 2);  // IHDR height
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_NE(*a, *flipped);
  Bytes shortDib = dib(24, false, {top24, bottom24}, 2);
  shortDib.pop_back();
  EXPECT_FALSE(DibToPng(shortDib));
  EXPECT_FALSE(DibToPng(dib(8, false, {top24, bottom24}, 2)));
  EXPECT_FALSE(DibToPng(Bytes(39, 0)));
}

TEST_F(WindowMethodsTest, ClipboardImageFallsBackToTheBitmap) {
  Bytes row = {1, 2, 3, 4, 5, 6};
  clip_.Put({{8, dib(24, false, {row, row}, 2)}});
  EXPECT_EQ(*call("clipboardProbe").result.Find("image")->Get<bool>(), true);
  MethodReply r = call("clipboardImage");
  ASSERT_EQ(r.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(*r.result.Get<Bytes>(), *DibToPng(dib(24, false, {row, row}, 2)));
}

TEST_F(WindowMethodsTest, SetClipboardFilesPutsADropList) {
  EXPECT_EQ(
      call("setClipboardFiles", Value(ValueList{Value("/x/a"), Value(3), Value("/x/b")})).kind,
      MethodReply::Kind::kSuccess);
  EXPECT_EQ(screen::ClipboardFiles(clip_), (std::vector<std::string>{"/x/a", "/x/b"}));
}

TEST_F(WindowMethodsTest, HiddenPathsKeepsLengthAndOrder) {
  platform::testing::TempRoot root;
  auto dir = root.path() / "h";
  std::filesystem::create_directories(dir / ".cache");
  std::ofstream(dir / ".hidden").put('x');
  std::ofstream(dir / "shown").put('x');
  ValueList in = {Value((dir / "shown").string()), Value((dir / ".hidden").string()), Value(7),
                  Value((dir / ".missing").string()), Value((dir / ".cache").string())};
  EXPECT_EQ(call("hiddenPaths", Value(in)).result,
            Value(ValueList{Value(false), Value(true), Value(false), Value(false), Value(true)}));
  EXPECT_EQ(call("hiddenPaths", Value("x")).result, Value(ValueList{}));
}

TEST_F(WindowMethodsTest, DialogsAnswerPathsOrNull) {
  EXPECT_EQ(call("pickFiles").result, Value(ValueList{}));
  dialogs_.files = {"/d/a", "/d/b"};
  EXPECT_EQ(call("pickFiles").result, Value(ValueList{Value("/d/a"), Value("/d/b")}));
  EXPECT_TRUE(call("saveFile", Value(ValueMap{{"name", Value("r.pdf")}})).result.IsNull());
  EXPECT_EQ(dialogs_.asked_name, "r.pdf");
  dialogs_.save = "";
  EXPECT_TRUE(call("saveFile", Value(ValueMap{{"name", Value(5)}})).result.IsNull());
  EXPECT_EQ(dialogs_.asked_name, "");
  dialogs_.save = "/d/r.pdf";
  EXPECT_EQ(call("saveFile").result, Value("/d/r.pdf"));
  EXPECT_TRUE(call("pickFolder").result.IsNull());
  dialogs_.folder = "/d";
  EXPECT_EQ(call("pickFolder").result, Value("/d"));
}

TEST_F(WindowMethodsTest, VideoTextureIdStaysAndBadFramesAreRefused) {
  MethodReply a = call("createVideoTexture");
  MethodReply b = call("createVideoTexture");
  ASSERT_EQ(a.kind, MethodReply::Kind::kSuccess);
  ASSERT_TRUE(a.result.Get<std::int64_t>());
  EXPECT_EQ(a.result, b.result);
  auto slot = [](Value prefix, int w) {
    return Value(ValueMap{{"prefix", std::move(prefix)},
                          {"seq", Value(1)},
                          {"offset", Value(0)},
                          {"w", Value(w)},
                          {"h", Value(2)}});
  };
  expectError(call("updateVideoFrame", slot(Value(3), 2)), "bad_args",
              "expected a video frame slot");
  expectError(call("updateVideoFrame", Value(ValueMap{{"prefix", Value("p")}})), "bad_args",
              "expected a video frame slot");
  expectError(call("updateVideoFrame", slot(Value("Local\\QEL_View_0"), 2)), "texture",
              "video frame was not published");
  expectError(call("updateVideoFrame", slot(Value("Local\\QEL_View_0"), 1)), "texture",
              "video frame was not published");
  expectError(call("updateVideoFrame", slot(Value(""), 2)), "texture",
              "video frame was not published");
}

TEST(WindowChannelTest, BadCallsAndMissingHandlersAnswerNotImplemented) {
  WindowChannel ch;
  int answers = 0;
  MethodReply got = MethodReply::Success();
  ch.InvokeMethod("x", Value(), [&](const MethodReply& r) {
    got = r;
    answers++;
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(got.kind, MethodReply::Kind::kNotImplemented);
  int calls = 0;
  ch.SetMethodHandler([&](const MethodCall& c) {
    calls++;
    return MethodReply::Success(Value(c.method));
  });
  EXPECT_TRUE(ch.HandleMessage(Bytes{42, 1}).empty());  // not a call
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ch.HandleMessage(EncodeMethodCall({"m", Value()})), (Bytes{0, 7, 1, 'm'}));
  ch.SendEvent("clipboardChanged", Value());  // no receiver: dropped
}

TEST_F(WindowMethodsTest, EngineStatusTellsTheUiNotToUseAForeignPort) {
  EXPECT_EQ(*call("engineStatus").result.Find("state")->Get<std::string>(), "running");
  methods_.SetEngineStatus("foreign", "Порт занят");
  MethodReply r = call("engineStatus");
  EXPECT_EQ(*r.result.Find("state")->Get<std::string>(), "foreign");
  EXPECT_EQ(*r.result.Find("message")->Get<std::string>(), "Порт занят");
}

}  // namespace
}  // namespace qel::uichannel
