// One viewer stream: start-up messages, the shared state of its tasks, and the encode and send
// loop that turns captured pictures into JPEG frames and JPEG rectangles.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/desktops.h"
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
  log.Error("screen session panic", {{"part", part}, {"panic", what}, {"stack", "unavailable"}});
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
  write(MsgMonitors, EncodeMonitors(listDisplays(idx, *displays)));
}

void hostStream::launchCapture() {
  tasks.Go([this] { runCaptureThread(*this); });
}

void handleViewerStream(Clock* clock, const Context& parent, ConnPtr conn, const Logger& log,
                        const TransferPolicy& policy, std::shared_ptr<Capturer> capturer,
                        StreamTelemetry& telemetry, CodecMemory& remembered,
                        platform::Displays& displays, InputDesktops& desktops,
                        const InputStarter& start_input, const captureHooks& hooks,
                        const HostFacilities* facilities, PrinterRedirector* printers,
                        const H264Encoders* h264) {
  hostStream s;
  s.cap = hooks;
  auto [sctx, cancel] = WithCancel(parent);
  s.ctx = sctx;
  s.cancel = cancel;
  s.conn = conn;
  s.log = log;
  s.policy = policy;
  s.capturer = std::move(capturer);
  s.telemetry = &telemetry;
  s.remembered = &remembered;
  s.displays = &displays;
  s.desktops = &desktops;
  s.clock = clock;
  s.startInput = start_input;
  s.printers = printers;
  s.h264Encoders = withDefaultEncoders(h264 ? *h264 : H264Encoders{});

  recoverSession(log, "stream", nullptr, [&] {
    deferStack defers;
    // Last registered runs first: the tasks are joined after the stream is closed and the
    // context cancelled, so no task of the stream outlives it.
    defers.Add([&] {
      // A job handed over while the loop was ending gives its lent picture back here.
      while (auto j = s.encodeCh.TryRecv())
        if (*j) releaseJob(**j);
    });
    defers.Add([&] { s.tasks.JoinAll(); });
    defers.Add([&] { conn->Close(); });
    defers.Add([&] {
      s.cancel();
      s.encodeCh.Close();
    });
    defers.Add([&] { abortStreamUpload(s); });  // a partly received file never stays behind

    displays.SetPerMonitorDpiAware();
    auto session = currentProcessSessionID(platform::SystemDesktops());
    auto desk = desktops.PeekDesktopState();
    log.Info("screen host stream start", {{"wts_session", session},
                                          {"pipe", helperPipeHint(session)},
                                          {"desktop", desk.name},
                                          {"desktop_state", desk.state}});

    if (displays.Monitors().empty()) {
      log.Error("screen: no displays", {{"wts_session", session}});
      WriteMsg(*conn, MsgHostStatus, EncodeHostStatus("no_displays", "", kNoDisplaysHint));
      return;
    }

    s.disp = std::make_unique<displaySession>(displays);
    defers.Add([&] { s.disp->Restore(); });
    s.displayIndex = 0;
    s.bounds = s.refreshBounds();
    auto unhook = RegisterLogonHandoff([&s] {
      s.write(MsgHostStatus,
              EncodeHostStatus("logon_desktop", "", "Вход выполнен, открываю рабочий стол…"));
    });
    defers.Add([unhook] { unhook(); });

    s.hostCodecs = hostCodecsFor(product::Current(), s.h264Encoders);
    {
      auto rem = remembered.Load();
      s.selectedCodec = "jpeg";
      for (const auto& c : s.hostCodecs)
        if (c == rem) s.selectedCodec = rem;
      if (s.selectedCodec != "jpeg") {
        log.Info("screen codec restored", {{"codec", s.selectedCodec}});
        WriteLiveScreenCodec(s.selectedCodec, product::Current(), product::ConfigDir());
      }
    }

    s.write(MsgHello, helloPayload(s.bounds));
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
    s.write(MsgCapabilities, EncodeCapabilities(caps));
    s.sendMonitors();
    s.write(MsgPolicy, EncodePolicy(s.policy.Mode, s.policy.MaxBytes, s.policy.Exts));

    s.scaleW = 2560;
    s.quality = 78;
    s.fps = 24;
    auto tune = remembered.LoadTune();
    if (tune.fps > 0) {
      s.scaleW = tune.scaleW;
      s.quality = tune.quality;
      s.fps = tune.fps;
      log.Info("screen tune restored",
               {{"width", s.scaleW}, {"quality", s.quality}, {"fps", s.fps}});
    }
    s.pace.init(s.fps, s.quality);
    s.pace.warmStart();
    startStreamFacilities(s, facilities);
    s.scaleW = std::min(s.scaleW, s.bounds.Width());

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

    // The encode and send loop.
    Clock& clock = s.clock ? *s.clock : RealClock();
    streamStats stats(clock.Now());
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

    auto releasePrev = [&] {
      if (prevHold) {
        auto fn = std::move(prevHold);
        prevHold = nullptr;
        fn();
      }
      prev.reset();
    };
    // Declared after the loop's state, so it runs while that state still exists and before
    // the stream's own clean-up.
    deferStack loopDefers;
    h264Loop h264(s, clock);
    loopDefers.Add([&] {
      if (pending) releaseJob(*pending);
      pending.reset();
      releasePrev();
      h264.close();
    });

    while (true) {
      std::shared_ptr<hostEncodeJob> job;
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
        return;
      }
      if (!job) continue;
      const bool damageChained = chain.received(s.skippedFrames.load(), prev != nullptr);
      pending = job;
      int frameQ = paceApplied;  // until this frame's quality is known
      auto dropJob = [&] {
        if (pending) releaseJob(*pending);
        pending.reset();
        paceApplied = frameQ;
      };

      // 1. Window check.
      if (job->window != s.windowTarget.load()) {
        dropJob();
        continue;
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

      // 2, 3. Pace and the quality of this frame.
      int userQ, userFPS, paceFPS, paceQ;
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
      int frameFPS = paceFPS > 0 ? paceFPS : userFPS;
      if (tuned == 0 || tuned > frameQ ||
          (paceApplied >= 0 && paceApplied < frameQ && tuned < frameQ))
        tuned = frameQ;
      std::string codec;
      {
        std::lock_guard lk(s.selectedMu);
        codec = s.selectedCodec;
      }
      if (codec == "h264" && frameQ >= h264QualityFloor && tuned < h264QualityFloor)
        tuned = h264QualityFloor;

      // 4. The picture.
      auto img = asRGBA(job->img);
      if (!img) {
        dropJob();
        continue;
      }
      auto now = clock.Now();
      if (s.resetView.exchange(false)) {
        gate.reset();
        releasePrev();
        blurry.reset();
        h264.needKey = true;
      }

      // 5. Change detection.
      bool changed = true;
      tileDiff tiles;
      bool haveTiles = false;
      bool tilesFromPrev = false;  // the tiles hold every change from prev
      auto ib = img->Bounds();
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

      // 6, 7. The still gate.
      auto [action, note] = gate.decide(changed, codec == "h264", frameQ, frameFPS, now, lastSend);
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
          if (s.write(MsgStreamStats, EncodeStreamStats(st))) return;
        }
        // A skipped picture found equal to prev stands in for it: the next job's damage,
        // relative to this picture, then still speaks of prev, and a still screen is not
        // compared whole on every tick.
        if (!changed && tilesFromPrev) chain.kept();
        dropJob();
        continue;
      }

      // 8. Patchable frames.
      bool patchable = prev && haveTiles && tiles.count > 0;
      std::optional<Bytes> payload;
      std::uint8_t type = 0;
      if (codec != "h264") h264.close();
      h264Loop::result h264Out;

      // 9. Sharp re-send.
      if (action == stillSharp && codec != "h264") {
        if (s.viewerRects.load() && blurry) {
          if (blurry->count == 0) {
            dropJob();
            continue;
          }
          payload = encodeRects(enc, *img, *blurry, stillSharpJPEG, true);
          type = MsgFrameRects;
        }
        if (!payload) {
          auto j = enc.Encode(*img, ib, stillSharpJPEG, true);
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
          continue;
        }
      }

      // 10, 11. H.264; after repeated failures or without an encoder the stream turns to JPEG.
      if (!payload && codec == "h264") {
        // Without a base the frame is converted whole, and named for the next frame's changes.
        frameChanges since{img, tilesFromPrev ? prev : nullptr, {}};
        if (tilesFromPrev && haveTiles) since.rects = tiles.rects();
        h264Out = h264.encode(*job, *img, changed, action, frameFPS, tuned, now, lastSend, &since);
        if (h264Out.k == h264Loop::result::drop) {
          dropJob();
          continue;
        }
        if (h264Out.k == h264Loop::result::jpeg) {
          codec = "jpeg";
        } else {
          payload = std::move(h264Out.payload);
          type = MsgFrameV2;
        }
      }

      // 12. JPEG.
      if (!payload) {
        if (patchable && s.viewerRects.load()) {
          payload = encodeRects(enc, *img, tiles, frameQ, frameQ >= stillSharpQuality);
          if (payload) type = MsgFrameRects;
        }
        if (!payload) {
          auto j = enc.Encode(*img, ib, frameQ, false);
          if (!j) {
            dropJob();
            continue;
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
          continue;
        }
      }
      auto encoded = clock.Now();

      // 13. Picture announcement (an H.264 picture starts with a key frame).
      if (picturePending && type == MsgFrameV2 && !h264Out.keyframe) {
        h264.needKey = true;
        dropJob();
        continue;
      }
      if (picturePending) {
        auto id = std::to_string(job->window);
        if (s.write(MsgPicture, EncodePicture(job->window))) return;
        if (s.write(MsgHostStatus, EncodeHostStatus("picture", id, ""))) return;
      }

      // 14. Send.
      if (type == MsgFrameV2) {
        h264Out.payload = std::move(*payload);
        if (auto err = h264.send(h264Out)) {
          if (!Is(err, ErrFrameDropped)) return;
          s.droppedFrames.fetch_add(1);
          h264.needKey = true;
          picturePending = false;
          dropJob();
          continue;
        }
        payload = std::move(h264Out.payload);
      } else if (s.write(type, *payload)) {
        return;
      }

      // 15. After the send.
      auto sent = clock.Now();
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
      if (auto m = stats.Report(sent)) {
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
        s.write(MsgStreamStats, EncodeStreamStats(st));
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
      paceApplied = frameQ;
      picturePending = false;
    }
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
  handleViewerStream(
      opts_.Clock, ctx, std::move(stream), *opts_.Log, opts_.Policy, opts_.Capturer,
      *opts_.Telemetry, *opts_.Remembered, *opts_.Displays, *opts_.Desktops, opts_.StartInput,
      captureHooks{opts_.Windows, opts_.WindowCapturer,
                   opts_.FrameMirror.value_or(FrameMirrorWatch{}), opts_.SecureFallback},
      opts_.Facilities.get(), opts_.Printers, &opts_.H264);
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
