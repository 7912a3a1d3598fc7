// One viewer stream and the parts it owns: its writer, its settings, the window choice, the
// capture threads, the encode loop and the other tasks, all ended and joined when the stream is
// destroyed (internal to the host package).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "screen/capture/capturer.h"
#include "screen/capture/displays.h"
#include "screen/host/capture.h"
#include "screen/host/encodeloop.h"
#include "screen/host/host.h"
#include "screen/host/settings.h"
#include "screen/host/stillpace.h"
#include "screen/host/tasks.h"
#include "screen/print/redirect.h"
#include "screen/tuning/encodejob.h"

namespace qel::screen {

struct hostStream;
struct fcsStream;

// What the capture thread uses beside the stream's capturer.
struct captureHooks {
  WindowRoutines* windows = nullptr;
  WindowCapture* windowCapture = nullptr;
  FrameMirrorWatch mirror;  // functions left empty: no mirror child
  std::shared_ptr<Capturer> secureFallback;
};

// The stream's writer: one message at a time on its connection.
class streamWriter {
 public:
  explicit streamWriter(ConnPtr conn) : conn_(std::move(conn)) {}
  Error Write(std::uint8_t type, ByteView payload);
  const ConnPtr& Conn() const { return conn_; }

 private:
  std::mutex mu_;
  const ConnPtr conn_;
};

// The capture threads of a stream: one per attached desktop. A thread that sees the input
// desktop change starts its successor and ends; every one is joined when the stream ends.
class captureThreads {
 public:
  explicit captureThreads(hostStream& s) : s_(s) {}
  // Starts a capture thread.
  void Launch();
  // Whether a desktop switch seen at now (Unix ns) may relaunch: at most one a second.
  bool TakeSwitch(std::int64_t now_ns);
  // Joins every capture thread, including one started while joining.
  void Join() { threads_.JoinAll(); }

 private:
  hostStream& s_;
  streamTasks threads_;
  std::atomic<std::int64_t> lastSwitch_{0};
};

struct hostStream {
  // The stream's own context under parent, and what the engine's options (defaults filled in)
  // give it.
  hostStream(const Context& parent, ConnPtr conn, const EngineOptions& o);
  // Ends the stream: its context, its connection, and every task it started, joined.
  ~hostStream();
  hostStream(const hostStream&) = delete;
  hostStream& operator=(const hostStream&) = delete;

  // Start-up, the tasks, then the encode loop on the calling thread until the stream ends.
  void Serve(const HostFacilities* facilities);

  // Callers that drop the error ((void)) write status, hello and command answers: a broken
  // stream shows up as the reader's next read error, which ends the stream.
  Error write(std::uint8_t type, ByteView payload) { return writer.Write(type, payload); }
  // The display index, or the first active display when that cannot be read.
  Rect boundsOf(int displayIndex);
  // MsgMonitors for the display shown.
  void sendMonitors();

  // What the engine gave the stream.
  Context ctx;
  CancelFunc cancel;
  Logger log;
  TransferPolicy policy;
  std::shared_ptr<Capturer> capturer;
  StreamTelemetry* telemetry = nullptr;
  CodecMemory* remembered = nullptr;
  platform::Displays* displays = nullptr;
  InputDesktops* desktops = nullptr;
  Clock* clock = nullptr;
  std::function<Result<Bytes>(const RGBAImage&, const Rect&, int, bool)> encodeJPEG;
  InputStarter startInput;
  captureHooks cap;
  PrinterRedirector* printers = nullptr;
  H264Encoders h264Encoders;  // the platform's when not given
  std::vector<std::string> hostCodecs;

  // What the viewer chose.
  streamWriter writer;
  streamSettings settings;
  windowChoice window;
  // The view starts afresh (a new size or monitor); the viewer takes JPEG rectangles.
  std::atomic<bool> resetView{false}, viewerRects{false};

  // Between the loops.
  stillQuiet quiet;
  std::atomic<std::int64_t> skippedFrames{0}, droppedFrames{0};
  encodeQueue encodeCh{1};
  Chan<Error> errCh{1};
  Chan<injectJob> injectCh{128};
  bool hasInput = false;

  std::shared_ptr<fcsStream> fcs;  // files, clipboard and shell lists (screen/host/fcs.h)
  std::unique_ptr<displaySession> disp;
  std::function<void()> unhookLogon;

  std::mutex redirectOnce;                    // serialises printer redirection requests
  std::unique_ptr<PrintLease> redirectLease;  // [redirectOnce]; let go when the stream ends

  // The tasks: reader, input, files, clipboard and printing; the capture threads; the encode
  // loop while the stream serves.
  streamTasks tasks;
  captureThreads capture{*this};
  std::optional<encodeLoop> encode;

 private:
  bool start(const HostFacilities* facilities);
  void startTasks();
};

// The task bodies.
void runCaptureThread(hostStream& s);
void readViewerCommands(hostStream& s);
// Serves one viewer stream until it ends; o's defaults are filled in (as ScreenEngine does).
void handleViewerStream(const Context& ctx, ConnPtr conn, const EngineOptions& o);

}  // namespace qel::screen
