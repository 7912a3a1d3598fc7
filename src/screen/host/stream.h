// The state that the tasks of one viewer stream share, and the task bodies (internal to the
// host package).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "screen/capture/capturer.h"
#include "screen/capture/displays.h"
#include "screen/host/host.h"
#include "screen/print/redirect.h"
#include "screen/tuning/encodejob.h"
#include "screen/tuning/pace.h"

namespace qel::screen {

// Tasks of one stream, joined when the stream ends (a task may start another meanwhile).
class streamTasks {
 public:
  void Go(std::function<void()> fn);
  // Joins every task, including those started while joining.
  void JoinAll();

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
};

// What the capture thread uses beside the stream's capturer.
struct captureHooks {
  WindowRoutines* windows = nullptr;
  WindowCapture* windowCapture = nullptr;
  FrameMirrorWatch mirror;  // functions left empty: no mirror child
  std::shared_ptr<Capturer> secureFallback;
};

struct fcsStream;

struct hostStream {
  Context ctx;
  CancelFunc cancel;
  ConnPtr conn;
  Logger log;
  TransferPolicy policy;
  std::shared_ptr<Capturer> capturer;
  StreamTelemetry* telemetry = nullptr;
  CodecMemory* remembered = nullptr;
  platform::Displays* displays = nullptr;
  InputDesktops* desktops = nullptr;
  Clock* clock = nullptr;
  std::function<Result<Bytes>(const RGBAImage&, const Rect&, int, bool)> encodeJPEG;
  std::vector<std::string> hostCodecs;
  InputStarter startInput;
  streamTasks tasks;

  std::mutex writeMu;
  Error write(std::uint8_t type, ByteView payload);

  std::mutex mu;  // guards the block below
  int displayIndex = 0;
  Rect bounds;
  int scaleW = 0, quality = 0, fps = 0;
  paintPace pace;
  int lastFrameW = 0, lastFrameH = 0;
  std::uint32_t lastClipSeq = 0;
  std::string lastClipTxt;

  std::mutex selectedMu;
  std::string selectedCodec = "jpeg";

  std::atomic<std::uint64_t> windowTarget{0};
  std::atomic<bool> windowHold{false}, wantWindows{false}, markPicture{false}, resetView{false},
      viewerRects{false};
  std::atomic<std::int64_t> skippedFrames{0}, droppedFrames{0}, lastCaptureSwitch{0};
  // A still screen the encode loop only skips: until when, and since when (steady clock, ns
  // since its epoch; 0: not quiet). See stillPassDue.
  std::atomic<std::int64_t> stillQuietUntil{0}, stillQuietSince{0};

  std::mutex windowPicMu;
  std::uint64_t windowPicHWND = 0;
  Rect windowPicRect;

  captureHooks cap;
  std::shared_ptr<fcsStream> fcs;  // files, clipboard and shell lists (screen/host/fcs.h)

  std::unique_ptr<displaySession> disp;

  encodeQueue encodeCh{1};
  Chan<Error> errCh{1};
  Chan<injectJob> injectCh{128};
  bool hasInput = false;

  H264Encoders h264Encoders;  // the platform's when not given

  std::mutex redirectOnce;  // serialises printer redirection requests
  PrinterRedirector* printers = nullptr;
  std::unique_ptr<PrintLease> redirectLease;  // [redirectOnce]; let go when the stream ends

  // The display displayIndex, or the first active display when that cannot be read.
  Rect refreshBounds();
  // MsgMonitors for displayIndex (takes mu).
  void sendMonitors();
  // Starts a capture thread (it restarts itself through this after a desktop switch).
  void launchCapture();
};

// The task bodies.
void runCaptureThread(hostStream& s);
void readViewerCommands(hostStream& s);
// Serves one viewer stream until it ends; o's defaults are filled in (as ScreenEngine does).
void handleViewerStream(const Context& ctx, ConnPtr conn, const EngineOptions& o);

// The capture thread's interval for a frame rate and codec (floors 33.3 ms for H.264, 50 ms
// otherwise).
Duration captureInterval(int fps, std::string_view codec);

// The encode loop after its still gate decided: quiet is how long the gate will only skip
// unchanged frames (zero: the next frame counts).
void noteStillQuiet(hostStream& s, Duration quiet);
// When the next pass of a capture thread whose source wakes it on a new picture is due: next,
// or, while the encode loop is quiet, the end of the quiet time, at most stillPassGap from now.
// lastChanged: the start of the last pass that handed on a change (a quiet time noted before it
// speaks of an older picture).
std::chrono::steady_clock::time_point stillPassDue(
    const hostStream& s, std::chrono::steady_clock::time_point next,
    std::optional<std::chrono::steady_clock::time_point> lastChanged);
// The longest wait of the capture thread on a still screen: desktop switches, status changes and
// a newly chosen window are seen within it.
inline constexpr Duration stillPassGap = std::chrono::milliseconds(250);

// Hint of a desktop state for MsgHostStatus (empty for "ready" and unknown states).
std::string desktopStateHint(std::string_view state, std::string_view name);

// JPEG encoding of the encode loop: one reusable output buffer per stream.
class jpegEncoder {
 public:
  jpegEncoder();
  ~jpegEncoder();
  jpegEncoder(const jpegEncoder&) = delete;
  jpegEncoder& operator=(const jpegEncoder&) = delete;
  // The JPEG of the part r of m: full colour through the 4:4:4 writer, otherwise the standard
  // subsampled encoder.
  Result<Bytes> Encode(const RGBAImage& m, const Rect& r, int quality, bool full_colour);

 private:
  void* tj_ = nullptr;
  Bytes buf_;
};

// MsgFrameRects payload of the dirty tiles, or nothing when too many tiles changed (over 60%),
// there are more than 32 rectangles or an encoding failed.
std::optional<Bytes> encodeRects(jpegEncoder& enc, const RGBAImage& m, const struct tileDiff& map,
                                 int quality, bool full_colour);

}  // namespace qel::screen
