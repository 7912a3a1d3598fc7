// A host stream over an in-memory pipe with a scripted capturer and displays.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/pipe.h"
#include "base/textwriter.h"
#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "screen/host/host.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

// Paints a solid picture of the wanted size with an optional patch of another colour.
class scriptedCapturer : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {"scripted"}; }
  CaptureResult Capture(const Context&, const Rect& bounds) override {
    std::lock_guard lk(mu);
    last = bounds;
    ++captures;
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, bounds.Width(), bounds.Height()});
    for (int y = 0; y < bounds.Height(); ++y) {
      auto* row = img->Row(y);
      for (int x = 0; x < bounds.Width(); ++x) {
        bool in = x >= patch.x0 && x < patch.x1 && y >= patch.y0 && y < patch.y1;
        bool quiet =
            x >= unreported.x0 && x < unreported.x1 && y >= unreported.y0 && y < unreported.y1;
        const auto& c = in               ? patchColour
                        : quiet          ? unreportedColour
                        : bounds.x0 != 0 ? otherFill
                                         : fill;
        row[x * 4] = c[0];
        row[x * 4 + 1] = c[1];
        row[x * 4 + 2] = c[2];
        row[x * 4 + 3] = 255;
      }
    }
    CaptureResult r;
    r.meta.Backend = "scripted";
    r.meta.Mode = "scripted";
    if (fail) {
      r.err = Error("boom");
      return r;
    }
    r.image = img;
    if (lend) {
      // A lent picture: its keep-alive counts it back when its last copy goes.
      r.meta.Lent = true;
      out->fetch_add(1);
      std::shared_ptr<void> keep(nullptr, [img, out = out](void*) { out->fetch_sub(1); });
      r.image = std::make_shared<RGBAImage>(img->Bounds(), img->Stride(), img->Pix(), img->PixLen(),
                                            std::move(keep));
    }
    if (tellChanges) {
      // As the frame bus tells: the same picture again is unchanged, the next one carries the
      // damage of its change.
      if (given == version) {
        r.meta.Unchanged = true;
      } else if (given >= 0) {
        r.meta.Damage = {patch};
      }
      given = version;
    }
    return r;
  }
  std::string Name() override { return "scripted"; }
  void Reset() override {}

  void SetPatch(Rect r, std::array<std::uint8_t, 3> c) {
    std::lock_guard lk(mu);
    patch = r;
    patchColour = c;
    ++version;
  }
  // Paints r too, but leaves it out of the damage that the next capture reports.
  void SetUnreported(Rect r, std::array<std::uint8_t, 3> c) {
    std::lock_guard lk(mu);
    unreported = r;
    unreportedColour = c;
  }
  Rect Last() {
    std::lock_guard lk(mu);
    return last;
  }

  std::mutex mu;
  std::array<std::uint8_t, 3> fill{40, 80, 200};
  std::array<std::uint8_t, 3> otherFill{200, 200, 40};  // displays not at x 0
  std::array<std::uint8_t, 3> patchColour{0, 0, 0};
  std::array<std::uint8_t, 3> unreportedColour{0, 0, 0};
  Rect patch, last, unreported;
  int captures = 0, version = 0, given = -1;
  bool fail = false, lend = false, tellChanges = false;
  // Lent pictures not yet given back.
  std::shared_ptr<std::atomic<int>> out = std::make_shared<std::atomic<int>>(0);
};

// Lends every picture and counts them back.
class lendingCapturer final : public scriptedCapturer {
 public:
  lendingCapturer() { lend = true; }
  std::size_t Outstanding() { return static_cast<std::size_t>(out->load()); }
};

bool near(const std::uint8_t* p, std::array<std::uint8_t, 3> c, int tol = 24) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(p[i]) - int(c[i])) > tol) return false;
  return true;
}

Bytes viewerCaps(std::vector<std::string> features) {
  Capabilities c;
  c.ProtocolVersion = 2;
  c.Role = "viewer";
  c.Codecs = {"jpeg"};
  c.Features = std::move(features);
  return EncodeCapabilities(c);
}

class HostStream : public ::testing::Test {
 protected:
  void SetUp() override {
    displays.monitors = {{0, 0, 640, 480}, {640, 0, 1440, 600}};
    capturer = std::make_shared<scriptedCapturer>();
  }
  void Start(TransferPolicy policy = {}) {
    EngineOptions o;
    o.Log = Logger(logOut);
    o.Desktops = &desktops;
    o.Clock = clock;
    o.Policy = policy;
    o.Capturer = capturer;
    o.SecureFallback = capturer;  // a secure desktop without a mirror is painted the same way
    o.Remembered = &memory;
    o.Displays = &displays;
    if (withInput) {
      o.StartInput = [this](const Context& ctx, Chan<injectJob> q, StreamWriteFunc,
                            const InputView&) {
        while (!ctx.Done()) {
          std::optional<injectJob> j;
          Select().Recv(q, [&](std::optional<injectJob> v) { j = v; }).Done(ctx).Run();
          if (j) inputs.Send(*j);
        }
      };
    }
    engine = NewScreenEngine(std::move(o));
    auto [a, b] = Pipe();
    viewer = std::make_unique<testViewer>(b);
    served = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
  }
  // The four start-up messages.
  void ExpectStartup(PolicyPayload policy = {"both", 52428800, ""}) {
    auto hello = viewer->Next(kWait);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->type, MsgHello);
    EXPECT_EQ(GetU16(hello->payload, 0), 640);
    EXPECT_EQ(GetU16(hello->payload, 2), 480);
    auto caps = viewer->Next(kWait);
    ASSERT_TRUE(caps);
    ASSERT_EQ(caps->type, MsgCapabilities);
    auto c = DecodeCapabilities(caps->payload);
    EXPECT_EQ(c.Role, "host");
    EXPECT_EQ(c.Codecs, std::vector<std::string>{"jpeg"});
    EXPECT_EQ(c.SelectedBackend, "scripted");
    EXPECT_EQ(c.SelectedCodec, "jpeg");
    EXPECT_EQ(c.CaptureBackends, std::vector<std::string>{"scripted"});
    EXPECT_NE(std::find(c.Features.begin(), c.Features.end(), "jpeg_rects"), c.Features.end());
    auto mons = viewer->Next(kWait);
    ASSERT_TRUE(mons);
    ASSERT_EQ(mons->type, MsgMonitors);
    auto list = DecodeMonitors(mons->payload);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].Selected);
    EXPECT_FALSE(list[1].Selected);
    auto pol = viewer->Next(kWait);
    ASSERT_TRUE(pol);
    ASSERT_EQ(pol->type, MsgPolicy);
    EXPECT_EQ(DecodePolicy(pol->payload), policy);
  }
  // The next full frame, decoded.
  RGBAImagePtr NextFrame() {
    auto f = viewer->WaitFor(MsgFrame, kWait);
    if (!f || f->payload.size() < 4) return nullptr;
    auto img = decodeJPEG(ByteView(f->payload).subspan(4));
    if (img) {
      EXPECT_EQ(GetU16(f->payload, 0), img->Bounds().Width());
      EXPECT_EQ(GetU16(f->payload, 2), img->Bounds().Height());
    }
    return img;
  }
  void Close() {
    (void)viewer->conn().Close();
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready) << "stream did not end";
  }
  void TearDown() override {
    if (served.valid() && served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      (void)viewer->conn().Close();
      served.wait_for(kWait);
    }
  }

  Context ctx;
  std::shared_ptr<TextWriter> logOut = std::make_shared<TextWriter>();
  platform::FakeDesktops fakeDesktops;
  InputDesktops desktops{fakeDesktops};
  platform::FakeDisplays displays;
  std::shared_ptr<scriptedCapturer> capturer;
  CodecMemory memory;
  bool withInput = false;
  Clock* clock = nullptr;
  Chan<injectJob> inputs{256};
  std::unique_ptr<ScreenEngine> engine;
  std::unique_ptr<testViewer> viewer;
  std::future<void> served;
};

TEST_F(HostStream, StartupThenAnnouncedFirstFrameThenCleanEnd) {
  Start();
  ExpectStartup();
  auto pic = viewer->WaitFor(MsgPicture, kWait);
  ASSERT_TRUE(pic);
  EXPECT_EQ(AsString(pic->payload), R"({"id":"0"})");
  auto status = viewer->Next(kWait);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->type, MsgHostStatus);
  EXPECT_EQ(DecodeHostStatus(status->payload), (HostStatus{"picture", "0", ""}));
  auto frame = viewer->Next(kWait);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->type, MsgFrame);
  auto img = decodeJPEG(ByteView(frame->payload).subspan(4));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Bounds(), (Rect{0, 0, 640, 480}));
  EXPECT_TRUE(near(img->Row(240) + 320 * 4, capturer->fill));
  // The capture thread reported the desktop state before the first frame.
  bool sawDesk = false;
  for (const auto& m : viewer->seen())
    if (m.type == MsgHostStatus) sawDesk = true;
  EXPECT_TRUE(sawDesk);
  Close();
}

TEST_F(HostStream, PartialRepaintGoesAsRectangles) {
  Start();
  ExpectStartup();
  ASSERT_FALSE(viewer->Send(MsgCapabilities, viewerCaps({"jpeg_rects"})));
  ASSERT_TRUE(NextFrame());
  capturer->SetPatch({128, 64, 192, 128}, {230, 20, 20});
  auto rects = viewer->WaitFor(MsgFrameRects, kWait);
  ASSERT_TRUE(rects);
  auto f = decodeFrameRects(rects->payload);
  EXPECT_EQ(f.w, 640);
  EXPECT_EQ(f.h, 480);
  ASSERT_EQ(f.pieces.size(), 1u);
  EXPECT_EQ(f.pieces[0].r, (Rect{128, 64, 192, 128}));
  ASSERT_TRUE(f.pieces[0].img);
  EXPECT_TRUE(near(f.pieces[0].img->Row(32) + 32 * 4, {230, 20, 20}));
  Close();
}

TEST_F(HostStream, WithoutRectsFeatureRepaintsGoWhole) {
  Start();
  ExpectStartup();
  ASSERT_FALSE(viewer->Send(MsgCapabilities, viewerCaps({})));
  ASSERT_TRUE(NextFrame());
  capturer->SetPatch({0, 0, 64, 64}, {10, 200, 10});
  while (true) {
    auto img = NextFrame();
    ASSERT_TRUE(img);
    if (near(img->Row(32) + 32 * 4, {10, 200, 10})) break;
  }
  for (const auto& m : viewer->seen()) EXPECT_NE(m.type, MsgFrameRects);
  Close();
}

TEST_F(HostStream, QualityChangeTakesEffectAndIsRemembered) {
  Start();
  ExpectStartup();
  ASSERT_TRUE(NextFrame());
  Bytes q;
  PutU16(q, 100);  // clamped to 640
  PutU8(q, 5);     // clamped to 20
  PutU8(q, 200);   // clamped to 30
  ASSERT_FALSE(viewer->Send(MsgQuality, q));
  // Width 640 is the display width: the view is not reset, but the tune is remembered.
  for (int i = 0; i < 100 && memory.LoadTune().fps == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto t = memory.LoadTune();
  EXPECT_EQ(t.scaleW, 640);
  EXPECT_EQ(t.quality, 20);
  EXPECT_EQ(t.fps, 30);

  Bytes q2;
  PutU16(q2, 640);
  PutU8(q2, 90);
  PutU8(q2, 10);
  ASSERT_FALSE(viewer->Send(MsgSelectMonitor, Bytes{1}));
  auto hello = viewer->WaitFor(MsgHello, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(GetU16(hello->payload, 0), 800);
  EXPECT_EQ(GetU16(hello->payload, 2), 600);
  auto mons = viewer->WaitFor(MsgMonitors, kWait);
  ASSERT_TRUE(mons);
  auto list = DecodeMonitors(mons->payload);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].Selected);
  EXPECT_TRUE(list[1].Selected);
  // The stream stays 640 wide: the second display's pictures are scaled to it.
  RGBAImagePtr img;
  for (int i = 0; i < 20; ++i) {
    img = NextFrame();
    ASSERT_TRUE(img);
    if (near(img->Row(100) + 100 * 4, capturer->otherFill)) break;
  }
  EXPECT_TRUE(near(img->Row(100) + 100 * 4, capturer->otherFill));
  EXPECT_EQ(img->Bounds(), (Rect{0, 0, 640, 480}));
  EXPECT_EQ(capturer->Last(), (Rect{640, 0, 1440, 600}));
  Close();
}

TEST_F(HostStream, NarrowerStreamAfterQuality) {
  displays.monitors = {{0, 0, 1024, 768}};
  Start();
  auto img = NextFrame();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Bounds(), (Rect{0, 0, 1024, 768}));
  Bytes q;
  PutU16(q, 640);
  PutU8(q, 90);
  PutU8(q, 10);
  ASSERT_FALSE(viewer->Send(MsgQuality, q));
  for (int i = 0; i < 20; ++i) {
    img = NextFrame();
    ASSERT_TRUE(img);
    if (img->Bounds().Width() == 640) break;
  }
  EXPECT_EQ(img->Bounds(), (Rect{0, 0, 640, 480}));
  Close();
}

TEST_F(HostStream, InputJobsReachTheInputThread) {
  withInput = true;
  Start();
  ExpectStartup();
  Bytes mouse;
  PutU16(mouse, 10);
  PutU16(mouse, 20);
  PutU8(mouse, 1);
  PutU8(mouse, MouseDown);
  PutU8(mouse, 0xFF);  // wheel -1; no horizontal wheel byte
  ASSERT_FALSE(viewer->Send(MsgMouse, mouse));
  Bytes key;
  PutU16(key, 0x41);
  PutU8(key, 1);
  ASSERT_FALSE(viewer->Send(MsgKey, key));
  ASSERT_FALSE(viewer->Send(MsgSpecial, Bytes{}));
  auto a = inputs.RecvFor(kWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(
      *a, (injectJob{
              .typ = MsgMouse, .x = 10, .y = 20, .buttons = 1, .action = MouseDown, .wheel = -1}));
  auto b = inputs.RecvFor(kWait);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (injectJob{.typ = MsgKey, .flags = 1, .vk = 0x41}));
  auto c = inputs.RecvFor(kWait);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (injectJob{.typ = MsgSpecial}));
  Close();
}

TEST_F(HostStream, FullInputQueueDropsMovesButNeverClicks) {
  withInput = true;
  Start();
  ExpectStartup();
  // Nobody reads `inputs` until everything is sent: the input thread stalls once it is full, so
  // the stream's queue fills up behind it.
  auto move = [](int x) {
    Bytes b;
    PutU16(b, static_cast<std::uint16_t>(x));
    PutU16(b, 0);
    PutU8(b, 0);
    PutU8(b, MouseMove);
    PutU8(b, 0);
    return b;
  };
  for (int i = 0; i < 600; ++i) ASSERT_FALSE(viewer->Send(MsgMouse, move(i)));
  Bytes click = move(7);
  click[5] = MouseDown;
  ASSERT_FALSE(viewer->Send(MsgMouse, click));
  int moves = 0;
  bool clicked = false;
  while (!clicked) {
    auto j = inputs.RecvFor(kWait);
    ASSERT_TRUE(j);
    if (j->action == MouseDown) {
      clicked = true;
      EXPECT_EQ(j->x, 7);
    } else {
      ++moves;
    }
  }
  EXPECT_LT(moves, 600);
  Close();
}

TEST_F(HostStream, UnknownAndProbeTypesAreConsumedSilently) {
  Start();
  ExpectStartup();
  for (std::uint8_t t : {std::uint8_t{0}, std::uint8_t{200}, MsgPing, MsgFrame, MsgPong})
    ASSERT_FALSE(viewer->Send(t, Bytes{1, 2, 3}));
  ASSERT_FALSE(viewer->Send(MsgFileListReq, Bytes{}));
  ASSERT_TRUE(viewer->WaitFor(MsgFileList, kWait));
  for (const auto& m : viewer->seen()) {
    EXPECT_TRUE(m.type == MsgFrame || m.type == MsgPicture || m.type == MsgHostStatus)
        << int(m.type);
  }
  Close();
}

TEST_F(HostStream, FacilitiesThisHostLacksAnswerAsRefused) {
  Start(TransferPolicy{"upload", 1000, "txt"});
  ExpectStartup({"upload", 1000, "txt"});
  auto meta = [](std::uint8_t dir, std::uint32_t id, std::uint64_t size, std::string name) {
    Bytes b;
    PutU8(b, dir);
    PutU32(b, id);
    PutU64(b, size);
    PutU16(b, static_cast<std::uint16_t>(name.size()));
    PutBytes(b, name);
    return b;
  };
  struct Case {
    std::uint8_t type;
    Bytes payload;
    std::uint8_t status;
    std::string reason;
  } cases[] = {
      {MsgFileMeta, meta(2, 1, 10, "a.txt"), FileAckDeny, "direction not supported"},
      {MsgFileMeta, meta(1, 2, 5000, "a.txt"), FileAckDeny, "файл больше разрешённого размера"},
      {MsgFileMeta, meta(1, 3, 10, "a.exe"), FileAckDeny, "этот тип файла запрещён"},
      {MsgFilePut, meta(1, 5, 10, "a.txt"), FileAckDeny, "откройте папку на удалённом ПК"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(viewer->Send(c.type, c.payload));
    auto ack = viewer->WaitFor(MsgFileAck, kWait);
    ASSERT_TRUE(ack);
    ByteView p = ack->payload;
    EXPECT_EQ(GetU32(p, 0), GetU32(c.payload, 1));
    EXPECT_EQ(p[4], c.status);
    EXPECT_EQ(AsString(p.subspan(7)), c.reason);
  }
  // Printer redirection: a broken list, then on (refused), then off (always fine).
  ASSERT_FALSE(viewer->Send(MsgPrintRedirect, Bytes{1}));
  auto st = viewer->WaitFor(MsgPrintStatus, kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->payload[0], 0);
  EXPECT_EQ(AsString(ByteView(st->payload).subspan(4)), "не разобрать список принтеров");
  // This host has no printer redirection: the operator reads why in Russian.
  Bytes on{1};
  PutU16(on, 1);
  on.push_back(1);
  PutU16(on, 1);
  on.push_back('P');
  ASSERT_FALSE(viewer->Send(MsgPrintRedirect, on));
  st = viewer->WaitFor(MsgPrintStatus, kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->payload[0], 0);
  EXPECT_EQ(AsString(ByteView(st->payload).subspan(4)), "проброс принтеров на этом ПК недоступен");
  ASSERT_FALSE(viewer->Send(MsgPrintRedirect, Bytes{0, 0, 0}));
  st = viewer->WaitFor(MsgPrintStatus, kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->payload[0], 1);
  EXPECT_EQ(st->payload[1], 0);
  ASSERT_FALSE(viewer->Send(MsgFileListReq, Bytes{}));
  auto list = viewer->WaitFor(MsgFileList, kWait);
  ASSERT_TRUE(list);
  EXPECT_TRUE(DecodeFileList(list->payload).empty());
  Close();
}

TEST_F(HostStream, NoDisplaysSendsOneStatusAndEnds) {
  displays.monitors.clear();
  Start();
  auto m = viewer->Next(kWait);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->type, MsgHostStatus);
  EXPECT_EQ(DecodeHostStatus(m->payload).State, "no_displays");
  EXPECT_FALSE(viewer->Next(kWait));
  EXPECT_TRUE(Is(viewer->err(), ErrEOF)) << viewer->err().Message();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
}

TEST_F(HostStream, CancelledContextEndsTheStream) {
  auto [c, cancel] = WithCancel(Context());
  ctx = c;
  Start();
  ExpectStartup();
  ASSERT_TRUE(NextFrame());
  cancel();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  // The host closed its end.
  while (viewer->Next(kWait)) {
  }
  EXPECT_TRUE(Is(viewer->err(), ErrEOF)) << viewer->err().Message();
}

// A fault in any task of a stream is logged with the task's part and stack and ends the whole
// stream: the host closes its end.
TEST_F(HostStream, ATaskFaultEndsTheWholeStream) {
  EngineOptions o;
  o.Log = Logger(logOut);
  o.Desktops = &desktops;
  o.Capturer = capturer;
  o.SecureFallback = capturer;
  o.Remembered = &memory;
  o.Displays = &displays;
  o.StartInput = [](const Context&, Chan<injectJob>, StreamWriteFunc, const InputView&) {
    throw std::runtime_error("input fault");
  };
  engine = NewScreenEngine(std::move(o));
  auto [a, b] = Pipe();
  viewer = std::make_unique<testViewer>(b);
  served = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready) << "the stream went on";
  while (viewer->Next(kWait)) {
  }
  EXPECT_TRUE(Is(viewer->err(), ErrEOF)) << viewer->err().Message();
  std::string log = logOut->Text();
  EXPECT_NE(log.find("screen session panic"), std::string::npos) << log;
  EXPECT_NE(log.find("part=input"), std::string::npos) << log;
  EXPECT_NE(log.find("input fault"), std::string::npos) << log;
  EXPECT_EQ(log.find("stack=unavailable"), std::string::npos) << log;
  EXPECT_GE(logOut->Count(" [0x"), 3) << "no frames in the stack: " << log;
}

// The first failure of a run and every 30th are reported to the viewer and logged; the others
// are only counted.
TEST_F(HostStream, CaptureFailuresAreReportedOnTheFirstAndEveryThirtieth) {
  capturer->fail = true;
  Start();
  ExpectStartup();
  auto nextFailed = [&]() -> int {
    for (int i = 0; i < 40; ++i) {
      auto m = viewer->WaitFor(MsgHostStatus, kWait);
      if (!m) return -1;
      if (DecodeHostStatus(m->payload).State == "capture_failed") {
        std::lock_guard lk(capturer->mu);
        return capturer->captures;
      }
    }
    return -1;
  };
  int first = nextFailed();
  ASSERT_GT(first, 0);
  EXPECT_LT(first, 30);
  int second = nextFailed();
  ASSERT_GE(second, 30) << "a failure between the first and the 30th was reported";
  EXPECT_LT(second, 60);
  EXPECT_EQ(logOut->Count("screen capture failed"), 2);
  Close();
}

// A JPEG frame whose payload passes 8,387,584 bytes is dropped with a note and the next picture
// is sent whole; one of exactly 8,387,584 bytes is sent.
TEST_F(HostStream, AJPEGFrameOverTheLimitIsDropped) {
  auto jpegBytes = std::make_shared<std::atomic<std::size_t>>(8387585 - 4);
  EngineOptions o;
  o.Log = Logger(logOut);
  o.Desktops = &desktops;
  o.Capturer = capturer;
  o.SecureFallback = capturer;
  o.Remembered = &memory;
  o.Displays = &displays;
  o.EncodeJPEG = [jpegBytes](const RGBAImage&, const Rect&, int, bool) -> Result<Bytes> {
    return Bytes(jpegBytes->load(), 0xAB);
  };
  engine = NewScreenEngine(std::move(o));
  auto [a, b] = Pipe();
  viewer = std::make_unique<testViewer>(b);
  served = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
  ExpectStartup();
  for (int i = 0; i < 500 && !logOut->Has("screen frame too large, dropped"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logOut->Has("screen frame too large, dropped"));
  EXPECT_TRUE(logOut->Has("bytes=8387585"));
  jpegBytes->store(8387584 - 4);
  capturer->SetPatch({0, 0, 64, 64}, {10, 200, 10});
  auto f = viewer->WaitFor(MsgFrame, kWait);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 8387584u);
  for (const Msg& m : viewer->seen()) {
    EXPECT_NE(m.type, MsgFrameRects);
    if (m.type == MsgFrame) {
      EXPECT_EQ(m.payload.size(), 8387584u);
    }
  }
  Close();
}

TEST_F(HostStream, CaptureFailureIsReportedWithItsText) {
  capturer->fail = true;
  Start();
  ExpectStartup();
  std::optional<HostStatus> failed;
  for (int i = 0; i < 5 && !failed; ++i) {
    auto m = viewer->WaitFor(MsgHostStatus, kWait);
    ASSERT_TRUE(m);
    auto st = DecodeHostStatus(m->payload);
    if (st.State == "capture_failed") failed = st;
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Desktop, "Default");
  EXPECT_NE(failed->Hint.find("Захват экрана не удался (boom)."), std::string::npos);
  Close();
}

TEST_F(HostStream, LentPicturesAllGoBackWhenTheStreamEnds) {
  auto lending = std::make_shared<lendingCapturer>();
  capturer = lending;
  Start();
  ExpectStartup();
  ASSERT_TRUE(NextFrame());
  lending->SetPatch({0, 0, 64, 64}, {10, 200, 10});
  ASSERT_TRUE(NextFrame());
  Close();
  EXPECT_EQ(lending->Outstanding(), 0u);
  EXPECT_GE(lending->captures, 2);
}

// A still screen whose backend tells unchanged pictures and damage: the unchanged pictures are
// skipped, yet the damage of the next change still counts against the last sent picture (a
// change left out of the damage is not looked for), at full size and scaled, and every lent
// picture goes back once.
TEST_F(HostStream, StillScreenKeepsTheDamageOfTheNextChange) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled);
    displays.monitors = {{0, 0, scaled ? 1280 : 640, scaled ? 960 : 480}};
    auto lending = std::make_shared<lendingCapturer>();
    lending->tellChanges = true;
    capturer = lending;
    Start();
    ASSERT_FALSE(viewer->Send(MsgCapabilities, viewerCaps({"jpeg_rects"})));
    Bytes q;
    PutU16(q, 640);
    PutU8(q, 78);
    PutU8(q, 24);
    ASSERT_FALSE(viewer->Send(MsgQuality, q));
    RGBAImagePtr first;
    while ((first = NextFrame()) && first->Bounds().Width() != 640) {
    }
    ASSERT_TRUE(first);
    ASSERT_TRUE(viewer->WaitFor(MsgStreamStats, kWait));  // held: unchanged pictures skipped
    lending->SetUnreported({0, 0, 64, 64}, {10, 200, 10});
    lending->SetPatch({128, 64, 192, 128}, {230, 20, 20});
    if (!scaled) {
      auto rects = viewer->WaitFor(MsgFrameRects, kWait);
      ASSERT_TRUE(rects);
      auto f = decodeFrameRects(rects->payload);
      ASSERT_EQ(f.pieces.size(), 1u);
      EXPECT_EQ(f.pieces[0].r, (Rect{128, 64, 192, 128}));
      EXPECT_TRUE(near(f.pieces[0].img->Row(32) + 32 * 4, {230, 20, 20}));
    } else {
      // A scaled picture's changes are found by comparison: both patches arrive.
      bool red = false, green = false;
      for (int i = 0; i < 20 && !(red && green); ++i) {
        auto m = viewer->WaitFor(MsgFrameRects, kWait);
        ASSERT_TRUE(m);
        for (const auto& p : decodeFrameRects(m->payload).pieces) {
          red = red || (p.r.x0 <= 80 && p.r.x1 > 80 && p.r.y0 <= 48 && p.r.y1 > 48);
          green = green || (p.r.x0 == 0 && p.r.y0 == 0);
        }
      }
      EXPECT_TRUE(red && green);
    }
    Close();
    EXPECT_EQ(lending->Outstanding(), 0u);
    served = {};
  }
}

TEST_F(HostStream, DisplayModeChangeIsRestoredWhenTheStreamEnds) {
  displays.modes = {platform::FakeDisplays::Mode(640, 480), platform::FakeDisplays::Mode(800, 600)};
  displays.current = platform::FakeDisplays::Mode(640, 480);
  Start();
  ExpectStartup();
  Bytes req;
  PutU8(req, DisplayMatch);
  PutU16(req, 800);
  PutU16(req, 600);
  ASSERT_FALSE(viewer->Send(MsgDisplayMode, req));
  ASSERT_TRUE(viewer->WaitFor(MsgHello, kWait));
  ASSERT_TRUE(viewer->WaitFor(MsgMonitors, kWait));
  {
    std::lock_guard lk(displays.mu);
    ASSERT_EQ(displays.changes.size(), 1u);
    EXPECT_EQ(displays.changes[0].first.width, 800u);
  }
  Close();
  std::lock_guard lk(displays.mu);
  ASSERT_EQ(displays.changes.size(), 2u);
  EXPECT_EQ(displays.changes[1].first.width, 640u);
  EXPECT_EQ(displays.changes[1].first.height, 480u);
}

TEST_F(HostStream, DisplayIsReadAgainOnlyAfterItHadTimeToSettle) {
  FakeClock fake;
  clock = &fake;
  displays.modes = {platform::FakeDisplays::Mode(640, 480), platform::FakeDisplays::Mode(800, 600)};
  displays.current = platform::FakeDisplays::Mode(640, 480);
  Start();
  ExpectStartup();
  Bytes req;
  PutU8(req, DisplayMatch);
  PutU16(req, 800);
  PutU16(req, 600);
  ASSERT_FALSE(viewer->Send(MsgDisplayMode, req));
  ASSERT_TRUE(fake.WaitForTimers(1));
  {
    // The new mode shows in the display list only a moment after it was applied.
    std::lock_guard lk(displays.mu);
    displays.monitors[0] = {0, 0, 800, 600};
  }
  fake.Advance(299ms);
  EXPECT_FALSE(viewer->WaitFor(MsgHello, std::chrono::milliseconds(100)));
  fake.Advance(1ms);
  auto hello = viewer->WaitFor(MsgHello, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(GetU16(hello->payload, 0), 800);
  EXPECT_EQ(GetU16(hello->payload, 2), 600);
  Close();
}

TEST_F(HostStream, DesktopSwitchRestartsCaptureOnTheNewDesktop) {
  {
    std::lock_guard lk(fakeDesktops.mu);
    fakeDesktops.openable = {"Default", "Winlogon"};
  }
  Start();
  ExpectStartup();
  ASSERT_TRUE(NextFrame());
  {
    std::lock_guard lk(fakeDesktops.mu);
    fakeDesktops.input_name = "Winlogon";
  }
  std::optional<HostStatus> secure;
  for (int i = 0; i < 10 && !secure; ++i) {
    auto m = viewer->WaitFor(MsgHostStatus, kWait);
    ASSERT_TRUE(m);
    auto st = DecodeHostStatus(m->payload);
    if (st.State == "secure_desktop") secure = st;
  }
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->Desktop, "Winlogon");
  EXPECT_EQ(secure->Hint, "Защищённый рабочий стол (Winlogon): запрос Windows виден в кадре.");
  // The new thread captures on; a name that differs only in case is no switch.
  {
    std::lock_guard lk(fakeDesktops.mu);
    fakeDesktops.input_name = "WINLOGON";
    fakeDesktops.openable.insert("WINLOGON");
  }
  capturer->SetPatch({0, 0, 64, 64}, {10, 200, 10});
  ASSERT_TRUE(NextFrame());
  capturer->SetPatch({0, 0, 64, 64}, {200, 10, 10});
  ASSERT_TRUE(NextFrame());
  EXPECT_EQ(logOut->Count("screen capture desktop changed"), 1);
  Close();
}

// Two desktop switches within a second restart the capture once: the second waits until a
// second has passed since the first.
TEST_F(HostStream, ASecondDesktopSwitchWaitsASecondAfterTheFirst) {
  FakeClock fake;
  clock = &fake;
  {
    std::lock_guard lk(fakeDesktops.mu);
    fakeDesktops.openable = {"Default", "Winlogon"};
  }
  Start();
  ExpectStartup();
  ASSERT_TRUE(NextFrame());
  auto setInput = [&](const char* name) {
    std::lock_guard lk(fakeDesktops.mu);
    fakeDesktops.input_name = name;
  };
  auto captures = [&] {
    std::lock_guard lk(capturer->mu);
    return capturer->captures;
  };
  auto switches = [&](int want) {
    for (int i = 0; i < 500 && logOut->Count("screen capture desktop changed") < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return logOut->Count("screen capture desktop changed");
  };
  setInput("Winlogon");
  ASSERT_EQ(switches(1), 1);
  // The thread of the first switch attaches to the new desktop before the input goes back; one
  // that started after the change would attach to "Default" at once and have nothing to follow.
  auto attached = [&] {
    std::lock_guard lk(fakeDesktops.mu);
    return fakeDesktops.thread_name == "Winlogon";
  };
  for (int i = 0; i < 500 && !attached(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(attached());
  setInput("Default");
  // The capture goes on in the thread of the first switch for a few passes.
  int before = captures();
  for (int i = 0; i < 500 && captures() < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(captures(), before + 3);
  EXPECT_EQ(logOut->Count("screen capture desktop changed"), 1);
  fake.Advance(std::chrono::milliseconds(1001));
  EXPECT_EQ(switches(2), 2);
  Close();
}

TEST_F(HostStream, StatisticsAreReportedAfterTheInterval) {
  FakeClock fake;
  clock = &fake;
  Start();
  ExpectStartup();
  ASSERT_TRUE(NextFrame());
  // A report falls on whichever pass comes after the interval; on a busy machine that pass may
  // still see the old picture (held), so each round paints anew and waits for the next report.
  StreamStatsMessage st;
  for (int round = 0; round < 5; ++round) {
    fake.Advance(std::chrono::seconds(6));
    capturer->SetPatch({0, 0, 64, 64}, {static_cast<std::uint8_t>(10 + 40 * round), 200, 10});
    auto m = viewer->WaitFor(MsgStreamStats, kWait);
    ASSERT_TRUE(m);
    st = DecodeStreamStats(m->payload);
    if (!st.Held && st.AvgFrameKB > 0) break;
  }
  EXPECT_EQ(st.Codec, "jpeg");
  EXPECT_EQ(st.Backend, "scripted");
  EXPECT_EQ(st.FrameWidth, 640);
  EXPECT_EQ(st.FrameHeight, 480);
  EXPECT_EQ(st.JPEGQuality, 60);  // the warm-up pace's quality
  EXPECT_EQ(st.TargetFPS, 15);
  EXPECT_FALSE(st.Held);
  EXPECT_GT(st.AvgFrameKB, 0);
  Close();
  EXPECT_EQ(logOut->Count("screen stream metrics"), 1);
}

TEST_F(HostStream, UnchangedScreenIsHeldWithANote) {
  Start();
  ExpectStartup();
  ASSERT_TRUE(NextFrame());
  auto m = viewer->WaitFor(MsgStreamStats, kWait);
  ASSERT_TRUE(m);
  auto st = DecodeStreamStats(m->payload);
  EXPECT_TRUE(st.Held);
  EXPECT_EQ(st.FrameWidth, 640);
  EXPECT_EQ(st.ActualFPS, 0);
  // Nothing was sent for the held pictures.
  for (const auto& seen : viewer->seen()) {
    EXPECT_NE(seen.type, MsgFrame);
    EXPECT_NE(seen.type, MsgFrameRects);
  }
  Close();
}

class oneStreamAcceptor final : public peerpath::StreamAcceptor {
 public:
  explicit oneStreamAcceptor(ConnPtr c) : c_(std::move(c)) {}
  Result<ConnPtr> Accept() override {
    if (c_) return std::exchange(c_, nullptr);
    return std::unexpected(ErrEOF);
  }
  Error Close() override { return {}; }

 private:
  ConnPtr c_;
};

TEST_F(HostStream, RunHostServesAcceptedStreamsAndReturnsTheAcceptError) {
  EngineOptions o;
  o.Log = Logger(DiscardWriter());
  o.Capturer = capturer;
  o.Displays = &displays;
  o.Remembered = &memory;
  auto eng = std::make_shared<ScreenEngine>(std::move(o));
  auto [a, b] = Pipe();
  oneStreamAcceptor acc(a);
  EXPECT_TRUE(Is(RunHost(ctx, acc, eng), ErrEOF));
  testViewer v(b);
  auto hello = v.Next(kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, MsgHello);
  ASSERT_TRUE(v.WaitFor(MsgFrame, kWait));
  (void)b->Close();
  // The stream's task holds the engine until it has ended.
  for (int i = 0; i < 500 && eng.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(eng.use_count(), 1);
}

}  // namespace
}  // namespace qel::screen
