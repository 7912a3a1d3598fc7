// One viewer stream: start-up messages, the shared state of its tasks, and the encode and send
// loop that turns captured pictures into JPEG frames and JPEG rectangles.
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "platform/desktops.h"
#include "platform/procenv.h"
#include "product/product.h"
#include "screen/capture/desktop.h"
#include "screen/capture/displays.h"
#include "screen/capture/dxgi.h"
#include "screen/capture/gdicapture.h"
#include "screen/capture/wgc.h"
#include "screen/capture/windowview.h"
#include "screen/host/fcs.h"
#include "screen/host/h264loop.h"
#include "screen/host/stream.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/tuning/constants.h"
#include "screen/tuning/frame.h"
#include "screen/tuning/stats.h"
#include "screen/tuning/still.h"
#include "screen/tuning/tiles.h"

namespace qel::screen {
namespace {

constexpr std::size_t maxFramePayload = 8387584;

class noopTelemetryImpl final : public StreamTelemetry {
 public:
  void RecordCaptureBackend(const CaptureMeta&) override {}
  void RecordInput(const InputAck&) override {}
  void RecordStreamStats(const StreamStatsMessage&) override {}
};

const char* const kNoDisplaysHint =
    "На хосте нет активного дисплея для захвата (нет консоли / RDP-сессия без монитора). "
    "Разблокируйте интерактивный вход на Server.";

Bytes helloPayload(const Rect& r) {
  Bytes b;
  PutU16(b, static_cast<std::uint16_t>(r.Width()));
  PutU16(b, static_cast<std::uint16_t>(r.Height()));
  return b;
}

// Runs the deferred work of the stream in reverse order of registration.
class deferStack {
 public:
  ~deferStack() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
      }
    }
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace

StreamTelemetry& noopTelemetry() {
  static noopTelemetryImpl t;
  return t;
}

void recoverSession(const Logger& log, std::string_view part, const std::function<void()>& stop,
                    const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  // The task's stack as the fault reached its top: the frames below the throw are unwound by
  // then, so it names the task and the calls that lead to it.
  log.Error("screen session panic",
            {{"part", part}, {"panic", what}, {"stack", platform::CurrentStack()}});
  if (stop) stop();
}

void streamTasks::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back(std::move(fn));
}

void streamTasks::JoinAll() {
  while (true) {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) return;
      t = std::move(threads_.front());
      threads_.pop_front();
    }
    if (t.joinable()) t.join();
  }
}

Error hostStream::write(std::uint8_t type, ByteView payload) {
  std::lock_guard lk(writeMu);
  return WriteMsg(*conn, type, payload);
}

Rect hostStream::refreshBounds() {
  // Callers hold mu once other tasks run.
  if (auto r = displayBounds(displayIndex, *displays)) return *r;
  auto mons = displays->Monitors();
  if (!mons.empty()) {
    const auto& m = mons.front();
    return Rect{m.left, m.top, m.right, m.bottom};
  }
  return {};
}

void hostStream::sendMonitors() {
  int idx;
  {
    std::lock_guard lk(mu);
    idx = displayIndex;
  }
  // A broken stream shows up as the reader's next read error.
  (void)write(MsgMonitors, EncodeMonitors(listDisplays(idx, *displays)));
}

void hostStream::launchCapture() {
  tasks.Go([this] { runCaptureThread(*this); });
}

namespace {

// The stream's shared state from the engine's options (whose defaults the engine has filled in).
void initStream(hostStream& s, const Context& parent, ConnPtr conn, const EngineOptions& o) {
  s.cap = captureHooks{o.Windows, o.WindowCapturer, o.FrameMirror.value_or(FrameMirrorWatch{}),
                       o.SecureFallback};
  auto [sctx, cancel] = WithCancel(parent);
  s.ctx = sctx;
  s.cancel = cancel;
  s.conn = std::move(conn);
  s.log = *o.Log;
  s.policy = o.Policy;
  s.capturer = o.Capturer;
  s.telemetry = o.Telemetry;
  s.remembered = o.Remembered;
  s.displays = o.Displays;
  s.desktops = o.Desktops;
  s.clock = o.Clock;
  s.encodeJPEG = o.EncodeJPEG;
  s.startInput = o.StartInput;
  s.printers = o.Printers;
  s.h264Encoders = withDefaultEncoders(o.H264);
}

// The stream's shutdown, registered first so that it runs last.
void deferStreamShutdown(hostStream& s, deferStack& defers) {
  // Last registered runs first: the tasks are joined after the stream is closed and the
  // context cancelled, so no task of the stream outlives it.
  defers.Add([&] {
    // A job handed over while the loop was ending gives its lent picture back here.
    while (auto j = s.encodeCh.TryRecv())
      if (*j) releaseJob(**j);
  });
  defers.Add([&] { s.tasks.JoinAll(); });
  defers.Add([&] { (void)s.conn->Close(); });
  defers.Add([&] {
    s.cancel();
    s.encodeCh.Close();
  });
  defers.Add([&] { abortStreamUpload(s); });  // a partly received file never stays behind
}

// The codec the viewer last chose, when this host still offers it.
void restoreCodec(hostStream& s) {
  const Logger& log = s.log;
  CodecMemory& remembered = *s.remembered;
  auto rem = remembered.Load();
  s.selectedCodec = "jpeg";
  for (const auto& c : s.hostCodecs)
    if (c == rem) s.selectedCodec = rem;
  if (s.selectedCodec != "jpeg") {
    log.Info("screen codec restored", {{"codec", s.selectedCodec}});
    WriteLiveScreenCodec(s.selectedCodec, product::Current(), product::ConfigDir());
  }
}

// The stream's first messages: hello, capabilities, the displays and the file policy.
void announceStream(hostStream& s) {
  // Start-up writes: a broken stream ends through the reader's read error.
  (void)s.write(MsgHello, helloPayload(s.bounds));
  Capabilities caps;
  caps.ProtocolVersion = ScreenProtocolVersion;
  caps.Role = "host";
  caps.Codecs = s.hostCodecs;
  caps.CaptureBackends = s.capturer->Capabilities();
  caps.Features = {
      "full_frame_jpeg", "jpeg_rects", "multi_monitor", "clipboard",    "clipboard_files",
      "file_transfer",   "input_ack",  "stream_stats",  "cursor_shape", "cad"};
  caps.SelectedBackend = s.capturer->Name();
  caps.SelectedCodec = s.selectedCodec;
  (void)s.write(MsgCapabilities, EncodeCapabilities(caps));
  s.sendMonitors();
  (void)s.write(MsgPolicy, EncodePolicy(s.policy.Mode, s.policy.MaxBytes, s.policy.Exts));
}

// Width, quality and frame rate: the defaults, or those the last stream was tuned to.
void restoreTune(hostStream& s) {
  const Logger& log = s.log;
  CodecMemory& remembered = *s.remembered;
  s.scaleW = 2560;
  s.quality = 78;
  s.fps = 24;
  auto tune = remembered.LoadTune();
  if (tune.fps > 0) {
    s.scaleW = tune.scaleW;
    s.quality = tune.quality;
    s.fps = tune.fps;
    log.Info("screen tune restored", {{"width", s.scaleW}, {"quality", s.quality}, {"fps", s.fps}});
  }
  s.pace.init(s.fps, s.quality);
  s.pace.warmStart();
}

// The stream's tasks: the command reader, the input injector when the host has one, and the
// capture thread.
void startStreamTasks(hostStream& s) {
  s.hasInput = static_cast<bool>(s.startInput);
  s.tasks.Go([&s] { recoverSession(s.log, "read", s.cancel, [&s] { readViewerCommands(s); }); });
  if (s.hasInput) {
    s.tasks.Go([&s] {
      recoverSession(s.log, "input", s.cancel, [&s] {
        InputView view;
        view.Geometry = [&s] {
          std::lock_guard lk(s.mu);
          return InputGeometry{s.bounds, s.scaleW, s.lastFrameW, s.lastFrameH};
        };
        view.WindowTarget = [&s] { return s.windowTarget.load(); };
        view.WindowPicture = [&s] {
          std::lock_guard lk(s.windowPicMu);
          return std::pair<std::uint64_t, Rect>(s.windowPicHWND, s.windowPicRect);
        };
        view.Telemetry = s.telemetry;
        view.Log = s.log;
        view.Desktops = s.desktops;
        s.startInput(
            s.ctx, s.injectCh, [&s](std::uint8_t t, ByteView p) { return s.write(t, p); }, view);
      });
    });
  }
  s.launchCapture();
}

// The stream's start-up, up to its tasks running; false when the host has no display to show
// (the viewer has been told).
bool startStream(hostStream& s, deferStack& defers, const HostFacilities* facilities) {
  platform::Displays& displays = *s.displays;
  InputDesktops& desktops = *s.desktops;
  const Logger& log = s.log;
  (void)displays.SetPerMonitorDpiAware();  // best effort, as listDisplays
  auto session = currentProcessSessionID(platform::SystemDesktops());
  auto desk = desktops.PeekDesktopState();
  log.Info("screen host stream start", {{"wts_session", session},
                                        {"pipe", helperPipeHint(session)},
                                        {"desktop", desk.name},
                                        {"desktop_state", desk.state}});

  if (displays.Monitors().empty()) {
    log.Error("screen: no displays", {{"wts_session", session}});
    // A status write: the stream ends here either way.
    (void)WriteMsg(*s.conn, MsgHostStatus, EncodeHostStatus("no_displays", "", kNoDisplaysHint));
    return false;
  }

  s.disp = std::make_unique<displaySession>(displays);
  defers.Add([&] { s.disp->Restore(); });
  s.displayIndex = 0;
  s.bounds = s.refreshBounds();
  auto unhook = RegisterLogonHandoff([&s] {
    // A status write: the stream's end is noticed through its context.
    (void)s.write(MsgHostStatus,
                  EncodeHostStatus("logon_desktop", "", "Вход выполнен, открываю рабочий стол…"));
  });
  defers.Add([unhook] { unhook(); });

  s.hostCodecs = hostCodecsFor(product::Current(), s.h264Encoders);
  restoreCodec(s);
  announceStream(s);
  restoreTune(s);
  startStreamFacilities(s, facilities);
  s.scaleW = std::min(s.scaleW, s.bounds.Width());
  startStreamTasks(s);
  return true;
}

// The encode and send loop: until the stream ends, encodes the capture thread's pictures as
// JPEG frames, JPEG rectangles or H.264 and sends them with the stream's statistics. Each step
// of a frame says whether the frame goes on, is done with (the next job is awaited) or the
// stream ends.
class encodeLoop {
 public:
  explicit encodeLoop(hostStream& s) : s(s) {
    loopDefers.Add([&] {
      if (pending) releaseJob(*pending);
      pending.reset();
      releasePrev();
      h264.close();
    });
  }

  void run() {
    while (true) {
      flow f = frame();
      clearFrame();
      if (f == flow::end) return;
    }
  }

 private:
  enum class flow { on, next, end };

  hostStream& s;
  const Logger& log = s.log;
  CodecMemory& remembered = *s.remembered;
  Clock& clock = s.clock ? *s.clock : RealClock();
  streamStats stats{clock.Now()};
  jpegEncoder enc;
  std::shared_ptr<hostEncodeJob> pending;
  RGBAImagePtr prevImg;
  std::shared_ptr<const RGBAImage> prev;
  std::function<void()> prevHold;
  stillGate gate;
  std::optional<tileDiff> blurry;
  bool picturePending = false, haveWindow = false;
  std::uint64_t encodedWindow = 0;
  Duration lastSend{};
  int tuned = remembered.LoadTune().adapted;
  int paceApplied = -1;
  std::string lastLiveCodec;
  damageChain chain;  // whether a job's damage is relative to prev
  h264Loop h264{s, clock};
  // Declared after the loop's state, so it runs while that state still exists and before
  // the stream's own clean-up.
  deferStack loopDefers;

  // The frame at hand, set afresh by nextJob and the steps.
  std::shared_ptr<hostEncodeJob> job;
  bool damageChained = false;
  int frameQ = 0, frameFPS = 0, userQ = 0, userFPS = 0;
  std::string codec;
  std::shared_ptr<const RGBAImage> img;
  TimePoint now{}, encoded{};
  bool changed = true, haveTiles = false, tilesFromPrev = false;
  tileDiff tiles;
  Rect ib;
  stillAction action{};
  bool note = false;
  bool patchable = false;
  std::optional<Bytes> payload;
  std::uint8_t type = 0;
  h264Loop::result h264Out;

  // One job, from its wait to its statistics.
  flow frame() {
    flow f = nextJob();
    if (f != flow::on) return f;
    for (auto step : {&encodeLoop::checkWindow, &encodeLoop::takeQuality, &encodeLoop::takePicture,
                      &encodeLoop::detectChanges, &encodeLoop::passStillGate,
                      &encodeLoop::resendSharp, &encodeLoop::encodeH264, &encodeLoop::encodeJPEG,
                      &encodeLoop::announcePicture, &encodeLoop::send}) {
      f = (this->*step)();
      if (f != flow::on) return f;
    }
    afterSend();
    return flow::next;
  }

  // The frame's state back to its start: it holds no picture past its frame.
  void clearFrame() {
    job.reset();
    damageChained = false;
    img.reset();
    changed = true;
    tiles = tileDiff{};
    haveTiles = false;
    tilesFromPrev = false;  // the tiles hold every change from prev
    patchable = false;
    payload.reset();
    type = 0;
    h264Out = h264Loop::result{};
  }

  void releasePrev() {
    if (prevHold) {
      auto fn = std::move(prevHold);
      prevHold = nullptr;
      fn();
    }
    prev.reset();
  }

  void dropJob() {
    if (pending) releaseJob(*pending);
    pending.reset();
    paceApplied = frameQ;
  }

  // The next job of the capture thread; the stream ends when its reader or context does.
  flow nextJob() {
    std::optional<Error> readErr;
    bool done = false;
    chain.waiting(s.skippedFrames.load());
    Select()
        .Recv(s.encodeCh,
              [&](std::optional<std::shared_ptr<hostEncodeJob>> j) {
                if (j)
                  job = *j;
                else
                  done = true;
              })
        .Recv(s.errCh,
              [&](std::optional<Error> e) {
                readErr = e.value_or(Error());
                done = true;
              })
        .Done(s.ctx, [&] { done = true; })
        .Run();
    if (done) {
      if (readErr && *readErr && !Is(*readErr, ErrEOF))
        log.Debug("screen viewer stream closed", {{"err", *readErr}});
      return flow::end;
    }
    if (!job) return flow::next;
    damageChained = chain.received(s.skippedFrames.load(), prev != nullptr);
    pending = job;
    frameQ = paceApplied;  // until this frame's quality is known
    return flow::on;
  }

  // 1. Window check.
  flow checkWindow() {
    if (job->window != s.windowTarget.load()) {
      dropJob();
      return flow::next;
    }
    bool mark = s.markPicture.exchange(false);
    if (haveWindow && job->window == encodedWindow) {
      if (mark) picturePending = true;
    } else {
      h264.close();
      h264.needKey = true;
      releasePrev();
      gate.reset();
      picturePending = true;
      blurry.reset();
      encodedWindow = job->window;
      haveWindow = true;
    }
    return flow::on;
  }

  // 2, 3. Pace and the quality of this frame.
  flow takeQuality() {
    int paceFPS, paceQ;
    bool lifted;
    {
      std::lock_guard lk(s.mu);
      lifted = s.pace.expire(std::chrono::steady_clock::now());
      userQ = s.quality;
      userFPS = s.fps;
      paceFPS = s.pace.fps;
      paceQ = s.pace.quality;
    }
    if (lifted) log.Info("relay pace lifted", {{"fps", userFPS}, {"quality", userQ}});
    frameQ = paceQ > 0 ? paceQ : userQ;
    frameFPS = paceFPS > 0 ? paceFPS : userFPS;
    if (tuned == 0 || tuned > frameQ ||
        (paceApplied >= 0 && paceApplied < frameQ && tuned < frameQ))
      tuned = frameQ;
    {
      std::lock_guard lk(s.selectedMu);
      codec = s.selectedCodec;
    }
    if (codec == "h264" && frameQ >= h264QualityFloor && tuned < h264QualityFloor)
      tuned = h264QualityFloor;
    return flow::on;
  }

  // 4. The picture.
  flow takePicture() {
    img = asRGBA(job->img);
    if (!img) {
      dropJob();
      return flow::next;
    }
    now = clock.Now();
    if (s.resetView.exchange(false)) {
      gate.reset();
      releasePrev();
      blurry.reset();
      h264.needKey = true;
    }
    return flow::on;
  }

  // 5. Change detection.
  flow detectChanges() {
    ib = img->Bounds();
    // Damage and "unchanged" speak of the picture captured just before: trusted only when
    // that picture is prev, or a skipped picture equal to it (no job skipped or dropped
    // between), and of prev's size; else the tiles are compared.
    const bool sameSize =
        prev && prev->Bounds().Width() == ib.Width() && prev->Bounds().Height() == ib.Height();
    if (job->meta.Unchanged && damageChained && sameSize) {
      changed = false;
      tilesFromPrev = true;
    } else if (sameSize) {
      std::optional<std::vector<Rect>> damage;
      if (!job->meta.Damage.empty()) damage = job->meta.Damage;
      auto [map, known] = tilesFromDamage(ib.Width(), ib.Height(), damage, job->meta.DamageFull);
      known = known && damageChained;
      tiles = known ? std::move(map) : diffTiles(*prev, *img);
      haveTiles = true;
      changed = tiles.count > 0;
      tilesFromPrev = true;
    }
    return flow::on;
  }

  // 6, 7. The still gate.
  flow passStillGate() {
    std::tie(action, note) = gate.decide(changed, codec == "h264", frameQ, frameFPS, now, lastSend);
    if (picturePending && action == stillSkip) action = stillEncode;
    noteStillQuiet(s, action == stillSkip ? gate.quietFor(codec == "h264", frameQ, frameFPS, now)
                                          : Duration::zero());
    if (action == stillSkip) {
      if (note) {
        StreamStatsMessage st;
        st.Backend = job->meta.Mode;
        st.Codec = codec;
        st.FrameWidth = ib.Width();
        st.FrameHeight = ib.Height();
        st.JPEGQuality = frameQ;
        st.TargetFPS = frameFPS;
        st.Held = true;
        if (s.write(MsgStreamStats, EncodeStreamStats(st))) return flow::end;
      }
      // A skipped picture found equal to prev stands in for it: the next job's damage,
      // relative to this picture, then still speaks of prev, and a still screen is not
      // compared whole on every tick.
      if (!changed && tilesFromPrev) chain.kept();
      dropJob();
      return flow::next;
    }

    // 8. Patchable frames.
    patchable = prev && haveTiles && tiles.count > 0;
    if (codec != "h264") h264.close();
    return flow::on;
  }

  // 9. Sharp re-send.
  flow resendSharp() {
    if (action == stillSharp && codec != "h264") {
      if (s.viewerRects.load() && blurry) {
        if (blurry->count == 0) {
          dropJob();
          return flow::next;
        }
        payload = encodeRects(enc, *img, *blurry, stillSharpJPEG, true);
        type = MsgFrameRects;
      }
      if (!payload) {
        auto j = encodeWhole(*img, ib, stillSharpJPEG, true);
        if (j) {
          Bytes b;
          PutU16(b, static_cast<std::uint16_t>(ib.Width()));
          PutU16(b, static_cast<std::uint16_t>(ib.Height()));
          b.insert(b.end(), j->begin(), j->end());
          payload = std::move(b);
          type = MsgFrame;
        }
      }
      if (!payload || payload->size() > maxFramePayload) {
        dropJob();
        return flow::next;
      }
    }
    return flow::on;
  }

  // 10, 11. H.264; after repeated failures or without an encoder the stream turns to JPEG.
  flow encodeH264() {
    if (!payload && codec == "h264") {
      // Without a base the frame is converted whole, and named for the next frame's changes.
      frameChanges since{img, tilesFromPrev ? prev : nullptr, {}};
      if (tilesFromPrev && haveTiles) since.rects = tiles.rects();
      h264Out = h264.encode(*job, *img, changed, action, frameFPS, tuned, now, lastSend, &since);
      if (h264Out.k == h264Loop::result::drop) {
        dropJob();
        return flow::next;
      }
      if (h264Out.k == h264Loop::result::jpeg) {
        codec = "jpeg";
      } else {
        payload = std::move(h264Out.payload);
        type = MsgFrameV2;
      }
    }
    return flow::on;
  }

  Result<Bytes> encodeWhole(const RGBAImage& m, const Rect& r, int quality, bool full_colour) {
    if (s.encodeJPEG) return s.encodeJPEG(m, r, quality, full_colour);
    return enc.Encode(m, r, quality, full_colour);
  }

  // 12. JPEG.
  flow encodeJPEG() {
    if (!payload) {
      if (patchable && s.viewerRects.load()) {
        payload = encodeRects(enc, *img, tiles, frameQ, frameQ >= stillSharpQuality);
        if (payload) type = MsgFrameRects;
      }
      if (!payload) {
        auto j = encodeWhole(*img, ib, frameQ, false);
        if (!j) {
          dropJob();
          return flow::next;
        }
        Bytes b;
        b.reserve(j->size() + 4);
        PutU16(b, static_cast<std::uint16_t>(ib.Width()));
        PutU16(b, static_cast<std::uint16_t>(ib.Height()));
        b.insert(b.end(), j->begin(), j->end());
        payload = std::move(b);
        type = MsgFrame;
      }
      if (payload->size() > maxFramePayload) {
        log.Warn("screen frame too large, dropped", {{"bytes", payload->size()},
                                                     {"w", ib.Width()},
                                                     {"h", ib.Height()},
                                                     {"quality", frameQ}});
        releasePrev();
        dropJob();
        return flow::next;
      }
    }
    encoded = clock.Now();
    return flow::on;
  }

  // 13. Picture announcement (an H.264 picture starts with a key frame).
  flow announcePicture() {
    if (picturePending && type == MsgFrameV2 && !h264Out.keyframe) {
      h264.needKey = true;
      dropJob();
      return flow::next;
    }
    if (picturePending) {
      auto id = std::to_string(job->window);
      if (s.write(MsgPicture, EncodePicture(job->window))) return flow::end;
      if (s.write(MsgHostStatus, EncodeHostStatus("picture", id, ""))) return flow::end;
    }
    return flow::on;
  }

  // 14. Send.
  flow send() {
    if (type == MsgFrameV2) {
      h264Out.payload = std::move(*payload);
      if (auto err = h264.send(h264Out)) {
        if (!Is(err, ErrFrameDropped)) return flow::end;
        s.droppedFrames.fetch_add(1);
        h264.needKey = true;
        picturePending = false;
        dropJob();
        return flow::next;
      }
      payload = std::move(h264Out.payload);
    } else if (s.write(type, *payload)) {
      return flow::end;
    }
    return flow::on;
  }

  // 15. After the send.
  void afterSend() {
    auto sent = clock.Now();
    {
      // The paint pace compares the viewer's paint rate with the rate frames are sent.
      std::lock_guard lk(s.mu);
      s.pace.frameSent();
    }
    chain.kept();
    if (prev.get() == img.get()) {
      releaseJob(*job);
    } else {
      releasePrev();
      prev = img;
      prevHold = std::move(job->release);
      job->release = nullptr;
    }
    pending.reset();
    lastSend = sent - encoded;
    if (action == stillSharp) {
      gate.sharpDone(lastSend, sent, false);
      blurry = newTileMask(ib.Width(), ib.Height());
    } else if (action == stillSharpH264) {
      gate.sharpDone(lastSend, sent, true);
      blurry.reset();
    } else if (type != MsgFrameRects) {
      blurry.reset();
    } else if (blurry && haveTiles) {
      if (!blurry->merge(tiles)) blurry.reset();
    }
    stats.Add(static_cast<std::int64_t>(payload->size()), job->captureElapsed, job->resizeElapsed,
              encoded - now, sent - encoded);
    if (auto m = stats.Report(sent)) reportStats(*m);
    paceApplied = frameQ;
    picturePending = false;
  }

  // The stream's statistics of the last period: to the viewer, the telemetry and the log; the
  // quality adapted to them.
  void reportStats(const streamMetrics& metrics) {
    const streamMetrics* m = &metrics;
    auto skipped = s.skippedFrames.exchange(0);
    chain.counterReset(skipped);
    auto dropped = s.droppedFrames.exchange(0);
    int next = adaptStreamQuality(codec, frameQ, tuned, m->SendMS, skipped, frameFPS);
    if (next != tuned) {
      remembered.StoreAdapted(next);
      h264.adapt(next, m->SendMS, skipped);
    }
    if (codec != lastLiveCodec) {
      WriteLiveScreenCodec(codec, product::Current(), product::ConfigDir());
      lastLiveCodec = codec;
    }
    StreamStatsMessage st;
    st.Backend = job->meta.Mode;
    st.Codec = codec;
    st.FrameWidth = ib.Width();
    st.FrameHeight = ib.Height();
    st.JPEGQuality = tuned;
    st.TargetFPS = frameFPS;
    st.ActualFPS = m->FPS;
    st.Mbps = m->Mbps;
    st.AvgFrameKB = m->AvgFrameKB;
    st.CaptureMS = m->CaptureMS;
    st.ResizeMS = m->ResizeMS;
    st.EncodeMS = m->EncodeMS;
    st.SendMS = m->SendMS;
    st.Skipped = skipped;
    s.telemetry->RecordStreamStats(st);
    // Not checked: a broken stream ends at the next frame's write.
    (void)s.write(MsgStreamStats, EncodeStreamStats(st));
    log.Info("screen stream metrics", {{"backend", job->meta.Backend},
                                       {"codec", codec},
                                       {"frame_width", ib.Width()},
                                       {"frame_height", ib.Height()},
                                       {"jpeg_quality", tuned},
                                       {"target_fps", frameFPS},
                                       {"user_fps", userFPS},
                                       {"actual_fps", m->FPS},
                                       {"mbps", m->Mbps},
                                       {"avg_frame_kb", m->AvgFrameKB},
                                       {"capture_ms", m->CaptureMS},
                                       {"resize_ms", m->ResizeMS},
                                       {"encode_ms", m->EncodeMS},
                                       {"send_ms", m->SendMS},
                                       {"skipped", skipped},
                                       {"dropped", dropped}});
    tuned = next;
  }
};

void runEncodeLoop(hostStream& s) {
  encodeLoop(s).run();
}

}  // namespace

void handleViewerStream(const Context& parent, ConnPtr conn, const EngineOptions& o) {
  hostStream s;
  initStream(s, parent, std::move(conn), o);
  recoverSession(s.log, "stream", nullptr, [&] {
    deferStack defers;
    deferStreamShutdown(s, defers);
    if (!startStream(s, defers, o.Facilities.get())) return;
    runEncodeLoop(s);
  });
}

ScreenEngine::ScreenEngine(EngineOptions o) : opts_(std::move(o)) {
  if (!opts_.Log) opts_.Log = DefaultLogger();
  if (!opts_.Capturer) {
    opts_.Capturer = std::make_shared<CaptureChain>(std::vector<std::shared_ptr<Capturer>>{
        std::make_shared<ScreenshotCapturer>(), std::make_shared<ComposeCapturer>()});
  }
  opts_.Policy =
      NormalizeTransferPolicy(opts_.Policy.Mode, opts_.Policy.MaxBytes, opts_.Policy.Exts);
  if (!opts_.Telemetry) opts_.Telemetry = &noopTelemetry();
  if (!opts_.Remembered) {
    own_memory_ = std::make_shared<CodecMemory>();
    opts_.Remembered = own_memory_.get();
  }
  if (!opts_.Displays) opts_.Displays = &platform::SystemDisplays();
  if (!opts_.Desktops) opts_.Desktops = &DefaultInputDesktops();
  if (!opts_.Windows) opts_.Windows = &DefaultWindowRoutines();
  if (!opts_.WindowCapturer) opts_.WindowCapturer = &DefaultWindowCapture();
  if (!opts_.SecureFallback) opts_.SecureFallback = std::make_shared<ComposeCapturer>();
}

void ScreenEngine::Serve(const Context& ctx, ConnPtr stream) {
  handleViewerStream(ctx, std::move(stream), opts_);
}

std::unique_ptr<ScreenEngine> NewScreenEngine(EngineOptions o) {
  return std::make_unique<ScreenEngine>(std::move(o));
}

Error RunHost(const Context& ctx, peerpath::StreamAcceptor& acceptor,
              std::shared_ptr<ScreenEngine> engine) {
  while (true) {
    auto conn = acceptor.Accept();
    if (!conn) return conn.error();
    // Streams already being served go on until their own end; each keeps the engine alive.
    std::thread([engine, ctx, c = *conn] { engine->Serve(ctx, c); }).detach();
  }
}

Error RunHost(const Context& ctx, peerpath::StreamAcceptor& acceptor, const Logger& log,
              const TransferPolicy& policy, CodecMemory& memory) {
  EngineOptions o;
  o.Log = log;
  o.Policy = policy;
  o.Capturer = defaultHostCapturer();
  o.Remembered = &memory;
  o.FrameMirror = processFrameMirror();
  return RunHost(ctx, acceptor, std::make_shared<ScreenEngine>(std::move(o)));
}

Error RunHost(const Context& ctx, peerpath::StreamAcceptor& acceptor, const Logger& log,
              CodecMemory& memory, std::string_view mode, std::int64_t max_bytes,
              std::string_view exts) {
  return RunHost(ctx, acceptor, log, NormalizeTransferPolicy(mode, max_bytes, exts), memory);
}

}  // namespace qel::screen
