// The input thread of a stream against the recording platform: acknowledgements, frame mapping,
// the window shown alone, special keys, bursts, desktop hand-over, the cursor shape and the
// release of held input when the stream ends.
#include "screen/input/thread.h"
#include "base/textwriter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/pipe.h"
#include "platform/fake/fake_cursor.h"
#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_gdi.h"
#include "platform/fake/fake_input.h"
#include "screen/host/host.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

class recordingTelemetry final : public StreamTelemetry {
 public:
  void RecordCaptureBackend(const CaptureMeta&) override {}
  void RecordInput(const InputAck& ack) override {
    std::lock_guard lk(mu);
    acks.push_back(ack);
  }
  void RecordStreamStats(const StreamStatsMessage&) override {}
  std::mutex mu;
  std::vector<InputAck> acks;
};

class InputThread : public ::testing::Test {
 protected:
  void SetUp() override {
    cursors.LoadAllSystem();
    cursors.current = platform::CursorInfo{true, 0x1000 + platform::kOemIdcArrow, 0, 0};
    view.Geometry = [this] {
      std::lock_guard lk(mu);
      return geometry;
    };
    view.WindowTarget = [this] { return target.load(); };
    view.WindowPicture = [this] {
      std::lock_guard lk(mu);
      return picture;
    };
    view.Telemetry = &telemetry;
    view.Log = Logger(logs);
    view.Desktops = &inputDesk;
  }
  void TearDown() override { Stop(); }

  void Start() {
    InputOptions o;
    o.Inject = &inj;
    o.Cursors = &sampler;
    o.Gdi = &gdi;
    o.Sas = &sas;
    o.clock = realClock ? nullptr : &clock;
    auto starter = NewInputStarter(o);
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    cancel_ = cancel;
    runner = std::thread([this, starter] {
      starter(
          ctx, queue,
          [this](std::uint8_t t, ByteView p) {
            std::lock_guard lk(mu);
            msgs.push_back({t, Bytes(p.begin(), p.end())});
            cv.notify_all();
            return Error();
          },
          view);
    });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (runner.joinable()) runner.join();
  }
  void Send(injectJob j) { ASSERT_TRUE(queue.TrySend(j)); }

  // The acknowledgements once n have arrived.
  std::vector<InputAck> Acks(std::size_t n) {
    std::unique_lock lk(mu);
    std::vector<InputAck> out;
    cv.wait_for(lk, kWait, [&] {
      out.clear();
      for (const auto& m : msgs)
        if (m.type == MsgInputAck) out.push_back(DecodeInputAck(m.payload));
      return out.size() >= n;
    });
    return out;
  }
  // Whether n messages of the type have come, waiting up to kWait.
  bool WaitCount(std::uint8_t type, int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] {
      return std::count_if(msgs.begin(), msgs.end(), [&](auto& m) { return m.type == type; }) >= n;
    });
  }
  int Count(std::uint8_t type) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& m : msgs) n += m.type == type;
    return n;
  }
  bool WaitLog(std::string_view line, int n) {
    for (int i = 0; i < 500; ++i) {
      if (logs->Count(line) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Moves the test clock by d in ticks, letting the thread come back to its wait each time.
  void Tick(Duration d) {
    for (Duration t{}; t < d; t += inputTick) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(inputTick);
    }
  }

  static injectJob mouseJob(int x, int y, std::uint8_t buttons, std::uint8_t action) {
    injectJob j;
    j.typ = MsgMouse;
    j.x = x;
    j.y = y;
    j.buttons = buttons;
    j.action = action;
    return j;
  }
  static injectJob vkJob(std::uint16_t vk, bool down) {
    injectJob j;
    j.typ = MsgKeyInput;
    j.kind = KeyKindVK;
    j.flags = down ? KeyFlagDown : 0;
    j.vk = vk;
    return j;
  }
  static injectJob scanJob(std::uint16_t scan) {
    injectJob j;
    j.typ = MsgKeyInput;
    j.kind = KeyKindScan;
    j.flags = KeyFlagDown;
    j.scan = scan;
    return j;
  }
  static injectJob special(std::uint8_t kind) {
    injectJob j;
    j.typ = MsgSpecial;
    j.kind = kind;
    return j;
  }

  platform::FakeInput input;
  platform::FakeDesktops desktops;
  platform::FakeCursors cursors;
  platform::FakeGdi gdi;
  platform::FakeSecureAttention sas;
  InputDesktops inputDesk{desktops};
  FakeClock clock;
  bool realClock = false;  // the thread ticks on the real clock
  std::shared_ptr<TextWriter> logs = std::make_shared<TextWriter>();
  Injector inj{input, desktops, inputDesk, clock, Logger(logs)};
  CursorSampler sampler{cursors};
  recordingTelemetry telemetry;

  std::mutex mu;
  std::condition_variable cv;
  InputGeometry geometry{Rect{640, 0, 1440, 600}, 800, 400, 300};
  std::pair<std::uint64_t, Rect> picture;
  std::atomic<std::uint64_t> target{0};
  std::vector<Msg> msgs;
  InputView view;
  Chan<injectJob> queue{128};
  Context ctx;
  CancelFunc cancel_;
  std::thread runner;
};

TEST_F(InputThread, MouseJobIsMappedInjectedAndAcknowledged) {
  Start();
  Send(mouseJob(200, 150, 0, MouseMove));
  auto acks = Acks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Seq, 1u);
  EXPECT_TRUE(acks[0].Applied);
  EXPECT_EQ(acks[0].X, 1040);
  EXPECT_EQ(acks[0].Y, 300);
  EXPECT_NE(acks[0].Timestamp, 0);
  {
    std::lock_guard lk(input.mu);
    EXPECT_EQ(input.cursor, (platform::Point{1040, 300}));
  }
  std::lock_guard lk(telemetry.mu);
  ASSERT_EQ(telemetry.acks.size(), 1u);
  EXPECT_EQ(telemetry.acks[0].Timestamp, 0) << "telemetry gets the record before its time";
  EXPECT_EQ(telemetry.acks[0].X, 1040);
}

TEST_F(InputThread, WindowShownAloneMapsClampsAndRefuses) {
  target = 0x77;
  {
    std::lock_guard lk(mu);
    picture = {0x77, Rect{100, 100, 500, 400}};
  }
  Start();
  Send(mouseJob(450, -5, 1, MouseDown));  // outside the frame: clamped into the window
  Send(vkJob(18, true));                  // Alt down stays inside
  Send(vkJob(9, true));                   // Alt+Tab leaves
  Send(scanJob(0x0F));                    // Alt+Tab by scan code
  Send(vkJob(18, false));
  Send(vkJob(9, true));   // plain Tab goes in
  Send(vkJob(91, true));  // the Windows key always leaves
  Send(scanJob(0x5C));
  Send(vkJob(17, true));
  Send(vkJob(27, true));  // Ctrl+Esc
  Send(special(SpecialCAD));
  auto acks = Acks(11);
  ASSERT_EQ(acks.size(), 11u);
  EXPECT_TRUE(acks[0].Applied);
  EXPECT_EQ(acks[0].X, 499);
  EXPECT_EQ(acks[0].Y, 100);
  const std::vector<bool> applied = {true,  true,  false, false, true, true,
                                     false, false, true,  false, false};
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].Seq, i + 1);
    EXPECT_EQ(acks[i].Applied, applied[i]) << i;
    EXPECT_EQ(acks[i].Reason, applied[i] ? "" : "window") << i;
  }
  std::lock_guard lk(input.mu);
  ASSERT_FALSE(input.foregrounds.empty());
  EXPECT_EQ(input.foregrounds.front(), 0x77u);
}

TEST_F(InputThread, WindowModeWithoutFrameOrRectangleRefusesTheMouse) {
  target = 0x99;  // no picture and no such window on the fake GDI
  Start();
  Send(mouseJob(1, 1, 0, MouseMove));
  {
    std::lock_guard lk(mu);
    picture = {0x99, Rect{0, 0, 300, 300}};
    geometry.frameW = geometry.frameH = 0;  // no frame sent yet
  }
  Send(mouseJob(1, 1, 0, MouseMove));
  auto acks = Acks(2);
  ASSERT_EQ(acks.size(), 2u);
  for (const auto& a : acks) {
    EXPECT_FALSE(a.Applied);
    EXPECT_EQ(a.Reason, "window");
  }
  std::lock_guard lk(input.mu);
  EXPECT_TRUE(input.sends.empty());
}

TEST_F(InputThread, SpecialKeys) {
  Start();
  Send(special(2));
  Send(special(SpecialCAD));
  auto acks = Acks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_FALSE(acks[0].Applied);
  EXPECT_EQ(acks[0].Reason, "unknown special");
  EXPECT_TRUE(acks[1].Applied);
  EXPECT_EQ(logs->Count("screen cad sent"), 1);
  {
    std::lock_guard lk(sas.mu);
    sas.send_error[true] = Error("denied");
    sas.send_error[false] = Error("denied");
  }
  Send(special(SpecialCAD));
  acks = Acks(3);
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_FALSE(acks[2].Applied);
  EXPECT_NE(acks[2].Reason.find("denied"), std::string::npos) << acks[2].Reason;
  EXPECT_EQ(logs->Count("screen cad"), 2);  // "screen cad sent" and the warning
}

TEST_F(InputThread, BurstIsAcknowledgedWithoutGapsAndLoggedSparingly) {
  int queued = 0;
  for (int i = 0; i < 200; ++i) queued += queue.TrySend(mouseJob(i, i, 0, MouseMove));
  ASSERT_EQ(queued, 128);
  Start();
  auto acks = Acks(128);
  ASSERT_EQ(acks.size(), 128u);
  for (std::size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(acks[i].Seq, i + 1);
  // Jobs 1 to 8, 20 and 50 are logged in full.
  EXPECT_EQ(logs->Count("screen input received"), 10);
  EXPECT_EQ(logs->Count("n=9 typ"), 0);
  EXPECT_EQ(logs->Count("n=8 typ"), 1);
  EXPECT_EQ(logs->Count("n=20 typ"), 1);
}

TEST_F(InputThread, DesktopChangeRelaunchesOncePerSecond) {
  Start();
  ASSERT_TRUE(WaitLog("screen input thread", 1));
  {
    std::lock_guard lk(desktops.mu);
    desktops.input_name = "Winlogon";
  }
  Tick(inputTick);
  ASSERT_TRUE(WaitLog("screen input desktop changed", 1));
  ASSERT_TRUE(WaitLog("screen input thread", 2));
  {
    std::lock_guard lk(desktops.mu);
    desktops.input_name = "Default";
  }
  Tick(std::chrono::milliseconds(300));
  EXPECT_EQ(logs->Count("screen input desktop changed"), 1);
  // Jobs go on meanwhile, on the old desktop.
  Send(mouseJob(5, 5, 0, MouseMove));
  ASSERT_EQ(Acks(1).size(), 1u);
  Tick(std::chrono::milliseconds(800));
  ASSERT_TRUE(WaitLog("screen input desktop changed", 2));
  EXPECT_TRUE(WaitLog("screen input thread", 3));
}

TEST_F(InputThread, JobThatRevealsTheChangeIsAppliedByTheNextThread) {
  Start();
  ASSERT_TRUE(WaitLog("screen input thread", 1));
  {
    std::lock_guard lk(desktops.mu);
    desktops.input_name = "Winlogon";
  }
  Send(mouseJob(5, 5, 0, MouseMove));
  auto acks = Acks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Seq, 1u);
  EXPECT_EQ(logs->Count("screen input desktop changed"), 1);
  EXPECT_TRUE(WaitLog("desktop=Winlogon attached=true", 1));
}

TEST_F(InputThread, CursorShapeIsSentWhenItChanges) {
  Start();
  for (int i = 0; i < 500 && Count(MsgCursor) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(Count(MsgCursor), 1);
  Tick(inputTick * 2);
  EXPECT_EQ(Count(MsgCursor), 1) << "an unchanged cursor is not sent again";
  {
    std::lock_guard lk(cursors.mu);
    cursors.current->handle = 0x1000 + platform::kOemIdcIbeam;
  }
  Tick(inputTick);
  for (int i = 0; i < 500 && Count(MsgCursor) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard lk(mu);
  ASSERT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto& m) { return m.type == MsgCursor; }),
            2);
  auto last = std::find_if(msgs.rbegin(), msgs.rend(), [](auto& m) { return m.type == MsgCursor; });
  EXPECT_EQ(DecodeCursorMessage(last->payload).Kind, CursorIBeam);
}

// The ticks fall on the wake grid of the clock's time, every 50 ms, wherever the thread started.
TEST_F(InputThread, TicksFallOnTheWakeGridEveryFiftyMilliseconds) {
  clock.Advance(20ms);  // the clock starts on the grid; the thread starts 20 ms past a point of it
  Start();
  auto waitCursors = [&](int n) { return WaitCount(MsgCursor, n); };
  ASSERT_TRUE(waitCursors(1));
  const std::uint32_t shapes[] = {platform::kOemIdcIbeam, platform::kOemIdcArrow};
  const Duration steps[] = {30ms, 50ms};  // to the next point of the grid, then a whole tick
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    {
      std::lock_guard lk(cursors.mu);
      cursors.current->handle = 0x1000 + shapes[i];
    }
    clock.Advance(steps[i] - 1ms);
    EXPECT_EQ(Count(MsgCursor), i + 1) << "tick " << i << " came early";
    clock.Advance(1ms);
    ASSERT_TRUE(waitCursors(i + 2)) << "tick " << i;
  }
}

// On the real clock the tick is the wait's own deadline: it still comes without any input, so
// each change of the cursor is sent.
TEST_F(InputThread, RealClockTicksSampleTheCursorWithoutInput) {
  realClock = true;
  Start();
  auto waitCursors = [&](int n) { return WaitCount(MsgCursor, n); };
  ASSERT_TRUE(waitCursors(1));
  const std::uint32_t shapes[] = {platform::kOemIdcIbeam, platform::kOemIdcArrow,
                                  platform::kOemIdcIbeam};
  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard lk(cursors.mu);
      cursors.current->handle = 0x1000 + shapes[i];
    }
    ASSERT_TRUE(waitCursors(i + 2)) << "change " << i;
  }
  std::lock_guard lk(mu);
  auto last = std::find_if(msgs.rbegin(), msgs.rend(), [](auto& m) { return m.type == MsgCursor; });
  EXPECT_EQ(DecodeCursorMessage(last->payload).Kind, CursorIBeam);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(InputThread, StreamEndReleasesWhatTheViewerHeld) {
  Start();
  Send(mouseJob(10, 10, 1, MouseDown));
  Send(vkJob(160, true));
  ASSERT_EQ(Acks(2).size(), 2u);
  input.Clear();
  Stop();
  auto recs = input.AllRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].flags, platform::kMouseLeftUp);
  EXPECT_EQ(recs[1].scan, 0x2A);
  EXPECT_EQ(recs[1].flags, platform::kKeyScanCode | platform::kKeyUp);
}

// A still grey desktop of the capture size.
class greyCapturer final : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {"grey"}; }
  std::string Name() override { return "grey"; }
  void Reset() override {}
  CaptureResult Capture(const Context&, const Rect& b) override {
    CaptureResult r;
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()});
    std::fill(img->Pix(), img->Pix() + std::size_t(b.Width()) * b.Height() * 4, 128);
    r.image = img;
    r.meta.Backend = r.meta.Mode = "grey";
    return r;
  }
};

// The input facility as a host stream runs it: the stream's display, its frame size and its
// window selection reach the input thread.
TEST(InputThroughHostStream, MouseIsMappedWithTheStreamsGeometry) {
  platform::FakeInput input;
  platform::FakeDesktops desktops;
  platform::FakeCursors cursors;
  cursors.current = platform::CursorInfo{true, 1, 0, 0};
  platform::FakeGdi gdi;
  platform::FakeDisplays displays;
  displays.monitors = {{0, 0, 640, 480}, {640, 0, 1440, 600}};
  InputDesktops inputDesk(desktops);
  auto logs = std::make_shared<TextWriter>();
  Injector inj(input, desktops, inputDesk, RealClock(), Logger(logs));
  CursorSampler sampler(cursors);
  InputOptions io;
  io.Inject = &inj;
  io.Cursors = &sampler;
  io.Gdi = &gdi;
  EngineOptions o;
  o.Log = Logger(logs);
  o.Capturer = std::make_shared<greyCapturer>();
  o.Displays = &displays;
  o.Desktops = &inputDesk;
  o.StartInput = NewInputStarter(io);
  auto engine = NewScreenEngine(std::move(o));
  auto [host, viewer] = Pipe();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread served([&, h = host] { engine->Serve(ctx, h); });

  auto next = [&](std::uint8_t type) -> std::optional<Msg> {
    (void)viewer->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
    while (true) {
      auto m = ReadMsg(*viewer);
      if (!m) return std::nullopt;
      if (m->type == type) return *m;
    }
  };
  Bytes sel{1};
  ASSERT_FALSE(WriteMsg(*viewer, MsgSelectMonitor, sel));  // the second display, 800 × 600
  // The first frame shows the second display at the stream's width (640): points map from it.
  ASSERT_TRUE(next(MsgHello));
  auto frame = next(MsgFrame);
  ASSERT_TRUE(frame);
  int fw = GetU16(frame->payload, 0), fh = GetU16(frame->payload, 2);
  ASSERT_EQ(fw, 640);
  ASSERT_EQ(fh, 480);
  Bytes p;
  PutU16(p, 400);
  PutU16(p, 150);
  PutU8(p, 0);
  PutU8(p, MouseMove);
  PutU8(p, 0);
  ASSERT_FALSE(WriteMsg(*viewer, MsgMouse, p));
  auto ack = next(MsgInputAck);
  ASSERT_TRUE(ack);
  auto a = DecodeInputAck(ack->payload);
  EXPECT_EQ(a.Seq, 1u);
  EXPECT_TRUE(a.Applied);
  EXPECT_EQ(a.X, 640 + 800 * 400 / fw);
  EXPECT_EQ(a.Y, 600 * 150 / fh);

  // A window shown alone that the host cannot find: the pointer is refused.
  Bytes win{'4', '2'};
  ASSERT_FALSE(WriteMsg(*viewer, MsgSelectWindow, win));
  ASSERT_FALSE(WriteMsg(*viewer, MsgMouse, p));
  ack = next(MsgInputAck);
  ASSERT_TRUE(ack);
  a = DecodeInputAck(ack->payload);
  EXPECT_EQ(a.Seq, 2u);
  EXPECT_FALSE(a.Applied);
  EXPECT_EQ(a.Reason, "window");

  cancel();
  (void)viewer->Close();
  served.join();
}

}  // namespace
}  // namespace qel::screen
