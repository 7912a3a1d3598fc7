#include "gateway/session/attach.h"

#include <fmt/format.h>

#include <thread>

#include "base/strings.h"
#include "gateway/api/api.h"
#include "gateway/session/rdp.h"
#include "gateway/session/tunnel.h"
#include "netutil/policy.h"
#include "screen/viewer/localviewer.h"

namespace qel::session {

namespace {

Error openViewerWindow(const AttachViewerOptions& o, const AttachHooks& h, const std::string& url) {
  if (o.OpenViaTray && h.openViaTray) {
    Error tray = h.openViaTray(url, h.trayLimit);
    if (!tray) return {};
    Error win = h.openWindow ? h.openWindow(url) : Error("no viewer window");
    if (!win) return {};
    return Error(
        fmt::format("не удалось открыть QEL Screen: {}; {}", tray.Message(), win.Message()), win);
  }
  Error win = h.openWindow ? h.openWindow(url) : Error("no viewer window");
  return Wrap(win, "не удалось открыть QEL Screen");
}

Result<ActiveSessionPtr> attachScreen(const ActiveSessionPtr& s, const AttachViewerOptions& o,
                                      const AttachHooks& h, const std::string& ws_base,
                                      bool insecure, const CancelFunc& cancel) {
  const Context& sctx = s->context();
  auto fail = [&](Error err) -> Result<ActiveSessionPtr> {
    cancel();
    return Unexpected(std::move(err));
  };
  auto v = screen::StartLocalViewer(sctx);
  if (!v) return fail(v.error());
  auto [viewer, url] = std::move(*v);
  s->setViewer(viewer);
  // Ending the session in the viewer page ends the support view; the party that opened the
  // session deletes it.
  viewer->SetEndHandler(cancel);
  s->ViewerURL = url;
  s->LocalAddr = url;
  if (Error err = openViewerWindow(o, h, url)) return fail(err);

  auto peer = preparePeer(sctx, s->client(), o.SessionID, "", cancel);
  screenTunnel t;
  t.ctx = sctx;
  t.viewer = viewer;
  t.base = ws_base;
  t.token = o.ViewerToken;
  t.sessionID = o.SessionID;
  t.insecure = insecure;
  t.onFatal = cancel;
  t.peer = peer;  // no resume: this side never opens a replacement session
  Chan<Error> first = t.first;
  std::thread(maintainScreenTunnel, std::move(t)).detach();
  std::optional<Error> outcome;
  bool timed_out = false;
  Select()
      .Recv(first, [&](std::optional<Error> e) { outcome = e ? *e : ErrCanceled; })
      .Done(sctx)
      .Wait(h.clock->After(h.firstPicture), [&] { timed_out = true; })
      .Run();
  if (outcome) {
    if (*outcome) return fail(*outcome);
    return s;
  }
  if (timed_out) return fail(Error("нет картинки с удалённого ПК (таймаут туннеля)"));
  Error ended = sctx.Err() ? sctx.Err() : ErrCanceled;
  return fail(ended);
}

Result<ActiveSessionPtr> attachRDP(const ActiveSessionPtr& s, const AttachViewerOptions& o,
                                   const AttachHooks& h, const std::string& ws_base, bool insecure,
                                   const CancelFunc& cancel) {
  const Context& sctx = s->context();
  // The support view's client: no saved login, no console option.
  std::shared_ptr<mstscProc> client;
  if (o.LaunchRDP) client = std::make_shared<mstscProc>("", "", false);
  rdpRoute r;
  // An RDP tunnel needs the multiplexed protocol on any QUIC path.
  r.peer = preparePeer(sctx, s->client(), o.SessionID, "", cancel, true);
  r.base = ws_base;
  r.token = o.ViewerToken;
  r.sessionID = o.SessionID;
  r.insecure = insecure;
  r.timing.firstHandshake = h.rdpHandshake;
  auto port = serveRDP(sctx, cancel, r, client);
  if (!port) {
    cancel();
    return Unexpected(port.error());
  }
  s->LocalAddr = "127.0.0.1:" + std::to_string(*port);
  if (!client) return s;
  // The REST client is held here, not the session: the session may be gone once cancelled.
  client->setOnClose([cancel, api = s->client(), id = o.SessionID] {
    cancel();
    (void)api->DeleteSession(id);
  });
  if (Error err = client->Start(s->LocalAddr)) {
    cancel();
    return Unexpected(Wrap(err, "не удалось запустить RDP"));
  }
  return s;
}

}  // namespace

Result<ActiveSessionPtr> AttachViewer(const Context& ctx, AttachViewerOptions o,
                                      const AttachHooks& hooks) {
  if (o.SessionID.empty() || o.ViewerToken.empty()) {
    return Unexpected(Error("session and viewer token required"));
  }
  std::string mode = ToLowerText(TrimSpaceASCII(o.Mode));
  if (mode.empty()) mode = "screen";
  std::string server = o.Server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  auto client = api::Client::New(server);
  client->SetToken(o.ViewerToken);
  auto [sctx, scancel] = WithCancel(ctx);
  auto s = std::make_shared<ActiveSession>(ActiveSession::parts{sctx, scancel, client});
  s->Mode = mode;
  s->setSessionID(o.SessionID);
  CancelFunc cancel = scancel;
  std::string ws_base = relayBase(server);
  bool insecure = o.AllowInsecure || netutil::AllowInsecureFromEnv();
  if (mode == "screen") return attachScreen(s, o, hooks, ws_base, insecure, cancel);
  return attachRDP(s, o, hooks, ws_base, insecure, cancel);
}

}  // namespace qel::session
