#include "screenhost.h"

#include "agentipc/controlpipe.h"
#include "base/log.h"
#include "platform/clipboard.h"
#include "platform/desktops.h"
#include "platform/shell.h"
#include "screen/capture/gdicapture.h"
#include "screen/capture/windowview.h"
#include "screen/carrier/carrier.h"
#include "screen/clipboard/clipboard.h"
#include "screen/host/host.h"
#include "screen/input/inject.h"
#include "screen/input/thread.h"
#include "screen/print/redirect.h"
#include "screen/tuning/codec.h"

namespace qel::agent2 {
namespace {

// The session's clipboard on the display of $DISPLAY. Made once and never destroyed: streams
// may still hold it while the program ends; ShutdownScreenHost ends its thread.
platform::Clipboard& programClipboard() {
  static auto* clipboard = new std::shared_ptr(platform::NewSystemClipboard());
  return **clipboard;
}

// The session's clipboard and shell on the display of $DISPLAY, shared by every tunnel.
std::shared_ptr<const screen::HostFacilities> programFacilities() {
  static platform::Clipboard* clipboard = &programClipboard();
  static auto* shell = new std::shared_ptr(platform::NewSystemShell());
  static auto f = [] {
    auto h = std::make_shared<screen::HostFacilities>();
    h->Clipboard = clipboard;
    h->Shell = shell->get();
    h->Gdi = &platform::SystemGdi();
    return std::shared_ptr<const screen::HostFacilities>(h);
  }();
  return f;
}

// The single-window view's routines: a window is brought forward as the input side does it.
screen::WindowRoutines* programWindows() {
  static auto* w = new screen::SystemWindowRoutines(
      platform::SystemGdi(), platform::SystemWindowControl(),
      [](platform::WindowHandle h) { screen::DefaultInjector().bringWindowForward(h); });
  return w;
}

// Printer redirection of this process's Windows session, shared by every tunnel. Queues left
// from an earlier run of the session go before the first stream is served.
screen::PrinterRedirector* programPrinters() {
  static auto* printers = [] {
    screen::PrintHostOptions o;
    o.session = screen::currentProcessSessionID(platform::SystemDesktops());
    for (const auto& a : platform::SessionAccounts())
      if (a.session == o.session) o.user = a.user;
    auto* host = new screen::PrintHost(std::move(o));
    host->RemoveSessionPrinters();
    return host;
  }();
  return printers;
}

// How a helper mode changed the host; the console agent's when not.
struct helperSetup {
  bool set = false;
  screen::ControlPipe* pipe = nullptr;
  screen::PrinterRedirector* printers = nullptr;
};
helperSetup& helperHost() {
  static helperSetup s;
  return s;
}

class hostScreenTunnel final : public ScreenTunnel {
 public:
  Error Run(const Context& ctx, peerpath::StreamAcceptorPtr acceptor, const Logger& log,
            const TransferPolicy& policy) override {
    screen::EngineOptions o;
    o.Log = log;
    o.Policy = screen::NormalizeTransferPolicy(policy.mode, policy.max_bytes, policy.extensions);
    o.Capturer = screen::defaultHostCapturer();
    o.FrameMirror = screen::processFrameMirror();
    o.Windows = programWindows();
    o.Remembered = memory_.get();
    const helperSetup& helper = helperHost();
    // Ctrl+Alt+Del is asked of an installed service first, by the console agent too.
    o.StartInput = screen::NewInputStarter(
        {.Pipe = helper.set ? helper.pipe : &agentipc::SystemControlPipe()});
    o.Facilities = programFacilities();
    o.Printers = helper.set ? helper.printers : programPrinters();
    // Streams outlive the run (and may outlive the tunnel): the engine they share keeps the
    // codec memory alive with it.
    struct owned {
      owned(std::shared_ptr<screen::CodecMemory> m, screen::EngineOptions opts)
          : memory(std::move(m)), engine(std::move(opts)) {}
      std::shared_ptr<screen::CodecMemory> memory;
      screen::ScreenEngine engine;
    };
    auto both = std::make_shared<owned>(memory_, std::move(o));
    std::shared_ptr<screen::ScreenEngine> engine(both, &both->engine);
    return screen::RunHost(ctx, *acceptor, std::move(engine));
  }

  // The first relay stream goes into a message carrier, which moves it onto a proven direct
  // path while the relay run lasts.
  peerpath::StreamHoldPtr Hold(ConnPtr conn, const Logger& log) override {
    auto carrier = screen::NewMsgCarrier(std::move(conn));
    carrier->SetLogger(log);
    return carrier;
  }

 private:
  std::shared_ptr<screen::CodecMemory> memory_ = std::make_shared<screen::CodecMemory>();
};

}  // namespace

ScreenTunnelPtr NewScreenTunnel() {
  return std::make_shared<hostScreenTunnel>();
}

void UseHelperScreenHost(screen::ControlPipe* pipe, screen::PrinterRedirector* printers) {
  helperHost() = {true, pipe, printers};
}

platform::Clipboard& ProgramClipboard() {
  return programClipboard();
}

void ShutdownScreenHost() {
  platform::ShutdownSystemClipboard(programClipboard());
}

ClipboardModes ProgramClipboardModes() {
  ClipboardModes m;
  m.watch = [](const Context& ctx) {
    auto cb = platform::NewSystemClipboard();
    FdWriter out(1, false);
    screen::RunClipboardWatch(*cb, out, [&ctx](Duration d) { return !ctx.WaitFor(d); });
  };
  m.place = [](const std::string& list) {
    // The placed files stay on the clipboard after this mode exits: a background process of
    // its own serves them until another program takes the clipboard.
    return platform::PlaceAndHoldOnSystemClipboard(
        [&list](platform::Clipboard& cb) { return screen::PlaceClipboardFile(cb, list); });
  };
  return m;
}

}  // namespace qel::agent2
