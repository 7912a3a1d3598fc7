// The capture thread of a viewer stream: paced pictures of the shown display or of one chosen
// window, desktop switches and states, the frame-mirror child, capture failures, and the
// hand-over of the newest picture to the encode loop.
#include <chrono>
#include <optional>
#include <string>

#include "base/strings.h"
#include "product/product.h"
#include "screen/capture/desktop.h"
#include "screen/capture/displays.h"
#include "screen/capture/dxgi.h"
#include "screen/capture/framebus.h"
#include "screen/capture/wgc.h"
#include "screen/capture/windowview.h"
#include "screen/host/capture.h"
#include "screen/host/fcs.h"
#include "screen/host/stream.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/tuning/frame.h"

namespace qel::screen {
namespace {

// Unix time in nanoseconds by the stream's clock (real time when it has none).
std::int64_t unixNanos(const Clock* clock) {
  auto wall = clock ? clock->WallNow() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
}

std::string rectText(const Rect& r) {
  return "(" + std::to_string(r.x0) + "," + std::to_string(r.y0) + ")-(" + std::to_string(r.x1) +
         "," + std::to_string(r.y1) + ")";
}

}  // namespace

Duration captureInterval(int fps, std::string_view codec) {
  std::int64_t ns = fps > 0 ? 1'000'000'000LL / fps : 1'000'000'000LL;
  std::int64_t least = codec == "h264" ? 33'333'333LL : 50'000'000LL;
  return Duration(std::max(ns, least));
}

std::string desktopStateHint(std::string_view state, std::string_view name) {
  if (state == "helper_down")
    return "Сессионный helper не может подключиться к рабочему столу. Запустите tray в "
           "интерактивной сессии пользователя.";
  if (state == "no_displays") return "На хосте нет активного дисплея для захвата.";
  if (state == "logon_desktop") return "Вход выполнен, открываю рабочий стол…";
  if (state == "capture_failed")
    return "Захват кадра не удаётся — проверьте интерактивную сессию на хосте.";
  if (state == "secure_desktop") {
    if (!name.empty())
      return "Защищённый рабочий стол (" + std::string(name) + "): запрос Windows виден в кадре.";
    return "Защищённый рабочий стол: запрос Windows виден в кадре.";
  }
  if (state == "secure_desktop_blocked")
    return "Защищённый рабочий стол недоступен для захвата (UAC / блокировка / Windows Update). "
           "Его видит только агент, установленный службой (от администратора).";
  return "";
}

std::shared_ptr<Capturer> defaultHostCapturer() {
  if (product::Current() == product::LineV2) return newMirrorPreferringCapturer();
  return std::make_shared<CaptureChain>(std::vector<std::shared_ptr<Capturer>>{
      std::make_shared<ScreenshotCapturer>(), std::make_shared<ComposeCapturer>()});
}

FrameMirrorWatch processFrameMirror() {
  return FrameMirrorWatch{
      [](const Context& ctx, const Logger* log) { ensureFrameMirror(ctx, log); },
      [] { return frameBusFresh(); }, [] { return frameMirrorRunning(); }};
}

namespace {

// Stores the window and rectangle of the window picture (with hold, a rectangle within 4 pixels
// of the stored one keeps the stored one) and sets resetView when either changed; returns the
// stored rectangle.
Rect storeWindowPicture(hostStream& s, std::uint64_t hwnd, Rect rect, bool hold) {
  auto [stored, changed] = s.window.StorePicture(hwnd, rect, hold);
  if (changed) s.resetView.store(true);
  return stored;
}

// The capture thread's passes over one attached desktop: each paces itself, follows the
// desktop's state, takes a picture of the display or of the chosen window and hands it on to
// the encode loop. Each step says whether the pass goes on, is done with (the next pass
// follows) or the thread ends.
class captureLoop {
 public:
  captureLoop(hostStream& s, WindowCapture& wgc, WindowRoutines& windows,
              const FrameMirrorWatch& mirror)
      : s(s), wgc(wgc), windows(windows), mirror(mirror) {}

  // The thread's start-up: the desktop it works on and a fresh capturer.
  void start() {
    (void)s.displays->SetPerMonitorDpiAware();
    att = s.desktops->AttachInputDesktopEx();
    s.log.Info("screen capture desktop", {{"desktop", att.name}, {"attached", att.attached}});
    if (mirror.ensure) mirror.ensure(s.ctx, &s.log);
    s.capturer->Reset();

    next = std::chrono::steady_clock::now() + interval;
  }

  void run() {
    while (true) {
      flow f = pass();
      res = CaptureResult{};  // a pass holds no picture past its end
      if (f == flow::end) return;
    }
  }

 private:
  enum class flow { on, next, end };

  hostStream& s;
  WindowCapture& wgc;
  WindowRoutines& windows;
  const FrameMirrorWatch& mirror;
  AttachResult att;

  Duration interval = std::chrono::nanoseconds(66'666'666);
  std::chrono::steady_clock::time_point next;
  // The start of the last pass that handed on a changed picture, and whether the last pass
  // was an early one that found none (then the next waits for its tick).
  std::optional<std::chrono::steady_clock::time_point> lastChanged;
  bool earlyMissed = false;
  FrameWaiter* waiter = dynamic_cast<FrameWaiter*>(s.capturer.get());
  std::string lastDeskState, lastDeskName;
  bool reported = false, loggedPath = false, loggedWGC = false;
  int failCount = 0;
  std::uint64_t armed = 0;
  // Whether this thread may have a window capture open (a predecessor's counts too).
  bool usedWGC = true;
  // The image handed on by the last whole-display pass: a picture its backend calls unchanged
  // is handed on again as this same image, without a copy or a resize.
  struct {
    ImagePtr image;
    Capturer* backend = nullptr;
    std::string backendName;
    Rect captured;
    int width = 0;
  } last;

  // The pass at hand, set by its steps.
  int fps = 0, scaleW = 0;
  std::uint64_t quietKey = 0;
  Rect bounds;
  DesktopState desk;
  bool fresh = false;
  Capturer* backend = nullptr;
  std::chrono::steady_clock::time_point now;
  std::uint64_t hwnd = 0;
  CaptureResult res;

  flow pass() {
    pace();
    if (tick() == flow::end) return flow::end;
    if (followDesktop() == flow::end) return flow::end;
    reportDesktop();
    chooseBackend();
    sendWindowList();
    if (flow f = capturePicture(); f != flow::on) return f;
    if (flow f = checkFailure(); f != flow::on) return f;
    handOn();
    return flow::next;
  }

  // 1. Pacing.
  void pace() {
    bool lifted;
    viewSettings v = s.settings.Read(std::chrono::steady_clock::now(), &lifted);
    fps = v.FPS();
    quietKey = stillQuiet::Key(v.Quality(), fps, v.codec);
    scaleW = v.scaleW;
    bounds = v.bounds;
    if (lifted) s.log.Info("relay pace lifted", {{"fps", v.fps}, {"quality", v.quality}});
    auto want = captureInterval(fps, v.codec);
    if (want != interval) {
      next = next - interval + want;
      interval = want;
    }
  }

  // 2. The tick. A source that tells of new pictures ends the wait early once an interval
  // has passed since the last changed picture: a change is taken when it comes rather than
  // at the next tick, and changed pictures still come at most once an interval.
  flow tick() {
    bool early = false;
    if (waiter && !earlyMissed && s.window.target.load() == 0 && !s.window.hold.load()) {
      const auto tick = next;
      next = s.quiet.PassDue(next, lastChanged);
      auto from = std::chrono::steady_clock::now();
      if (lastChanged && *lastChanged + interval > from) from = *lastChanged + interval;
      if (from < next) {
        auto gap = from - std::chrono::steady_clock::now();
        if (gap > Duration::zero() && s.ctx.WaitFor(gap)) return flow::end;
        early = waiter->WaitNewFrame(s.ctx, next - std::chrono::steady_clock::now());
        // A source that could not wait (no picture of its own yet) keeps the tick.
        if (!early && std::chrono::steady_clock::now() < next) next = tick;
      }
    }
    if (!early) {
      auto wait = next - std::chrono::steady_clock::now();
      if (wait > Duration::zero() && s.ctx.WaitFor(wait)) return flow::end;
    }
    if (s.ctx.Done()) return flow::end;
    earlyMissed = early;
    if (early) {
      next = std::chrono::steady_clock::now() + interval;
    } else {
      next += interval;
      if (next < std::chrono::steady_clock::now())
        next = std::chrono::steady_clock::now() + interval;
    }
    return flow::on;
  }

  // 3. Desktop switch.
  flow followDesktop() {
    desk = s.desktops->PeekDesktopState();
    if (!desk.name.empty() && !EqualFoldASCII(desk.name, att.name)) {
      if (s.capture.TakeSwitch(unixNanos(s.clock))) {
        s.log.Info("screen capture desktop changed",
                   {{"from", att.name}, {"to", desk.name}, {"attached", att.attached}});
        s.capture.Launch();
        return flow::end;
      }
    }
    return flow::on;
  }

  // 4. Desktop status.
  void reportDesktop() {
    if (!reported || desk.state != lastDeskState || desk.name != lastDeskName) {
      (void)s.write(MsgHostStatus, EncodeHostStatus(desk.state, desk.name,
                                                    desktopStateHint(desk.state, desk.name)));
      lastDeskState = desk.state;
      lastDeskName = desk.name;
      reported = true;
    }
  }

  void chooseBackend() {
    // 5. Frame mirror.
    fresh = mirror.fresh && mirror.fresh();
    if (!fresh && mirror.ensure) mirror.ensure(s.ctx, &s.log);

    // 6. Backend of this pass: a secure desktop that no mirror serves is composed.
    backend = s.capturer.get();
    if (isSecureDesktopName(desk.name) && !fresh && !(mirror.running && mirror.running()) &&
        s.cap.secureFallback)
      backend = s.cap.secureFallback.get();
  }

  // 7. Window list.
  void sendWindowList() {
    if (s.window.wantList.exchange(false)) {
      (void)s.write(MsgWindows, taskbarWindowList(s));
      if (s.window.target.load() == 0) s.window.hold.store(true);
    }
  }

  // 8. The time and the chosen window.
  flow capturePicture() {
    now = std::chrono::steady_clock::now();
    hwnd = s.window.target.load();
    if (hwnd == 0) return captureDisplay();
    return captureWindow();
  }

  // 9. The whole display. The window capture is closed once when this thread leaves a
  // window: it is shared by the host's streams, and closing it on every pass would take it
  // from a stream that shows a window meanwhile.
  flow captureDisplay() {
    if (usedWGC) {
      wgc.releaseWindowWGC();
      usedWGC = false;
    }
    if (s.window.hold.load()) return flow::next;
    res = backend->Capture(s.ctx, bounds);
    return flow::on;
  }

  // 10. One window; window passes skip silently and never count failures.
  flow captureWindow() {
    if (windows.Minimised(hwnd)) {
      windows.Reveal(hwnd);
      armed = 0;
      return flow::next;
    }
    usedWGC = true;
    auto pic = wgc.captureWindowWGC(hwnd);
    if (!pic && Is(pic.error(), errWGCPending)) return flow::next;
    if (pic) {
      res.image = *pic;
      res.meta.Backend = "wgc";
      res.meta.Mode = "window";
      if (!loggedWGC) {
        loggedWGC = true;
        s.log.Info("window capture path", {{"backend", "wgc"}});
      }
      if (auto r = windows.InputRect(hwnd, bounds)) storeWindowPicture(s, hwnd, *r, false);
      backend = nullptr;  // a window picture is the stream's own
    } else {
      auto fg = windows.Foreground();
      if (windows.Minimised(hwnd) || (hwnd != fg && windows.Root(hwnd) != fg)) {
        windows.Reveal(hwnd);
        armed = 0;
        return flow::next;
      }
      if (armed != hwnd) {
        armed = hwnd;  // one tick for the window to come forward
        return flow::next;
      }
      auto full = backend->Capture(s.ctx, bounds);
      if (full.err || !full.image) return flow::next;
      RGBAImagePtr cut;
      if (auto r = windows.InputRect(hwnd, bounds))
        cut = cropRectFromCapture(full.image, bounds, storeWindowPicture(s, hwnd, *r, true));
      full = CaptureResult{};  // a lent display picture goes back now
      if (!cut) return flow::next;
      res.image = cut;
      res.meta.Backend = full.meta.Backend;
      res.meta.Mode = "window";
      backend = nullptr;
    }
    return flow::on;
  }

  // 11, 12. Errors.
  flow checkFailure() {
    auto kind = res.Kind();
    if (kind == CaptureKind::kTemporaryFailure || kind == CaptureKind::kPermanentFailure) {
      last.image.reset();
      if (res.err && Is(res.err, errFrameStale)) return flow::next;
      Error err = res.err ? res.err : Error("no picture");
      ++failCount;
      if (failCount == 1 || failCount % 30 == 0) {
        s.log.Warn("screen capture failed", {{"err", err},
                                             {"desktop", desk.name},
                                             {"state", desk.state},
                                             {"bounds", rectText(bounds)},
                                             {"remote", isRemoteSession()}});
        std::string state = desk.state;
        auto hint = desktopStateHint(state, desk.name);
        if (hint.empty())
          hint = "Захват экрана не удался (" + err.Message() +
                 "). Если хост в RDP — оставьте окно RDP развёрнутым (не сворачивать), "
                 "tray/helper в этой же сессии; при чёрном экране откройте сессию Admin на "
                 "Server и запустите START-TRAY.cmd без админа.";
        if (state.empty() || state == "ready") state = "capture_failed";
        (void)s.write(MsgHostStatus, EncodeHostStatus(state, desk.name, hint));
      }
      return flow::next;
    }
    return flow::on;
  }

  // 13. Success.
  void handOn() {
    if (failCount > 0) {
      s.log.Info("screen capture recovered",
                 {{"mode", res.meta.Mode}, {"backend", res.meta.Backend}, {"desktop", desk.name}});
      failCount = 0;
    }
    if (!loggedPath) {
      loggedPath = true;
      s.log.Info("screen capture path", {{"mode", res.meta.Mode},
                                         {"backend", res.meta.Backend},
                                         {"desktop", desk.name},
                                         {"state", desk.state},
                                         {"bounds", rectText(bounds)}});
      s.telemetry->RecordCaptureBackend(res.meta);
    }
    auto captureElapsed = std::chrono::steady_clock::now() - now;
    int width = scaleW;
    if (res.meta.Backend == "windows_compose" && width > 1280) width = 1280;
    auto t0 = std::chrono::steady_clock::now();
    ImagePtr captured = res.image;
    if (res.meta.Unchanged && backend && last.image && last.backend == backend &&
        last.backendName == res.meta.Backend && last.width == width &&
        last.captured == captured->Bounds()) {
      if (s.window.target.load() != 0) return;
      // While the encode loop's still gate would only skip it, the unchanged picture is not
      // handed on (the encode loop is not woken for it); a view reset or a marked picture is.
      if (!s.resetView.load() && !s.window.markPicture.load() &&
          s.quiet.SkipsUnchanged(now, lastChanged, quietKey))
        return;
      auto job = std::make_shared<hostEncodeJob>();
      job->img = last.image;
      job->meta = res.meta;
      job->captureElapsed = captureElapsed;
      job->resizeElapsed = std::chrono::steady_clock::now() - t0;
      sendLatestEncodeJob(s.ctx, s.encodeCh, job, s.skippedFrames);
      return;
    }
    ImagePtr scaled = resizeToWidth(captured, width);
    // Damage counts captured pixels: the changes of a resized picture are found by comparison.
    if (scaled.get() != captured.get()) res.meta.Damage.clear();
    auto resizeElapsed = std::chrono::steady_clock::now() - t0;

    // A lent picture that was not resized is handed on as it is: the backend leaves its buffer
    // alone until this thread and the encode loop have dropped it, so no copy is made. Any other
    // picture that is still the captured buffer is copied, as its backend may reuse the buffer.
    auto image = res.meta.Lent && scaled.get() == captured.get()
                     ? scaled
                     : ownEncodeImage(scaled, captured.get());
    if (backend && hwnd == 0) {
      last.image = image;
      last.backend = backend;
      last.backendName = res.meta.Backend;
      last.captured = captured->Bounds();
      last.width = width;
    } else {
      last.image.reset();
    }
    s.settings.SetFrameSize(image->Bounds().Width(), image->Bounds().Height());
    auto job = std::make_shared<hostEncodeJob>();
    job->img = image;
    job->meta = res.meta;
    job->window = hwnd;
    job->captureElapsed = captureElapsed;
    job->resizeElapsed = resizeElapsed;
    if (!res.meta.Unchanged) {
      lastChanged = now;
      earlyMissed = false;
    }
    if (s.window.target.load() == hwnd)
      sendLatestEncodeJob(s.ctx, s.encodeCh, job, s.skippedFrames);
  }
};

}  // namespace

void runCaptureThread(hostStream& s) {
  WindowCapture& wgc = s.cap.windowCapture ? *s.cap.windowCapture : DefaultWindowCapture();
  WindowRoutines& windows = s.cap.windows ? *s.cap.windows : DefaultWindowRoutines();
  const FrameMirrorWatch& mirror = s.cap.mirror;
  auto wgcGen = wgc.beginWindowWGC();
  // On leaving, the window capture of this generation is closed (a successor keeps its own).
  struct onExit {
    WindowCapture& wgc;
    std::uint64_t gen;
    ~onExit() { wgc.endWindowWGC(gen); }
  } exitWork{wgc, wgcGen};

  recoverSession(s.log, "capture", s.cancel, [&] {
    captureLoop loop(s, wgc, windows, mirror);
    loop.start();
    loop.run();
  });
}

}  // namespace qel::screen
