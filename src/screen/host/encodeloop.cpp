#include "screen/host/encodeloop.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "product/product.h"
#include "screen/host/h264loop.h"
#include "screen/host/jpeg.h"
#include "screen/host/stream.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/tuning/constants.h"
#include "screen/tuning/frame.h"
#include "screen/tuning/stats.h"
#include "screen/tuning/still.h"
#include "screen/tuning/tiles.h"

namespace qel::screen {
namespace {

// What the H.264 part uses of the stream.
h264Deps h264DepsOf(hostStream& s) {
  h264Deps d;
  d.carrier = carrierLinkOf(s.writer.Conn());
  d.write = [&s](std::uint8_t t, ByteView p) { return s.write(t, p); };
  d.log = s.log;
  d.encoders = s.h264Encoders;
  d.remembered = s.remembered;
  d.settings = &s.settings;
  d.dropped = &s.droppedFrames;
  return d;
}

}  // namespace

// The encode and send loop: until the stream ends, encodes the capture thread's pictures as
// JPEG frames, JPEG rectangles or H.264 and sends them with the stream's statistics. Each step
// of a frame says whether the frame goes on, is done with (the next job is awaited) or the
// stream ends.
class encodeLoop::steps {
 public:
  explicit steps(hostStream& s) : s(s) {}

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
  // The frame sent last, the base of the next frame's changes (a lent picture stays lent while
  // it is kept here).
  std::shared_ptr<const RGBAImage> prev;
  stillGate gate;
  std::optional<tileDiff> blurry;
  bool picturePending = false, haveWindow = false;
  std::uint64_t encodedWindow = 0;
  Duration lastSend{};
  int tuned = remembered.LoadTune().adapted;
  int paceApplied = -1;
  std::string lastLiveCodec;
  damageChain chain;  // whether a job's damage is relative to prev
  h264Loop h264{h264DepsOf(s), clock};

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
    for (auto step :
         {&steps::checkWindow, &steps::takeQuality, &steps::takePicture, &steps::detectChanges,
          &steps::passStillGate, &steps::resendSharp, &steps::encodeH264, &steps::encodeJPEG,
          &steps::announcePicture, &steps::send}) {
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

  void dropJob() { paceApplied = frameQ; }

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
    frameQ = paceApplied;  // until this frame's quality is known
    return flow::on;
  }

  // 1. Window check.
  flow checkWindow() {
    if (job->window != s.window.target.load()) {
      dropJob();
      return flow::next;
    }
    bool mark = s.window.markPicture.exchange(false);
    if (haveWindow && job->window == encodedWindow) {
      if (mark) picturePending = true;
    } else {
      h264.close();
      h264.needKey = true;
      prev.reset();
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
    bool lifted;
    viewSettings v = s.settings.Read(std::chrono::steady_clock::now(), &lifted);
    userQ = v.quality;
    userFPS = v.fps;
    if (lifted) log.Info("relay pace lifted", {{"fps", userFPS}, {"quality", userQ}});
    frameQ = v.Quality();
    frameFPS = v.FPS();
    if (tuned == 0 || tuned > frameQ ||
        (paceApplied >= 0 && paceApplied < frameQ && tuned < frameQ))
      tuned = frameQ;
    codec = std::move(v.codec);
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
      prev.reset();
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

  // The statistics fields every report of the current picture carries.
  StreamStatsMessage statsOf(int quality) const {
    StreamStatsMessage st;
    st.Backend = job->meta.Mode;
    st.Codec = codec;
    st.FrameWidth = ib.Width();
    st.FrameHeight = ib.Height();
    st.JPEGQuality = quality;
    st.TargetFPS = frameFPS;
    return st;
  }

  // 6, 7. The still gate.
  flow passStillGate() {
    std::tie(action, note) = gate.decide(changed, codec == "h264", frameQ, frameFPS, now, lastSend);
    if (picturePending && action == stillSkip) action = stillEncode;
    s.quiet.Note(action == stillSkip ? gate.quietFor(codec == "h264", frameQ, frameFPS, now)
                                     : Duration::zero(),
                 stillQuiet::Key(frameQ, frameFPS, codec));
    if (action == stillSkip) {
      if (note) {
        StreamStatsMessage st = statsOf(frameQ);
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
          payload = EncodeJPEGFrame(ib.Width(), ib.Height(), *j);
          type = MsgFrame;
        }
      }
      if (!payload || payload->size() > MaxJPEGFramePayload) {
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
        payload = EncodeJPEGFrame(ib.Width(), ib.Height(), *j);
        type = MsgFrame;
      }
      if (payload->size() > MaxJPEGFramePayload) {
        log.Warn("screen frame too large, dropped", {{"bytes", payload->size()},
                                                     {"w", ib.Width()},
                                                     {"h", ib.Height()},
                                                     {"quality", frameQ}});
        prev.reset();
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
    s.settings.FrameSent();  // the paint pace compares the paint rate with the rate sent
    chain.kept();
    if (prev.get() != img.get()) prev = img;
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
    StreamStatsMessage st = statsOf(tuned);
    st.ActualFPS = m->FPS;
    st.Mbps = m->Mbps;
    st.AvgFrameKB = m->AvgFrameKB;
    st.CaptureMS = m->CaptureMS;
    st.ResizeMS = m->ResizeMS;
    st.EncodeMS = m->EncodeMS;
    st.SendMS = m->SendMS;
    st.Skipped = skipped;
    s.telemetry->RecordStreamStats(st);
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

encodeLoop::encodeLoop(hostStream& s) : steps_(std::make_unique<steps>(s)) {}

encodeLoop::~encodeLoop() = default;

void encodeLoop::Run() {
  steps_->run();
}

}  // namespace qel::screen
