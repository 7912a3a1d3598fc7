// One viewer stream: its start-up messages, its tasks, and its end, which joins them all.
#include <algorithm>
#include <string>

#include "platform/desktops.h"
#include "product/product.h"
#include "screen/capture/desktop.h"
#include "screen/capture/displays.h"
#include "screen/capture/gdicapture.h"
#include "screen/host/fcs.h"
#include "screen/host/h264loop.h"
#include "screen/host/stream.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/tuning/frame.h"

namespace qel::screen {
namespace {

const char* const kNoDisplaysHint =
    "На хосте нет активного дисплея для захвата (нет консоли / RDP-сессия без монитора). "
    "Разблокируйте интерактивный вход на Server.";

}  // namespace

Error streamWriter::Write(std::uint8_t type, ByteView payload) {
  std::lock_guard lk(mu_);
  return WriteMsg(*conn_, type, payload);
}

void captureThreads::Launch() {
  threads_.Go([this] { runCaptureThread(s_); });
}

bool captureThreads::TakeSwitch(std::int64_t now_ns) {
  auto last = lastSwitch_.load();
  return now_ns - last > 1'000'000'000LL && lastSwitch_.compare_exchange_strong(last, now_ns);
}

hostStream::hostStream(const Context& parent, ConnPtr conn, const EngineOptions& o)
    : log(*o.Log),
      policy(o.Policy),
      capturer(o.Capturer),
      telemetry(o.Telemetry),
      remembered(o.Remembered),
      displays(o.Displays),
      desktops(o.Desktops),
      clock(o.Clock),
      encodeJPEG(o.EncodeJPEG),
      startInput(o.StartInput),
      cap{o.Windows, o.WindowCapturer, o.FrameMirror.value_or(FrameMirrorWatch{}),
          o.SecureFallback},
      printers(o.Printers),
      h264Encoders(withDefaultEncoders(o.H264)),
      writer(std::move(conn)) {
  auto [sctx, c] = WithCancel(parent);
  ctx = sctx;
  cancel = c;
}

hostStream::~hostStream() {
  // The encode loop gives back what it holds; what the start-up changed is undone; then the
  // stream is closed and its context cancelled, so that every task ends and is joined.
  encode.reset();
  if (unhookLogon) unhookLogon();
  if (disp) disp->Restore();
  abortStreamUpload(*this);  // a partly received file never stays behind
  cancel();
  encodeCh.Close();
  (void)writer.Conn()->Close();
  tasks.JoinAll();
  capture.Join();
  // A job handed over while the loop was ending gives its lent picture back here.
  while (encodeCh.TryRecv()) {
  }
}

Rect hostStream::boundsOf(int displayIndex) {
  if (auto r = displayBounds(displayIndex, *displays)) return *r;
  auto mons = displays->Monitors();
  if (!mons.empty()) {
    const auto& m = mons.front();
    return Rect{m.left, m.top, m.right, m.bottom};
  }
  return {};
}

void hostStream::sendMonitors() {
  int idx = settings.Peek().displayIndex;
  (void)write(MsgMonitors, EncodeMonitors(listDisplays(idx, *displays)));
}

namespace {

// The codec the viewer last chose, when this host still offers it.
void restoreCodec(hostStream& s) {
  auto rem = s.remembered->Load();
  std::string codec = "jpeg";
  for (const auto& c : s.hostCodecs)
    if (c == rem) codec = rem;
  s.settings.SetCodec(codec);
  if (codec != "jpeg") {
    s.log.Info("screen codec restored", {{"codec", codec}});
    WriteLiveScreenCodec(codec, product::Current(), product::ConfigDir());
  }
}

// The stream's first messages: hello, capabilities, the displays and the file policy.
void announceStream(hostStream& s) {
  auto v = s.settings.Peek();
  (void)s.write(MsgHello, EncodeHello(v.bounds.Width(), v.bounds.Height()));
  Capabilities caps;
  caps.ProtocolVersion = ScreenProtocolVersion;
  caps.Role = "host";
  caps.Codecs = s.hostCodecs;
  caps.CaptureBackends = s.capturer->Capabilities();
  caps.Features = {
      "full_frame_jpeg", "jpeg_rects", "multi_monitor", "clipboard",    "clipboard_files",
      "file_transfer",   "input_ack",  "stream_stats",  "cursor_shape", "cad"};
  caps.SelectedBackend = s.capturer->Name();
  caps.SelectedCodec = v.codec;
  (void)s.write(MsgCapabilities, EncodeCapabilities(caps));
  s.sendMonitors();
  (void)s.write(MsgPolicy, EncodePolicy(s.policy.Mode, s.policy.MaxBytes, s.policy.Exts));
}

// Width, quality and frame rate: the defaults, or those the last stream was tuned to.
void restoreTune(hostStream& s) {
  auto tune = s.remembered->LoadTune();
  s.settings.Update([&](viewSettings& v) {
    v.scaleW = 2560;
    v.quality = 78;
    v.fps = 24;
    if (tune.fps > 0) {
      v.scaleW = tune.scaleW;
      v.quality = tune.quality;
      v.fps = tune.fps;
      s.log.Info("screen tune restored",
                 {{"width", v.scaleW}, {"quality", v.quality}, {"fps", v.fps}});
    }
    v.pace.init(v.fps, v.quality);
    v.pace.warmStart();
  });
}

// What the input thread reads of its stream.
InputView inputViewOf(hostStream& s) {
  InputView view;
  view.Geometry = [&s] { return s.settings.Geometry(); };
  view.WindowTarget = [&s] { return s.window.target.load(); };
  view.WindowPicture = [&s] { return s.window.Picture(); };
  view.Telemetry = s.telemetry;
  view.Log = s.log;
  view.Desktops = s.desktops;
  return view;
}

}  // namespace

// The stream's tasks: the command reader, the input injector when the host has one, and the
// capture thread.
void hostStream::startTasks() {
  hasInput = static_cast<bool>(startInput);
  tasks.Go([this] { recoverSession(log, "read", cancel, [this] { readViewerCommands(*this); }); });
  if (hasInput) {
    tasks.Go([this] {
      recoverSession(log, "input", cancel, [this] {
        startInput(
            ctx, injectCh, [this](std::uint8_t t, ByteView p) { return write(t, p); },
            inputViewOf(*this));
      });
    });
  }
  capture.Launch();
}

// The stream's start-up, up to its tasks running; false when the host has no display to show
// (the viewer has been told).
bool hostStream::start(const HostFacilities* facilities) {
  (void)displays->SetPerMonitorDpiAware();
  auto session = currentProcessSessionID(platform::SystemDesktops());
  auto desk = desktops->PeekDesktopState();
  log.Info("screen host stream start", {{"wts_session", session},
                                        {"pipe", helperPipeHint(session)},
                                        {"desktop", desk.name},
                                        {"desktop_state", desk.state}});

  if (displays->Monitors().empty()) {
    log.Error("screen: no displays", {{"wts_session", session}});
    (void)write(MsgHostStatus, EncodeHostStatus("no_displays", "", kNoDisplaysHint));
    return false;
  }

  disp = std::make_unique<displaySession>(*displays);
  Rect bounds = boundsOf(0);
  settings.Update([&](viewSettings& v) {
    v.displayIndex = 0;
    v.bounds = bounds;
  });
  unhookLogon = RegisterLogonHandoff([this] {
    (void)write(MsgHostStatus,
                EncodeHostStatus("logon_desktop", "", "Вход выполнен, открываю рабочий стол…"));
  });

  hostCodecs = hostCodecsFor(product::Current(), h264Encoders);
  restoreCodec(*this);
  announceStream(*this);
  restoreTune(*this);
  startStreamFacilities(*this, facilities);
  settings.Update([](viewSettings& v) { v.scaleW = std::min(v.scaleW, v.bounds.Width()); });
  startTasks();
  return true;
}

void hostStream::Serve(const HostFacilities* facilities) {
  if (!start(facilities)) return;
  encode.emplace(*this);
  encode->Run();
  encode.reset();
}

void handleViewerStream(const Context& parent, ConnPtr conn, const EngineOptions& o) {
  hostStream s(parent, std::move(conn), o);
  recoverSession(s.log, "stream", nullptr, [&] { s.Serve(o.Facilities.get()); });
}

}  // namespace qel::screen
