#include "helperhost.h"

#include "agent2/userside/userside.h"
#include "agentipc/controlpipe.h"
#include "agentsession/session.h"
#include "platform/printing.h"
#include "screen/clipboard/clipboard.h"
#include "screen/files/files.h"
#include "screen/print/redirect.h"
#include "screenhost.h"

namespace qel::agent2 {
namespace {

// Printer redirection of the screen helper's session: rendering and its files as the session
// user. Made once; queues left from an earlier run of the session go at once.
screen::PrinterRedirector* sessionPrinters(std::uint32_t session, const Logger& log) {
  screen::PrintHostOptions o;
  o.session = session;
  for (const auto& a : platform::SessionAccounts())
    if (a.session == session) o.user = a.user;
  o.log = log;
  o.as_user = [session](const std::function<Error()>& fn) {
    return agentsession::RunAsSessionUser(session, fn);
  };
  o.user_command = [session](const Context&, const platform::Command& cmd) {
    return runCommandInSession(session, cmd.program, cmd.args);
  };
  auto* host = new screen::PrintHost(std::move(o));
  host->RemoveSessionPrinters();
  return host;
}

// Printer redirection of a session helper's session. Made once. The queues of the session are
// the service's and its screen helper's: a session helper leaves those it finds.
screen::PrinterRedirector* sessionHelperPrinters(std::uint32_t session, const Logger& log) {
  static auto* printers = [session, &log] {
    screen::PrintHostOptions o;
    o.session = session;
    for (const auto& a : platform::SessionAccounts())
      if (a.session == session) o.user = a.user;
    o.log = log;
    return new screen::PrintHost(std::move(o));
  }();
  return printers;
}

}  // namespace

HelperHosting ProgramHelperHosting() {
  HelperHosting h;
  h.screen_host = NewScreenTunnel;
  // A session helper runs as the session's user: its streams ask the service for the redirect
  // queues, as the console agent's do, and render as that user.
  h.session_helper = [](std::uint32_t session, const Logger& log) {
    UseHelperScreenHost(&agentipc::SystemControlPipe(), sessionHelperPrinters(session, log));
  };
  // The screen helper runs as LocalSystem: what the viewer does with files, the clipboard and
  // printing happens as the session's user.
  h.screen_helper = [](std::uint32_t session, const Logger& log) {
    screen::SetFileAccess([session](const std::function<Error()>& fn) {
      return agentsession::RunAsSessionUser(session, fn);
    });
    screen::SetClipboardPlacer([session, log](const std::vector<std::string>& paths) {
      Error err = placeClipboardAsUser(session, paths);
      if (!err) return err;
      log.Info("clipboard files as user", {{"err", err}});
      return screen::SetClipboardFiles(ProgramClipboard(), paths);
    });
    UseHelperScreenHost(&agentipc::SystemControlPipe(), sessionPrinters(session, log));
  };
  h.start_watch = [](const Context& ctx, const Logger& log, std::uint32_t session) {
    screen::RequireUserClipboard();
    return startClipboardWatch(ctx, log, session, [](std::string_view line) {
      auto snap = screen::DecodeClipboardSnap(line);
      if (!snap) return false;
      screen::NoteClipboardSnap(*snap);
      return true;
    });
  };
  return h;
}

}  // namespace qel::agent2
