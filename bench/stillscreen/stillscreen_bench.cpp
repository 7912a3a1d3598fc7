// The screen host on its real capture chain showing a still screen: a private 1920x1080 X
// display that nothing paints after start, the frame mirror publishing it into a frame bus, and
// the host reading that bus for one viewer per run. Per run: the bytes and frames per second
// the host sends once the stream has settled, and the CPU time of this process (host and mirror
// together) as a share of one core, and the process's resident memory with the viewer attached.
// The anchor runs beside every viewer: a loop on a connection of its own that waits for the X
// server's damage events on the root window (with a 250 ms heartbeat, as the frame bus needs)
// and does nothing else; its CPU time is its thread's own, taken out of the process's.
// Last, how soon a change reaches a JPEG viewer at 5 frames a second (a read every 200 ms): each
// round waits for two held notes (reads that found the screen still), paints a patch and times
// the first frame that follows; a change taken at the next read instead would wait up to 200 ms.
// Then the same after 3 s still and two held notes, and the memory 3 s after the last change
// (the frame bus slots the changes went through).
//
//   stillscreen_bench [seconds=8] [change rounds=20] [viewer name part, e.g. h264: only those]
//   stillscreen_bench --damage-idle DISPLAY: only the anchor on that display, until standard
//   input closes (the floor of whole_program.py, which measures the real programs)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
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
#include "stillscreen/damage_idle.h"

using namespace qel;
using namespace qel::screen;
using Clk = std::chrono::steady_clock;

namespace {

double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resident memory of this process in MB: all, anonymous, shared memory, and all with each shared
// object counted once. The host and the mirror share this process, so the frame bus's pixel
// section is mapped twice (the mirror's writer, the host's reader) and the kernel counts its
// pages in each mapping, as the sum of the two processes' figures would in production; the
// last figure counts every file or shared-memory object at its largest mapping instead.
struct rss {
  double total = 0, anon = 0, shmem = 0, once = 0;
};
rss residentMB() {
  rss r;
  {
    std::ifstream f("/proc/self/status");
    std::string key;
    long kb = 0;
    while (f >> key) {
      if (key == "VmRSS:" || key == "RssAnon:" || key == "RssShmem:") {
        f >> kb;
        double mb = double(kb) / 1024;
        (key == "VmRSS:" ? r.total : key == "RssAnon:" ? r.anon : r.shmem) = mb;
      }
    }
  }
  std::ifstream f("/proc/self/smaps");
  std::string line, object;
  std::map<std::string, long> largest;  // device and inode: the largest resident mapping
  long unnamed = 0;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // address perms offset dev inode [path]
      std::istringstream h(line);
      std::string addr, perms, offset, dev, inode;
      h >> addr >> perms >> offset >> dev >> inode;
      object = inode == "0" ? std::string() : dev + " " + inode;
    } else if (line.rfind("Rss:", 0) == 0) {
      long kb = std::atol(line.c_str() + 4);
      if (object.empty())
        unnamed += kb;
      else
        largest[object] = std::max(largest[object], kb);
    }
  }
  long kb = unnamed;
  for (const auto& [k, v] : largest) kb += v;
  r.once = double(kb) / 1024;
  return r;
}

// The host's end of the pipe: counts what the host sends while measuring.
class countingConn final : public Conn {
 public:
  explicit countingConn(ConnPtr c) : c_(std::move(c)) {}
  Result<std::size_t> Read(MutableByteView b) override { return c_->Read(b); }
  Result<std::size_t> Write(ByteView b) override {
    auto r = c_->Write(b);
    bool frame = !b.empty() && (b[0] == MsgFrame || b[0] == MsgFrameRects || b[0] == MsgFrameV2);
    std::lock_guard lk(mu);
    if (frame && firstFrame == 0) firstFrame = static_cast<std::int64_t>(b.size());
    if (measuring) {
      bytes += static_cast<std::int64_t>(b.size());
      if (frame) ++frames;
    }
    return r;
  }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

  std::mutex mu;
  bool measuring = false;
  std::int64_t bytes = 0, frames = 0, firstFrame = 0;

 private:
  ConnPtr c_;
};

struct viewerKind {
  const char* name;
  std::string codec;
  bool rects;
  bool calm;  // sends calm paint reports
};

// The screen host reading the frame bus, with the displays and codec memory it works with.
struct busHost {
  explicit busHost(const FrameBusNames& names) {
    displays.monitors = {{0, 0, 1920, 1080}};
    EngineOptions o;
    o.Log = Logger(DiscardWriter());
    o.Capturer = std::make_shared<MirrorCapturer>(names);
    o.Displays = &displays;
    o.Remembered = &memory;
    engine = NewScreenEngine(std::move(o));
  }
  platform::FakeDisplays displays;
  CodecMemory memory;
  std::unique_ptr<ScreenEngine> engine;
};

void run(const viewerKind& v, const FrameBusNames& names, int seconds, damageIdle& anchor) {
  busHost bus(names);
  auto& engine = bus.engine;
  auto [host, view] = Pipe();
  auto conn = std::make_shared<countingConn>(host);
  auto served = std::async(std::launch::async, [&, c = conn] { engine->Serve(Context(), c); });

  Capabilities caps;
  caps.ProtocolVersion = 2;
  caps.Role = "viewer";
  caps.Codecs = {v.codec};
  if (v.rects) caps.Features = {"jpeg_rects"};
  (void)WriteMsg(*view, MsgCapabilities, EncodeCapabilities(caps));
  Bytes q;
  PutU16(q, 1920);
  PutU8(q, 90);
  PutU8(q, 30);
  (void)WriteMsg(*view, MsgQuality, q);
  std::thread reader([&, vw = view] {
    while (ReadMsg(*vw)) {
    }
  });
  auto calm = [&] {
    if (!v.calm) return;
    std::string note = "delta_ms=5 max_delta_ms=10 fps=30";
    (void)WriteMsg(*view, MsgPaintStats, AsBytes(note));
  };
  // Settling: the first frames, the warm-up pace lifted by calm reports, any sharp re-send.
  for (int i = 0; i < 15; ++i) {
    calm();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  {
    std::lock_guard lk(conn->mu);
    conn->measuring = true;
  }
  double cpu0 = processCPUSeconds();
  auto [a0, w0] = anchor.used();
  auto t0 = Clk::now();
  while (Clk::now() - t0 < std::chrono::seconds(seconds)) {
    calm();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  double elapsed = std::chrono::duration<double>(Clk::now() - t0).count();
  auto [a1, w1] = anchor.used();
  double anchorCPU = a1 - a0;
  double cpu = processCPUSeconds() - cpu0 - anchorCPU;
  rss mem = residentMB();
  std::int64_t bytes, frames, first;
  {
    std::lock_guard lk(conn->mu);
    conn->measuring = false;
    bytes = conn->bytes;
    frames = conn->frames;
    first = conn->firstFrame;
  }
  (void)view->Close();
  served.wait();
  reader.join();
  std::printf(
      "%-26s %8.0f B/s %5.1f frames/s %6.2f%% of a core  RSS %5.1f MB (anon %5.1f, shm %5.1f,"
      " shared objects once %5.1f)  anchor %5.3f%% %4.1f wakes/s  (first frame %lld B)\n",
      v.name, bytes / elapsed, frames / elapsed, 100 * cpu / elapsed, mem.total, mem.anon,
      mem.shmem, mem.once, 100 * anchorCPU / elapsed, double(w1 - w0) / elapsed,
      static_cast<long long>(first));
}

// A JPEG viewer at 5 frames a second on the still screen; the time from each paint to the first
// frame after it.
void changeLatency(const FrameBusNames& names, const std::string& display, int rounds,
                   std::chrono::milliseconds still) {
  auto p = platform::x11::Painter::Connect(display);
  if (!p) {
    std::fprintf(stderr, "paint: %s\n", p.error().Message().c_str());
    return;
  }
  busHost bus(names);
  auto [host, view] = Pipe();
  auto served = std::async(std::launch::async, [&, h = host] { bus.engine->Serve(Context(), h); });
  Capabilities caps;
  caps.ProtocolVersion = 2;
  caps.Role = "viewer";
  caps.Codecs = {"jpeg"};
  (void)WriteMsg(*view, MsgCapabilities, EncodeCapabilities(caps));
  Bytes q;
  PutU16(q, 1920);
  PutU8(q, 60);
  PutU8(q, 5);
  (void)WriteMsg(*view, MsgQuality, q);

  std::mutex mu;
  std::condition_variable cv;
  int held = 0, frames = 0;
  Clk::time_point lastFrame;
  bool done = false;
  std::thread reader([&, vw = view] {
    while (auto m = ReadMsg(*vw)) {
      std::lock_guard lk(mu);
      if (m->type == MsgStreamStats && DecodeStreamStats(m->payload).Held) ++held;
      if (m->type == MsgFrame || m->type == MsgFrameRects || m->type == MsgFrameV2) {
        ++frames;
        lastFrame = Clk::now();
      }
      cv.notify_all();
    }
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });

  auto win = (*p)->Window(300, 300, 800, 400, {250, 250, 250});
  const platform::x11::Rgb colours[] = {{200, 40, 40}, {40, 180, 60}, {220, 200, 30}};
  std::vector<double> took;
  for (int round = 0; round <= rounds; ++round) {
    std::this_thread::sleep_for(still);
    std::unique_lock lk(mu);
    int h = held;
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return done || held >= h + 2; })) break;
    int f = frames;
    lk.unlock();
    (*p)->Fill(win, 40 + 20 * (round % 30), 40, 120, 80, colours[round % 3]);
    auto t0 = Clk::now();
    lk.lock();
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return done || frames > f; })) break;
    // The first round also carries the window's own appearance.
    if (round > 0)
      took.push_back(std::chrono::duration<double, std::milli>(lastFrame - t0).count());
  }
  (void)view->Close();
  served.wait();
  reader.join();
  if (took.empty()) {
    std::printf("change: no change reached the viewer\n");
    return;
  }
  std::sort(took.begin(), took.end());
  auto at = [&](double f) { return took[static_cast<std::size_t>(f * (took.size() - 1))]; };
  std::printf(
      "change, jpeg at 5 frames/s, still %lld ms and 2 held reads: %zu changes, median %.1f ms, "
      "p90 %.1f ms, "
      "max %.1f ms to the first frame after the paint (a read every 200 ms)\n",
      static_cast<long long>(still.count()), took.size(), at(0.5), at(0.9), at(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--damage-idle") {
    damageIdle anchor(argv[2]);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
  }
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  product::UseV2();  // the product line that reads the frame bus and offers H.264
  auto x = platform::x11::Xvfb::Start(1920, 1080);
  if (!x) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().Message().c_str());
    return 1;
  }
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  {
    auto p = platform::x11::Painter::Connect((*x)->display());
    if (!p) {
      std::fprintf(stderr, "paint: %s\n", p.error().Message().c_str());
      return 1;
    }
    platform::x11::Painter& paint = **p;
    paint.FillRoot({40, 90, 140});
    auto a = paint.Window(80, 60, 900, 640, {250, 250, 250});
    paint.Fill(a, 0, 0, 900, 30, {32, 96, 180});
    paint.Checker(paint.Window(120, 120, 800, 560, {255, 255, 255}), 800, 560, 6, {20, 20, 20},
                  {250, 250, 250});
    paint.Window(1000, 200, 700, 500, {230, 200, 120});
    paint.Window(0, 1040, 1920, 40, {30, 30, 36});
    paint.Warp(1919, 1079);
  }

  std::string prefix = "Local\\QEL.Bench.Still." + std::to_string(platform::CurrentProcessId());
  MirrorDeps deps;
  deps.names = {prefix + ".Info", prefix + ".Pixels", prefix + ".Ready"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread mirror([&, c = ctx] { (void)RunMirror(c, deps); });
  while (!frameBusFresh(deps.names)) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  rss idle = residentMB();
  std::printf("still 1920x1080 screen on the frame bus, %d s per viewer after 3 s settling\n",
              seconds);
  std::printf(
      "mirror without a viewer: RSS %5.1f MB (anon %5.1f, shm %5.1f, shared objects once %5.1f)\n",
      idle.total, idle.anon, idle.shmem, idle.once);
  damageIdle anchor((*x)->display());
  for (const viewerKind& v : {viewerKind{"jpeg, passive", "jpeg", true, false},
                              viewerKind{"jpeg, calm, no rectangles", "jpeg", false, true},
                              viewerKind{"jpeg, calm, rectangles", "jpeg", true, true},
                              viewerKind{"h264, calm", "h264", false, true}})
    if (argc <= 3 || std::string(v.name).find(argv[3]) != std::string::npos)
      run(v, deps.names, seconds, anchor);
  int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 20;
  changeLatency(deps.names, (*x)->display(), rounds, std::chrono::milliseconds(0));
  changeLatency(deps.names, (*x)->display(), std::max(3, rounds / 2),
                std::chrono::milliseconds(3000));
  // The screen changed often and has been still since: the bus slots the changes went through.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  rss after = residentMB();
  std::printf(
      "mirror 3 s after the changes, no viewer: RSS %5.1f MB (anon %5.1f, shm %5.1f, shared "
      "objects once %5.1f)\n",
      after.total, after.anon, after.shmem, after.once);
  cancel();
  mirror.join();
  return 0;
}
