// H.264 on a whole host stream with the real encoder: the codec follows the viewer's
// capabilities, frames decode with the viewer's decoder, and a host without an encoder stays
// with JPEG.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "base/pipe.h"
#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "platform/process.h"
#include "platform/temproot_testutil.h"
#include "product/product.h"
#include "screen/capture/framebus.h"
#include "screen/h264/decoder.h"
#include "screen/host/host.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

// A flat picture with a patch whose colour the test sets.
class patchCapturer final : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {"scripted"}; }
  CaptureResult Capture(const Context&, const Rect& bounds) override {
    std::lock_guard lk(mu);
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, bounds.Width(), bounds.Height()});
    for (int y = 0; y < bounds.Height(); ++y) {
      auto* row = img->Row(y);
      for (int x = 0; x < bounds.Width(); ++x) {
        bool in = x >= 64 && x < 192 && y >= 64 && y < 128;
        const auto& c = in ? patch : fill;
        row[x * 4] = c[0], row[x * 4 + 1] = c[1], row[x * 4 + 2] = c[2], row[x * 4 + 3] = 255;
      }
    }
    CaptureResult r;
    r.meta.Backend = r.meta.Mode = "scripted";
    r.image = img;
    return r;
  }
  std::string Name() override { return "scripted"; }
  void Reset() override {}
  void SetPatch(std::array<std::uint8_t, 3> c) {
    std::lock_guard lk(mu);
    patch = c;
  }

  std::mutex mu;
  std::array<std::uint8_t, 3> fill{40, 80, 200}, patch{40, 80, 200};
};

Bytes viewerCodecs(std::vector<std::string> codecs) {
  Capabilities c;
  c.ProtocolVersion = 2;
  c.Role = "viewer";
  c.Codecs = std::move(codecs);
  return EncodeCapabilities(c);
}

class H264Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    displays.monitors = {{0, 0, 640, 480}};
  }
  void TearDown() override {
    if (served.valid()) {
      (void)viewer->conn().Close();
      EXPECT_EQ(served.wait_for(kWait), std::future_status::ready);
    }
    product::UseClassic();
  }
  // source and remembered stand in for the fixture's capturer and codec memory.
  void Start(std::shared_ptr<Capturer> source = nullptr, CodecMemory* remembered = nullptr) {
    EngineOptions o;
    LoggerOptions lo;
    lo.format = LogFormat::kPlain;
    o.Log = Logger(logOut, lo);
    o.Desktops = &desktops;
    o.Capturer = source ? source : capturer;
    o.SecureFallback = capturer;
    o.Remembered = remembered ? remembered : &memory;
    o.Displays = &displays;
    o.H264 = encoders;
    engine = NewScreenEngine(std::move(o));
    auto [a, b] = Pipe();
    viewer = std::make_unique<testViewer>(b);
    served = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
  }
  Capabilities HostCaps() {
    auto m = viewer->WaitFor(MsgCapabilities, kWait);
    EXPECT_TRUE(m);
    return m ? DecodeCapabilities(m->payload) : Capabilities{};
  }
  // The next H.264 frame, decoded into an RGBA message (nothing when it gave no picture).
  std::optional<Bytes> NextH264(bool* key = nullptr) {
    auto f = viewer->WaitFor(MsgFrameV2, kWait);
    if (!f) return std::nullopt;
    if (key) *key = DecodeFrameV2(f->payload).meta.Keyframe;
    return decoder.Frame(f->payload);
  }
  // Whether the decoded message's pixel (x, y) is near colour c.
  static bool Near(const Bytes& msg, int x, int y, std::array<std::uint8_t, 3> c) {
    int w = (msg[1] << 8) | msg[2];
    const std::uint8_t* p = msg.data() + 5 + (static_cast<std::size_t>(y) * w + x) * 4;
    for (int i = 0; i < 3; ++i)
      if (std::abs(int(p[i]) - int(c[i])) > 12) return false;
    return true;
  }

  platform::testing::TempRoot root;
  Context ctx;
  struct lockedLog final : Writer {
    Result<std::size_t> Write(ByteView b) override {
      std::lock_guard lk(mu);
      text.append(AsString(b));
      return b.size();
    }
    bool Has(std::string_view s) {
      std::lock_guard lk(mu);
      return text.find(s) != std::string::npos;
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<lockedLog> logOut = std::make_shared<lockedLog>();
  platform::FakeDesktops fakeDesktops;
  InputDesktops desktops{fakeDesktops};
  platform::FakeDisplays displays;
  std::shared_ptr<patchCapturer> capturer = std::make_shared<patchCapturer>();
  CodecMemory memory;
  H264Encoders encoders;  // the platform's
  std::unique_ptr<ScreenEngine> engine;
  std::unique_ptr<testViewer> viewer;
  std::future<void> served;
  pixelDecoder decoder;
};

TEST_F(H264Stream, CodecFollowsTheViewersCapabilities) {
  Start();
  auto caps = HostCaps();
  EXPECT_EQ(caps.Codecs, (std::vector<std::string>{"h264", "jpeg"}));
  EXPECT_EQ(caps.SelectedCodec, "jpeg");
  ASSERT_TRUE(viewer->WaitFor(MsgFrame, kWait));

  ASSERT_FALSE(viewer->Send(MsgCapabilities, viewerCodecs({"h264", "jpeg"})));
  bool key = false;
  auto pic = NextH264(&key);
  EXPECT_TRUE(key) << "the first H.264 frame is a key frame";
  ASSERT_TRUE(pic) << "the first key frame decodes at once";
  EXPECT_EQ((*pic)[1] << 8 | (*pic)[2], 640);
  EXPECT_EQ((*pic)[3] << 8 | (*pic)[4], 480);
  EXPECT_TRUE(Near(*pic, 320, 300, capturer->fill));
  EXPECT_EQ(memory.Load(), "h264");
  EXPECT_TRUE(logOut->Has("h264 encoder w=640 h=480"));

  // A change of the picture arrives as a decodable delta frame.
  capturer->SetPatch({230, 30, 30});
  bool sawPatch = false;
  for (int i = 0; i < 20 && !sawPatch; ++i) {
    auto m = NextH264(&key);
    ASSERT_TRUE(m);
    sawPatch = Near(*m, 128, 96, {230, 30, 30});
  }
  EXPECT_TRUE(sawPatch);

  // Back to JPEG, then H.264 again with a fresh key frame.
  ASSERT_FALSE(viewer->Send(MsgCapabilities, viewerCodecs({"jpeg"})));
  ASSERT_TRUE(viewer->WaitFor(MsgFrame, kWait));
  EXPECT_EQ(memory.Load(), "jpeg");
  ASSERT_FALSE(viewer->Send(MsgCapabilities, viewerCodecs({"h264", "jpeg"})));
  NextH264(&key);
  EXPECT_TRUE(key);
}

TEST_F(H264Stream, RememberedCodecStartsWithAnAnnouncedKeyFrame) {
  memory.Store("h264");
  Start();
  auto caps = HostCaps();
  EXPECT_EQ(caps.SelectedCodec, "h264");
  auto first = viewer->WaitFor(MsgPicture, kWait);
  ASSERT_TRUE(first);
  auto status = viewer->Next(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, MsgHostStatus);
  auto frame = viewer->Next(kWait);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->type, MsgFrameV2);
  auto meta = DecodeFrameV2(frame->payload).meta;
  EXPECT_TRUE(meta.Keyframe);
  EXPECT_FALSE(meta.AvcC.empty());
  EXPECT_EQ(meta.AvcCodec.rfind("avc1.", 0), 0u);
  EXPECT_TRUE(decoder.Frame(frame->payload));
  EXPECT_TRUE(logOut->Has("screen codec restored codec=h264"));
}

// The frame bus's lent picture is encoded as it is, without a private copy: its key frame is the
// same, byte for byte, as that of a private picture with the same pixels.
TEST_F(H264Stream, BusPictureGivesTheKeyFrameOfAPrivatePictureWithItsPixels) {
  capturer->SetPatch({230, 30, 30});
  auto keyFrame = [&]() -> std::optional<Bytes> {
    auto f = viewer->WaitFor(MsgFrameV2, kWait);
    if (!f) return std::nullopt;
    auto v2 = DecodeFrameV2(f->payload);
    EXPECT_TRUE(v2.meta.Keyframe);
    return Bytes(v2.sample.begin(), v2.sample.end());
  };
  auto stop = [&] {
    (void)viewer->conn().Close();
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
    served = {};
    engine.reset();
  };
  CodecMemory ownMemory;
  ownMemory.Store("h264");
  Start(nullptr, &ownMemory);
  auto own = keyFrame();
  ASSERT_TRUE(own);
  stop();

  std::string prefix = "Local\\QEL.Test.H264Bus." + std::to_string(platform::CurrentProcessId());
  FrameBusNames names{prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  auto pub = FramePublisher::Open(names);
  ASSERT_TRUE(pub) << pub.error().Message();
  auto slot = (*pub)->begin(640, 480);
  ASSERT_TRUE(slot);
  auto same = capturer->Capture(Context(), Rect{0, 0, 640, 480});
  ASSERT_TRUE(same.image);
  std::memcpy(slot->dst->Pix(), same.image->Pix(), slot->dst->PixLen());
  slot->commit({}, true, false);
  CodecMemory busMemory;
  busMemory.Store("h264");
  Start(std::make_shared<MirrorCapturer>(names), &busMemory);
  auto fromBus = keyFrame();
  ASSERT_TRUE(fromBus);
  EXPECT_EQ(*fromBus, *own);
  stop();
  (*pub)->close();
}

TEST_F(H264Stream, HostWithoutAnEncoderStaysWithJPEG) {
  encoders.Available = [] { return false; };
  Start();
  auto caps = HostCaps();
  EXPECT_EQ(caps.Codecs, std::vector<std::string>{"jpeg"});
  ASSERT_TRUE(viewer->WaitFor(MsgFrame, kWait));
  // The capabilities message restarts the picture: the next frame is JPEG again.
  ASSERT_FALSE(viewer->Send(MsgCapabilities, viewerCodecs({"h264", "jpeg"})));
  ASSERT_TRUE(viewer->WaitFor(MsgFrame, kWait));
  for (const auto& m : viewer->seen()) EXPECT_NE(m.type, MsgFrameV2);
  EXPECT_EQ(memory.Load(), "jpeg");
}

TEST_F(H264Stream, EncoderThatCannotBeMadeTurnsTheStreamToJPEG) {
  encoders.Available = [] { return true; };
  encoders.New = [](int, int, int, int) -> Result<std::unique_ptr<mfH264Encoder>> {
    return Unexpected(Error("SetOutputType: 0xc00d36b4"));
  };
  memory.Store("h264");
  Start();
  EXPECT_EQ(HostCaps().SelectedCodec, "h264");
  ASSERT_TRUE(viewer->WaitFor(MsgFrame, kWait));
  EXPECT_TRUE(logOut->Has("h264 encoder unavailable, jpeg fallback"));
  EXPECT_EQ(memory.Load(), "jpeg");
  for (const auto& m : viewer->seen()) EXPECT_NE(m.type, MsgFrameV2);
}

}  // namespace
}  // namespace qel::screen
