// One host stream at 1920x1080 with about 5% of the screen changing per frame, over an in-memory
// pipe to a viewer that reads everything: frames per second, bytes per frame, and the latency
// from the start of a capture to the end of the write of its frame.
//
//   screenhost_bench [seconds=10] [jpeg|h264]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pipe.h"
#include "common/screen_image.h"
#include "platform/fake/fake_displays.h"
#include "product/product.h"
#include "screen/host/host.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

using namespace qel;
using namespace qel::screen;
using Clk = std::chrono::steady_clock;

namespace {

std::mutex g_mu;
std::deque<Clk::time_point> g_captures;  // capture starts of pictures not yet written
std::vector<double> g_latency_ms;
std::int64_t g_frames = 0, g_bytes = 0;
bool g_measure = false;

// A desktop where one 5% region (about 456x228) gets new text every capture, moving around.
class changingCapturer final : public Capturer {
 public:
  changingCapturer() : base_(bench::MakeScreenImage(1920, 1080, 1)) {}
  std::vector<std::string> Capabilities() override { return {"bench"}; }
  std::string Name() override { return "bench"; }
  void Reset() override {}
  CaptureResult Capture(const Context&, const Rect& b) override {
    auto start = Clk::now();
    ++n_;
    int x0 = static_cast<int>((n_ * 131) % (1920 - 456)),
        y0 = static_cast<int>((n_ * 71) % (1080 - 228));
    bench::drawWindow(base_, x0, y0, 456, 228, static_cast<unsigned>(n_));
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()});
    std::copy(base_.rgba.begin(), base_.rgba.end(), img->Pix());
    {
      std::lock_guard lk(g_mu);
      g_captures.push_back(start);
    }
    CaptureResult r;
    r.image = img;
    r.meta.Backend = "bench";
    r.meta.Mode = "bench";
    r.meta.Damage = {Rect{x0 - 1, y0 - 1, x0 + 457, y0 + 229}};
    return r;
  }

 private:
  bench::ScreenImage base_;
  std::int64_t n_ = 0;
};

// The host's end of the pipe: notes when each picture's frame has been written.
class timedConn final : public Conn {
 public:
  explicit timedConn(ConnPtr c) : c_(std::move(c)) {}
  Result<std::size_t> Read(MutableByteView b) override { return c_->Read(b); }
  Result<std::size_t> Write(ByteView b) override {
    auto r = c_->Write(b);
    if (!b.empty() && (b[0] == MsgFrame || b[0] == MsgFrameRects || b[0] == MsgFrameV2)) {
      auto now = Clk::now();
      std::lock_guard lk(g_mu);
      if (!g_captures.empty()) {
        // The frame is of the newest picture taken so far; older ones were skipped.
        auto start = g_captures.back();
        g_captures.clear();
        if (g_measure) {
          g_latency_ms.push_back(std::chrono::duration<double, std::milli>(now - start).count());
          ++g_frames;
          g_bytes += static_cast<std::int64_t>(b.size());
        }
      }
    }
    return r;
  }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string codec = argc > 2 ? argv[2] : "jpeg";
  if (codec == "h264") product::UseV2();  // the product line that offers H.264
  platform::FakeDisplays displays;
  displays.monitors = {{0, 0, 1920, 1080}};
  CodecMemory memory;
  EngineOptions o;
  o.Log = Logger(DiscardWriter());
  o.Capturer = std::make_shared<changingCapturer>();
  o.Displays = &displays;
  o.Remembered = &memory;
  auto engine = NewScreenEngine(std::move(o));
  auto [host, view] = Pipe();
  auto conn = std::make_shared<timedConn>(host);
  auto served = std::async(std::launch::async, [&] { engine->Serve(Context(), conn); });

  Capabilities caps;
  caps.ProtocolVersion = 2;
  caps.Role = "viewer";
  caps.Codecs = {codec};
  caps.Features = {"jpeg_rects"};
  (void)WriteMsg(*view, MsgCapabilities, EncodeCapabilities(caps));
  Bytes q;
  PutU16(q, 1920);
  PutU8(q, 78);
  PutU8(q, 30);
  (void)WriteMsg(*view, MsgQuality, q);

  std::int64_t rects = 0, full = 0, h264 = 0;
  std::thread reader([&] {
    while (true) {
      auto m = ReadMsg(*view);
      if (!m) return;
      std::lock_guard lk(g_mu);
      if (!g_measure) continue;
      if (m->type == MsgFrameRects) ++rects;
      if (m->type == MsgFrame) ++full;
      if (m->type == MsgFrameV2) ++h264;
    }
  });
  // Calm paint reports release the stream's warm-up pace to the asked-for rate.
  auto calm = [&] {
    std::string note = "delta_ms=5 max_delta_ms=10 fps=30";
    (void)WriteMsg(*view, MsgPaintStats, AsBytes(note));
  };
  for (int i = 0; i < 10; ++i) {
    calm();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  {
    std::lock_guard lk(g_mu);
    g_measure = true;
  }
  auto t0 = Clk::now();
  while (Clk::now() - t0 < std::chrono::seconds(seconds)) {
    calm();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  double elapsed = std::chrono::duration<double>(Clk::now() - t0).count();
  {
    std::lock_guard lk(g_mu);
    g_measure = false;
  }
  (void)view->Close();
  served.wait();
  reader.join();

  std::sort(g_latency_ms.begin(), g_latency_ms.end());
  auto pct = [&](double p) {
    if (g_latency_ms.empty()) return 0.0;
    auto i = static_cast<std::size_t>(p * (g_latency_ms.size() - 1));
    return g_latency_ms[i];
  };
  std::printf("screenhost 1920x1080, ~5%% changing per frame, %s road, %.1f s\n", codec.c_str(),
              elapsed);
  std::printf("frames/s       %.1f  (rectangle frames %lld, full frames %lld, h264 frames %lld)\n",
              g_frames / elapsed, static_cast<long long>(rects), static_cast<long long>(full),
              static_cast<long long>(h264));
  std::printf("bytes/frame    %.0f\n", g_frames ? double(g_bytes) / g_frames : 0.0);
  std::printf("capture->write median %.2f ms, p99 %.2f ms\n", pct(0.5), pct(0.99));
  return 0;
}
