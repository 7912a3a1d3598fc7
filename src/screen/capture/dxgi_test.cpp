#include "screen/capture/dxgi.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_duplication.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;
using platform::DuplicationError;

const Rect kFull{0, 0, 1920, 1080};

class DxgiTest : public ::testing::Test {
 protected:
  DxgiTest() : desktops(fake_desktops), cap(dup, displays, desktops, clock) {
    dup.state().outputs = {{0, 0, 1920, 1080}};
  }

  CaptureResult Capture(Rect r = kFull) { return cap.Capture(Context(), r); }
  static std::uint8_t Red(const RGBAImagePtr& img) { return img->Pix()[0]; }

  platform::FakeDuplication dup;
  platform::FakeDisplays displays;
  platform::FakeDesktops fake_desktops;
  InputDesktops desktops;
  FakeClock clock;
  DxgiCapturer cap;
};

TEST_F(DxgiTest, QuietDesktopWaitsForTheFirstFrame) {
  auto r = Capture();
  EXPECT_EQ(r.err.Message(), "DXGI: waiting for first frame");
  EXPECT_EQ(r.meta, (CaptureMeta{"dxgi", "dxgi"}));
  EXPECT_FALSE(r.image);
  EXPECT_EQ(dup.state().waits, (std::vector<std::chrono::milliseconds>{80ms}));
  EXPECT_TRUE(dup.state().pointer_drawing);
}

TEST_F(DxgiTest, FramesAlternateSlotsWhileTheEncoderHoldsOne) {
  dup.PushFrame(200, 0, 0);
  auto a = Capture();
  ASSERT_TRUE(a.err.ok()) << a.err.Message();
  EXPECT_TRUE(a.meta.Lent);
  EXPECT_TRUE(a.meta.DamageFull);
  EXPECT_FALSE(a.meta.Unchanged);
  EXPECT_EQ(a.image->Pix(), cap.SlotImage(0)->Pix());  // lent, not copied
  EXPECT_EQ(cap.SlotRefs(0), 1);

  dup.PushFrame(0, 200, 0);
  auto b = Capture();
  ASSERT_TRUE(b.err.ok());
  EXPECT_EQ(b.image->Pix(), cap.SlotImage(1)->Pix());  // slot 0 is still held
  EXPECT_EQ(Red(a.image), 200);                        // and was not written over
  EXPECT_EQ(cap.SlotRefs(1), 1);

  // Both held: the published frame again, unchanged, counted twice.
  dup.PushFrame(0, 0, 200);
  auto c = Capture();
  ASSERT_TRUE(c.err.ok());
  EXPECT_EQ(c.image->Pix(), b.image->Pix());
  EXPECT_TRUE(c.meta.Unchanged);
  EXPECT_TRUE(c.meta.Lent);
  EXPECT_EQ(c.meta.Mode, "dxgi");
  EXPECT_EQ(cap.SlotRefs(1), 2);
  EXPECT_EQ(dup.state().frames.size(), 1u);  // nothing was copied

  // Dropping a lent picture gives its slot back; a copy of it keeps the slot counted.
  RGBAImagePtr copy = a.image;
  a.image.reset();
  EXPECT_EQ(cap.SlotRefs(0), 1);
  copy.reset();
  c.image.reset();
  EXPECT_EQ(cap.SlotRefs(0), 0);
  EXPECT_EQ(cap.SlotRefs(1), 1);
  auto d = Capture();  // the free slot 0 takes the new frame
  EXPECT_EQ(d.image->Pix(), cap.SlotImage(0)->Pix());
  EXPECT_EQ(d.image->Pix()[2], 200);
}

TEST_F(DxgiTest, SmallerRectangleIsACopyAndTheSlotIsNotLeftCounted) {
  dup.PushFrame(10, 20, 30);
  auto r = Capture(Rect{100, 100, 300, 200});
  ASSERT_TRUE(r.err.ok());
  EXPECT_FALSE(r.meta.Lent);
  EXPECT_NE(r.image->Pix(), cap.SlotImage(0)->Pix());
  EXPECT_EQ(r.image->Bounds(), (Rect{0, 0, 200, 100}));
  EXPECT_EQ(cap.SlotRefs(0), 0);
  EXPECT_EQ(cap.SlotRefs(1), 0);
}

TEST_F(DxgiTest, RectangleOverTwoDisplaysGivesThePartOnTheDuplicatedOutputLent) {
  dup.state().outputs = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  displays.monitors = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  dup.PushFrame(100, 110, 120);
  auto r = Capture(Rect{0, 0, 3840, 1080});
  ASSERT_TRUE(r.err.ok());
  EXPECT_TRUE(r.meta.Lent);
  EXPECT_EQ(r.image->Bounds(), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(dup.state().duplicated.front(), 0u);

  // A rectangle mostly on the second display duplicates that one first.
  cap.Reset();
  dup.state().duplicated.clear();
  dup.PushFrame(100, 110, 120);
  r = Capture(Rect{1000, 0, 2920, 1080});
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(dup.state().duplicated, (std::vector<unsigned>{1}));
  EXPECT_EQ(r.image->Bounds(), (Rect{0, 0, 1000, 1080}));
}

TEST_F(DxgiTest, BlackFrameCoolsDownAndDeliversTheLastGoodFrame) {
  dup.PushFrame(0, 0, 0);
  auto r = Capture();
  EXPECT_EQ(r.err.Message(), "DXGI produced black frame (RDP minimized?)");
  EXPECT_EQ(r.meta.Mode, "dxgi_unavailable");
  EXPECT_EQ(dup.state().devices_alive, 0);
  r = Capture();
  EXPECT_EQ(r.err.Message(), "DXGI cooling down after transient failure");
  EXPECT_EQ(r.meta.Mode, "dxgi_unavailable");
  EXPECT_EQ(dup.state().devices_created, 1);  // nothing attempted while cooling down

  clock.Advance(1500ms);
  dup.PushFrame(90, 90, 90);
  auto good = Capture();
  ASSERT_TRUE(good.err.ok());
  const std::uint8_t* goodPix = good.image->Pix();
  good.image.reset();
  dup.PushFrame(0, 0, 0);
  r = Capture();
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.meta.Mode, "dxgi_frozen");
  EXPECT_TRUE(r.meta.Unchanged);
  EXPECT_EQ(r.image->Pix(), goodPix);
  EXPECT_EQ(Red(r.image), 90);
  r.image.reset();
  dup.PushFrame(50, 50, 50);
  r = Capture();  // still cooling: the frame is not taken
  EXPECT_EQ(r.meta.Mode, "dxgi_frozen");
  EXPECT_EQ(Red(r.image), 90);
  EXPECT_EQ(dup.state().frames.size(), 1u);
}

TEST_F(DxgiTest, AccessLostRecreatesTheDuplicationAndCopiesAgainInTheSameCall) {
  dup.PushFrame(10, 10, 10);
  auto first = Capture();
  ASSERT_TRUE(first.err.ok());
  dup.PushError(DuplicationError("AcquireNextFrame", platform::kDxgiErrorAccessLost));
  dup.PushFrame(40, 40, 40);
  auto r = Capture();
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(Red(r.image), 40);
  EXPECT_EQ(dup.state().waits, (std::vector<std::chrono::milliseconds>{80ms, 80ms, 200ms}));
  EXPECT_EQ(dup.state().devices_created, 2);
  // The consumer's picture of the first frame outlived the old slots.
  EXPECT_EQ(Red(first.image), 10);
  first.image.reset();  // counted on the old slots: changes nothing on the new ones
  EXPECT_EQ(cap.SlotRefs(0), 1);

  // The retry's copy fails too: cooling down, frozen on the last good frame.
  r.image.reset();
  dup.PushError(DuplicationError("AcquireNextFrame", platform::kDxgiErrorDeviceRemoved));
  r = Capture();
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.meta.Mode, "dxgi_frozen");
  EXPECT_FALSE(r.meta.Lent);
  EXPECT_EQ(Red(r.image), 40);
}

TEST_F(DxgiTest, UnsupportedDisablesOnTheUserDesktopButOnlyCoolsOnWinlogon) {
  for (unsigned i = 0; i < 8; ++i) {
    dup.state().duplicate_errors[i] =
        DuplicationError("DuplicateOutput", platform::kDxgiErrorUnsupported);
  }
  fake_desktops.input_name = "Winlogon";
  auto r = Capture();
  EXPECT_EQ(r.meta.Mode, "dxgi_unavailable");
  EXPECT_EQ(r.Kind(), CaptureKind::kTemporaryFailure);  // Winlogon only cools down
  EXPECT_EQ(r.err.Message().rfind("DXGI DuplicateOutput: DuplicateOutput: 0x887a0004", 0), 0u)
      << r.err.Message();
  EXPECT_NE(r.err.Message().find("(unsupported on this session/GPU; common under RDP)"),
            std::string::npos);
  clock.Advance(1500ms);
  Capture();
  EXPECT_EQ(dup.state().devices_created, 2);

  fake_desktops.input_name = "Default";
  clock.Advance(1500ms);
  auto p = Capture();
  EXPECT_FALSE(p.err.ok());
  EXPECT_EQ(p.Kind(), CaptureKind::kPermanentFailure);
  auto again = Capture();
  EXPECT_TRUE(again.err.SameAs(p.err));
  EXPECT_EQ(again.Kind(), CaptureKind::kPermanentFailure);
  EXPECT_EQ(dup.state().devices_created, 3);  // disabled: nothing tried
  EXPECT_EQ(dup.state().devices_alive, 0);

  cap.Reset();
  dup.state().duplicate_errors.clear();
  dup.PushFrame(30, 30, 30);
  EXPECT_TRUE(Capture().err.ok());
}

TEST_F(DxgiTest, DeviceFailureIsTransient) {
  dup.state().create_error = Error("no device");
  auto r = Capture();
  EXPECT_EQ(r.err.Message(), "DXGI D3D11 device: no device");
  EXPECT_EQ(r.meta.Mode, "dxgi_unavailable");
  dup.state().create_error = {};
  EXPECT_EQ(Capture().err.Message(), "DXGI cooling down after transient failure");
  clock.Advance(1500ms);
  dup.PushFrame(30, 30, 30);
  EXPECT_TRUE(Capture().err.ok());

  // The outputs are gone: the last good frame, frozen; a capturer that never had one fails.
  dup.state().outputs.clear();
  cap.Reset();
  r = Capture();
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.meta.Mode, "dxgi_frozen");
  EXPECT_EQ(Red(r.image), 30);
  DxgiCapturer fresh(dup, displays, desktops, clock);
  r = fresh.Capture(Context(), kFull);
  EXPECT_EQ(r.err.Message().rfind("DXGI DuplicateOutput: EnumOutputs: 0x887a0002", 0), 0u)
      << r.err.Message();
  EXPECT_EQ(r.meta.Mode, "dxgi_unavailable");
}

TEST_F(DxgiTest, ResetNeverFreesAPictureAStreamStillEncodes) {
  dup.PushFrame(77, 0, 0);
  auto held = Capture();
  ASSERT_TRUE(held.err.ok());
  cap.Reset();
  EXPECT_EQ(cap.SlotRefs(0), -1);
  EXPECT_EQ(Red(held.image), 77);
  EXPECT_EQ(held.image->Bounds(), kFull);
  held.image.reset();  // the old slot's own count: the capturer is left as it is
  EXPECT_EQ(cap.SlotRefs(0), -1);
}

// The host's streams share the capturer, each on its own thread: the picture taken last is
// unchanged only for a thread that was given it before.
TEST_F(DxgiTest, UnchangedOnlyForTheThreadThatGotThePictureBefore) {
  auto take = [&] {
    auto r = Capture();
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    return r.meta;
  };
  dup.PushFrame(10, 0, 0);
  EXPECT_FALSE(take().Unchanged);
  CaptureMeta first, second;
  std::thread other([&] {
    first = take();  // another stream took the new picture
    second = take();
  });
  other.join();
  EXPECT_FALSE(first.Unchanged);
  EXPECT_FALSE(first.DamageFull);
  EXPECT_TRUE(second.Unchanged);
  EXPECT_TRUE(take().Unchanged);
  dup.PushFrame(20, 0, 0);
  EXPECT_TRUE(take().DamageFull);
  std::thread late([&] { first = take(); });
  late.join();
  EXPECT_FALSE(first.Unchanged);
  cap.Reset();  // a reset forgets what every thread was given
  EXPECT_FALSE(take().Unchanged);
}

TEST(DxgiHelpers, CropBlackAndClassify) {
  RGBAImage src(Rect{0, 0, 4, 4});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) src.Row(y)[x * 4] = static_cast<std::uint8_t>(10 * y + x);
  }
  auto c = cropRGBA(&src, Rect{101, 52, 110, 60}, Rect{100, 50, 104, 54});
  ASSERT_EQ(c->Bounds(), (Rect{0, 0, 3, 2}));
  EXPECT_EQ(c->Row(0)[0], 21);
  EXPECT_EQ(c->Row(1)[2 * 4], 33);
  auto whole = cropRGBA(&src, Rect{500, 500, 510, 510}, Rect{});
  EXPECT_EQ(whole->Bounds(), (Rect{0, 0, 4, 4}));
  EXPECT_EQ(whole->Row(3)[3 * 4], 33);
  EXPECT_FALSE(cropRGBA(nullptr, Rect{}, Rect{}));

  RGBAImage black(Rect{0, 0, 8, 8});
  EXPECT_TRUE(frameMostlyBlack(&black));
  std::uint8_t* p = black.Row(4) + 4 * 4;  // the centre point only: 4 of 5 still black
  p[0] = 200;
  EXPECT_TRUE(frameMostlyBlack(&black));
  p = black.Row(2) + 2 * 4;
  p[1] = 200;
  EXPECT_FALSE(frameMostlyBlack(&black));
  EXPECT_TRUE(frameMostlyBlack(nullptr));

  struct Case {
    std::string in, suffix;
  } cases[] = {
      {"DuplicateOutput: 0x887a0004", " (unsupported on this session/GPU; common under RDP)"},
      {"AcquireNextFrame: 0x887A0026", " (access lost/denied)"},
      {"Access is denied", " (access lost/denied)"},
      {"x: E_INVALIDARG", " (transient; often after RDP reconnect / display topology change)"},
      {"something else", ""},
  };
  for (const auto& k : cases) {
    Error e(k.in);
    Error got = classifyDxgiErr(e);
    EXPECT_EQ(got.Message(), k.in + k.suffix);
    EXPECT_TRUE(Is(got, e));
  }
  EXPECT_TRUE(classifyDxgiErr(Error()).ok());
}

}  // namespace
}  // namespace qel::screen
