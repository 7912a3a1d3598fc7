// Two figures of the screen stream's input and carrier:
//  - the input round trip: a viewer's mouse move in, injection (on the recording platform), its
//    acknowledgement out, through a host stream over an in-memory pipe with relay-like latency;
//    median and 90th percentile;
//  - the carrier's throughput of 16 KiB frames from host to viewer on the relay, then after the
//    carrier has moved to a faster direct connection.
//
//   input_bench [round trips=2000] [relay latency ms=2] [frames=4000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/pipe.h"
#include "platform/fake/fake_cursor.h"
#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_gdi.h"
#include "platform/fake/fake_input.h"
#include "screen/carrier/carrier.h"
#include "screen/host/host.h"
#include "screen/input/thread.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

using namespace qel;
using namespace qel::screen;
using Clk = std::chrono::steady_clock;

namespace {

// A still grey desktop: the stream sends its first frame and then mostly input traffic.
class stillCapturer final : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {"bench"}; }
  std::string Name() override { return "bench"; }
  void Reset() override {}
  CaptureResult Capture(const Context&, const Rect& b) override {
    CaptureResult r;
    auto img = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()});
    std::fill(img->Pix(), img->Pix() + std::size_t(b.Width()) * b.Height() * 4, 128);
    r.image = img;
    r.meta.Backend = "bench";
    r.meta.Mode = "bench";
    r.meta.Unchanged = seen_++ > 0;
    return r;
  }

 private:
  int seen_ = 0;
};

double ms(Clk::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void inputRoundTrip(int trips, int latencyMs) {
  platform::FakeInput input;
  platform::FakeDesktops desktops;
  platform::FakeCursors cursors;
  cursors.current = platform::CursorInfo{true, 1, 0, 0};
  platform::FakeGdi gdi;
  platform::FakeDisplays displays;
  displays.monitors = {{0, 0, 1280, 720}};
  InputDesktops inputDesk(desktops);
  Injector inj(input, desktops, inputDesk, RealClock(), Logger(std::make_shared<BytesWriter>()));
  CursorSampler sampler(cursors);
  InputOptions io;
  io.Inject = &inj;
  io.Cursors = &sampler;
  io.Gdi = &gdi;
  EngineOptions o;
  o.Log = Logger(std::make_shared<BytesWriter>());
  o.Capturer = std::make_shared<stillCapturer>();
  o.Displays = &displays;
  o.Desktops = &inputDesk;
  o.StartInput = NewInputStarter(io);
  auto engine = NewScreenEngine(std::move(o));

  auto [host, viewer] = Pipe(PipeOptions{.latency = std::chrono::milliseconds(latencyMs)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto served = std::async(std::launch::async, [&, h = host] { engine->Serve(ctx, h); });

  std::vector<double> rtt;
  rtt.reserve(trips);
  for (int i = 0; i < trips; ++i) {
    Bytes p;
    PutU16(p, static_cast<std::uint16_t>(i % 1280));
    PutU16(p, static_cast<std::uint16_t>(i % 720));
    PutU8(p, 0);
    PutU8(p, MouseMove);
    PutU8(p, 0);
    auto start = Clk::now();
    if (WriteMsg(*viewer, MsgMouse, p)) break;
    bool got = false;
    while (!got) {
      auto m = ReadMsg(*viewer);
      if (!m) break;
      got = m->type == MsgInputAck;
    }
    if (!got) break;
    rtt.push_back(ms(Clk::now() - start));
  }
  cancel();
  (void)viewer->Close();
  served.wait();
  if (rtt.empty()) {
    std::printf("input round trip: no acknowledgement\n");
    return;
  }
  std::sort(rtt.begin(), rtt.end());
  std::printf("input round trip over a %d ms pipe: %zu trips, median %.3f ms, p90 %.3f ms\n",
              latencyMs, rtt.size(), rtt[rtt.size() / 2], rtt[rtt.size() * 9 / 10]);
}

// Frames per second and megabytes per second of n frames from one carrier to the other.
void pump(MsgCarrier& from, MsgCarrier& to, int n, const char* what) {
  Bytes payload(16 * 1024, 7);
  auto start = Clk::now();
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < n; ++i)
      if (!to.ReadFrame()) return i;
    return n;
  });
  for (int i = 0; i < n; ++i)
    if (from.WriteFrame(MsgFrame, payload)) break;
  int got = reader.get();
  double secs = std::chrono::duration<double>(Clk::now() - start).count();
  std::printf("carrier %s: %d frames of 16 KiB in %.3f s: %.0f frames/s, %.1f MB/s\n", what, got,
              secs, got / secs, got * payload.size() / secs / 1e6);
}

void carrierThroughput(int frames, int latencyMs) {
  // The relay: latency and a bounded buffer, as a websocket through a server; the direct path
  // a faster link.
  auto [ra, rb] = Pipe(
      PipeOptions{.latency = std::chrono::milliseconds(latencyMs), .buffer_limit = 256 * 1024});
  auto host = NewMsgCarrier(ra);
  auto viewer = NewViewerCarrier(rb);
  host->SetLogger(Logger(std::make_shared<BytesWriter>()));
  viewer->SetLogger(Logger(std::make_shared<BytesWriter>()));
  pump(*host, *viewer, frames, "on the relay");

  auto [da, db] =
      Pipe(PipeOptions{.latency = std::chrono::microseconds(200), .buffer_limit = 1024 * 1024});
  Chan<bool> ready(2);
  host->OnReady([ready](std::string) { ready.TrySend(true); });
  viewer->OnReady([ready](std::string) { ready.TrySend(true); });
  host->AttachDirect(da, "lan");
  viewer->AttachDirect(db, "lan");
  if (!ready.RecvFor(std::chrono::seconds(5)) || !ready.RecvFor(std::chrono::seconds(5))) {
    std::printf("carrier: the direct path was not promoted\n");
  } else {
    pump(*host, *viewer, frames, "after promotion");
  }
  (void)host->Close();
  (void)viewer->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  int latency = argc > 2 ? std::atoi(argv[2]) : 2;
  int frames = argc > 3 ? std::atoi(argv[3]) : 4000;
  inputRoundTrip(trips, 0);
  inputRoundTrip(trips / 4, latency);
  carrierThroughput(frames, latency);
  return 0;
}
