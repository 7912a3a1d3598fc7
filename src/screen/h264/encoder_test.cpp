// The encoder against the scriptable media framework (hardware order, notes, rates, the
// asynchronous path and the fall-back to software) and against the real software encoder.
#include "screen/h264/encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/fake/fake_h264.h"
#include "platform/media/media.h"
#include "screen/h264/bitstream.h"

namespace qel::screen {
namespace {

using platform::CodecSetting;
using platform::FakeH264Encoder;
using platform::FakeHardwareEncoder;
using platform::FakeMediaFramework;

// A fake framework, a fake clock that polling sleeps advance, and a private hardware flag.
struct rig {
  FakeMediaFramework mf;
  FakeClock clock;
  std::atomic<bool> broken{false};
  std::optional<std::string> hw;
  std::shared_ptr<FakeH264Encoder> soft = std::make_shared<FakeH264Encoder>();

  rig() {
    soft->asyncFlag = 0;
    mf.software = [s = soft] { return platform::NewFakeH264Transform(s); };
  }
  std::shared_ptr<FakeH264Encoder> addHardware(std::string name) {
    FakeHardwareEncoder h;
    h.name = std::move(name);
    mf.hardware.push_back(h);
    return h.script;
  }
  h264Env env() {
    h264Env e;
    e.mf = &mf;
    e.clock = &clock;
    e.sleep = [this](Duration d) { clock.Advance(d); };
    e.hwSetting = [this] { return hw; };
    e.hardwareBroken = &broken;
    return e;
  }
  std::unique_ptr<mfH264Encoder> make(int w = 1920, int h = 1080, int fps = 30, int q = 55) {
    auto e = newMFH264Encoder(w, h, fps, q, env());
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
    return e ? std::move(*e) : nullptr;
  }
};

std::shared_ptr<RGBAImage> frame(int w, int h, std::uint8_t v = 90) {
  auto m = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = m->Row(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(v + x), p[1] = v, p[2] = static_cast<std::uint8_t>(y);
      p[3] = 255;
    }
  return m;
}

std::vector<std::pair<CodecSetting, std::uint32_t>> accepted(FakeH264Encoder& s) {
  std::lock_guard lk(s.mu);
  return s.accepted;
}

TEST(H264Encoder, SizesRatesAndQuality) {
  struct tc {
    int w, h, fps, q;
    int wantW, wantH, wantFPS, wantQ;
  };
  const tc cases[] = {{1366, 768, 30, 55, 1376, 768, 30, 55},
                      {8, 8, 0, 10, 16, 16, 5, 20},
                      {17, 18, 12, 99, 16, 32, 12, 95}};
  for (const auto& c : cases) {
    rig r;
    auto e = r.make(c.w, c.h, c.fps, c.q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->w, c.wantW);
    EXPECT_EQ(e->h, c.wantH);
    EXPECT_EQ(e->fps, c.wantFPS);
    EXPECT_EQ(e->quality, c.wantQ);
    EXPECT_EQ(e->duration, 10000000 / c.wantFPS);
  }
  rig r;
  EXPECT_EQ(r.make(64, 64, 30)->duration, 333333);
}

TEST(H264Encoder, HardwareSettingDecidesWhetherHardwareIsTried) {
  struct tc {
    std::optional<std::string> hw;
    bool tried;
  };
  const tc cases[] = {{std::nullopt, true}, {"0", false}, {"00", true}, {"false", true}};
  for (const auto& c : cases) {
    rig r;
    r.hw = c.hw;
    auto e = r.make();
    ASSERT_TRUE(e);
    EXPECT_EQ(!r.mf.hardwareFlags.empty(), c.tried) << c.hw.value_or("unset");
    if (c.tried) {
      EXPECT_EQ(e->settings.front(), "hw_unavailable=no hardware h264 encoder");
      EXPECT_EQ(r.mf.hardwareFlags.front(), 70u);
    } else {
      EXPECT_EQ(e->settings.front(), "low_latency");
    }
  }
}

TEST(H264Encoder, HardwareThatAcceptsEverythingNotesInOrder) {
  rig r;
  auto hw = r.addHardware("Fake GPU H.264");
  auto e = r.make(1920, 1088, 30, 55);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->async);
  EXPECT_EQ(e->name, "Fake GPU H.264");
  const std::vector<std::string> want = {
      "hw=Fake GPU H.264", "low_latency",  "b_frames=0",          "gop=300",      "rc=peak_vbr",
      "max=10122772",      "mean=5061386", "quality_vs_speed=50", "profile=high", "level=41"};
  EXPECT_EQ(e->settings, want);
  EXPECT_EQ(e->Settings(),
            "hw=Fake GPU H.264,low_latency,b_frames=0,gop=300,rc=peak_vbr,"
            "max=10122772,mean=5061386,quality_vs_speed=50,profile=high,level=41");
  EXPECT_TRUE(e->peakRate);
  EXPECT_EQ(e->level, 41);
  EXPECT_EQ(r.mf.softwareCreated, 0);
  auto a = accepted(*hw);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front(), std::make_pair(CodecSetting::LowLatencyMode, 0xFFFFFFFFu));
}

TEST(H264Encoder, CandidatesAreTriedInOrder) {
  rig r;
  r.mf.hardware.push_back({std::string("Broken"), 0x80004005});
  auto bad = r.addHardware("Refuses types");
  bad->outputType = [](const platform::H264OutputType&) { return 0xC00D36B4u; };
  auto good = r.addHardware("Good");
  auto e = r.make();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Good");
  EXPECT_TRUE(bad->destroyed);

  // All failing: software, noted with the last error.
  rig all;
  all.mf.hardware.push_back({std::nullopt, 0x80004005});
  auto e2 = all.make();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->settings.front(), "hw_unavailable=unknown: ActivateObject 0x80004005");
  EXPECT_FALSE(e2->async);

  rig unlock;
  unlock.addHardware("Locked")->unlockResult = 0x80004005;
  auto e3 = unlock.make();
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->settings.front(), "hw_unavailable=Locked: async unlock: SetUINT32: 0x80004005");
}

TEST(H264Encoder, SynchronousHardwareIsDrivenLikeSoftware) {
  rig r;
  auto hw = r.addHardware("Sync GPU");
  hw->asyncFlag = 0;
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->async);
  EXPECT_EQ(e->name, "Sync GPU");
  auto out = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->keyframe);
  EXPECT_FALSE(e->avcc.empty());
  EXPECT_EQ(e->avcCodec, "avc1.42C01F");
}

TEST(H264Encoder, PeakRateRefusedFallsBackToConstantRate) {
  rig r;
  r.soft->codecValue = [](CodecSetting k, std::uint32_t v) -> std::uint32_t {
    return k == CodecSetting::RateControlMode && v == 1 ? 0x80070057 : 0;
  };
  r.hw = "0";
  auto e = r.make(1920, 1088, 30, 55);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->peakRate);
  const std::vector<std::string> want = {"low_latency",  "b_frames=0",   "gop=300",
                                         "rc=cbr",       "mean=5061386", "quality_vs_speed=50",
                                         "profile=high", "level=41"};
  EXPECT_EQ(e->settings, want);
  auto before = accepted(*r.soft).size();
  ASSERT_TRUE(e->Retune(70));
  auto a = accepted(*r.soft);
  ASSERT_EQ(a.size(), before + 1);
  EXPECT_EQ(a.back().first, CodecSetting::MeanBitRate);
  EXPECT_EQ(a.back().second, h264Bitrate(1920, 1088, 30, 70));
  EXPECT_EQ(e->quality, 70);
}

TEST(H264Encoder, NoCodecAPI) {
  rig r;
  r.hw = "0";
  r.soft->codecAPI = false;
  auto e = r.make(640, 480);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->settings.front(), "codecapi=none");
  EXPECT_FALSE(e->SetRate(15, 55));
  EXPECT_FALSE(e->Retune(60));
  EXPECT_FALSE(e->BoostForStill(2.5));
  EXPECT_FALSE(e->applyBitrates(1000000, 2000000));
}

TEST(H264Encoder, RetuneOrderAndLevelLimit) {
  rig r;
  r.hw = "0";
  // Only Main without a level is accepted: no level limit at all.
  r.soft->outputType = [](const platform::H264OutputType& t) -> std::uint32_t {
    return t.level ? 0xC00D36B4 : 0;
  };
  auto nolevel = r.make(1920, 1088, 30, 55);
  ASSERT_TRUE(nolevel);
  EXPECT_EQ(nolevel->level, 0);
  EXPECT_EQ(nolevel->settings.back(), "level=0");
  EXPECT_TRUE(nolevel->Retune(95));
  auto base = h264Bitrate(1920, 1088, 30, 95);
  ASSERT_TRUE(nolevel->BoostForStill(2.5));
  auto a = accepted(*r.soft);
  // Raising: the maximum first, then the mean, uncapped.
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], std::make_pair(CodecSetting::MaxBitRate, std::uint32_t{30000000}));
  EXPECT_EQ(a.back(),
            std::make_pair(CodecSetting::MeanBitRate, static_cast<std::uint32_t>(base * 2.5)));
  // Lowering: the mean first, then the maximum.
  ASSERT_TRUE(nolevel->Retune(30));
  a = accepted(*r.soft);
  EXPECT_EQ(a[a.size() - 2].first, CodecSetting::MeanBitRate);
  EXPECT_EQ(a.back().first, CodecSetting::MaxBitRate);

  // Level 3.1 at 1280x720: a peak above 14 Mbit/s is refused and nothing is written.
  rig l;
  l.hw = "0";
  auto e = l.make(1280, 720, 12, 55);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, 31);
  auto n = accepted(*l.soft).size();
  EXPECT_FALSE(e->SetRate(60, 95));
  EXPECT_EQ(e->fps, 12);
  EXPECT_EQ(e->quality, 55);
  EXPECT_EQ(accepted(*l.soft).size(), n);
  EXPECT_TRUE(e->SetRate(15, 55));
  EXPECT_EQ(e->fps, 15);
  // The boost stays within the level's cap.
  ASSERT_TRUE(e->BoostForStill(8.0));
  auto b = accepted(*l.soft);
  EXPECT_EQ(b[b.size() - 2], std::make_pair(CodecSetting::MaxBitRate, std::uint32_t{14000000}));
  // The mean stays below the cap here and is not lowered.
  EXPECT_EQ(b.back(),
            std::make_pair(CodecSetting::MeanBitRate,
                           static_cast<std::uint32_t>(h264Bitrate(1280, 720, 15, 55) * 8)));
}

TEST(H264Encoder, TimeStampsStrictlyIncrease) {
  rig r;
  r.hw = "0";
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  r.clock.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(e->Encode(frame(64, 64).get(), false));
  ASSERT_TRUE(e->Encode(frame(64, 64).get(), false));  // the same 100-ns tick
  std::lock_guard lk(r.soft->mu);
  ASSERT_EQ(r.soft->times.size(), 2u);
  EXPECT_EQ(r.soft->times[0], 50000);
  EXPECT_EQ(r.soft->times[1], 50001);
}

// With changed rectangles only they are converted again (a list that leaves a change out shows
// it: the old pixels stay); a first frame, a key frame, no list, a new size or a failed
// conversion convert the whole frame.
TEST(H264Encoder, ConvertsOnlyTheChangedParts) {
  rig r;
  r.hw = "0";
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  auto a = frame(64, 64), b = frame(64, 64), narrow = frame(60, 64, 40), tiny = frame(1, 1);
  for (int y = 11; y < 19; ++y)
    for (int x = 13; x < 20; ++x) b->Row(y)[4 * x + 1] = 250;
  const std::vector<Rect> none, cover{{13, 11, 20, 19}};
  struct step {
    const char* name;
    const RGBAImage* frame;
    bool key;
    const std::vector<Rect>* changed;
    const RGBAImage* want;  // nullptr: the encode fails
  };
  const step steps[] = {
      {"first frame", a.get(), false, &none, a.get()},
      {"covered change", b.get(), false, &cover, b.get()},
      {"change left out", a.get(), false, &none, b.get()},
      {"key frame", a.get(), true, &none, a.get()},
      {"no list", b.get(), false, nullptr, b.get()},
      {"new size", narrow.get(), false, &none, narrow.get()},
      {"back to the old size", b.get(), false, &none, b.get()},
      {"failed conversion", tiny.get(), false, &none, nullptr},
      {"after the failure", a.get(), false, &none, a.get()},
  };
  for (const auto& st : steps) {
    auto out = e->Encode(st.frame, st.key, st.changed);
    ASSERT_EQ(out.has_value(), st.want != nullptr) << st.name;
    if (!st.want) continue;
    std::lock_guard lk(r.soft->mu);
    EXPECT_EQ(r.soft->lastPicture, rgbaToNV12(st.want, 64, 64)) << st.name;
  }
}

std::uint64_t fnv1a(ByteView b) {
  std::uint64_t x = 1469598103934665603ull;
  for (auto c : b) x = (x ^ c) * 1099511628211ull;
  return x;
}

// An odd-sized picture (coded with padding columns and rows) changed step by step: rectangles of
// widths around the conversion's vector blocks at odd and even edges, one reaching the last
// column and row, one change left out of the list (the old samples stay), and a key frame with
// an empty list. Each picture handed to the transform is pinned, from RGBA and from BGRX memory.
TEST(H264Encoder, ChangedPartsGivePinnedPictures) {
  constexpr int w = 203, h = 117;
  struct step {
    std::vector<Rect> changed, listed;
    bool key;
    std::uint64_t digest;
  };
  const std::vector<Rect> strips{
      {0, 41, 64, 42}, {1, 50, 66, 58}, {17, 70, 80, 71}, {101, 80, 102, 117}, {130, 0, 203, 2}};
  const step steps[] = {
      {{}, {}, false, 0x4a9d8be5818be540ull},
      {{{5, 3, 150, 40}}, {{5, 3, 150, 40}}, false, 0xa001f0502edcda55ull},
      {{{190, 100, 203, 117}, {70, 60, 71, 61}},
       {{190, 100, 203, 117}},
       false,
       0x7247d37bc63fc70full},
      {strips, strips, false, 0x230df607e131c50eull},
      {{{30, 30, 40, 40}}, {}, true, 0x5089945042ff0c69ull},
  };
  rig rgba, bgrx;
  rgba.hw = bgrx.hw = "0";
  auto er = rgba.make(w, h), eb = bgrx.make(w, h);
  ASSERT_TRUE(er && eb);
  std::mt19937 rng(7), junk(11);
  Bytes pix(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : pix) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& st = steps[i];
    for (const Rect& r : st.changed)
      for (int y = r.y0; y < r.y1; ++y)
        for (int x = 4 * r.x0; x < 4 * r.x1; ++x)
          pix[static_cast<std::size_t>(y) * w * 4 + x] = static_cast<std::uint8_t>(rng());
    auto a = std::make_shared<RGBAImage>(Rect{0, 0, w, h});
    std::copy(pix.begin(), pix.end(), a->Pix());
    auto mem = std::make_shared<Bytes>(pix.size());
    for (std::size_t k = 0; k < pix.size(); k += 4) {
      (*mem)[k] = pix[k + 2], (*mem)[k + 1] = pix[k + 1], (*mem)[k + 2] = pix[k];
      (*mem)[k + 3] = static_cast<std::uint8_t>(junk());  // means nothing
    }
    RGBAImage b(Rect{0, 0, w, h}, 4 * w, mem->data(), mem->size(), mem, PixelLayout::kBGRX);
    ASSERT_TRUE(er->Encode(a.get(), st.key, &st.listed)) << i;
    ASSERT_TRUE(eb->Encode(&b, st.key, &st.listed)) << i;
    std::lock_guard lr(rgba.soft->mu), lb(bgrx.soft->mu);
    ASSERT_EQ(rgba.soft->lastPicture.size(), 208u * 128 * 3 / 2) << i;
    EXPECT_EQ(fnv1a(rgba.soft->lastPicture), st.digest) << "step " << i;
    EXPECT_EQ(bgrx.soft->lastPicture, rgba.soft->lastPicture) << "step " << i;
  }
}

TEST(H264Encoder, ForcedKeyFramesAndErrors) {
  rig r;
  r.hw = "0";
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  auto first = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  auto second = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->keyframe);
  auto keyed = e->Encode(frame(64, 64).get(), true);
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->keyframe);
  EXPECT_FALSE(e->Encode(nullptr, false));
  auto tiny = frame(1, 1);
  auto bad = e->Encode(tiny.get(), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "empty nv12");
  r.soft->processInputResult = 0x80004005;
  auto failed = e->Encode(frame(64, 64).get(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ProcessInput: 0x80004005");
  e->Close();
  EXPECT_EQ(e->Encode(frame(64, 64).get(), false).error().Message(), "nil encoder");
  e->Close();  // twice is fine
}

TEST(H264Encoder, SynchronousStreamChangeStillReturnsTheFrame) {
  rig r;
  r.hw = "0";
  r.soft->streamChangeOnce = true;
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  auto out = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->sample.empty());
  EXPECT_EQ(r.soft->outputTypes.size(), 2u);  // set again after the change
}

TEST(H264Encoder, AsynchronousLagReturnsEarlierOutput) {
  rig r;
  auto hw = r.addHardware("Lagging");
  hw->outputLag = 1;
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  auto a = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->sample.empty());  // nothing yet is a valid answer
  auto b = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->keyframe);  // the first frame's output
  auto c = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->keyframe);
  EXPECT_TRUE(e->async);
  EXPECT_EQ(r.mf.softwareCreated, 0);
}

TEST(H264Encoder, AsynchronousStreamChangeWaitsForTheNextEvent) {
  rig r;
  auto hw = r.addHardware("Changing");
  hw->streamChangeOnce = true;
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  auto a = e->Encode(frame(64, 64).get(), false);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->keyframe);
  EXPECT_TRUE(e->async);
}

// Every failure of the asynchronous path switches to software in the same call, with a key
// frame, and later encoders of the process start in software.
TEST(H264Encoder, AsynchronousFailuresFallBackToSoftware) {
  struct tc {
    const char* name;
    std::function<void(FakeH264Encoder&)> script;
    std::string cause;
  };
  const tc cases[] = {
      {"stall", [](FakeH264Encoder& s) { s.stall = true; }, "h264 hardware encoder stalled"},
      {"error event",
       [](FakeH264Encoder& s) {
         s.errorAtInput = 1;
         s.errorStatus = 0x8876017C;
       },
       "h264 hardware MEError: 0x8876017c"},
      {"input refused", [](FakeH264Encoder& s) { s.processInputResult = 0xC00D36B5; },
       "ProcessInput: 0xc00d36b5"},
      {"output queue", [](FakeH264Encoder& s) { s.outputsPerInput = 6; },
       "h264 hardware output queue 6"},
      {"events fail", [](FakeH264Encoder& s) { s.getEventResult = 0x80004005; },
       "GetEvent: 0x80004005"},
  };
  for (const auto& c : cases) {
    rig r;
    auto hw = r.addHardware("GPU");
    c.script(*hw);
    auto e = r.make(64, 64);
    ASSERT_TRUE(e) << c.name;
    ASSERT_TRUE(e->async) << c.name;
    auto start = r.clock.Now();
    // A queue builds up over calls; every other failure comes with the first call.
    Result<mfH264Encoder::Output> out;
    for (int i = 0; i < 3 && e->async; ++i) {
      out = e->Encode(frame(64, 64).get(), false);
      ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    }
    EXPECT_TRUE(out->keyframe) << c.name;
    EXPECT_FALSE(e->async) << c.name;
    EXPECT_EQ(e->settings.front(), "hw_failed=GPU (" + c.cause + ")") << c.name;
    EXPECT_TRUE(hw->shutdown) << c.name;
    EXPECT_TRUE(r.broken.load()) << c.name;
    {
      std::lock_guard lk(r.soft->mu);
      ASSERT_EQ(r.soft->forcedKeys.size(), 1u) << c.name;
      EXPECT_TRUE(r.soft->forcedKeys[0]) << c.name;
    }
    if (std::string(c.name) == "stall") {
      EXPECT_GE(r.clock.Now() - start, std::chrono::milliseconds(250));
    }
    // The next encoder does not try hardware.
    auto flags = r.mf.hardwareFlags.size();
    auto next = r.make(64, 64);
    ASSERT_TRUE(next);
    EXPECT_EQ(r.mf.hardwareFlags.size(), flags) << c.name;
    EXPECT_FALSE(next->async);
  }
}

TEST(H264Encoder, FallbackFailureIsReported) {
  rig r;
  r.addHardware("GPU")->stall = true;
  auto e = r.make(64, 64);
  ASSERT_TRUE(e);
  r.mf.software = nullptr;
  auto out = e->Encode(frame(64, 64).get(), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "h264 hardware encoder stalled; software fallback: CMSH264EncoderMFT: 0x80040154 "
            "(need Desktop / Media Feature Pack)");
}

TEST(H264Encoder, CreationErrors) {
  rig r;
  r.hw = "0";
  r.mf.software = nullptr;
  auto e = newMFH264Encoder(64, 64, 30, 55, r.env());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "CMSH264EncoderMFT: 0x80040154 (need Desktop / Media Feature Pack)");
  EXPECT_FALSE(h264EncoderAvailable(r.mf));

  rig types;
  types.hw = "0";
  types.soft->outputType = [](const platform::H264OutputType&) { return 0xC00D36B4u; };
  auto t = newMFH264Encoder(64, 64, 30, 55, types.env());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "SetOutputType: 0xc00d36b4");

  rig start;
  start.mf.start = {0x80004005, "Unspecified error"};
  auto s = newMFH264Encoder(64, 64, 30, 55, start.env());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "MFStartup: 0x80004005 Unspecified error");
  EXPECT_FALSE(newMFH264Encoder(64, 64, 30, 55, start.env()));
  EXPECT_EQ(start.mf.startups, 1);
  EXPECT_TRUE(h264EncoderAvailable(types.mf));
}

TEST(H264Encoder, SoftwareEncoderOfThePlatform) {
  h264Env env;
  env.hwSetting = [] { return std::optional<std::string>("0"); };
  auto e = newMFH264Encoder(1366, 768, 30, 55, env);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->w, 1376);
  EXPECT_EQ((*e)->Settings(), "low_latency,b_frames=0,gop=300,rc=peak_vbr,max=" +
                                  std::to_string(h264Peak(h264Bitrate(1376, 768, 30, 55))) +
                                  ",mean=" + std::to_string(h264Bitrate(1376, 768, 30, 55)) +
                                  ",quality_vs_speed=50,profile=high,level=32");
  auto img = frame(1366, 768);
  auto k = (*e)->Encode(img.get(), false);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_TRUE(k->keyframe);
  EXPECT_EQ((*e)->avcc.size() > 11, true);
  EXPECT_EQ((*e)->avcCodec.rfind("avc1.", 0), 0u);
  auto p = (*e)->Encode(img.get(), false);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->keyframe);
  EXPECT_LT(p->sample.size(), k->sample.size());
  EXPECT_TRUE((*e)->Retune(80));
  EXPECT_TRUE((*e)->BoostForStill(2.5));
  auto f = (*e)->Encode(img.get(), true);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->keyframe);
  EXPECT_TRUE(h264EncoderAvailable(platform::EncodingMediaFramework()));
}

}  // namespace
}  // namespace qel::screen
