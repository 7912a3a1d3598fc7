#include "gateway/session/session.h"

#include <thread>

#include "gateway/api/api.h"
#include "gateway/session/errors.h"
#include "gateway/session/rdp.h"
#include "gateway/session/tunnel.h"
#include "screen/viewer/localviewer.h"

namespace qel::session {

std::string ActiveSession::SessionID() const {
  std::lock_guard lk(mu_);
  return id_;
}

void ActiveSession::setSessionID(std::string id) {
  std::lock_guard lk(mu_);
  id_ = std::move(id);
}

void ActiveSession::Close() {
  cancel_();
  std::string id = SessionID();
  if (api_ && !id.empty()) (void)api_->DeleteSession(id);
}

Result<ActiveSessionPtr> Connect(const Context& ctx, ConnectOptions o) {
  return connectWith(ctx, std::move(o), tunnelTiming{}, peerOptions{});
}

Result<ActiveSessionPtr> connectWith(const Context& ctx, ConnectOptions o,
                                     const tunnelTiming& timing, const peerOptions& popts) {
  auto client = api::Client::New(o.Server);
  client->SetToken(o.Token);
  auto made =
      client->CreateSession(o.DeviceID, o.Mode, o.Support, o.HostSessionID, o.ViewerDeviceID);
  if (!made) return Unexpected(made.error());
  auto [sctx, scancel] = WithCancel(ctx);
  auto s = std::make_shared<ActiveSession>(ActiveSession::parts{sctx, scancel, client});
  s->DeviceID = o.DeviceID;
  s->HostSessionID = o.HostSessionID;
  s->Mode = made->mode.empty() ? "rdp" : made->mode;
  s->setSessionID(made->id);
  auto fail = [&](Error err) -> Result<ActiveSessionPtr> {
    s->Close();
    return Unexpected(std::move(err));
  };
  if (s->Mode != "screen") return connectRDP(s, o);

  auto v = screen::StartLocalViewer(sctx);
  if (!v) return fail(v.error());
  auto [viewer, url] = std::move(*v);
  s->setViewer(viewer);
  if (!o.DeviceName.empty()) viewer->SetHostLabel(o.DeviceName);
  std::weak_ptr<ActiveSession> weak = s;
  viewer->SetEndHandler([weak] {
    if (auto live = weak.lock()) live->Close();
  });

  auto peer = preparePeer(sctx, client, made->id, o.DeviceID, scancel, false, popts);
  screenTunnel t;
  t.ctx = sctx;
  t.viewer = viewer;
  t.base = relayBase(o.Server);
  t.token = o.Token;
  t.sessionID = made->id;
  t.insecure = insecureFor(o.Server);
  t.onFatal = scancel;
  t.peer = peer;
  t.timing = timing;
  // The link the resumes follow; a session that began without one (its offer neither hunted
  // nor sealed) gets one for a new session whose offer asks for it.
  auto link = std::make_shared<peerLinkPtr>(peer);
  t.resume = [weak, client, o, link, sctx, scancel, popts]() -> Result<resumedSession> {
    auto live = weak.lock();
    if (!live) return Unexpected(ErrCanceled);
    std::string old = live->SessionID();
    peerLinkPtr peer = *link;
    if (peer) peer->beginReplace();
    if (!old.empty()) (void)client->DeleteSession(old);
    auto made =
        client->CreateSession(o.DeviceID, o.Mode, o.Support, o.HostSessionID, o.ViewerDeviceID);
    if (!made && api::IsAuthError(made.error()) && o.RefreshAuth) {
      auto token = o.RefreshAuth();
      if (!token) return Unexpected(token.error());
      if (!token->empty()) client->SetToken(*token);
      // The server refused the old token for the delete above as well: the old session goes
      // now, under the fresh token, before its replacement is made.
      if (!old.empty()) (void)client->DeleteSession(old);
      made =
          client->CreateSession(o.DeviceID, o.Mode, o.Support, o.HostSessionID, o.ViewerDeviceID);
    }
    if (!made) return Unexpected(made.error());
    live->setSessionID(made->id);
    if (peer) {
      peer->follow(made->id);
    } else {
      *link = preparePeer(sctx, client, made->id, o.DeviceID, scancel, false, popts);
    }
    return resumedSession{client->Token(), made->id, *link};
  };
  Chan<Error> first = t.first;
  std::thread(maintainScreenTunnel, std::move(t)).detach();
  auto outcome = first.Recv();
  if (!outcome) return fail(ErrCanceled);
  if (*outcome) return fail(*outcome);
  s->ViewerURL = url;
  s->LocalAddr = url;
  return s;
}

Result<ActiveSessionPtr> DefaultOpener(const Context& ctx, ConnectOptions o) {
  o.Headless = true;
  if (o.Mode.empty()) o.Mode = "screen";
  if (o.Mode == "rdp") o.LaunchRDP = true;
  return Connect(ctx, std::move(o));
}

}  // namespace qel::session
