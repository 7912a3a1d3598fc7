#include "screen/input/thread.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "screen/capture/gdicapture.h"
#include "screen/capture/wgc.h"
#include "screen/capture/windowview.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

bool logged(std::uint64_t n) {
  return (n >= 1 && n <= 8) || n == 20 || n == 50;
}

// The state of one stream's input, shared by its successive input threads.
struct inputStream {
  const Context& ctx;
  Chan<injectJob> queue;
  StreamWriteFunc write;
  const InputView& view;
  Injector& inj;
  CursorSampler& cursors;
  platform::Gdi& gdi;
  ControlPipe* pipe;
  platform::SecureAttention& sas;
  Clock& clock;
  std::atomic<std::uint64_t> inputMsgCount{0};
  std::atomic<std::int64_t> lastInputSwitch{0};

  std::int64_t unixNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
        .count();
  }

  // The input desktop's new name when it changed and a relaunch is due (this caller won it).
  std::optional<std::string> desktopSwitch(const std::string& desk) {
    if (!view.Desktops) return std::nullopt;
    auto st = view.Desktops->PeekDesktopState();
    if (st.name.empty() || EqualFoldASCII(st.name, desk)) return std::nullopt;
    auto now = unixNanos();
    auto last = lastInputSwitch.load();
    if (now - last <= std::chrono::duration_cast<std::chrono::nanoseconds>(inputSwitchGap).count())
      return std::nullopt;
    if (!lastInputSwitch.compare_exchange_strong(last, now)) return std::nullopt;
    return st.name;
  }

  void ack(std::uint64_t n, bool applied, int x, int y, std::string reason) {
    InputAck a;
    a.Seq = n;
    a.Applied = applied;
    a.X = x;
    a.Y = y;
    a.Reason = std::move(reason);
    if (view.Telemetry) view.Telemetry->RecordInput(a);
    // The stream's end reaches the input thread through its context.
    (void)write(MsgInputAck, EncodeInputAck(a, clock));
  }

  std::optional<Rect> windowRectFor(std::uint64_t target, const Rect& bounds) {
    if (view.WindowPicture) {
      auto [h, r] = view.WindowPicture();
      if (h == target && !r.Empty()) return r;
    }
    return windowInputRect(gdi, target, bounds);
  }

  void applyInject(const injectJob& job) {
    std::uint64_t n = ++inputMsgCount;
    InputGeometry g = view.Geometry ? view.Geometry() : InputGeometry{};
    std::uint64_t target = view.WindowTarget ? view.WindowTarget() : 0;
    std::pair<int, int> screenPt{0, 0};
    if (job.typ == MsgMouse && target == 0) {
      screenPt = mapToScreen(job.x, job.y, g.frameW, g.frameH, g.scaleW, g.bounds);
    }
    if (logged(n)) {
      DesktopState ds;
      if (view.Desktops) ds = view.Desktops->PeekDesktopState();
      view.Log.Info("screen input received",
                    {{"n", n},
                     {"typ", job.typ},
                     {"action", job.action},
                     {"frame_xy", fmt::format("{},{}", job.x, job.y)},
                     {"screen_xy", fmt::format("{},{}", screenPt.first, screenPt.second)},
                     {"wts_session", currentProcessSessionID(inj.desktops())},
                     {"desktop", ds.name},
                     {"desktop_state", ds.state},
                     {"bounds", fmt::format("{},{},{},{}", g.bounds.x0, g.bounds.y0, g.bounds.x1,
                                            g.bounds.y1)},
                     {"scale_w", g.scaleW},
                     {"frame", fmt::format("{}x{}", g.frameW, g.frameH)}});
    }
    switch (job.typ) {
      case MsgMouse: {
        if (target == 0) {
          inj.InjectMouse(screenPt.first, screenPt.second, job.buttons, job.action, job.wheel,
                          job.hwheel);
          ack(n, true, screenPt.first, screenPt.second, "");
          return;
        }
        auto r = windowRectFor(target, g.bounds);
        if (!r) return ack(n, false, 0, 0, "window");
        auto [x, y, ok] = mapFrameToWindow(job.x, job.y, g.frameW, g.frameH, *r);
        if (!ok) return ack(n, false, 0, 0, "window");
        if (job.action != MouseMove) inj.bringWindowForward(target);
        inj.InjectMouse(x, y, job.buttons, job.action, job.wheel, job.hwheel);
        return ack(n, true, x, y, "");
      }
      case MsgKey:
      case MsgKeyInput: {
        if (target != 0) {
          if (keyLeavesWindow(job, inj.keyMods())) return ack(n, false, 0, 0, "window");
          inj.bringWindowForward(target);
        }
        if (job.typ == MsgKey) {
          inj.InjectKey(job.vk, job.flags & 1);
        } else {
          inj.InjectKeyInput(job.kind, job.flags, job.vk, job.scan, job.r);
        }
        return ack(n, true, 0, 0, "");
      }
      case MsgSpecial: {
        if (target != 0) return ack(n, false, 0, 0, "window");
        if (job.kind != SpecialCAD) return ack(n, false, 0, 0, "unknown special");
        if (auto err = RequestCtrlAltDel(pipe, sas)) {
          view.Log.Warn("screen cad", {{"err", err}});
          return ack(n, false, 0, 0, err.Message());
        }
        view.Log.Info("screen cad sent");
        return ack(n, true, 0, 0, "");
      }
      default:
        return ack(n, false, 0, 0, "unknown special");
    }
  }

  // The wait of one pass on the real clock: for a job, the end of the queue or of the stream,
  // or the tick at due.
  void waitRealTime(ChangeWaiter& changes, TimePoint due, std::optional<injectJob>& job,
                    bool& ticked, bool& done) {
    for (;;) {
      changes.Arm();
      if (ctx.Done()) {
        done = true;
        return;
      }
      if ((job = queue.TryRecv())) return;
      if (queue.IsClosed()) {
        job = queue.TryRecv();  // one sent just before the close is still applied
        done = !job;
        return;
      }
      if (!changes.Wait(due)) {
        ticked = true;
        return;
      }
    }
  }

  // One input thread's life; true when it ended to hand over to a fresh thread.
  bool runInputThread() {
    auto att = view.Desktops ? view.Desktops->AttachInputDesktopEx() : AttachResult{};
    const std::string desk = att.name;
    view.Log.Info("screen input thread", {{"desktop", desk}, {"attached", att.attached}});
    lastHostCursor lastCursor;
    auto writeMsg = [this](std::uint8_t t, ByteView p) { return write(t, p); };
    // On the real clock the tick is the wait's own deadline, so that no timer thread wakes for
    // it 20 times a second, and the queue and the stream's end are watched by one waiter
    // registered once; a test clock's tick is a timer that the test advances. The ticks fall on
    // the wake grid, with the program's other periodic wakes.
    const bool realTime = &clock == &RealClock();
    PeriodicWake ticks(clock, inputTick);
    Signal tick = realTime ? Signal() : clock.After(ticks.Due() - clock.Now());
    ChangeWaiter changes;
    if (realTime) {
      changes.Watch(queue);
      changes.Watch(ctx.DoneSignal());
    }
    while (true) {
      cursors.writeCursorIfChanged(writeMsg, &lastCursor);
      std::optional<injectJob> job;
      bool ticked = false, done = false;
      if (realTime) {
        waitRealTime(changes, ticks.Due(), job, ticked, done);
      } else {
        Select()
            .Wait(tick, [&] { ticked = true; })
            .Recv(queue,
                  [&](std::optional<injectJob> j) {
                    if (j)
                      job = *j;
                    else
                      done = true;
                  })
            .Done(ctx, [&] { done = true; })
            .Run();
      }
      if (done || ctx.Done()) return false;
      if (ticked) {
        ticks.Advance();
        if (!realTime) tick = clock.After(ticks.Due() - clock.Now());
        if (auto to = desktopSwitch(desk)) {
          view.Log.Info("screen input desktop changed", {{"from", desk}, {"to", *to}});
          return true;
        }
        continue;
      }
      if (!job) continue;
      if (auto to = desktopSwitch(desk)) {
        view.Log.Info("screen input desktop changed", {{"from", desk}, {"to", *to}});
        queue.TrySend(*job);
        return true;
      }
      applyInject(*job);
      for (int i = 0; i < inputBatch; ++i) {
        auto more = queue.TryRecv();
        if (!more) break;
        applyInject(*more);
      }
    }
  }
};

}  // namespace

bool keyLeavesWindow(const injectJob& job, const keyModSet& m) {
  bool alt = m.altL || m.altR, ctrl = m.ctrlL || m.ctrlR;
  if (job.typ == MsgKeyInput && job.kind == KeyKindScan) {
    return (job.scan == 0x0F && alt) || (job.scan == 0x01 && (alt || ctrl)) || job.scan == 0x5B ||
           job.scan == 0x5C;
  }
  return (job.vk == 9 && alt) || (job.vk == 27 && (alt || ctrl)) || job.vk == 91 || job.vk == 92;
}

InputStarter NewInputStarter(InputOptions o) {
  return
      [o](const Context& ctx, Chan<injectJob> queue, StreamWriteFunc write, const InputView& view) {
        Injector& inj = o.Inject ? *o.Inject : DefaultInjector();
        inputStream st{ctx,
                       std::move(queue),
                       std::move(write),
                       view,
                       inj,
                       o.Cursors ? *o.Cursors : DefaultCursorSampler(),
                       o.Gdi ? *o.Gdi : platform::SystemGdi(),
                       o.Pipe,
                       o.Sas ? *o.Sas : platform::SystemSecureAttention(),
                       o.clock ? *o.clock : RealClock()};
        inj.StreamStarted();
        struct ended {
          Injector& inj;
          ~ended() { inj.StreamEnded(); }
        } release{inj};
        // Each input thread is a fresh operating-system thread: the desktop it attaches to belongs
        // to that thread. A fault in one is raised again here, where the stream catches it.
        while (true) {
          bool relaunch = false;
          std::exception_ptr fault;
          std::thread t([&] {
            try {
              relaunch = st.runInputThread();
            } catch (...) {
              fault = std::current_exception();
            }
          });
          t.join();
          if (fault) std::rethrow_exception(fault);
          if (!relaunch || ctx.Done()) return;
        }
      };
}

}  // namespace qel::screen
