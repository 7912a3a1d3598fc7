// The capture thread of a viewer stream: paced pictures of the shown display, desktop switches
// and states, capture failures, and the hand-over of the newest picture to the encode loop.
#include <cctype>
#include <chrono>
#include <string>

#include "screen/capture/desktop.h"
#include "screen/capture/displays.h"
#include "screen/host/stream.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/tuning/frame.h"

namespace qel::screen {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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

void runCaptureThread(hostStream& s) {
  recoverSession(s.log, "capture", s.cancel, [&s] {
    s.displays->SetPerMonitorDpiAware();
    auto att = s.desktops->AttachInputDesktopEx();
    s.log.Info("screen capture desktop", {{"desktop", att.name}, {"attached", att.attached}});
    s.capturer->Reset();

    Duration interval = std::chrono::nanoseconds(66'666'666);
    auto next = std::chrono::steady_clock::now() + interval;
    std::string lastDeskState, lastDeskName;
    bool reported = false, loggedPath = false;
    int failCount = 0;

    while (true) {
      // 1. Pacing.
      int fps, scaleW, userQ, userFPS;
      bool lifted;
      Rect bounds;
      {
        std::lock_guard lk(s.mu);
        lifted = s.pace.expire(std::chrono::steady_clock::now());
        fps = s.pace.fps > 0 ? s.pace.fps : s.fps;
        scaleW = s.scaleW;
        bounds = s.bounds;
        userQ = s.quality;
        userFPS = s.fps;
      }
      if (lifted) s.log.Info("relay pace lifted", {{"fps", userFPS}, {"quality", userQ}});
      std::string codec;
      {
        std::lock_guard lk(s.selectedMu);
        codec = s.selectedCodec;
      }
      auto want = captureInterval(fps, codec);
      if (want != interval) {
        next = next - interval + want;
        interval = want;
      }

      // 2. The tick.
      auto wait = next - std::chrono::steady_clock::now();
      if (wait > Duration::zero() && s.ctx.WaitFor(wait)) return;
      if (s.ctx.Done()) return;
      next += interval;
      if (next < std::chrono::steady_clock::now())
        next = std::chrono::steady_clock::now() + interval;

      // 3. Desktop switch.
      auto desk = s.desktops->PeekDesktopState();
      if (!desk.name.empty() && !equalFoldASCII(desk.name, att.name)) {
        auto nowNs = unixNanos();
        auto last = s.lastCaptureSwitch.load();
        if (nowNs - last > 1'000'000'000LL &&
            s.lastCaptureSwitch.compare_exchange_strong(last, nowNs)) {
          s.log.Info("screen capture desktop changed",
                     {{"from", att.name}, {"to", desk.name}, {"attached", att.attached}});
          s.launchCapture();
          return;
        }
      }

      // 4. Desktop status.
      if (!reported || desk.state != lastDeskState || desk.name != lastDeskName) {
        s.write(MsgHostStatus,
                EncodeHostStatus(desk.state, desk.name, desktopStateHint(desk.state, desk.name)));
        lastDeskState = desk.state;
        lastDeskName = desk.name;
        reported = true;
      }

      // 7. Window list: without a shell-list facility the list is empty.
      if (s.wantWindows.exchange(false)) {
        s.write(MsgWindows, EncodeWindowList({}));
        if (s.windowTarget.load() == 0) s.windowHold.store(true);
      }

      // 8 to 10.
      auto now = std::chrono::steady_clock::now();
      auto hwnd = s.windowTarget.load();
      if (hwnd != 0) continue;  // window capture is not available on this host: skip the pass
      if (s.windowHold.load()) continue;
      auto res = s.capturer->Capture(s.ctx, bounds);

      // 11, 12. Errors.
      if (res.err || !res.image) {
        if (res.err && Is(res.err, errFrameStale)) continue;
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
          s.write(MsgHostStatus, EncodeHostStatus(state, desk.name, hint));
        }
        continue;
      }

      // 13. Success.
      if (failCount > 0) {
        s.log.Info(
            "screen capture recovered",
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
      ImagePtr scaled = resizeToWidth(captured, width);
      auto resizeElapsed = std::chrono::steady_clock::now() - t0;

      auto* releaser = dynamic_cast<FrameReleaser*>(s.capturer.get());
      bool lent = res.meta.Hold;
      bool stillLent = lent && scaled.get() == captured.get();
      if (lent && !stillLent) {
        if (releaser) releaser->ReleaseFrame(res.image);
        res.meta.Hold = false;
      }
      auto image = ownEncodeImage(scaled, captured.get(), stillLent);
      std::function<void()> release;
      if (stillLent && releaser) {
        auto keep = s.capturer;
        auto pic = res.image;
        release = [keep, pic] {
          if (auto* r = dynamic_cast<FrameReleaser*>(keep.get())) r->ReleaseFrame(pic);
        };
      }
      {
        std::lock_guard lk(s.mu);
        auto b = image->Bounds();
        s.lastFrameW = b.Width();
        s.lastFrameH = b.Height();
      }
      auto job = std::make_shared<hostEncodeJob>();
      job->img = image;
      job->meta = res.meta;
      job->window = hwnd;
      job->captureElapsed = captureElapsed;
      job->resizeElapsed = resizeElapsed;
      job->release = std::move(release);
      if (s.windowTarget.load() == hwnd) {
        sendLatestEncodeJob(s.ctx, s.encodeCh, job, s.skippedFrames);
      } else {
        releaseJob(*job);
      }
    }
  });
}

}  // namespace qel::screen
