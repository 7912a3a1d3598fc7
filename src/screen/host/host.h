// The screen host: serves every viewer stream of a screen tunnel with the desktop's pictures
// (JPEG frames and JPEG rectangles), and carries out what the viewer asks for on that stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "peerpath/host.h"
#include "platform/displays.h"
#include "screen/capture/capturer.h"
#include "screen/capture/desktop.h"
#include "screen/h264/encoder.h"
#include "screen/host/facilities.h"
#include "screen/host/policy.h"
#include "screen/input/contract.h"
#include "screen/protocol/image.h"
#include "screen/protocol/records.h"
#include "screen/tuning/codec.h"

namespace qel::screen {

class WindowCapture;
class WindowRoutines;

// The frame-mirror child as the capture threads keep it alive: start it unless it runs (ctx
// ending kills it), whether its bus has a fresh picture, whether it runs.
struct FrameMirrorWatch {
  std::function<void(const Context& ctx, const Logger* log)> ensure;
  std::function<bool()> fresh;
  std::function<bool()> running;
};
// The process's frame-mirror child (this program started with "--frame-mirror") and its bus.
FrameMirrorWatch processFrameMirror();

class PrinterRedirector;

// The H.264 encoders of the streams; an empty member takes the platform's encoder.
struct H264Encoders {
  // Whether an encoder can be made: the host offers "h264" only then.
  std::function<bool()> Available;
  // A new encoder for a frame size, frame rate and quality.
  std::function<Result<std::unique_ptr<mfH264Encoder>>(int w, int h, int fps, int quality)> New;
};

struct EngineOptions {
  std::optional<Logger> Log;
  TransferPolicy Policy;
  std::shared_ptr<screen::Capturer> Capturer;
  StreamTelemetry* Telemetry = nullptr;
  CodecMemory* Remembered = nullptr;
  // The displays the streams show (the system's when absent).
  platform::Displays* Displays = nullptr;
  // The session's input desktops (the process's when absent).
  InputDesktops* Desktops = nullptr;
  InputStarter StartInput;
  // The encode loop's clock for its statistics and still-screen timing (real time when absent).
  qel::Clock* Clock = nullptr;
  // Encodes a whole picture's part as JPEG (quality, full colour); the stream's own encoder when
  // absent.
  std::function<Result<Bytes>(const RGBAImage&, const Rect&, int, bool)> EncodeJPEG;
  // The single-window view: the window routines and the window capture (the system's when
  // absent).
  WindowRoutines* Windows = nullptr;
  WindowCapture* WindowCapturer = nullptr;
  // The frame-mirror child the capture threads keep alive; none when absent (the RunHost forms
  // that build their own engine use processFrameMirror()).
  std::optional<FrameMirrorWatch> FrameMirror;
  // The backend of a secure desktop that no mirror serves (a ComposeCapturer when absent).
  std::shared_ptr<screen::Capturer> SecureFallback;
  // The clipboard, shell lists and file folders (no clipboard and empty shell lists when
  // absent; files always use the real file system).
  std::shared_ptr<const HostFacilities> Facilities;
  // Printer redirection for the streams (refused when absent).
  PrinterRedirector* Printers = nullptr;
  // The H.264 encoders (the platform's when the members are empty).
  H264Encoders H264;
};

// One per RunHost run: the streams of the run share its capturer and codec memory.
class ScreenEngine {
 public:
  explicit ScreenEngine(EngineOptions o);
  // Serves one viewer stream until it ends.
  void Serve(const Context& ctx, ConnPtr stream);

  const TransferPolicy& policy() const { return opts_.Policy; }

 private:
  EngineOptions opts_;
  std::shared_ptr<CodecMemory> own_memory_;
};

std::unique_ptr<ScreenEngine> NewScreenEngine(EngineOptions o);

// The capture of the product line: on line 2 the frame bus preferred over desktop duplication and
// composed capture; otherwise the screen-shot and compose backends.
std::shared_ptr<Capturer> defaultHostCapturer();

// Accepts streams until Accept fails and serves each on a task of its own; returns the Accept
// error while the streams already being served go on until their own end. memory is the tunnel's,
// shared across runs.
Error RunHost(const Context& ctx, peerpath::StreamAcceptor& acceptor, const Logger& log,
              const TransferPolicy& policy, CodecMemory& memory);
// The same with the policy's three fields given apart (normalised here).
Error RunHost(const Context& ctx, peerpath::StreamAcceptor& acceptor, const Logger& log,
              CodecMemory& memory, std::string_view mode, std::int64_t max_bytes,
              std::string_view exts);
// With a prepared engine (callers that choose the capturer or the displays).
Error RunHost(const Context& ctx, peerpath::StreamAcceptor& acceptor,
              std::shared_ptr<ScreenEngine> engine);

}  // namespace qel::screen
