// The viewer page in a real browser: headless chromium loads the page from a LocalViewer that a
// fake host feeds, paints the host's JPEG or H.264 frames (checked by a screenshot's colours), and
// mouse and keys on the page reach the host; the tool bar, the auto view, zooming and full screen
// are driven the same way. The browser is driven over its DevTools protocol.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
extern "C" {
#include <x264.h>
}

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/io.h"
#include "base/pipe.h"
#include "jpeg444/jpeg444.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/temproot_testutil.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/browser_testutil.h"
#include "screen/viewer/localviewer.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;
using netutil::MessageType;

// A JPEG of w × h whose left half is red and right half blue.
Bytes twoColourJPEG(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      bool left = x < w / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
      p[3] = 255;
    }
  BytesWriter out;
  jpeg444::Options o{.Quality = 90};
  Error e = jpeg444::Encode(out, jpeg444::RGBAImage{px.data(), w * 4, {0, 0, w, h}}, &o);
  EXPECT_FALSE(e) << e.Message();
  return out.data();
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; i++)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

// H.264 frames of a w × h picture whose left half is red and right half blue, as the host sends
// them: length-prefixed NAL units, with the decoder configuration (avcC) in the frame head. Every
// frame is a key frame, or with only_first_key only the first. With view_h, only the top view_h
// rows are the screen, as the head says, and the rows below are white padding (a host codes
// whole macroblocks).
class h264Source {
 public:
  h264Source(int w, int h, bool only_first_key = false, int view_h = 0)
      : w_(w), h_(h), view_h_(view_h), only_first_key_(only_first_key) {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 1;
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
    if (!enc_) return;
    x264_nal_t* nals = nullptr;
    int n = 0;
    x264_encoder_headers(enc_, &nals, &n);
    Bytes sps, pps;
    for (int i = 0; i < n; i++) {
      Bytes unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
      if (nals[i].i_type == NAL_SPS) sps = unit;
      if (nals[i].i_type == NAL_PPS) pps = unit;
    }
    if (sps.size() < 4 || pps.empty()) return;
    Bytes avcc{1, sps[1], sps[2], sps[3], 0xff, 0xe1};
    PutU16(avcc, static_cast<std::uint16_t>(sps.size()));
    PutBytes(avcc, ByteView(sps));
    PutU8(avcc, 1);
    PutU16(avcc, static_cast<std::uint16_t>(pps.size()));
    PutBytes(avcc, ByteView(pps));
    avcc_ = Base64Encode(ByteView(avcc));
    codec_ = fmt::format("avc1.{:02X}{:02X}{:02X}", sps[1], sps[2], sps[3]);
    x264_picture_alloc(&pic_, X264_CSP_I420, w, h);
    allocated_ = true;
    // BT.601 limited range: red is Y 81, U 90, V 240; blue is Y 41, U 240, V 110.
    // White padding: Y 235, U and V 128.
    const int screen = view_h > 0 ? view_h : h;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        pic_.img.plane[0][y * pic_.img.i_stride[0] + x] = y >= screen ? 235 : x < w / 2 ? 81 : 41;
    for (int y = 0; y < h / 2; y++)
      for (int x = 0; x < w / 2; x++) {
        bool pad = 2 * y >= screen;
        pic_.img.plane[1][y * pic_.img.i_stride[1] + x] = pad ? 128 : x < w / 4 ? 90 : 240;
        pic_.img.plane[2][y * pic_.img.i_stride[2] + x] = pad ? 128 : x < w / 4 ? 240 : 110;
      }
  }
  ~h264Source() {
    if (allocated_) x264_picture_clean(&pic_);
    if (enc_) x264_encoder_close(enc_);
  }
  bool ok() const { return enc_ && allocated_; }

  // The next frame as a MsgFrameV2; every one a key frame unless only the first is, so a page
  // that joins late starts at once.
  Msg Next() {
    x264_picture_t out;
    pic_.i_pts = static_cast<std::int64_t>(seq_);
    bool key = !only_first_key_ || seq_ == 0 || want_key_.exchange(false);
    pic_.i_type = key ? X264_TYPE_IDR : X264_TYPE_P;
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(enc_, &nals, &n, &pic_, &out);
    Bytes sample;
    if (size > 0) sample.assign(nals[0].p_payload, nals[0].p_payload + size);
    FrameV2Meta m;
    m.Seq = ++seq_;
    m.Codec = "h264";
    m.Width = w_;
    m.Height = h_;
    if (view_h_ > 0) {
      m.ViewW = w_;
      m.ViewH = view_h_;
    }
    m.Keyframe = out.b_keyframe != 0;
    m.TimestampUS = static_cast<std::int64_t>(seq_) * 33333;
    m.AvcCodec = codec_;
    m.AvcC = avcc_;
    return Msg{MsgFrameV2, EncodeFrameV2(sample, m)};
  }

  // The next frame a key frame, as a host does after a viewer's capabilities.
  void WantKey() { want_key_ = true; }

 private:
  int w_, h_, view_h_;
  bool only_first_key_;
  std::atomic<bool> want_key_{false};
  x264_t* enc_ = nullptr;
  x264_picture_t pic_{};
  bool allocated_ = false;
  std::string avcc_, codec_;
  std::uint64_t seq_ = 0;
};

// The fake host: sends its hello and the same JPEG frame every 200 ms, and collects the mouse
// messages that come back.
class FakeHost {
 public:
  using NextFrame = std::function<Msg()>;
  FakeHost(std::shared_ptr<PipeConn> conn, int w, int h, Bytes jpeg)
      : FakeHost(conn, w, h, jpegFrames(w, h, std::move(jpeg))) {}
  // With wait_for_viewer the frames start once the page's first message (its quality) arrived,
  // so that the page sees the stream's first frame.
  // on_viewer sees every message from the page as it arrives.
  FakeHost(std::shared_ptr<PipeConn> conn, int w, int h, NextFrame next,
           bool wait_for_viewer = false, std::function<void(const Msg&)> on_viewer = nullptr)
      : conn_(std::move(conn)) {
    writer_ = std::thread([this, w, h, next, wait_for_viewer] {
      Bytes hello;
      PutU16(hello, static_cast<std::uint16_t>(w));
      PutU16(hello, static_cast<std::uint16_t>(h));
      if (Write(MsgHello, hello)) return;
      std::unique_lock lk(mu_);
      if (wait_for_viewer) cv_.wait(lk, [this] { return stop_ || !got_.empty(); });
      while (!stop_) {
        lk.unlock();
        Msg f = next();
        if (Write(f.type, f.payload)) return;
        lk.lock();
        cv_.wait_for(lk, 200ms, [this] { return stop_; });
      }
    });
    reader_ = std::thread([this, on_viewer] {
      for (;;) {
        auto m = ReadMsg(*conn_);
        if (!m) return;
        if (on_viewer) on_viewer(*m);
        std::lock_guard lk(mu_);
        got_.push_back(std::move(*m));
        cv_.notify_all();
      }
    });
  }
  ~FakeHost() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    (void)conn_->Close();
    writer_.join();
    reader_.join();
  }

  // The first message of type that matches, waiting at most d.
  std::optional<Bytes> Wait(std::uint8_t type, const std::function<bool(const Bytes&)>& match,
                            Duration d) {
    std::unique_lock lk(mu_);
    std::optional<Bytes> found;
    cv_.wait_for(lk, d, [&] {
      for (const Msg& m : got_)
        if (m.type == type && match(m.payload)) {
          found = m.payload;
          return true;
        }
      return false;
    });
    return found;
  }
  // The first mouse message with the given action.
  std::optional<Bytes> WaitMouse(int action, Duration d) {
    return Wait(
        MsgMouse, [action](const Bytes& p) { return p.size() == 7 && p[5] == action; }, d);
  }
  // Sends a message to the page as the host.
  Error Write(std::uint8_t type, const Bytes& payload) {
    std::lock_guard lk(write_mu_);
    return WriteMsg(*conn_, type, payload);
  }
  // Where the first message of type that matches stands among all that arrived; -1 when none.
  int Index(std::uint8_t type, const std::function<bool(const Bytes&)>& match) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < got_.size(); i++)
      if (got_[i].type == type && match(got_[i].payload)) return static_cast<int>(i);
    return -1;
  }
  // How many messages of type arrived so far.
  int Count(std::uint8_t type) {
    std::lock_guard lk(mu_);
    return static_cast<int>(
        std::count_if(got_.begin(), got_.end(), [type](const Msg& m) { return m.type == type; }));
  }

 private:
  static NextFrame jpegFrames(int w, int h, Bytes jpeg) {
    Bytes frame;
    PutU16(frame, static_cast<std::uint16_t>(w));
    PutU16(frame, static_cast<std::uint16_t>(h));
    PutBytes(frame, ByteView(jpeg));
    return [frame] { return Msg{MsgFrame, frame}; };
  }

  std::shared_ptr<PipeConn> conn_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Msg> got_;
  std::thread writer_, reader_;
};

class BrowserE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    page_.reset();
    host_.reset();
    browser_.reset();
    cancel_();
    if (stream_.joinable()) stream_.join();
    viewer_.reset();
  }

  // Starts the browser on url and returns the DevTools address of the page.
  std::string StartBrowser(const std::string& chromium, const std::string& url) {
    browser_ = std::make_unique<testing::HeadlessBrowser>();
    return browser_->Start(chromium, url);
  }

  // The viewer with a fake host of a 400 × 300 frame, and the browser on its page at 1200 × 600,
  // where the auto view scales the frame by 2 and centres it (x 200 to 1000). Skips without
  // chromium.
  // h264FirstKeyOnly: the stream's first frame waits for the page; h264JoinLate: the page joins
  // after the stream's only key frame, which comes again when the page asks; h264Padded: frames
  // coded 400 × 304 whose head names the top 300 rows as the screen.
  enum class Source { jpeg, h264, h264FirstKeyOnly, h264JoinLate, h264Padded };
  void OpenPage(bool h264 = false) { OpenPage(h264 ? Source::h264 : Source::jpeg); }
  void OpenPage(Source source) {
    std::string chromium = testing::FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    auto v = StartLocalViewer(ctx_);
    ASSERT_TRUE(v) << v.error().Message();
    viewer_ = v->first;
    auto [hostEnd, viewEnd] = Pipe();
    stream_ = std::thread([this, s = viewEnd] { (void)viewer_->ServeStream(ctx_, s); });
    if (source != Source::jpeg) {
      bool firstOnly = source == Source::h264FirstKeyOnly || source == Source::h264JoinLate;
      bool padded = source == Source::h264Padded;
      auto src = std::make_shared<h264Source>(400, padded ? 304 : 300, firstOnly, padded ? 300 : 0);
      ASSERT_TRUE(src->ok()) << "x264 could not be opened";
      host_ = std::make_unique<FakeHost>(
          hostEnd, 400, 300, [src] { return src->Next(); }, source == Source::h264FirstKeyOnly,
          [src](const Msg& m) {
            if (m.type == MsgCapabilities) src->WantKey();
          });
    } else {
      host_ = std::make_unique<FakeHost>(hostEnd, 400, 300, twoColourJPEG(400, 300));
    }
    std::string pageURL = StartBrowser(chromium, v->second);
    ASSERT_FALSE(pageURL.empty());
    auto page = testing::DialDevTools(pageURL);
    ASSERT_TRUE(page) << page.error().Message();
    page_ = std::move(*page);
    ASSERT_TRUE(page_->Call(
        "Emulation.setDeviceMetricsOverride",
        {{"width", 1200}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}}));
    // The page target exists before its document has loaded.
    bool loaded = false;
    for (int i = 0; i < 200 && !loaded; i++) {
      loaded = Eval("location.href + ' ' + document.readyState") == v->second + " complete";
      if (!loaded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loaded) << "the page did not load";
  }

  // Takes screenshots until the frame shows: red on the left, blue on the right.
  void WaitPainted() {
    std::optional<testing::RGBA> shot;
    bool painted = false;
    for (int i = 0; i < 100 && !painted; i++) {
      auto r = page_->Call("Page.captureScreenshot", {{"format", "png"}});
      ASSERT_TRUE(r) << r.error().Message();
      auto png = Base64Decode((*r).value("data", ""));
      ASSERT_TRUE(png);
      shot = testing::DecodePNG(*png);
      ASSERT_TRUE(shot);
      ASSERT_EQ(shot->w, 1200);
      ASSERT_EQ(shot->h, 600);
      painted = near(shot->At(400, 450), {255, 0, 0}) && near(shot->At(800, 450), {0, 0, 255}) &&
                near(shot->At(400, 150), {255, 0, 0}) && near(shot->At(100, 450), {22, 22, 22});
      if (!painted) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(painted) << "left " << ::testing::PrintToString(shot->At(400, 450)) << ", right "
                         << ::testing::PrintToString(shot->At(800, 450)) << ", outside "
                         << ::testing::PrintToString(shot->At(100, 450));
  }

  // Saves a screenshot of the page as build/<preset>/ui/screenshots/NAME.png.
  void SaveShot(const std::string& name) {
    auto r = page_->Call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(r) << r.error().Message();
    auto png = Base64Decode((*r).value("data", ""));
    ASSERT_TRUE(png);
    auto dir = std::filesystem::path(QEL_TEST_BINARY_DIR) / "ui" / "screenshots";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
  }
  // Waits (at most 10 s) until the script expression is true.
  bool WaitTrue(const std::string& expr) {
    for (int i = 0; i < 200; i++) {
      if (Eval(expr) == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The page's status text (reflected on the status dot).
  std::string Status() {
    nlohmann::json v = Eval("document.getElementById('dot').dataset.status || ''");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // The value of a script expression (returned by value).
  nlohmann::json Eval(const std::string& expr) {
    auto r = page_->Call("Runtime.evaluate",
                         {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return nullptr;
    if (r->contains("exceptionDetails")) ADD_FAILURE() << expr << ": " << (*r)["exceptionDetails"];
    return (*r)["result"].value("value", nlohmann::json());
  }

  void Mouse(const char* type, double x, double y, int buttons = 0, const char* button = "left") {
    // A move with a button held names that button, as a real drag does.
    nlohmann::json ev = {{"type", type}, {"x", x}, {"y", y}, {"buttons", buttons}};
    if (std::string_view(type) != "mouseMoved") {
      ev["button"] = button;
      ev["clickCount"] = 1;
    } else if (buttons != 0) {
      ev["button"] = button;
    }
    ASSERT_TRUE(page_->Call("Input.dispatchMouseEvent", ev));
  }

  void Key(const char* type, const char* key, const char* code, int keyCode) {
    ASSERT_TRUE(page_->Call(
        "Input.dispatchKeyEvent",
        {{"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", keyCode}}));
  }

  std::pair<Context, CancelFunc> cc_ = WithCancel(Context());
  Context& ctx_ = cc_.first;
  CancelFunc& cancel_ = cc_.second;
  std::shared_ptr<LocalViewer> viewer_;
  std::thread stream_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<testing::DevTools> page_;
  std::unique_ptr<testing::HeadlessBrowser> browser_;
};

TEST_F(BrowserE2E, PagePaintsHostJPEGAndClickReachesHost) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;

  // A left click at page (800, 450) is picture pixel (300, 225).
  Mouse("mouseMoved", 800, 450);
  Mouse("mousePressed", 800, 450, 1);
  Mouse("mouseReleased", 800, 450);
  auto down = host_->WaitMouse(1, 10s);
  ASSERT_TRUE(down) << "no mouse press reached the host";
  EXPECT_EQ(GetU16(*down, 0), 300);
  EXPECT_EQ(GetU16(*down, 2), 225);
  EXPECT_EQ((*down)[4], 1);  // left button
  auto up = host_->WaitMouse(2, 10s);
  ASSERT_TRUE(up) << "no mouse release reached the host";
  EXPECT_EQ(GetU16(*up, 0), 300);
  EXPECT_EQ(GetU16(*up, 2), 225);
}

TEST_F(BrowserE2E, PageDecodesHostH264) {
  OpenPage(true);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(Eval("typeof VideoDecoder"), "function") << "this browser has no video decoder";
  WaitPainted();
  if (HasFatalFailure()) return;
  // A page that gave H.264 up would have asked the host for JPEG.
  EXPECT_EQ(host_->Count(MsgCapabilities), 0);
}

TEST_F(BrowserE2E, ToolBarDragIsStoredAndKeptAfterReload) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;
  const std::string barLeft = "document.getElementById('bar').getBoundingClientRect().left";
  nlohmann::json pill = Eval(
      "(() => { const r = document.getElementById('hostpill').getBoundingClientRect();"
      " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  ASSERT_TRUE(pill.is_array());
  double x = pill[0], y = pill[1];
  // The bar is centred on its contents, which grow once the stream's first figures arrive: its
  // place is read once it has held still for a few looks (5 s at most).
  double left0 = Eval(barLeft);
  for (int same = 0, i = 0; same < 4 && i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    double now = Eval(barLeft);
    same = now == left0 ? same + 1 : 0;
    left0 = now;
  }
  // A press and a move of 2 px is no drag yet.
  Mouse("mousePressed", x, y, 1);
  Mouse("mouseMoved", x - 2, y, 1);
  EXPECT_DOUBLE_EQ(Eval(barLeft).get<double>(), left0);
  for (int dx = 20; dx <= 100; dx += 20) Mouse("mouseMoved", x - dx, y, 1);
  Mouse("mouseReleased", x - 100, y);
  double left1 = Eval(barLeft);
  EXPECT_NEAR(left1, left0 - 100, 1);
  EXPECT_EQ(Eval("localStorage.getItem('qelScreenBarLeft')"),
            std::to_string(static_cast<int>(std::lround(left1))));
  // Dragged far past the left side, the bar stops 14 px from it.
  Mouse("mousePressed", x - 100, y, 1);
  for (int dx = 200; dx <= 1000; dx += 200) Mouse("mouseMoved", x - dx, y, 1);
  Mouse("mouseReleased", x - 1000, y);
  EXPECT_DOUBLE_EQ(Eval(barLeft).get<double>(), 14);
  EXPECT_EQ(Eval("localStorage.getItem('qelScreenBarLeft')"), "14");
  // The stored position is applied when the page starts again.
  ASSERT_TRUE(page_->Call("Page.reload"));
  for (int i = 0; i < 100 && Eval("document.readyState") != "complete"; i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_DOUBLE_EQ(Eval(barLeft).get<double>(), 14);
}

TEST_F(BrowserE2E, AutoViewFollowsThePointerAndDragsPan) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;
  // In a page 500 wide the picture (800 wide at scale 2) overflows by 300.
  ASSERT_TRUE(
      page_->Call("Emulation.setDeviceMetricsOverride",
                  {{"width", 500}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  const std::string left = "document.getElementById('screen').getBoundingClientRect().left";
  for (int i = 0; i < 100 && Eval("window.innerWidth") != 500; i++)
    std::this_thread::sleep_for(20ms);
  Mouse("mouseMoved", 499, 450);
  EXPECT_NEAR(Eval(left).get<double>(), -300 * 499.0 / 500, 1);
  Mouse("mouseMoved", 0, 450);
  EXPECT_NEAR(Eval(left).get<double>(), 0, 1);
  // The picture goes on past the right edge only, which a sign there shows.
  EXPECT_EQ(Eval("[document.getElementById('edge-left').hidden,"
                 " document.getElementById('edge-right').hidden]"),
            nlohmann::json::parse("[true, false]"));
  Mouse("mouseMoved", 250, 450);
  EXPECT_NEAR(Eval(left).get<double>(), -150, 1);
  EXPECT_EQ(Eval("[document.getElementById('edge-left').hidden,"
                 " document.getElementById('edge-right').hidden]"),
            nlohmann::json::parse("[false, false]"));
  // A middle-button drag moves the picture by the pointer's way and leaves the auto view.
  Mouse("mousePressed", 250, 450, 4, "middle");
  Mouse("mouseMoved", 300, 450, 4, "middle");
  Mouse("mouseMoved", 350, 450, 4, "middle");
  Mouse("mouseReleased", 350, 450, 0, "middle");
  EXPECT_NEAR(Eval(left).get<double>(), -50, 1);
  Mouse("mouseMoved", 0, 450);
  EXPECT_NEAR(Eval(left).get<double>(), -50, 1) << "still following the pointer";
  // A left drag while Space is held pans too; that Space is not sent.
  Eval("document.getElementById('screen').focus(); true");
  Key("keyDown", " ", "Space", 32);
  Mouse("mousePressed", 250, 450, 1);
  Mouse("mouseMoved", 225, 450, 1);
  Mouse("mouseMoved", 200, 450, 1);
  Mouse("mouseReleased", 200, 450);
  Key("keyUp", " ", "Space", 32);
  EXPECT_NEAR(Eval(left).get<double>(), -100, 1);
  // The plain moves went to the host; neither press nor the Space did.
  ASSERT_TRUE(host_->WaitMouse(0, 10s));
  EXPECT_FALSE(host_->WaitMouse(1, 0ms));
  EXPECT_EQ(host_->Count(MsgKeyInput), 0);
}

TEST_F(BrowserE2E, WheelZoomKeepsThePointUnderThePointer) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;
  // In a page 500 × 600 the auto view shows the 400 × 300 frame at scale 2 (800 × 600).
  ASSERT_TRUE(
      page_->Call("Emulation.setDeviceMetricsOverride",
                  {{"width", 500}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  for (int i = 0; i < 100 && Eval("window.innerWidth") != 500; i++)
    std::this_thread::sleep_for(20ms);
  // The frame point under page point (x, y), and the picture's width.
  auto under = [&](double x, double y) {
    nlohmann::json r = Eval(
        "(() => { const r = document.getElementById('screen').getBoundingClientRect();"
        " return [(" +
        std::to_string(x) + " - r.left) * 400 / r.width, (" + std::to_string(y) +
        " - r.top) * 300 / r.height, r.width]; })()");
    EXPECT_TRUE(r.is_array());
    return r.is_array() ? std::array<double, 3>{r[0], r[1], r[2]} : std::array<double, 3>{};
  };
  auto wheel = [&](double x, double y, double dy, int modifiers) {
    ASSERT_TRUE(page_->Call("Input.dispatchMouseEvent", {{"type", "mouseWheel"},
                                                         {"x", x},
                                                         {"y", y},
                                                         {"deltaX", 0},
                                                         {"deltaY", dy},
                                                         {"modifiers", modifiers}}));
  };
  auto waitWidth = [&](double x, double y, double width) {
    for (int i = 0; i < 100 && std::abs(under(x, y)[2] - width) > 0.5; i++)
      std::this_thread::sleep_for(20ms);
    return under(x, y);
  };
  constexpr int kCtrl = 2;
  Mouse("mouseMoved", 100, 300);
  auto before = under(100, 300);
  EXPECT_NEAR(before[2], 800, 0.5);
  // Ctrl with the wheel up zooms in by 1.12 around the pointer.
  wheel(100, 300, -100, kCtrl);
  auto after = waitWidth(100, 300, 800 * 1.12);
  EXPECT_NEAR(after[2], 800 * 1.12, 0.5);
  EXPECT_NEAR(after[0], before[0], 0.5);
  EXPECT_NEAR(after[1], before[1], 0.5);
  // Now in custom mode, a plain wheel zooms too, around the new pointer place.
  before = under(400, 500);
  wheel(400, 500, -100, 0);
  after = waitWidth(400, 500, 800 * 1.12 * 1.12);
  EXPECT_NEAR(after[2], 800 * 1.12 * 1.12, 0.5);
  EXPECT_NEAR(after[0], before[0], 0.5);
  EXPECT_NEAR(after[1], before[1], 0.5);
  // Ctrl+0 returns to auto, where a plain wheel goes to the host: the first wheel the host saw
  // is that one (down), so the zooming wheels were not sent.
  Eval("document.getElementById('screen').focus(); true");
  ASSERT_TRUE(page_->Call("Input.dispatchKeyEvent", {{"type", "keyDown"},
                                                     {"key", "0"},
                                                     {"code", "Digit0"},
                                                     {"windowsVirtualKeyCode", 48},
                                                     {"modifiers", kCtrl}}));
  ASSERT_TRUE(page_->Call("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                                     {"key", "0"},
                                                     {"code", "Digit0"},
                                                     {"windowsVirtualKeyCode", 48},
                                                     {"modifiers", kCtrl}}));
  EXPECT_NEAR(waitWidth(250, 300, 800)[2], 800, 0.5);
  wheel(250, 300, 100, 0);
  auto sent = host_->WaitMouse(3, 10s);
  ASSERT_TRUE(sent) << "the plain wheel did not reach the host";
  EXPECT_EQ((*sent)[6], 0xff) << "a zooming wheel was sent to the host";
  EXPECT_EQ(host_->Count(MsgKeyInput), 0) << "Ctrl+0 was sent to the host";
}

TEST_F(BrowserE2E, EscapeLeavesTheHostingWindowsFullScreenAndIsNotSent) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;
  // A hosting window with its own full screen, which records what it was asked.
  Eval(
      "window.__asked = []; window.qelSetFullscreen = (on) => { window.__asked.push(on);"
      " return Promise.resolve(); }; true");
  Eval("document.getElementById('btnFull').click(); true");
  EXPECT_EQ(Eval("document.getElementById('btnFull').textContent"), "Выйти");
  Eval("document.getElementById('screen').focus(); true");
  Key("keyDown", "Escape", "Escape", 27);
  Key("keyUp", "Escape", "Escape", 27);
  EXPECT_EQ(Eval("window.__asked"), nlohmann::json::parse("[true, false]"));
  EXPECT_EQ(Eval("document.getElementById('btnFull').textContent"), "Полный экран");
  // Out of full screen, Escape goes to the host as its scan code (kind 2, scan 0x01).
  Key("keyDown", "Escape", "Escape", 27);
  auto key = host_->Wait(
      MsgKeyInput, [](const Bytes& p) { return p.size() >= 6 && p[1] == 1; }, 10s);
  ASSERT_TRUE(key) << "no key reached the host";
  EXPECT_EQ((*key)[0], 2);
  EXPECT_EQ(GetU16(*key, 4), 1);
  EXPECT_EQ(host_->Count(MsgKeyInput), 1) << "the Escape that left full screen was sent";
}

// A browser without a hardware decoder refuses the page's first decoder, which prefers
// hardware; the decoder of the browser's own choice then takes the stream's only key frame and
// the frames after it at once, rather than the page waiting for a key frame that may not come.
TEST_F(BrowserE2E, H264StartsWhenTheHardwareDecoderIsRefused) {
  OpenPage(Source::h264FirstKeyOnly);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(Eval("typeof VideoDecoder"), "function") << "this browser has no video decoder";
  WaitPainted();
  if (HasFatalFailure()) return;
  EXPECT_EQ(host_->Count(MsgCapabilities), 0) << "the page had to ask again, or gave H.264 up";
}

// A page that joins an H.264 stream after its key frame asks the host for another and shows the
// picture, rather than staying dark until the stream's next key frame (10 s or more).
TEST_F(BrowserE2E, H264PageThatJoinsLateAsksForAKeyFrame) {
  OpenPage(Source::h264JoinLate);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(Eval("typeof VideoDecoder"), "function") << "this browser has no video decoder";
  WaitPainted();
  if (HasFatalFailure()) return;
  // The page's ask listed H.264: it has not given it up.
  auto caps = host_->Wait(
      MsgCapabilities, [](const Bytes&) { return true; }, 0ms);
  ASSERT_TRUE(caps);
  EXPECT_NE(std::string(AsString(*caps)).find("\"h264\""), std::string::npos) << AsString(*caps);
}

// The host codes whole macroblocks and names the visible part in each frame's head: the page
// shows that part as the picture (400 × 300, scaled by 2 to fill the height), not the padding
// rows below it, and no sign says the picture goes on.
TEST_F(BrowserE2E, H264PictureIsTheVisiblePartTheHostNames) {
  OpenPage(Source::h264Padded);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(Eval("typeof VideoDecoder"), "function") << "this browser has no video decoder";
  WaitPainted();
  if (HasFatalFailure()) return;
  SaveShot("browser-h264-visible-part");
  EXPECT_EQ(Eval("(() => { const c = document.getElementById('screen');"
                 " return [c.width, c.height, c.style.width, c.style.height]; })()"),
            nlohmann::json::array({400, 300, "800px", "600px"}));
  EXPECT_EQ(Eval("['left', 'right', 'top', 'bottom'].filter((s) => "
                 "!document.getElementById('edge-' + s).hidden)"),
            nlohmann::json::array());
  auto r = page_->Call("Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(r) << r.error().Message();
  auto png = Base64Decode((*r).value("data", ""));
  ASSERT_TRUE(png);
  auto shot = testing::DecodePNG(*png);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(near(shot->At(400, 597), {255, 0, 0}))
      << "the bottom rows: " << ::testing::PrintToString(shot->At(400, 597));
  EXPECT_TRUE(near(shot->At(800, 597), {0, 0, 255}))
      << "the bottom rows: " << ::testing::PrintToString(shot->At(800, 597));
}

// Ctrl+V after a local copy: the copied text reaches the host before the V that pastes it, and
// the keys after it keep their order. The window becoming visible again pushes the clipboard too.
TEST_F(BrowserE2E, CtrlVReachesTheHostAfterTheLocalCopy) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;
  // The page may use the clipboard, as a user lets it.
  ASSERT_TRUE(page_->Call("Browser.grantPermissions",
                          {{"permissions", {"clipboardReadWrite", "clipboardSanitizedWrite"}}}));
  ASSERT_TRUE(page_->Call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}));
  Eval("document.getElementById('screen').focus(); true");
  ASSERT_EQ(Eval("navigator.clipboard.writeText('копия 42').then(() => true)"), true);
  ASSERT_EQ(host_->Count(MsgClipboard), 0) << "the copy went before any key asked for it";
  constexpr int kCtrl = 2;
  auto key = [&](const char* type, const char* k, const char* code, int vk, int mods) {
    ASSERT_TRUE(page_->Call("Input.dispatchKeyEvent", {{"type", type},
                                                       {"key", k},
                                                       {"code", code},
                                                       {"windowsVirtualKeyCode", vk},
                                                       {"modifiers", mods}}));
  };
  key("keyDown", "Control", "ControlLeft", 17, kCtrl);
  key("keyDown", "v", "KeyV", 86, kCtrl);
  key("keyUp", "v", "KeyV", 86, kCtrl);
  key("keyUp", "Control", "ControlLeft", 17, 0);
  auto text = [](const std::string& want) {
    return [want](const Bytes& p) { return AsString(p) == want; };
  };
  auto scan = [](int code, bool down) {
    return [code, down](const Bytes& p) {
      return p.size() >= 10 && p[0] == 2 && ((p[1] & 1) != 0) == down && GetU16(p, 4) == code;
    };
  };
  ASSERT_TRUE(host_->Wait(MsgClipboard, text("копия 42"), 10s)) << "the copy never came";
  ASSERT_TRUE(host_->Wait(MsgKeyInput, scan(0x1d, false), 10s)) << "the keys never came";
  int clip = host_->Index(MsgClipboard, text("копия 42"));
  int ctrlDown = host_->Index(MsgKeyInput, scan(0x1d, true));
  int vDown = host_->Index(MsgKeyInput, scan(0x2f, true));
  int vUp = host_->Index(MsgKeyInput, scan(0x2f, false));
  int ctrlUp = host_->Index(MsgKeyInput, scan(0x1d, false));
  EXPECT_LT(ctrlDown, vDown);
  EXPECT_LT(clip, vDown) << "Ctrl+V reached the host before its text";
  EXPECT_LT(vDown, vUp);
  EXPECT_LT(vUp, ctrlUp);

  // Visible again: the clipboard as it is now goes to the host.
  ASSERT_EQ(Eval("navigator.clipboard.writeText('вторая копия').then(() => true)"), true);
  Eval("document.dispatchEvent(new Event('visibilitychange')); true");
  EXPECT_TRUE(host_->Wait(MsgClipboard, text("вторая копия"), 10s))
      << "becoming visible did not push the clipboard";
  // On a Cyrillic layout the same key gives "м": still Ctrl+V.
  ASSERT_EQ(Eval("navigator.clipboard.writeText('третья копия').then(() => true)"), true);
  key("keyDown", "Control", "ControlLeft", 17, kCtrl);
  key("keyDown", "м", "KeyV", 86, kCtrl);
  key("keyUp", "м", "KeyV", 86, kCtrl);
  key("keyUp", "Control", "ControlLeft", 17, 0);
  EXPECT_TRUE(host_->Wait(MsgClipboard, text("третья копия"), 10s))
      << "Ctrl+V on a Cyrillic layout did not push the clipboard";
}

// Files chosen while an upload runs are refused with their reason on screen; once the host has
// answered the first, the next choice goes.
TEST_F(BrowserE2E, ASecondUploadWhileOneRunsIsRefused) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;
  auto dir = platform::testing::MakeTempDir();
  std::ofstream(dir / "first.txt") << std::string(1000, 'a');
  std::ofstream(dir / "second.txt") << "b";
  auto doc = page_->Call("DOM.getDocument");
  ASSERT_TRUE(doc) << doc.error().Message();
  auto input = page_->Call("DOM.querySelector",
                           {{"nodeId", (*doc)["root"]["nodeId"]}, {"selector", "#fileInput"}});
  ASSERT_TRUE(input) << input.error().Message();
  auto choose = [&](const std::filesystem::path& f) {
    ASSERT_TRUE(page_->Call("DOM.setFileInputFiles",
                            {{"files", {f.string()}}, {"nodeId", (*input)["nodeId"]}}));
  };
  auto named = [](const std::string& name) {
    return [name](const Bytes& p) {
      return p.size() >= 15 && p[0] == 1 && AsString(ByteView(p).subspan(15)) == name;
    };
  };
  // The host takes the first file's head and does not answer yet.
  choose(dir / "first.txt");
  auto meta = host_->Wait(MsgFileMeta, named("first.txt"), 10s);
  ASSERT_TRUE(meta) << "the first upload did not start";
  choose(dir / "second.txt");
  const std::string busy = "файл: другая передача уже идёт";
  EXPECT_TRUE(WaitTrue("document.getElementById('toast').textContent === '" + busy +
                       "' && !document.getElementById('toast').hidden"))
      << "the refusal is not shown";
  EXPECT_EQ(Status(), busy);
  SaveShot("viewer-page-upload-busy");
  // The host refuses the first: the next choice starts.
  Bytes refuse;
  PutU32(refuse, GetU32(*meta, 1));
  PutU8(refuse, 1);
  std::string reason = "нет места";
  PutU16(refuse, static_cast<std::uint16_t>(reason.size()));
  PutBytes(refuse, AsBytes(reason));
  ASSERT_FALSE(host_->Write(MsgFileAck, refuse));
  EXPECT_TRUE(WaitTrue("document.getElementById('dot').dataset.status === 'файл: нет места'"));
  choose(dir / "second.txt");
  EXPECT_TRUE(host_->Wait(MsgFileMeta, named("second.txt"), 10s)) << "the next choice did not go";
  EXPECT_EQ(host_->Count(MsgFileMeta), 2);
  // A new host stream (its capabilities open it) ends the upload of the old one at once, and
  // the next choice goes again.
  std::string caps = R"({"protocol_version":2,"role":"host","codecs":["jpeg"]})";
  ASSERT_FALSE(host_->Write(MsgCapabilities, Bytes(caps.begin(), caps.end())));
  EXPECT_TRUE(WaitTrue("document.getElementById('dot').dataset.status === 'файл: нет соединения'"))
      << Status();
  choose(dir / "second.txt");
  for (int i = 0; i < 200 && host_->Count(MsgFileMeta) < 3; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host_->Count(MsgFileMeta), 3)
      << "the choice after the new stream did not go: " << Status();

  // The host's policy: a file over its limit, and any file once uploads are off, never starts.
  auto policy = [&](const char* mode, std::int64_t limit) {
    ASSERT_FALSE(host_->Write(MsgPolicy, EncodePolicy(mode, limit, "")));
  };
  std::ofstream(dir / "big.bin", std::ios::binary) << std::string(2 << 20, 'c');
  Bytes refused;
  PutU32(refused, 3);
  PutU8(refused, 1);
  PutU16(refused, 0);
  ASSERT_FALSE(host_->Write(MsgFileAck, refused));  // the third upload ends
  EXPECT_TRUE(WaitTrue("document.getElementById('dot').dataset.status === 'файл: ошибка'"));
  policy("download", 0);
  EXPECT_TRUE(
      WaitTrue("document.getElementById('btnUpload').disabled &&"
               " document.getElementById('btnUpload').title === 'Отправка файлов выключена'"));
  choose(dir / "second.txt");
  EXPECT_TRUE(WaitTrue("document.getElementById('dot').dataset.status === 'файл: upload disabled'"))
      << Status();
  policy("both", 1 << 20);
  EXPECT_TRUE(WaitTrue("!document.getElementById('btnUpload').disabled"));
  choose(dir / "big.bin");
  EXPECT_TRUE(
      WaitTrue("document.getElementById('dot').dataset.status === 'файл: файл больше лимита 1 МБ'"))
      << Status();
  EXPECT_EQ(host_->Count(MsgFileMeta), 3);
  std::filesystem::remove_all(dir);
}

// Menu entries close their menu; the quality button shows a preset other than auto highlighted;
// host-resolution mode shows in the files button and a hello in it is "live"; no empty version
// label is drawn; the stream's frame rate is counted.
TEST_F(BrowserE2E, MenuEntriesCloseTheirMenuAndTheBarShowsWhatIsChosen) {
  OpenPage();
  if (IsSkipped() || HasFatalFailure()) return;
  WaitPainted();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Eval("document.getElementById('version') === null"), true);
  // While the bar shows, the strip along the top leaves the picture's top rows to the pointer.
  EXPECT_EQ(Eval("document.elementFromPoint(300, 3).id"), "screen");
  struct Case {
    const char* button;
    const char* menu;
    const char* entry;
  };
  for (Case c : {Case{"btnQuality", "menuQuality", "#btnCrisp"},
                 Case{"btnQuality", "menuQuality", "[data-preset=low]"},
                 Case{"btnQuality", "menuQuality", "[data-view=fit]"},
                 Case{"btnQuality", "menuQuality", "[data-keymode=scan]"},
                 Case{"btnFiles", "menuFiles", "#btnUpload"},
                 Case{"btnFiles", "menuFiles", "#btnHostRes"}}) {
    std::string menu = std::string("document.getElementById('") + c.menu + "').hidden";
    Eval(std::string("document.getElementById('") + c.button + "').click(); true");
    ASSERT_EQ(Eval(menu), false) << c.button << " did not open its menu";
    Eval(std::string("document.querySelector('") + c.entry + "').click(); true");
    EXPECT_EQ(Eval(menu), true) << c.entry << " left its menu open";
  }
  // The low preset, highlighted; auto is not.
  EXPECT_EQ(Eval("[document.getElementById('btnQuality').textContent,"
                 " document.getElementById('btnQuality').classList.contains('on')]"),
            nlohmann::json::parse(R"(["Низкое", true])"));
  // Host-resolution mode: asked of the host for the picture area (at least 1280 × 720).
  auto mode = host_->Wait(
      MsgDisplayMode, [](const Bytes& p) { return p.size() == 5 && p[0] == 1; }, 10s);
  ASSERT_TRUE(mode);
  EXPECT_EQ(GetU16(*mode, 1), 1280);
  EXPECT_EQ(GetU16(*mode, 3), 720);
  EXPECT_EQ(Eval("document.getElementById('btnFiles').title"), "Файлы · res↓");
  std::string failed = R"({"state":"capture_failed"})";
  ASSERT_FALSE(host_->Write(MsgHostStatus, Bytes(failed.begin(), failed.end())));
  EXPECT_TRUE(WaitTrue("document.getElementById('dot').dataset.status === 'capture_failed'"));
  Bytes hello;
  PutU16(hello, 400);
  PutU16(hello, 300);
  ASSERT_FALSE(host_->Write(MsgHello, hello));
  EXPECT_TRUE(WaitTrue("document.getElementById('dot').dataset.status === 'live'"))
      << "status " << Status();
  Eval("document.querySelector('[data-preset=auto]').click(); true");
  EXPECT_EQ(Eval("document.getElementById('btnQuality').classList.contains('on')"), false);
  // The compact bar: its own buttons show icons, the menus keep their labels.
  Eval(
      "document.getElementById('btnCompact').click(); "
      "document.getElementById('btnQuality').click(); true");
  EXPECT_EQ(
      Eval("[getComputedStyle(document.getElementById('btnEnd'), '::before').content,"
           " getComputedStyle(document.querySelector('[data-preset=low]')).fontSize !== '0px']"),
      nlohmann::json::parse(R"(["\"✕\"", true])"));
  // The chosen entries stand out from the others.
  EXPECT_EQ(
      Eval("(() => { const bg = (q) => getComputedStyle(document.querySelector(q)).backgroundColor;"
           " return [bg('[data-preset=auto]') !== bg('[data-preset=low]'),"
           " bg('[data-keymode=scan]') !== bg('[data-keymode=vk]')]; })()"),
      nlohmann::json::parse("[true, true]"));
  SaveShot("viewer-page-compact");
  // In a narrow window the bar stays inside it: whole buttons go to a second row, no label
  // breaks.
  ASSERT_TRUE(
      page_->Call("Emulation.setDeviceMetricsOverride",
                  {{"width", 700}, {"height", 500}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  Eval("document.getElementById('btnCompact').click(); true");
  EXPECT_TRUE(
      WaitTrue("(() => { const b = document.getElementById('bar').getBoundingClientRect();"
               " let tallest = 0; for (const e of document.querySelectorAll('#bar > button, "
               ".menuwrap > button'))"
               " tallest = Math.max(tallest, e.getBoundingClientRect().height);"
               " return innerWidth === 700 && b.left >= 0 && b.right <= 700 && tallest < 30; })()"))
      << Eval("JSON.stringify(document.getElementById('bar').getBoundingClientRect())");
  SaveShot("viewer-page-700");
  // Five JPEG frames a second: the 2-second counter says so.
  EXPECT_TRUE(WaitTrue("+document.getElementById('latency').dataset.fps >= 3"))
      << Eval("document.getElementById('latency').dataset.fps");
}

}  // namespace
}  // namespace qel::screen
