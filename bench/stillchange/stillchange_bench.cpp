// How soon a change on a still screen reaches a viewer: a private 1280x720 X display, the frame
// mirror publishing it into a frame bus, and the host reading that bus for one JPEG viewer at
// 5 frames a second (a read every 200 ms). Each round waits for the host's held note (a read
// that found the screen still), paints a patch and times the first frame that follows. The
// anchor is the read interval: a change taken at the next read instead would wait up to 200 ms.
//
//   stillchange_bench [rounds=20]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pipe.h"
#include "platform/fake/fake_displays.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "product/product.h"
#include "screen/capture/framebus.h"
#include "screen/capture/mirror.h"
#include "screen/host/host.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

using namespace qel;
using namespace qel::screen;
using Clk = std::chrono::steady_clock;

namespace {

// What the viewer has read: the number of held notes and of frames, and when the last frame came.
struct seen {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0, frames = 0;
  Clk::time_point lastFrame;
  bool done = false;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  product::UseV2();  // the product line that reads the frame bus
  auto x = platform::x11::Xvfb::Start(1280, 720);
  if (!x) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().Message().c_str());
    return 1;
  }
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  auto p = platform::x11::Painter::Connect((*x)->display());
  if (!p) {
    std::fprintf(stderr, "paint: %s\n", p.error().Message().c_str());
    return 1;
  }
  platform::x11::Painter& paint = **p;
  paint.FillRoot({40, 90, 140});
  auto win = paint.Window(100, 80, 1000, 560, {250, 250, 250});

  std::string prefix = "Local\\QEL.Bench.Change." + std::to_string(platform::CurrentProcessId());
  MirrorDeps deps;
  deps.names = {prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread mirror([&, c = ctx] { RunMirror(c, deps); });
  while (!frameBusFresh(deps.names)) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  platform::FakeDisplays displays;
  displays.monitors = {{0, 0, 1280, 720}};
  CodecMemory memory;
  EngineOptions o;
  o.Log = Logger(DiscardWriter());
  o.Capturer = std::make_shared<MirrorCapturer>(deps.names);
  o.Displays = &displays;
  o.Remembered = &memory;
  auto engine = NewScreenEngine(std::move(o));
  auto [host, view] = Pipe();
  auto served = std::async(std::launch::async, [&, h = host] { engine->Serve(Context(), h); });
  Capabilities caps;
  caps.ProtocolVersion = 2;
  caps.Role = "viewer";
  caps.Codecs = {"jpeg"};
  WriteMsg(*view, MsgCapabilities, EncodeCapabilities(caps));
  Bytes q;
  PutU16(q, 1280);
  PutU8(q, 60);
  PutU8(q, 5);
  WriteMsg(*view, MsgQuality, q);

  seen s;
  std::thread reader([&, vw = view] {
    while (auto m = ReadMsg(*vw)) {
      std::lock_guard lk(s.mu);
      if (m->type == MsgStreamStats && DecodeStreamStats(m->payload).Held) ++s.held;
      if (m->type == MsgFrame || m->type == MsgFrameRects || m->type == MsgFrameV2) {
        ++s.frames;
        s.lastFrame = Clk::now();
      }
      s.cv.notify_all();
    }
    std::lock_guard lk(s.mu);
    s.done = true;
    s.cv.notify_all();
  });

  std::vector<double> took;
  const platform::x11::Rgb colours[] = {
      {200, 40, 40}, {40, 180, 60}, {220, 200, 30}, {30, 30, 200}};
  for (int round = 0; round < rounds + 1; ++round) {
    std::unique_lock lk(s.mu);
    // Two held notes in a row: the screen is still and the last frame has long been sent.
    int held = s.held;
    if (!s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.done || s.held >= held + 2; }))
      break;
    int frames = s.frames;
    lk.unlock();
    paint.Fill(win, 40 + 20 * (round % 40), 40, 120, 80, colours[round % 4]);
    auto t0 = Clk::now();
    lk.lock();
    if (!s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.done || s.frames > frames; }))
      break;
    if (round > 0)
      took.push_back(std::chrono::duration<double, std::milli>(s.lastFrame - t0).count());
  }
  view->Close();
  served.wait();
  reader.join();
  cancel();
  mirror.join();
  if (took.empty()) {
    std::fprintf(stderr, "no change reached the viewer\n");
    return 1;
  }
  std::printf("a change on a still 1280x720 screen, JPEG at 5 frames/s (a read every 200 ms)\n");
  std::printf("%zu changes: median %.1f ms, p90 %.1f ms, max %.1f ms to the first frame after\n",
              took.size(), percentile(took, 0.5), percentile(took, 0.9), percentile(took, 1.0));
  return 0;
}
