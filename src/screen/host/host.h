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
#include "screen/protocol/image.h"
#include "screen/protocol/records.h"
#include "screen/tuning/codec.h"

namespace qel::screen {

class WindowCapture;
class WindowRoutines;

// The file-transfer policy of one tunnel.
struct TransferPolicy {
  std::string Mode;  // "off", "both", "upload", "download"
  std::int64_t MaxBytes = 0;
  std::string Exts;  // comma-separated allowed extensions; empty = any

  bool AllowsUpload() const;
  bool AllowsDownload() const;
  bool AllowsSize(std::int64_t n) const;
  bool AllowsName(std::string_view name) const;
  bool operator==(const TransferPolicy&) const = default;
};

// Mode trimmed and lower-cased ("" is "both", unknown modes are "off"); max bytes defaults to
// 50 MiB except for an explicit "off" with 0; extensions trimmed.
TransferPolicy NormalizeTransferPolicy(std::string_view mode, std::int64_t max_bytes,
                                       std::string_view exts);

// The session helper's pipe name for log lines: the agent pipe base with ".s<session>" unless
// the session id is 0 or unknown.
std::string helperPipeHint(std::uint32_t session_id);
std::string helperPipeHint();

// A viewer point of a frame of frame_w × frame_h (stream width scale_w when frame_w is unknown)
// in screen coordinates of the display bounds.
std::pair<int, int> mapToScreen(int x, int y, int frame_w, int frame_h, int scale_w,
                                const Rect& bounds);

// What the host reports about its streams.
class StreamTelemetry {
 public:
  virtual ~StreamTelemetry() = default;
  virtual void RecordCaptureBackend(const CaptureMeta& meta) = 0;
  virtual void RecordInput(const InputAck& ack) = 0;
  virtual void RecordStreamStats(const StreamStatsMessage& stats) = 0;
};
StreamTelemetry& noopTelemetry();

// One queued input event of the viewer (fields a message does not fill are zero).
struct injectJob {
  std::uint8_t typ = 0;
  int x = 0, y = 0;
  std::uint8_t buttons = 0, action = 0, kind = 0, flags = 0;
  std::int8_t wheel = 0, hwheel = 0;
  std::uint16_t vk = 0, scan = 0;
  std::int32_t r = 0;
  bool operator==(const injectJob&) const = default;
};

using StreamWriteFunc = std::function<Error(std::uint8_t type, ByteView payload)>;

// The frame-mirror child as the capture threads keep it alive: start it unless it runs (ctx
// ending kills it), whether its bus has a fresh picture, whether it runs.
struct FrameMirrorWatch {
  std::function<void(const Context& ctx, const Logger* log)> ensure;
  std::function<bool()> fresh;
  std::function<bool()> running;
};
// The process's frame-mirror child (this program started with "--frame-mirror") and its bus.
FrameMirrorWatch processFrameMirror();

// What a stream's input thread reads of its stream: the display and frame geometry (read
// together under the stream's lock), the window shown alone and the window picture's handle and
// rectangle, the stream's telemetry, log and input desktops.
struct InputGeometry {
  Rect bounds;
  int scaleW = 0, frameW = 0, frameH = 0;
};
struct InputView {
  std::function<InputGeometry()> Geometry;
  std::function<std::uint64_t()> WindowTarget;
  std::function<std::pair<std::uint64_t, Rect>()> WindowPicture;
  StreamTelemetry* Telemetry = nullptr;
  Logger Log;
  InputDesktops* Desktops = nullptr;
};

// The body of a stream's input thread: takes jobs from the queue until ctx ends and answers each
// through write. Without one, the stream has no input facility and drops the viewer's input.
using InputStarter = std::function<void(const Context& ctx, Chan<injectJob> queue,
                                        StreamWriteFunc write, const InputView& view)>;

// Faults of a stream task are caught here: logged as "screen session panic" with the part name,
// then stop (when given) ends the stream.
void recoverSession(const Logger& log, std::string_view part, const std::function<void()>& stop,
                    const std::function<void()>& body);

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
