// The H.264 step of the encode loop against a scripted encoder and a scripted carrier: key-frame
// policy, refinement boost, rate and quality changes, back-pressure and the fall-back to JPEG.
#include "screen/host/h264loop.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/textwriter.h"
#include "platform/fake/fake_h264.h"
#include "platform/temproot_testutil.h"
#include "product/product.h"
#include "screen/h264/bitstream.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

using platform::CodecSetting;

// A stream that records its frames and plays a carrier whose busy state and droppable writes
// the test decides.
class scriptedCarrier final : public Conn, public carrierLink {
 public:
  Result<std::size_t> Read(MutableByteView) override { return Unexpected(ErrEOF); }
  Result<std::size_t> Write(ByteView b) override {
    std::lock_guard lk(mu);
    written.emplace_back(b.begin(), b.end());
    return b.size();
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  bool Writing() const override { return busy; }
  Error WriteFrameDroppable(std::uint8_t type, ByteView payload) override {
    std::lock_guard lk(mu);
    if (dropWrites) return ErrFrameDropped;
    droppable.push_back(type);
    (void)payload;
    return {};
  }
  bool ConsumeKeyframe() override { return std::exchange(pathChanged, false); }

  std::mutex mu;
  bool busy = false, dropWrites = false, pathChanged = false;
  std::vector<Bytes> written;
  std::vector<std::uint8_t> droppable;
};

class H264Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    product::UseV2();
    soft->asyncFlag = 0;
    mf.software = [s = soft] { return platform::NewFakeH264Transform(s); };
    conn = std::make_shared<scriptedCarrier>();
    LoggerOptions lo;
    lo.format = LogFormat::kPlain;
    settings.SetCodec("h264");
    h264Deps d;
    d.carrier = carrierLinkOf(conn);
    d.write = [c = conn](std::uint8_t t, ByteView p) { return WriteMsg(*c, t, p); };
    d.log = Logger(log, lo);
    d.remembered = &memory;
    d.settings = &settings;
    d.dropped = &dropped;
    d.encoders.Available = [] { return true; };
    d.encoders.New = [this](int w, int h, int fps,
                            int q) -> Result<std::unique_ptr<mfH264Encoder>> {
      ++made;
      if (failCreate) return Unexpected(Error("no encoder here"));
      h264Env env;
      env.mf = &mf;
      env.clock = &clock;
      env.hwSetting = [] { return std::optional<std::string>("0"); };
      env.hardwareBroken = &broken;
      return newMFH264Encoder(w, h, fps, q, env);
    };
    loop = std::make_unique<h264Loop>(std::move(d), clock);
    img = std::make_shared<RGBAImage>(Rect{0, 0, 100, 60});
    for (std::size_t i = 0; i < img->PixLen(); ++i) img->Pix()[i] = static_cast<std::uint8_t>(i);
  }
  void TearDown() override { product::UseClassic(); }

  h264Loop::result Encode(bool changed, stillAction action = stillEncode, Duration lastSend = {},
                          int fps = 24, int tuned = 60) {
    last = action;
    return loop->encode(job, *img, changed, last, fps, tuned, clock.Now(), lastSend);
  }
  static FrameV2Meta Meta(const h264Loop::result& r) { return DecodeFrameV2(r.payload).meta; }
  std::vector<std::pair<CodecSetting, std::uint32_t>> Accepted() {
    std::lock_guard lk(soft->mu);
    return soft->accepted;
  }

  platform::testing::TempRoot root;
  platform::FakeMediaFramework mf;
  std::shared_ptr<platform::FakeH264Encoder> soft = std::make_shared<platform::FakeH264Encoder>();
  std::atomic<bool> broken{false};
  FakeClock clock;
  std::shared_ptr<TextWriter> log = std::make_shared<TextWriter>();
  CodecMemory memory;
  std::shared_ptr<scriptedCarrier> conn;
  streamSettings settings;
  std::atomic<std::int64_t> dropped{0};
  std::unique_ptr<h264Loop> loop;
  hostEncodeJob job;
  std::shared_ptr<RGBAImage> img;
  stillAction last = stillEncode;
  int made = 0;
  bool failCreate = false;
};

TEST_F(H264Loop, FramesCarryTheHeadOfTheEncoder) {
  job.meta.Mode = "scripted";
  auto r = Encode(true);
  ASSERT_EQ(r.k, h264Loop::result::frame);
  EXPECT_TRUE(r.keyframe);
  auto f = DecodeFrameV2(r.payload);
  EXPECT_EQ(f.meta.Seq, 1u);
  EXPECT_EQ(f.meta.Codec, "h264");
  EXPECT_EQ(f.meta.Width, 112);
  EXPECT_EQ(f.meta.Height, 64);
  EXPECT_EQ(f.meta.ViewW, 100);
  EXPECT_EQ(f.meta.ViewH, 60);
  EXPECT_EQ(f.meta.Backend, "scripted");
  EXPECT_TRUE(f.meta.Keyframe);
  EXPECT_EQ(f.meta.AvcCodec, "avc1.42C01F");
  EXPECT_FALSE(f.meta.AvcC.empty());
  EXPECT_FALSE(f.sample.empty());
  EXPECT_EQ(settings.Geometry().frameW, 100);
  EXPECT_EQ(settings.Geometry().frameH, 60);
  EXPECT_EQ(log->Count("h264 encoder w=112 h=64 fps=24 quality=60 settings="), 1);
  EXPECT_EQ(log->Count("low_latency,b_frames=0,gop=240,rc=peak_vbr"), 1);
  auto p = Encode(true);
  EXPECT_FALSE(p.keyframe);
  EXPECT_EQ(Meta(p).Seq, 2u);
  EXPECT_EQ(Meta(p).AvcC, f.meta.AvcC) << "the record repeats in every head once known";
}

TEST_F(H264Loop, PeriodicKeyFramesWaitForQuickSends) {
  ASSERT_TRUE(Encode(true).keyframe);
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(Encode(false, stillEncode, std::chrono::milliseconds(500)).keyframe);
  clock.Advance(std::chrono::seconds(1));
  // Ten seconds on and sends are slow: no key frame, and the count starts again.
  EXPECT_FALSE(Encode(false, stillEncode, std::chrono::milliseconds(700)).keyframe);
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(Encode(false, stillEncode, std::chrono::milliseconds(500)).keyframe);
  clock.Advance(std::chrono::seconds(5));
  // A changed frame never forces one.
  EXPECT_FALSE(Encode(true, stillEncode, std::chrono::milliseconds(500)).keyframe);
  EXPECT_TRUE(Encode(false, stillEncode, std::chrono::milliseconds(500)).keyframe);
  // Asked for by the loop (a new picture or view reset).
  loop->needKey = true;
  EXPECT_TRUE(Encode(true).keyframe);
  EXPECT_FALSE(loop->needKey);
}

TEST_F(H264Loop, RefinementBoostsThenRestoresTheRates) {
  ASSERT_TRUE(Encode(true).keyframe);
  auto before = Accepted().size();
  auto r = Encode(false, stillSharpH264);
  ASSERT_EQ(r.k, h264Loop::result::frame);
  EXPECT_TRUE(r.refined);
  EXPECT_FALSE(r.keyframe);
  auto a = Accepted();
  ASSERT_EQ(a.size(), before + 4);
  auto mean = h264Bitrate(112, 64, 24, 60);
  auto boosted = boostBitrates(mean, 2.5, 31);
  EXPECT_EQ(a[before], std::make_pair(CodecSetting::MaxBitRate, std::uint32_t(boosted.peak)));
  EXPECT_EQ(a[before + 1], std::make_pair(CodecSetting::MeanBitRate, std::uint32_t(boosted.mean)));
  EXPECT_EQ(a[before + 2].second, std::uint32_t(h264Peak(mean)));
  EXPECT_EQ(a[before + 3], std::make_pair(CodecSetting::MeanBitRate, std::uint32_t(mean)));
  EXPECT_EQ(log->Count("h264 still refine nal_bytes="), 1);
  EXPECT_EQ(log->Count("boosted=true"), 1);
  // A refinement while a key frame is due is an ordinary key frame.
  loop->needKey = true;
  auto k = Encode(false, stillSharpH264);
  EXPECT_EQ(last, stillEncode);
  EXPECT_TRUE(k.keyframe);
  EXPECT_FALSE(k.refined);
}

TEST_F(H264Loop, RateQualityAndSizeChanges) {
  ASSERT_TRUE(Encode(true, stillEncode, {}, 24, 60).keyframe);
  Encode(true, stillEncode, {}, 15, 60);
  EXPECT_EQ(log->Count("h264 rate fps_from=24 fps=15"), 1);
  Encode(true, stillEncode, {}, 15, 70);
  EXPECT_EQ(log->Count("h264 retune quality_from=60 quality=70"), 1);
  EXPECT_EQ(made, 1);
  // Rates below 5 count as 5.
  Encode(true, stillEncode, {}, 2, 70);
  EXPECT_EQ(log->Count("h264 rate fps_from=15 fps=5"), 1);
  // Another size needs a new encoder, which starts with a key frame.
  img = std::make_shared<RGBAImage>(Rect{0, 0, 64, 64});
  auto r = Encode(true, stillEncode, {}, 5, 70);
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(r.keyframe);
  EXPECT_EQ(Meta(r).Width, 64);
}

TEST_F(H264Loop, RepeatedFailuresTurnTheStreamToJPEG) {
  ASSERT_TRUE(Encode(true).keyframe);
  soft->processInputResult = 0x80004005;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Encode(true).k, h264Loop::result::drop) << i;
  EXPECT_EQ(log->Count("jpeg fallback"), 0);
  EXPECT_EQ(Encode(true).k, h264Loop::result::jpeg);
  EXPECT_EQ(log->Count(R"(h264 encode failed, jpeg fallback err="ProcessInput: 0x80004005")"), 1);
  EXPECT_EQ(settings.Codec(), "jpeg");
  EXPECT_EQ(memory.Load(), "jpeg");
  std::ifstream f(product::ConfigDir() / "screen-codec.txt");
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "jpeg");

  // A success in between starts the count again.
  settings.SetCodec("h264");
  soft->processInputResult = 0;
  ASSERT_EQ(Encode(true).k, h264Loop::result::frame);
  soft->processInputResult = 0x80004005;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Encode(true).k, h264Loop::result::drop);
  soft->processInputResult = 0;
  EXPECT_EQ(Encode(true).k, h264Loop::result::frame);
  soft->processInputResult = 0x80004005;
  EXPECT_EQ(Encode(true).k, h264Loop::result::drop);
}

TEST_F(H264Loop, NoEncoderTurnsTheStreamToJPEG) {
  failCreate = true;
  EXPECT_EQ(Encode(true).k, h264Loop::result::jpeg);
  EXPECT_EQ(log->Count(R"(h264 encoder unavailable, jpeg fallback err="no encoder here")"), 1);
  EXPECT_EQ(settings.Codec(), "jpeg");
  EXPECT_EQ(memory.Load(), "jpeg");
}

TEST_F(H264Loop, BusyCarrierDropsFramesUntilAKeyFrameIsDue) {
  ASSERT_TRUE(Encode(true).keyframe);
  conn->busy = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Encode(true).k, h264Loop::result::drop);
  EXPECT_EQ(dropped.load(), 3);
  clock.Advance(std::chrono::seconds(10));
  auto k = Encode(true);
  ASSERT_EQ(k.k, h264Loop::result::frame);
  EXPECT_TRUE(k.keyframe);
  // Key frames use the ordinary write; other frames the droppable one.
  ASSERT_FALSE(loop->send(k));
  EXPECT_EQ(conn->written.size(), 1u);
  EXPECT_EQ(conn->written[0][0], MsgFrameV2);
  conn->busy = false;
  auto p = Encode(true);
  ASSERT_FALSE(p.keyframe);
  ASSERT_FALSE(loop->send(p));
  EXPECT_EQ(conn->written.size(), 1u);
  EXPECT_EQ(conn->droppable, std::vector<std::uint8_t>{MsgFrameV2});
  conn->dropWrites = true;
  EXPECT_TRUE(Is(loop->send(Encode(true)), ErrFrameDropped));
}

TEST_F(H264Loop, PathChangeAsksForAKeyFrame) {
  ASSERT_TRUE(Encode(true).keyframe);
  EXPECT_FALSE(Encode(true).keyframe);
  conn->pathChanged = true;
  EXPECT_TRUE(Encode(true).keyframe);
  EXPECT_FALSE(Encode(true).keyframe);
}

// The changes of a frame go to the encoder only when their base is the frame it took last. The
// changes given are empty although the frames differ, so a partial conversion keeps the old
// picture where a full one shows the new.
TEST_F(H264Loop, ChangesServeOnlyAgainstTheFrameTheEncoderTookLast) {
  auto other = std::make_shared<RGBAImage>(Rect{0, 0, 100, 60});
  for (std::size_t i = 0; i < other->PixLen(); ++i)
    other->Pix()[i] = static_cast<std::uint8_t>(i * 7);
  std::shared_ptr<const RGBAImage> a = img, b = other;
  auto stranger = std::make_shared<const RGBAImage>(Rect{0, 0, 100, 60});
  struct step {
    const char* name;
    std::shared_ptr<const RGBAImage> frame, base, want;
    bool announce = true;  // since->frame is the frame encoded
  };
  const step steps[] = {
      {"first frame", a, nullptr, a},
      {"against the last frame", b, a, a},
      {"against another frame", a, stranger, a},
      {"against the last frame again", b, a, a},
      {"frame not named", b, nullptr, b, false},
      {"against an unnamed frame", a, b, a},
  };
  for (const auto& st : steps) {
    frameChanges since{st.announce ? st.frame : stranger, st.base, {}};
    stillAction act = stillEncode;
    auto r = loop->encode(job, *st.frame, true, act, 24, 60, clock.Now(), {}, &since);
    ASSERT_EQ(r.k, h264Loop::result::frame) << st.name;
    std::lock_guard lk(soft->mu);
    EXPECT_EQ(soft->lastPicture, rgbaToNV12(st.want.get(), 112, 64)) << st.name;
  }
  // A closed loop's next encoder starts from a whole picture.
  loop->close();
  frameChanges since{b, a, {}};
  stillAction act = stillEncode;
  loop->encode(job, *b, true, act, 24, 60, clock.Now(), {}, &since);
  std::lock_guard lk(soft->mu);
  EXPECT_EQ(soft->lastPicture, rgbaToNV12(b.get(), 112, 64));
}

// A kept job, then the next job; skips counts the capture's skipped jobs as it goes.
TEST(DamageChain, HoldsOnlyForTheNextJobWithNoSkip) {
  struct tc {
    const char* name;
    std::int64_t skipsAtFirstRecv, skipsAtNextWait, skipsAtNextRecv;
    bool dropBetween, haveKept;
    std::int64_t resetTaken;  // -1: no reset after the first job was kept
    bool want;
  };
  const tc cases[] = {
      {"next job", 4, 4, 4, false, true, -1, true},
      {"skip while waiting for it", 4, 4, 5, false, true, -1, false},
      {"skip after the kept job came", 4, 5, 5, false, true, -1, false},
      {"a dropped job in between", 4, 4, 4, true, true, -1, false},
      {"nothing kept", 4, 4, 4, false, false, -1, false},
      {"counter reset without skips", 4, 0, 0, false, true, 4, true},
      {"counter reset after a skip", 4, 0, 0, false, true, 5, false},
      {"skip after the reset", 4, 0, 1, false, true, 4, false},
  };
  for (const auto& c : cases) {
    damageChain ch;
    ch.waiting(c.skipsAtFirstRecv);
    EXPECT_FALSE(ch.received(c.skipsAtFirstRecv, true)) << c.name;  // nothing kept yet
    ch.kept();
    if (c.resetTaken >= 0) ch.counterReset(c.resetTaken);
    if (c.dropBetween) {
      ch.waiting(c.skipsAtNextWait);
      ch.received(c.skipsAtNextWait, true);
    }
    ch.waiting(c.skipsAtNextWait);
    EXPECT_EQ(ch.received(c.skipsAtNextRecv, c.haveKept), c.want) << c.name;
  }
}

TEST_F(H264Loop, AdaptRetunesAnEncoderOfAnotherQuality) {
  ASSERT_TRUE(Encode(true, stillEncode, {}, 24, 60).keyframe);
  loop->adapt(60, 12.5, 0);
  EXPECT_EQ(log->Count("h264 adapt"), 0);
  loop->adapt(52, 12.5, 3);
  EXPECT_EQ(log->Count("h264 adapt quality=52 send_ms=12.5 skipped=3"), 1);
}

TEST(HostCodecs, OfferedOnlyWithAnEncoderOnLineTwo) {
  H264Encoders yes, no;
  yes.Available = [] { return true; };
  no.Available = [] { return false; };
  EXPECT_EQ(hostCodecsFor(2, yes), (std::vector<std::string>{"h264", "jpeg"}));
  EXPECT_EQ(hostCodecsFor(2, no), std::vector<std::string>{"jpeg"});
  EXPECT_EQ(hostCodecsFor(1, yes), std::vector<std::string>{"jpeg"});
  EXPECT_EQ(hostCodecsFor(2, withDefaultEncoders({})), (std::vector<std::string>{"h264", "jpeg"}));
}

}  // namespace
}  // namespace qel::screen
