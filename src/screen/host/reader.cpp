// The command reader of a viewer stream: reads every viewer message in order and carries it out
// or hands it to the task that owns the work.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "product/product.h"
#include "screen/capture/displays.h"
#include "screen/host/fcs.h"
#include "screen/host/stream.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/tuning/codec.h"
#include "screen/tuning/constants.h"

namespace qel::screen {
namespace {

// Queues an input job: moves are dropped when the queue is full, other input waits for room.
// False when the stream's context ended while waiting.
bool queueInput(hostStream& s, const injectJob& job) {
  if (!s.hasInput) return true;  // no input facility on this host: the job has no consumer
  if (job.typ == MsgMouse && job.action == MouseMove) {
    s.injectCh.TrySend(job);
    return true;
  }
  bool sent = false;
  Select().Send(s.injectCh, job, [&] { sent = true; }).Done(s.ctx).Run();
  return sent;
}

void handleQuality(hostStream& s, ByteView p) {
  int width = 1280, quality = 55, fps = 12;
  if (p.size() >= 4) {
    width = std::clamp<int>(GetU16(p, 0), 640, 2560);
    quality = std::clamp<int>(p[2], 20, 95);
    fps = std::clamp<int>(p[3], 5, 30);
  }
  auto [oldW, newW] = s.settings.Update([&](viewSettings& v) {
    int was = v.scaleW;
    v.scaleW = std::min(width, v.bounds.Width());
    v.quality = quality;
    v.fps = fps;
    v.pace.setUser(fps, quality);
    return std::pair(was, v.scaleW);
  });
  s.remembered->StoreTune(newW, quality, fps);
  if (newW != oldW) s.resetView.store(true);
  s.log.Info("screen quality", {{"width", newW}, {"jpeg", quality}, {"fps", fps}});
}

void handleDisplayMode(hostStream& s, ByteView p) {
  std::uint8_t mode = DisplayRestore;
  int w = 0, h = 0;
  if (p.size() >= 5) {
    mode = p[0];
    w = GetU16(p, 1);
    h = GetU16(p, 3);
  }
  if (mode != DisplayRestore) {
    if (auto err = s.disp->Apply(w, h)) {
      s.log.Warn("display apply failed", {{"err", err}, {"want", w}, {"wantH", h}});
      return;
    }
    // The display settles before its new size is read.
    (s.clock ? *s.clock : RealClock()).SleepUntilSignal(300ms, s.ctx.DoneSignal());
  } else {
    s.disp->Restore();
  }
  // The bounds are read under the settings' lock, as a monitor selection may change the index.
  Rect b = s.settings.Update([&](viewSettings& v) {
    v.bounds = s.boundsOf(v.displayIndex);
    v.scaleW = std::min(v.scaleW, v.bounds.Width());
    return v.bounds;
  });
  (void)s.write(MsgHello, EncodeHello(b.Width(), b.Height()));
  s.sendMonitors();
  if (mode != DisplayRestore) {
    s.log.Info("display matched",
               {{"want_w", w}, {"want_h", h}, {"got_w", b.Width()}, {"got_h", b.Height()}});
  } else {
    s.log.Info("display restored", {{"w", b.Width()}, {"h", b.Height()}});
  }
}

void handleSelectMonitor(hostStream& s, ByteView p) {
  int index = p.empty() ? 0 : p[0];
  auto r = displayBounds(index, *s.displays);
  if (!r) {
    s.log.Warn("select monitor failed", {{"index", index}, {"err", r.error()}});
    return;
  }
  s.settings.Update([&](viewSettings& v) {
    v.displayIndex = index;
    v.bounds = *r;
    v.scaleW = std::min(v.scaleW, r->Width());
  });
  s.resetView.store(true);
  (void)s.write(MsgHello, EncodeHello(r->Width(), r->Height()));
  s.sendMonitors();
  s.log.Info("monitor selected", {{"index", index}, {"w", r->Width()}, {"h", r->Height()}});
}

void handleCapabilities(hostStream& s, ByteView p) {
  auto caps = DecodeCapabilities(p);
  bool rects =
      std::find(caps.Features.begin(), caps.Features.end(), "jpeg_rects") != caps.Features.end();
  s.viewerRects.store(rects);
  s.resetView.store(true);
  auto codec = pickSessionCodec(s.hostCodecs, caps.Codecs, s.remembered->Load());
  std::string previous =
      s.settings.Update([&](viewSettings& v) { return std::exchange(v.codec, codec); });
  s.remembered->Store(codec);
  if (codec != previous) {
    std::string viewer;
    for (const auto& c : caps.Codecs) viewer += (viewer.empty() ? "" : ",") + c;
    s.log.Info("screen codec selected", {{"codec", codec}, {"viewer", viewer}});
    WriteLiveScreenCodec(codec, product::Current(), product::ConfigDir());
  }
}

void handlePaintStats(hostStream& s, ByteView p) {
  std::string note(AsString(p));
  s.log.Info("paint stats", {{"note", note}});
  auto d = parsePaintDelta(note);
  std::int64_t delta = d.found ? d.delta : -1, maxDelta = d.found ? d.maxDelta : -1;
  auto pf = parsePaintFPS(note);
  bool changed;
  int fps, quality, calm;
  s.settings.Update([&](viewSettings& v) {
    int floor = v.codec == "h264" ? h264QualityFloor : 20;
    changed = v.pace.note(delta, maxDelta, floor, std::chrono::steady_clock::now(),
                          pf.found ? pf.fps : 0);
    fps = v.pace.fps;
    quality = v.pace.quality;
    calm = v.pace.calm;
  });
  if (changed) {
    s.log.Info("relay pace", {{"delta_ms", delta},
                              {"max_delta_ms", maxDelta},
                              {"fps", fps},
                              {"quality", quality},
                              {"paint_fps", pf.found ? pf.fps : 0.0},
                              {"calm", calm}});
  }
}

void handlePrintRedirect(hostStream& s, ByteView p) {
  auto req = DecodePrintRedirect(p);
  std::optional<PrintRedirect> r;
  if (req) r = std::move(*req);
  // On a task of its own: the service's answer may take a while.
  s.tasks.Go([&s, r = std::move(r)] {
    std::lock_guard lk(s.redirectOnce);
    if (!r) {
      (void)s.write(MsgPrintStatus,
                    EncodePrintStatus(false, false, "не разобрать список принтеров"));
    } else if (!r->On) {
      if (s.redirectLease) std::exchange(s.redirectLease, nullptr)->Release();
      (void)s.write(MsgPrintStatus, EncodePrintStatus(true, false, ""));
    } else if (s.redirectLease) {
      (void)s.write(MsgPrintStatus, EncodePrintStatus(true, true, ""));
    } else if (!s.printers) {
      // No printer redirection on this host: the request cannot be granted.
      (void)s.write(MsgPrintStatus,
                    EncodePrintStatus(false, false, "проброс принтеров на этом ПК недоступен"));
    } else {
      auto lease = s.printers->AcquirePrinterRedirect(
          s.ctx, r->Printers, [&s](std::uint8_t t, ByteView b) { return s.write(t, b); });
      if (!lease) {
        std::string text = lease.error().Message();
        if (text.size() > 400) text.resize(400);
        (void)s.write(MsgPrintStatus, EncodePrintStatus(false, false, text));
      } else {
        s.redirectLease = std::move(*lease);
        (void)s.write(MsgPrintStatus, EncodePrintStatus(true, true, ""));
      }
    }
  });
}

}  // namespace

void readViewerCommands(hostStream& s) {
  while (true) {
    auto msg = ReadMsg(*s.writer.Conn());
    if (!msg) {
      s.errCh.TrySend(msg.error());
      return;
    }
    ByteView p = msg->payload;
    switch (msg->type) {
      case MsgMouse: {
        injectJob j;
        j.typ = MsgMouse;
        if (p.size() >= 7) {
          j.x = GetU16(p, 0);
          j.y = GetU16(p, 2);
          j.buttons = p[4];
          j.action = p[5];
          j.wheel = static_cast<std::int8_t>(p[6]);
          if (p.size() >= 8) j.hwheel = static_cast<std::int8_t>(p[7]);
        }
        if (!queueInput(s, j)) return;
        break;
      }
      case MsgKey: {
        injectJob j;
        j.typ = MsgKey;
        if (p.size() >= 3) {
          j.vk = GetU16(p, 0);
          j.flags = p[2] == 1 ? 1 : 0;
        }
        if (!queueInput(s, j)) return;
        break;
      }
      case MsgKeyInput: {
        injectJob j;
        j.typ = MsgKeyInput;
        if (p.size() >= 10) {
          j.kind = p[0];
          j.flags = p[1];
          j.vk = GetU16(p, 2);
          j.scan = GetU16(p, 4);
          j.r = static_cast<std::int32_t>(GetU32(p, 6));
        }
        if (!queueInput(s, j)) return;
        break;
      }
      case MsgSpecial: {
        injectJob j;
        j.typ = MsgSpecial;
        j.kind = p.empty() ? 0 : p[0];
        if (!queueInput(s, j)) return;
        break;
      }
      case MsgQuality:
        handleQuality(s, p);
        break;
      case MsgClipboard:
        handleClipboardText(s, p);
        break;
      case MsgDisplayMode:
        handleDisplayMode(s, p);
        break;
      case MsgSelectMonitor:
        handleSelectMonitor(s, p);
        break;
      case MsgFileMeta:
      case MsgFilePut:
      case MsgFileChunk:
      case MsgFileListReq:
      case MsgFileBrowse:
      case MsgFileAck:
      case MsgFileGet:
      case MsgFileTake:
      case MsgFileFetch:
        handleFileMessage(s, msg->type, p);
        break;
      case MsgCapabilities:
        handleCapabilities(s, p);
        break;
      case MsgWindows:
        s.window.wantList.store(true);
        break;
      case MsgSelectWindow: {
        auto h = DecodeSelectWindow(p);
        s.window.target.store(h);
        s.window.hold.store(false);
        s.resetView.store(true);
        s.window.markPicture.store(true);
        s.log.Info("window selected", {{"hwnd", h}});
        break;
      }
      case MsgStartMenu:
        handleStartMenu(s);
        break;
      case MsgLaunchApp:
        handleLaunchApp(s, p);
        break;
      case MsgCloseWindow:
        handleCloseWindow(s, p);
        break;
      case MsgPrintRedirect:
        handlePrintRedirect(s, p);
        break;
      case MsgDecoderWait:
        s.log.Info("h264 viewer first frame", {{"need_more_before", AsString(p)}});
        break;
      case MsgPaintStats:
        handlePaintStats(s, p);
        break;
      default:
        break;  // host-only types, probes and unknown types are dropped
    }
  }
}

}  // namespace qel::screen
