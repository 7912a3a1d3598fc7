// The console agent started as a user starts it, showing a private X display through its
// default capture chain (the frame bus fed by its frame-mirror child) to viewers that ask for
// quality 90 and report calm painting: a still screen gets one sharp re-send and then holds, and
// quick changes all reach the viewer's picture.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stop_token>
#include <thread>

#include "agent2/usage_testutil.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "relay/wsconn.h"
#include "screen/h264/decoder.h"
#include "screen/host/jpeg.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace qel::agent2 {
namespace {

using platform::x11::Rgb;
using screen::Rect;

constexpr auto kWait = std::chrono::seconds(15);
constexpr Rgb kGrey{90, 90, 90}, kWhite{240, 240, 240};

// How the host's sharp re-send is encoded: quality 95 in full colour.
screen::jpegTraits SharpTraits() {
  screen::RGBAImage img(Rect{0, 0, 16, 16});
  screen::jpegEncoder enc;
  auto j = enc.Encode(img, img.Bounds(), 95, true);
  return j ? screen::traitsOfJPEG(*j) : screen::jpegTraits{};
}

bool Near(const std::uint8_t* p, Rgb c) {
  return std::abs(int(p[0]) - c.r) <= 24 && std::abs(int(p[1]) - c.g) <= 24 &&
         std::abs(int(p[2]) - c.b) <= 24;
}

// The viewer's picture: a whole frame replaces it, a rectangle frame patches it.
struct ViewerPicture {
  screen::RGBAImagePtr img;
  bool Apply(const screen::Msg& m) {
    if (m.type == screen::MsgFrame && m.payload.size() > 4) {
      img = screen::decodeJPEG(ByteView(m.payload).subspan(4));
      return img != nullptr;
    }
    if (m.type != screen::MsgFrameRects || !img) return false;
    auto f = screen::decodeFrameRects(m.payload);
    for (const auto& piece : f.pieces) {
      if (!piece.img || !piece.r.In(img->Bounds())) return false;
      for (int y = 0; y < piece.r.Height(); ++y)
        std::memcpy(img->Row(piece.r.y0 + y) + piece.r.x0 * 4, piece.img->Row(y),
                    std::size_t(piece.r.Width()) * 4);
    }
    return !f.pieces.empty();
  }
  bool Shows(Rect r, Rgb c) const {
    return img && Near(img->Row((r.y0 + r.y1) / 2) + (r.x0 + r.x1) / 2 * 4, c) &&
           Near(img->Row(r.y0 + 1) + (r.x0 + 1) * 4, c) &&
           Near(img->Row(r.y1 - 2) + (r.x1 - 2) * 4, c);
  }
};

// Whether a frame message is a sharp re-send, and the rectangles it covers.
struct FrameLook {
  bool frame = false;  // a picture message at all
  bool sharp = false;  // every JPEG of it at quality 95 in full colour
  bool whole = false;  // MsgFrame
  std::vector<Rect> rects;
};
FrameLook Look(const screen::Msg& m, const screen::jpegTraits& sharp) {
  FrameLook l;
  if (m.type == screen::MsgFrame && m.payload.size() > 4) {
    l.frame = l.whole = true;
    l.sharp = screen::traitsOfJPEG(ByteView(m.payload).subspan(4)) == sharp;
    l.rects = {Rect{0, 0, screen::GetU16(m.payload, 0), screen::GetU16(m.payload, 2)}};
  } else if (m.type == screen::MsgFrameRects) {
    l.frame = true;
    auto f = screen::decodeFrameRects(m.payload);
    l.sharp = !f.pieces.empty();
    for (const auto& p : f.pieces) {
      l.sharp = l.sharp && screen::traitsOfJPEG(p.jpeg) == sharp;
      l.rects.push_back(p.r);
    }
  } else if (m.type == screen::MsgFrameV2) {
    l.frame = true;
  }
  return l;
}

class StillScreenE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = platform::x11::Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
    auto p = platform::x11::Painter::Connect(xvfb_->display());
    ASSERT_TRUE(p) << p.error().Message();
    paint_ = std::move(*p);
    paint_->FillRoot(kGrey);
    win_ = paint_->Window(0, 0, 640, 480, kWhite);
    paint_->Warp(639, 479);

    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto d = server_->CreateDevice({.name = "host-1"});
    ASSERT_TRUE(d);
    platform::ProcessOptions o;
    o.program = QEL_AGENT2_EXE;
    o.args = {"-server", server_->HTTPURL()};
    o.env = {{"QEL_PLATFORM_ROOT", root_.path().string()},
             {"AGENT_TOKEN", d->token},
             {"DISPLAY", xvfb_->display()}};
    o.end_with_owner = true;
    o.std_out = platform::Stdio::Null();
    auto proc = platform::StartProcess(o);
    ASSERT_TRUE(proc) << proc.error().Message();
    agent_ = std::move(*proc);
    ASSERT_TRUE(server_->WaitAgentMessage(
        [&](const controlserver::AgentMessage& m) {
          return m.device_id == d->id && m.type == "agent_status";
        },
        kWait));
    auto session =
        server_->CreateSession({.device_id = d->id, .mode = "screen", .open_on_viewer = false});
    ASSERT_TRUE(session);
    ASSERT_FALSE(server_->OpenTunnel(session->id));
    netutil::Dialer dialer{.handshake_timeout = std::chrono::seconds(10)};
    netutil::Header h;
    h.Set("Authorization", "Bearer " + session->viewer_token);
    auto ws = dialer.Dial(Context(), server_->WSURL() + "/ws/tunnel/" + session->id + "/viewer", h);
    ASSERT_TRUE(ws) << ws.error().Message();
    auto mux = yamux::Client(std::make_shared<relay::WSConn>(ws->conn), yamux::DefaultConfig());
    ASSERT_TRUE(mux) << mux.error().Message();
    mux_ = std::move(*mux);
  }
  void TearDown() override {
    calm_ = {};
    if (mux_) (void)mux_->Close();
    if (agent_) {
      ::kill(agent_->Pid(), SIGTERM);
      auto st = agent_->WaitFor(std::chrono::seconds(10));
      if (!st) (void)agent_->Kill();
      EXPECT_TRUE(st) << "agent did not end on SIGTERM";
    }
    if (HasFailure()) {
      std::ifstream in(root_.path() / "ProgramData" / "QELGateway2" / "agent.log");
      std::cerr << "agent.log:\n" << in.rdbuf() << "\n";
    }
  }
  // A screen stream of a viewer of codec asking for quality 90 at fps, reporting calm painting
  // five times a second from a thread of its own.
  void OpenViewer(bool rects, int fps, std::string codec = "jpeg") {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    auto stream = mux_->Open(ctx);
    cancel();
    ASSERT_TRUE(stream) << stream.error().Message();
    viewer_ = std::make_unique<screen::testViewer>(*stream);
    screen::Capabilities caps;
    caps.ProtocolVersion = 2;
    caps.Role = "viewer";
    caps.Codecs = {codec};
    if (rects) caps.Features = {"jpeg_rects"};
    ASSERT_FALSE(viewer_->Send(screen::MsgCapabilities, screen::EncodeCapabilities(caps)));
    Bytes q;
    screen::PutU16(q, 640);
    screen::PutU8(q, 90);
    screen::PutU8(q, static_cast<std::uint8_t>(fps));
    ASSERT_FALSE(viewer_->Send(screen::MsgQuality, q));
    calm_ = std::jthread([v = viewer_.get()](std::stop_token stop) {
      std::string note = "delta_ms=5 max_delta_ms=10";
      while (!stop.stop_requested()) {
        if (v->Send(screen::MsgPaintStats, AsBytes(note))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // Reads messages into the picture until done says so or the time is up; false on time-out.
  template <class Done>
  bool ReadUntil(Duration within, Done done) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto m = viewer_->Next(end - std::chrono::steady_clock::now());
      if (!m) return false;
      if (m->type == screen::MsgFrame || m->type == screen::MsgFrameRects) picture_.Apply(*m);
      if (done(*m)) return true;
    }
    return false;
  }
  // Reads for a while: the frames sent, and the held notes.
  struct Quiet {
    int frames = 0, held = 0;
    std::string backend;  // of the held notes
  };
  Quiet ReadQuiet(Duration d) {
    Quiet q;
    ReadUntil(d, [&](const screen::Msg& m) {
      if (Look(m, sharp_).frame) ++q.frames;
      if (m.type != screen::MsgStreamStats) return false;
      auto st = screen::DecodeStreamStats(m.payload);
      if (st.Held) {
        ++q.held;
        q.backend = st.Backend;
      }
      return false;
    });
    return q;
  }
  // Reads until the sharp re-send comes, counting the frames before it; its look.
  std::optional<FrameLook> WaitSharp(int* before) {
    std::optional<FrameLook> got;
    ReadUntil(kWait, [&](const screen::Msg& m) {
      auto l = Look(m, sharp_);
      if (l.sharp) got = l;
      if (l.frame && !l.sharp) ++*before;
      return got.has_value();
    });
    return got;
  }

  const screen::jpegTraits sharp_ = SharpTraits();
  fixtures::TempRoot root_;
  std::unique_ptr<platform::x11::Xvfb> xvfb_;
  std::unique_ptr<platform::x11::Painter> paint_;
  platform::x11::Painter::Id win_ = 0;
  std::unique_ptr<controlserver::ControlServer> server_;
  platform::ProcessPtr agent_;
  std::shared_ptr<yamux::Session> mux_;
  std::unique_ptr<screen::testViewer> viewer_;
  std::jthread calm_;
  ViewerPicture picture_;
};

TEST_F(StillScreenE2E, WholeFrameViewerGetsOneSharpFrameThenHolds) {
  ASSERT_EQ(sharp_.sampling, (std::vector<std::uint8_t>{0x11, 0x11, 0x11}));
  OpenViewer(false, 15);
  ASSERT_FALSE(HasFatalFailure());
  int before = 0;
  auto sharp = WaitSharp(&before);
  ASSERT_TRUE(sharp) << "no sharp re-send; frames before: " << before << " "
                     << viewer_->err().Message();
  EXPECT_GE(before, 1);  // the stream's first frames at the warm-up quality
  EXPECT_TRUE(sharp->whole);
  EXPECT_TRUE(picture_.Shows({0, 0, 640, 480}, kWhite));
  // Then the stream holds: no frame, a held note at most once a second.
  auto q = ReadQuiet(std::chrono::seconds(3));
  EXPECT_EQ(q.frames, 0);
  EXPECT_GE(q.held, 1);
  EXPECT_LE(q.held, 4);
  EXPECT_EQ(q.backend, "mirror");  // the picture came through the frame bus
}

TEST_F(StillScreenE2E, TheAgentAndItsFrameMirrorMapNoQt) {
  // Qt is the one-shot window's alone: the console agent serving a screen and its frame-mirror
  // child do not map it.
  OpenViewer(false, 15);
  ASSERT_FALSE(HasFatalFailure());
  int before = 0;
  ASSERT_TRUE(WaitSharp(&before)) << viewer_->err().Message();
  ASSERT_EQ(ReadQuiet(std::chrono::seconds(2)).backend, "mirror");
  auto tree = ProcessTree(static_cast<int>(agent_->Pid()));
  ASSERT_TRUE(std::any_of(tree.begin(), tree.end(), [](int pid) {
    return CommandLine(pid).ends_with("--frame-mirror");
  })) << "no frame-mirror child";
  for (int pid : tree) {
    EXPECT_EQ(MappedFiles(pid, "libQt6"), "") << CommandLine(pid);
    EXPECT_NE(MappedFiles(pid, "libX11"), "") << CommandLine(pid);  // the maps were read
  }
}

TEST_F(StillScreenE2E, RectangleViewerGetsBlurredTilesSharpAndEveryQuickChange) {
  // At 5 frames a second the host reads the bus every 200 ms, the mirror publishes every 33 ms.
  OpenViewer(true, 5);
  ASSERT_FALSE(HasFatalFailure());
  int before = 0;
  auto first = WaitSharp(&before);
  ASSERT_TRUE(first) << viewer_->err().Message();
  EXPECT_TRUE(first->whole);  // nothing sent blurred yet but the whole picture

  // A change goes at the asked-for quality; once still, its tiles come again sharp, alone.
  const Rect patch{200, 120, 260, 170};
  constexpr Rgb kBlue{30, 40, 210};
  paint_->Fill(win_, patch.x0, patch.y0, patch.Width(), patch.Height(), kBlue);
  before = 0;
  auto again = WaitSharp(&before);
  ASSERT_TRUE(again) << viewer_->err().Message();
  EXPECT_GE(before, 1);
  EXPECT_FALSE(again->whole);
  bool covered = false;
  int area = 0;
  for (const Rect& r : again->rects) {
    covered |= patch.In(r) || !r.Intersect(patch).Empty();
    area += r.Width() * r.Height();
  }
  EXPECT_TRUE(covered);
  EXPECT_LT(area, 640 * 480 / 4);
  EXPECT_TRUE(picture_.Shows(patch, kBlue));
  auto q = ReadQuiet(std::chrono::milliseconds(2500));
  EXPECT_EQ(q.frames, 0);
  EXPECT_LE(q.held, 4);

  // Two paints 45 ms apart, mostly between two reads of the host: both reach the picture.
  const Rgb colours[] = {{200, 40, 40}, {40, 180, 60}, {220, 200, 30}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Rect a{20 + 100 * round, 300, 80 + 100 * round, 340};
    Rect b{400, 20 + 60 * round, 460, 60 + 60 * round};
    paint_->Fill(win_, a.x0, a.y0, a.Width(), a.Height(), colours[round]);
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    paint_->Fill(win_, b.x0, b.y0, b.Width(), b.Height(), colours[round]);
    bool both = ReadUntil(std::chrono::seconds(5), [&](const screen::Msg&) {
      return picture_.Shows(a, colours[round]) && picture_.Shows(b, colours[round]);
    });
    EXPECT_TRUE(both) << "first paint shown: " << picture_.Shows(a, colours[round])
                      << ", second: " << picture_.Shows(b, colours[round]);
  }
}

TEST_F(StillScreenE2E, AChangeOnAStillScreenComesWithoutWaitingForTheNextRead) {
  // At 5 frames a second the host reads the bus every 200 ms; a change painted right after a
  // read (a held note follows a read that found the screen still) reaches the viewer. That the
  // host takes it on the change rather than at its next read is the unit test's
  // (HostCapture.AChangeIsTakenWhenItComes...); how soon it comes, stillscreen_bench's figure.
  OpenViewer(true, 5);
  ASSERT_FALSE(HasFatalFailure());
  int before = 0;
  ASSERT_TRUE(WaitSharp(&before)) << viewer_->err().Message();
  const Rgb colours[] = {{200, 40, 40}, {40, 180, 60}, {220, 200, 30}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ReadUntil(kWait, [](const screen::Msg& m) {
      return m.type == screen::MsgStreamStats && screen::DecodeStreamStats(m.payload).Held;
    }));
    const Rect patch{40 + 150 * round, 200, 120 + 150 * round, 260};
    paint_->Fill(win_, patch.x0, patch.y0, patch.Width(), patch.Height(), colours[round]);
    ASSERT_TRUE(ReadUntil(
        kWait, [&](const screen::Msg&) { return picture_.Shows(patch, colours[round]); }));
  }
}

TEST_F(StillScreenE2E, AnH264ViewerSeesThePaintedColours) {
  OpenViewer(false, 15, "h264");
  ASSERT_FALSE(HasFatalFailure());
  screen::pixelDecoder decoder;
  std::optional<Bytes> shown;  // the last picture decoded: MsgPixels, RGBA rows of 640 pixels
  auto at = [&](int x, int y) { return shown->data() + 5 + (std::size_t(y) * 640 + x) * 4; };
  auto shows = [&](Rect r, Rgb c) {
    return shown && shown->size() == 5 + 640 * 480 * 4 &&
           Near(at((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2), c) && Near(at(r.x0 + 2, r.y0 + 2), c) &&
           Near(at(r.x1 - 3, r.y1 - 3), c);
  };
  auto showsUntil = [&](auto done) {
    return ReadUntil(kWait, [&](const screen::Msg& m) {
      if (m.type != screen::MsgFrameV2) return false;
      if (auto px = decoder.Frame(m.payload)) shown = std::move(px);
      return done();
    });
  };
  ASSERT_TRUE(showsUntil([&] {
    return shows({0, 0, 640, 480}, kWhite);
  })) << viewer_->err().Message();
  // Colours whose chroma is far from grey, on both sides of the picture and at odd edges: the
  // host's RGBA to NV12 conversion keeps each channel.
  const Rgb colours[] = {{200, 40, 60}, {30, 160, 220}, {230, 210, 20}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Rect patch{33 + 190 * round, 101 + 40 * round, 151 + 190 * round, 203 + 40 * round};
    paint_->Fill(win_, patch.x0, patch.y0, patch.Width(), patch.Height(), colours[round]);
    EXPECT_TRUE(showsUntil([&] { return shows(patch, colours[round]); }));
    EXPECT_TRUE(shows({0, 0, 30, 30}, kWhite));
  }
}

}  // namespace
}  // namespace qel::agent2
