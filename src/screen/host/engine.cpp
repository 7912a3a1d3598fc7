// The engine that serves a run's viewer streams, and the accept loop of a run.
#include <thread>

#include "screen/capture/wgc.h"
#include "screen/capture/windowview.h"
#include "screen/host/host.h"
#include "screen/host/stream.h"

namespace qel::screen {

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
