// A host stream over an in-memory pipe, capturing a private Xvfb server through the X11
// screen-shot path, driven by a test viewer.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/pipe.h"
#include "platform/desktops.h"
#include "platform/temproot_testutil.h"
#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "product/product.h"
#include "screen/capture/dxgi.h"
#include "screen/capture/gdicapture.h"
#include "screen/h264/decoder.h"
#include "screen/host/host.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

using platform::x11::Painter;
using platform::x11::Rgb;
using platform::x11::Xvfb;

constexpr auto kWait = std::chrono::seconds(10);

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
constexpr Rgb kGrey{90, 90, 90}, kRed{220, 30, 30};

bool near(const std::uint8_t* p, Rgb c, int tol = 28) {
  return std::abs(int(p[0]) - c.r) <= tol && std::abs(int(p[1]) - c.g) <= tol &&
         std::abs(int(p[2]) - c.b) <= tol;
}

// A host engine over capturer on the display, logging nowhere.
std::unique_ptr<ScreenEngine> engineOn(std::shared_ptr<Capturer> capturer,
                                       platform::Displays& displays, CodecMemory& memory) {
  EngineOptions o;
  o.Log = Logger(DiscardWriter());
  o.Capturer = std::move(capturer);
  o.Displays = &displays;
  o.Remembered = &memory;
  return NewScreenEngine(std::move(o));
}

RGBAImagePtr frameImage(const Msg& m) {
  if (m.payload.size() < 4) return nullptr;
  return decodeJPEG(ByteView(m.payload).subspan(4));
}

TEST(HostE2E, StreamOnXvfb) {
  auto x = Xvfb::Start(1280, 720);
  ASSERT_TRUE(x) << x.error().Message();
  auto p = Painter::Connect((*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  auto& paint = *p;
  paint->FillRoot(kGrey);
  paint->Warp(1279, 719);

  auto gdi = platform::x11::NewGdi((*x)->display());
  auto displays = platform::x11::NewDisplays((*x)->display());
  CodecMemory memory;
  auto engine = engineOn(std::make_shared<ScreenshotCapturer>(*gdi), *displays, memory);
  auto [host, view] = Pipe();
  testViewer viewer(view);
  Context ctx;
  int threadsBefore = threadCount();
  auto served = std::async(std::launch::async, [&, h = host] { engine->Serve(ctx, h); });

  // Start-up messages in their order.
  std::vector<std::uint8_t> order;
  for (int i = 0; i < 4; ++i) {
    auto m = viewer.Next(kWait);
    ASSERT_TRUE(m) << viewer.err().Message();
    order.push_back(m->type);
    if (m->type == MsgHello) {
      EXPECT_EQ(GetU16(m->payload, 0), 1280);
      EXPECT_EQ(GetU16(m->payload, 2), 720);
    }
    if (m->type == MsgCapabilities) {
      EXPECT_EQ(DecodeCapabilities(m->payload).SelectedBackend, "dxgi_screenshot");
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint8_t>{MsgHello, MsgCapabilities, MsgMonitors, MsgPolicy}));

  // The first full frame, announced.
  ASSERT_TRUE(viewer.WaitFor(MsgPicture, kWait));
  auto first = viewer.WaitFor(MsgFrame, kWait);
  ASSERT_TRUE(first);
  auto img = frameImage(*first);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Bounds(), (Rect{0, 0, 1280, 720}));
  EXPECT_TRUE(near(img->Row(360) + 640 * 4, kGrey));

  // A viewer that takes rectangles gets a fresh full frame, then only the repainted part.
  Capabilities caps;
  caps.ProtocolVersion = 2;
  caps.Role = "viewer";
  caps.Codecs = {"jpeg"};
  caps.Features = {"jpeg_rects"};
  ASSERT_FALSE(viewer.Send(MsgCapabilities, EncodeCapabilities(caps)));
  ASSERT_TRUE(viewer.WaitFor(MsgFrame, kWait));
  paint->Window(256, 128, 64, 64, kRed);
  std::optional<rectsFrame> rects;
  for (int i = 0; i < 20 && !rects; ++i) {
    auto m = viewer.WaitFor(MsgFrameRects, kWait);
    ASSERT_TRUE(m);
    auto f = decodeFrameRects(m->payload);
    for (const auto& piece : f.pieces) {
      if (piece.r.x0 <= 256 && piece.r.y0 <= 128 && piece.r.x1 >= 320 && piece.r.y1 >= 192)
        rects = f;
    }
  }
  ASSERT_TRUE(rects);
  EXPECT_EQ(rects->w, 1280);
  for (const auto& piece : rects->pieces) {
    ASSERT_TRUE(piece.img);
    EXPECT_LE(piece.r.Width() * piece.r.Height(), 1280 * 720 * 6 / 10);
    if (piece.r.x0 <= 256 && piece.r.y0 <= 128) {
      EXPECT_TRUE(near(piece.img->Row(128 - piece.r.y0 + 32) + (256 - piece.r.x0 + 32) * 4, kRed));
    }
  }

  // A quality change to a narrower stream takes effect with a new full frame.
  Bytes q;
  PutU16(q, 640);
  PutU8(q, 70);
  PutU8(q, 20);
  ASSERT_FALSE(viewer.Send(MsgQuality, q));
  bool narrow = false;
  for (int i = 0; i < 30 && !narrow; ++i) {
    auto m = viewer.WaitFor(MsgFrame, kWait);
    ASSERT_TRUE(m);
    auto f = frameImage(*m);
    ASSERT_TRUE(f);
    narrow = f->Bounds() == Rect{0, 0, 640, 360};
  }
  EXPECT_TRUE(narrow);
  EXPECT_EQ(memory.LoadTune().scaleW, 640);
  EXPECT_EQ(memory.LoadTune().quality, 70);

  // A monitor switch to an index past the only display shows that display, marking none.
  ASSERT_FALSE(viewer.Send(MsgSelectMonitor, Bytes{3}));
  auto hello = viewer.WaitFor(MsgHello, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(GetU16(hello->payload, 0), 1280);
  auto mons = viewer.WaitFor(MsgMonitors, kWait);
  ASSERT_TRUE(mons);
  auto list = DecodeMonitors(mons->payload);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Selected);
  ASSERT_TRUE(viewer.WaitFor(MsgFrame, kWait));

  // The viewer closes: the stream and all its tasks end.
  (void)view->Close();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  served.get();
  // Only the async runner may linger a moment after its task has returned.
  int after = threadCount();
  for (int i = 0; i < 100 && after > threadsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = threadCount();
  }
  EXPECT_EQ(after, threadsBefore);
}

// A display that is black but for what the case puts there, captured as the agent does (the
// duplication first, which takes a mostly black picture for a stalled one, then the composed
// copy). The viewer's start-up (its codecs and the window target) asks for the picture again:
// the still screen is announced and sent once more, in the viewer's codec.
struct stillCase {
  const char* codec;
  bool window;  // a small grey window on the black display
};

class StillBlackScreen : public ::testing::TestWithParam<stillCase> {
 protected:
  void SetUp() override { product::UseV2(); }
  void TearDown() override { product::UseClassic(); }
  platform::testing::TempRoot root;
};

TEST_P(StillBlackScreen, TheFirstPictureComesAgainInTheViewersCodec) {
  const stillCase c = GetParam();
  auto x = Xvfb::Start(640, 480);
  ASSERT_TRUE(x) << x.error().Message();
  auto p = Painter::Connect((*x)->display());
  ASSERT_TRUE(p) << p.error().Message();
  if (c.window) (*p)->Window(560, 20, 60, 60, {200, 200, 200});
  (*p)->Warp(639, 479);

  auto dup = platform::x11::NewDuplication((*x)->display());
  auto gdi = platform::x11::NewGdi((*x)->display());
  auto displays = platform::x11::NewDisplays((*x)->display());
  GdiCapture compose(*gdi, platform::SystemDesktops());
  CodecMemory memory;
  auto engine = engineOn(
      std::make_shared<CaptureChain>(std::vector<std::shared_ptr<Capturer>>{
          std::make_shared<DxgiCapturer>(*dup, *displays, DefaultInputDesktops(), RealClock()),
          std::make_shared<ComposeCapturer>(compose, true)}),
      *displays, memory);
  auto [host, view] = Pipe();
  testViewer viewer(view);
  Context ctx;
  auto served = std::async(std::launch::async, [&, h = host] { engine->Serve(ctx, h); });

  ASSERT_TRUE(viewer.WaitFor(MsgPicture, kWait)) << viewer.err().Message();
  ASSERT_TRUE(viewer.WaitFor(MsgFrame, kWait)) << viewer.err().Message();
  Capabilities caps;
  caps.ProtocolVersion = 2;
  caps.Role = "viewer";
  caps.Codecs = {c.codec};
  ASSERT_FALSE(viewer.Send(MsgCapabilities, EncodeCapabilities(caps)));
  ASSERT_FALSE(viewer.Send(MsgSelectWindow, Bytes{'0'}));

  ASSERT_TRUE(viewer.WaitFor(MsgPicture, kWait)) << viewer.err().Message();
  // The picture as the viewer shows it: RGBA rows of 640 pixels.
  const std::uint8_t* px = nullptr;
  RGBAImagePtr jpeg;
  std::optional<Bytes> decoded;
  pixelDecoder decoder;
  if (std::string_view(c.codec) == "jpeg") {
    auto f = viewer.WaitFor(MsgFrame, kWait);
    ASSERT_TRUE(f) << viewer.err().Message();
    jpeg = frameImage(*f);
    ASSERT_TRUE(jpeg);
    ASSERT_EQ(jpeg->Bounds(), (Rect{0, 0, 640, 480}));
    px = jpeg->Pix();
  } else {
    auto f = viewer.WaitFor(MsgFrameV2, kWait);
    ASSERT_TRUE(f) << viewer.err().Message();
    EXPECT_TRUE(DecodeFrameV2(f->payload).meta.Keyframe);
    decoded = decoder.Frame(f->payload);
    ASSERT_TRUE(decoded) << "the first H.264 frame gave no picture";
    ASSERT_EQ((int((*decoded)[1]) << 8) | (*decoded)[2], 640);
    px = decoded->data() + 5;
  }
  auto at = [&](int x, int y) { return px + (std::size_t(y) * 640 + std::size_t(x)) * 4; };
  EXPECT_TRUE(near(at(320, 240), Rgb{0, 0, 0}));
  if (c.window) {
    EXPECT_TRUE(near(at(590, 50), Rgb{200, 200, 200}));
  }

  (void)view->Close();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Cases, StillBlackScreen,
                         ::testing::Values(stillCase{"jpeg", false}, stillCase{"jpeg", true},
                                           stillCase{"h264", false}, stillCase{"h264", true}),
                         [](const auto& info) {
                           return std::string(info.param.codec) +
                                  (info.param.window ? "SmallWindow" : "Empty");
                         });

}  // namespace
}  // namespace qel::screen
