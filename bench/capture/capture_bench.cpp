// Full-screen capture rate on a 1920 × 1080 Xvfb screen: the XShm copy of the platform layer,
// the GDI capture path above it (converted to RGBA, or lent in the server's BGRX), desktop
// duplication with a small change per frame and the frame mirror's read of a changed frame (all
// of it, or a small patch) by each road a duplication may offer; XShmGetImage alone is the
// anchor.
// Items per second are frames per second; CPU time is per frame.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/desktops.h"
#include "platform/gdi.h"
#include "platform/x11/x11.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/gdicapture.h"
#include "screen/capture/mirror.h"

namespace {

using namespace qel;
using platform::x11::Rgb;

constexpr int kW = 1920, kH = 1080;

struct Server {
  std::unique_ptr<platform::x11::Xvfb> xvfb;
  std::unique_ptr<platform::x11::Painter> paint;
  platform::x11::Painter::Id win = 0;
};

Server& TheServer() {
  static Server s = [] {
    Server s;
    auto x = platform::x11::Xvfb::Start(kW, kH, 24);
    if (!x) {
      std::fprintf(stderr, "%s\n", x.error().Message().c_str());
      std::exit(1);
    }
    s.xvfb = std::move(*x);
    s.paint = std::move(*platform::x11::Painter::Connect(s.xvfb->display()));
    s.paint->FillRoot(Rgb{40, 90, 140});
    s.win = s.paint->Window(200, 100, 800, 600, Rgb{200, 60, 60});
    s.paint->Checker(s.win, 800, 600, 16, Rgb{200, 60, 60}, Rgb{240, 240, 240});
    return s;
  }();
  return s;
}

void BM_XShmFullScreenCopy(benchmark::State& state) {
  auto gdi = platform::x11::NewGdi(TheServer().xvfb->display());
  std::vector<std::uint8_t> pix(std::size_t(kW) * kH * 4);
  platform::PixelTarget t{pix.data(), kW * 4, kW, kH};
  for (auto _ : state) {
    if (Error e = gdi->CopyFromDC(0, 0, 0, platform::kSrcCopy, t)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(pix.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t(pix.size()));
}
BENCHMARK(BM_XShmFullScreenCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: XShmGetImage of the whole root into a shared-memory image, nothing else (no
// conversion, no error traps).
void BM_RawXShmGetImage(benchmark::State& state) {
  Display* dpy = XOpenDisplay(TheServer().xvfb->display().c_str());
  if (!dpy) {
    state.SkipWithError("no display");
    return;
  }
  int scr = DefaultScreen(dpy);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap,
                                nullptr, &shm, kW, kH);
  shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    if (!XShmGetImage(dpy, RootWindow(dpy, scr), img, 0, 0, AllPlanes)) {
      state.SkipWithError("XShmGetImage failed");
      break;
    }
    benchmark::DoNotOptimize(img->data);
  }
  XShmDetach(dpy, &shm);
  XDestroyImage(img);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawXShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureFrameFullScreen(benchmark::State& state) {
  auto gdi = platform::x11::NewGdi(TheServer().xvfb->display());
  screen::GdiCapture ctx(*gdi, platform::SystemDesktops());
  for (auto _ : state) {
    auto r = ctx.CaptureFrame(0, 0, kW, kH);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureFrameFullScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The screen's pixels lent uncopied in the server's BGRX layout (the shared-memory segment
// itself), and the GDI capture path handing them through as a BGRX picture; each picture is
// dropped before the next, as a consumer that has read it does.
void BM_LendFullScreen(benchmark::State& state) {
  auto gdi = platform::x11::NewGdi(TheServer().xvfb->display());
  for (auto _ : state) {
    auto r = gdi->LendFromScreen(0, 0, kW, kH);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->pix);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LendFullScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureFrameFullScreenLentBGRX(benchmark::State& state) {
  auto gdi = platform::x11::NewGdi(TheServer().xvfb->display());
  screen::GdiCapture ctx(*gdi, platform::SystemDesktops());
  for (auto _ : state) {
    auto r = ctx.CaptureFrame(0, 0, kW, kH, true);
    if (!r || (*r)->Layout() != screen::PixelLayout::kBGRX) {
      state.SkipWithError(r ? "not lent" : r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureFrameFullScreenLentBGRX)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuplicationFrameAfterSmallChange(benchmark::State& state) {
  Server& s = TheServer();
  auto dup = platform::x11::NewDuplication(s.xvfb->display());
  auto dev = dup->CreateDevice();
  auto out = dev ? (*dev)->DuplicateOutput(0) : qel::Unexpected(dev.error());
  if (!out) {
    state.SkipWithError(out.error().Message().c_str());
    return;
  }
  std::vector<std::uint8_t> pix(std::size_t(kW) * kH * 4);
  platform::PixelTarget t{pix.data(), kW * 4, kW, kH};
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.paint->Fill(s.win, (i * 7) % 700, 10, 32, 32, Rgb{std::uint8_t(i), 0, 0});
    ++i;
    state.ResumeTiming();
    auto f = (*out)->CopyFrame(std::chrono::milliseconds(200), t);
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(pix.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DuplicationFrameAfterSmallChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame mirror's read of a changed frame into a bus-sized picture, by the roads a
// duplication may offer: copied through the staging buffer as a duplication that lends nothing
// is (argument 0), lent and converted once into the picture (argument 1), or only the changed
// rectangles read into the picture (argument 2: what the X duplication does).
class roadOutput final : public platform::OutputDuplication {
 public:
  roadOutput(std::unique_ptr<platform::OutputDuplication> in, bool lend)
      : in_(std::move(in)), lend_(lend) {}
  Result<platform::Rect> DesktopBounds() override { return in_->DesktopBounds(); }
  void SetPointerDrawing(bool on) override { in_->SetPointerDrawing(on); }
  Result<platform::FrameInfo> CopyFrame(std::chrono::milliseconds wait,
                                        const platform::PixelTarget& out) override {
    return in_->CopyFrame(wait, out);
  }
  Result<platform::LentFrame> LendFrame(std::chrono::milliseconds wait) override {
    if (!lend_) return Unexpected(platform::ErrLendUnavailable);
    return in_->LendFrame(wait);
  }

 private:
  std::unique_ptr<platform::OutputDuplication> in_;
  bool lend_;
};

class roadDevice final : public platform::DuplicationDevice {
 public:
  roadDevice(std::unique_ptr<platform::DuplicationDevice> in, bool lend)
      : in_(std::move(in)), lend_(lend) {}
  Result<std::unique_ptr<platform::OutputDuplication>> DuplicateOutput(unsigned index) override {
    auto o = in_->DuplicateOutput(index);
    if (!o) return Unexpected(o.error());
    return std::unique_ptr<platform::OutputDuplication>(new roadOutput(std::move(*o), lend_));
  }

 private:
  std::unique_ptr<platform::DuplicationDevice> in_;
  bool lend_;
};

class roadDuplication final : public platform::DesktopDuplication {
 public:
  roadDuplication(platform::DesktopDuplication& in, bool lend) : in_(in), lend_(lend) {}
  Result<std::unique_ptr<platform::DuplicationDevice>> CreateDevice() override {
    auto d = in_.CreateDevice();
    if (!d) return Unexpected(d.error());
    return std::unique_ptr<platform::DuplicationDevice>(new roadDevice(std::move(*d), lend_));
  }

 private:
  platform::DesktopDuplication& in_;
  bool lend_;
};

// Changes the screen (all of it, or one 32 × 32 patch of the window) and reads the frame that
// follows through the mirror, with the picture before as the dirty copy's base.
void mirrorRead(benchmark::State& state, bool whole) {
  Server& s = TheServer();
  auto x11 = platform::x11::NewDuplication(s.xvfb->display());
  roadDuplication copyOnly(*x11, false), lendOnly(*x11, true);
  platform::DesktopDuplication* roads[] = {&copyOnly, &lendOnly, x11.get()};
  platform::DesktopDuplication& dup = *roads[state.range(0)];
  auto m = screen::DesktopMirror::open(dup);
  if (!m) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }
  auto dst = screen::RGBAImage::ForOverwrite(screen::Rect{0, 0, kW, kH});
  auto base = screen::RGBAImage::ForOverwrite(screen::Rect{0, 0, kW, kH});
  auto into = [](screen::RGBAImage* dst, const screen::RGBAImage* prev) {
    return [=]() -> Result<screen::MirrorTarget> { return screen::MirrorTarget{dst, prev}; };
  };
  if (auto r = (*m)->read(into(base.get(), nullptr)); !r) {  // the first frame: whole
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (whole) {
      s.paint->FillRoot(Rgb{std::uint8_t(i), 90, 140});
      s.paint->Fill(s.win, 0, 0, 800, 600, Rgb{std::uint8_t(i), 60, 60});
    } else {
      s.paint->Fill(s.win, (i * 7) % 700, 10, 32, 32, Rgb{std::uint8_t(i), 0, 0});
    }
    ++i;
    state.ResumeTiming();
    auto r = (*m)->read(into(dst.get(), base.get()));
    if (!r || r->unchanged) {
      state.SkipWithError(r ? "no new frame" : r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(dst->Pix());
    std::swap(dst, base);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MirrorReadWholeFrame(benchmark::State& state) {
  mirrorRead(state, true);
}
BENCHMARK(BM_MirrorReadWholeFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MirrorReadSmallChange(benchmark::State& state) {
  mirrorRead(state, false);
}
BENCHMARK(BM_MirrorReadSmallChange)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
