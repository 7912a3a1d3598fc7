// The viewer side of a session that another party opened: this computer joins it with a viewer
// token (the agent's support view). A screen session is shown by an in-process local viewer in a
// window on this computer; an RDP session is carried through a local RDP gate to the platform's
// Remote Desktop client.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/session/session.h"

namespace qel::session {

struct AttachViewerOptions {
  std::string Server;       // the control server's HTTP base
  std::string ViewerToken;  // joins the session as its viewer
  std::string SessionID;
  std::string Mode;  // "screen", "rdp" or another word (any other word is an RDP session)
  bool LaunchRDP = false;
  bool AllowInsecure = false;
  bool OpenViaTray = false;
};

// How the viewer page is shown, and the waits (tests give their own).
struct AttachHooks {
  // Asks the tray of the session to open the page, waiting at most limit; null: no tray.
  std::function<Error(const std::string& url, Duration limit)> openViaTray;
  // Opens the page in the operator program's viewer window or a browser window.
  std::function<Error(const std::string& url)> openWindow;
  Clock* clock = &RealClock();
  Duration firstPicture = std::chrono::seconds(120);
  Duration trayLimit = std::chrono::seconds(45);
  Duration rdpHandshake = std::chrono::seconds(120);
};

// Opens the viewer side; returns once the session is usable (screen: its first picture; RDP: the
// local gate ready and the client started) or has failed. The session then runs until its
// context (derived from ctx) ends; Done fires then.
Result<ActiveSessionPtr> AttachViewer(const Context& ctx, AttachViewerOptions o,
                                      const AttachHooks& hooks);

}  // namespace qel::session
