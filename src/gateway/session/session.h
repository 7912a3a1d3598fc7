// One remote session of the operator's engine: the session on the control server and, for a
// screen, the in-process local viewer and the task that keeps the viewer tunnel to the host
// alive (relay websocket, sealed by the peer-path hello when the offer asks, a yamux client, the
// first stream, optionally wrapped in the viewer's message carrier). Connect returns once the
// first frame has arrived or the first attempt has definitely failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace qel::api {
class Client;
}
namespace qel::screen {
class LocalViewer;
}

namespace qel::session {

struct ConnectOptions {
  std::string Server;  // control-server base address
  std::string Token;   // bearer token of the signed-in operator
  std::string DeviceID;
  std::string DeviceName;  // the viewer's title; may be empty
  std::string Mode;        // "screen" or "rdp"
  std::uint32_t HostSessionID = 0;
  bool LaunchRDP = false;
  std::string RDPUser, RDPPassword;
  bool RDPConsole = false;
  bool Support = false;
  // Signs in again and returns a fresh token; may be null.
  std::function<Result<std::string>()> RefreshAuth;
  bool Headless = false;
  std::string ViewerDeviceID;  // this PC's own agent's device id; may be empty
};

struct peerLink;

// One open session; the engine holds it and every task of the session shares it.
class ActiveSession {
 public:
  std::string DeviceID;
  std::uint32_t HostSessionID = 0;
  std::string Mode;  // the server's mode, "rdp" when it named none
  std::string LocalAddr;
  std::string ViewerURL;

  // The current server session id (replaced when the tunnel opens a new server session).
  std::string SessionID() const;
  // Ends the session context, then deletes the current server session (result ignored).
  void Close();
  // Fires when the session context has ended.
  Signal Done() const { return ctx_.DoneSignal(); }
  std::shared_ptr<screen::LocalViewer> Viewer() const { return viewer_; }

  // The session's parts, set by Connect.
  struct parts {
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<api::Client> api;
  };
  explicit ActiveSession(parts p)
      : ctx_(std::move(p.ctx)), cancel_(std::move(p.cancel)), api_(std::move(p.api)) {}
  void setSessionID(std::string id);
  void setViewer(std::shared_ptr<screen::LocalViewer> v) { viewer_ = std::move(v); }
  const Context& context() const { return ctx_; }
  void cancel() const { cancel_(); }
  const std::shared_ptr<api::Client>& client() const { return api_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<screen::LocalViewer> viewer_;
  mutable std::mutex mu_;  // the session-id cell
  std::string id_;
};
using ActiveSessionPtr = std::shared_ptr<ActiveSession>;

// Opens a session; ctx bounds its whole life.
Result<ActiveSessionPtr> Connect(const Context& ctx, ConnectOptions options);

// What the engine opens sessions through.
using Opener = std::function<Result<ActiveSessionPtr>(const Context&, ConnectOptions)>;
// Connect with Headless set and Mode "screen" when empty (LaunchRDP for "rdp").
Result<ActiveSessionPtr> DefaultOpener(const Context& ctx, ConnectOptions options);

}  // namespace qel::session
