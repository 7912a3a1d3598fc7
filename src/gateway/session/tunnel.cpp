#include "gateway/session/tunnel.h"

#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "gateway/session/errors.h"
#include "netutil/escape.h"
#include "netutil/policy.h"
#include "netutil/tls.h"
#include "netutil/websocket.h"
#include "peerpath/host.h"
#include "peerpath/lan.h"
#include "peerpath/path.h"
#include "relay/wsconn.h"
#include "screen/carrier/carrier.h"
#include "screen/viewer/localviewer.h"
#include "yamux/session.h"

namespace qel::session {

std::string relayBase(std::string_view server) {
  std::string s(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto p = s.find("http://"); p != std::string::npos) s.replace(p, 7, "ws://");
  if (auto p = s.find("https://"); p != std::string::npos) s.replace(p, 8, "wss://");
  return s;
}

bool insecureFor(std::string_view server) {
  return netutil::AllowInsecureFromEnv() || netutil::NeedsTLSSkipVerify(server);
}

Result<dialed> dialViewerConn(const Context& ctx, const peerLinkPtr& peer, const std::string& base,
                              const std::string& token, const std::string& session_id,
                              bool insecure, Duration handshake, bool takeStaged) {
  auto staged = [&]() -> std::optional<dialed> {
    if (!takeStaged || !peer) return std::nullopt;
    auto t = peer->take();
    if (!t) return std::nullopt;
    AfterFunc(ctx, [c = t->first] { (void)c->Close(); });
    return dialed{t->first, t->second};
  };
  if (auto s = staged()) return *s;
  netutil::Dialer d{.handshake_timeout = handshake, .tls = netutil::TLSClientConfig(insecure)};
  netutil::Header h;
  h.Set("Authorization", "Bearer " + token);
  // Only the handshake time-out bounds the dial, not the session context.
  auto seg = netutil::IDSegment(session_id);
  if (!seg) return Unexpected(seg.error());
  auto ws = d.Dial(Context(), base + "/ws/tunnel/" + *seg + "/viewer", h);
  if (!ws) return Unexpected(formatWSDialError(ws.error()));
  ConnPtr conn = std::make_shared<relay::WSConn>(ws->conn);
  if (auto s = staged()) {
    (void)conn->Close();
    return *s;
  }
  if (peer && peer->wantsSeal()) {
    auto sealed = peerpath::Handshake(conn, peer->helloArgs().first, session_id, false);
    if (!sealed)
      return Unexpected(
          Error(ErrSealFailed.Message() + ": " + sealed.error().Message(), ErrSealFailed));
    conn = *sealed;
  }
  // Every connection of the session ends with the session context.
  AfterFunc(ctx, [conn] { (void)conn->Close(); });
  return dialed{conn, std::string(peerpath::kPathRelay)};
}

namespace {

// Posts the session's path on a task of its own.
void postPath(const peerLinkPtr& peer, const std::string& kind) {
  std::thread([client = peer->client, sid = peer->id(), kind] {
    (void)client->PostPeer(sid, "", kind);
  }).detach();
}

}  // namespace

void announcePath(const peerLinkPtr& peer, const std::string& kind) {
  if (!peer) return;
  peer->note(kind);
  postPath(peer, kind);
}

namespace {

// The path kind a viewer carrier's stream runs on, shared by its callbacks.
class carrierKind {
 public:
  void Set(std::string k) {
    std::lock_guard lk(mu_);
    kind_ = std::move(k);
  }
  std::string Get() const {
    std::lock_guard lk(mu_);
    return kind_;
  }

 private:
  mutable std::mutex mu_;
  std::string kind_{peerpath::kPathRelay};
};

// Serves one stream on the viewer; lived tells whether a frame arrived on it.
attachResult serveScreenStream(const screenTunnel& t, ConnPtr stream,
                               const std::function<void()>& onLive) {
  auto lived = std::make_shared<std::atomic<bool>>(false);
  t.viewer->SetOnLive([lived, onLive] {
    if (!lived->exchange(true) && onLive) onLive();
  });
  Error err = t.viewer->ServeStream(t.ctx, std::move(stream));
  t.viewer->SetOnLive(nullptr);  // the action refers to this attach only
  if (t.ctx.Done()) err = t.ctx.Err();
  return {lived->load(), err};
}

}  // namespace

attachResult attachScreenTunnel(const screenTunnel& t, bool quick,
                                const std::function<void()>& onLive) {
  auto c = dialViewerConn(t.ctx, t.peer, t.base, t.token, t.sessionID, t.insecure,
                          quick ? t.timing.quickHandshake : t.timing.handshake);
  if (!c) return {false, c.error()};
  ConnPtr conn = c->conn;
  if (t.peer) announcePath(t.peer, c->kind);
  t.viewer->NotifySessionPath(c->kind);
  auto mux = yamux::Client(conn, yamux::DefaultConfig());
  if (!mux) {
    (void)conn->Close();
    return {false, mux.error()};
  }
  auto [octx, ocancel] = WithTimeout(t.ctx, quick ? t.timing.quickOpenStream : t.timing.openStream);
  auto stream = (*mux)->Open(octx);
  ocancel();
  auto closeAll = [&] {
    (void)(*mux)->Close();
    (void)conn->Close();
  };
  if (!stream || t.ctx.Done()) {
    closeAll();
    if (t.ctx.Done()) return {false, t.ctx.Err()};
    if (octx.Done() && !(*mux)->IsClosed()) return {false, ErrStreamTimeout};
    return {false, stream.error()};
  }
  ConnPtr s = *stream;
  std::thread watcher;
  auto [wctx, wcancel] = WithCancel(t.ctx);
  if (t.peer) {
    // The carrier stamps when it adopted a path on this clock.
    Clock* clock = &RealClock();
    auto carrier = screen::NewViewerCarrier(s, *clock);
    auto viewer = t.viewer;
    auto peer = t.peer;
    // The kind the carrier's stream runs on: the relay until a direct path is promoted.
    auto on = std::make_shared<carrierKind>();
    carrier->OnDetach([viewer, peer, on, clock](std::string kind, TimePoint adopted) {
      on->Set(std::string(peerpath::kPathRelay));
      // The link learns of the fall-back, so its hunt resumes and its block rules judge the path
      // that fell, not one staged since.
      if (peer->noteFallBack(kind, clock->Now() - adopted))
        postPath(peer, std::string(peerpath::kPathRelay));
      viewer->NotifySessionPath(peerpath::kPathRelay);
      viewer->AskKeyframe();
    });
    carrier->OnReady([viewer, peer, on](std::string kind) {
      on->Set(kind);
      peer->note(kind);
      viewer->NotifySessionPath(kind);
      viewer->AskKeyframe();
    });
    carrier->OnUnproven([peer, on](std::string) {
      peer->noteUnproven();
      // Staging moved the link's kind to the unproven connection's; the stream never left.
      peer->note(on->Get());
    });
    // Every staged connection goes to this attach's carrier, which proves it before it moves
    // the stream; the watcher never outlives the carrier.
    watcher = std::thread([carrier, peer, wctx = wctx] {
      for (;;) {
        if (auto staged = peer->take()) carrier->AttachDirect(staged->first, staged->second);
        bool up = false;
        Select sel;
        sel.Recv(peer->upgrade, [&](std::optional<bool>) { up = true; }).Done(wctx);
        (void)sel.Run();
        if (!up) return;
      }
    });
    s = carrier;
  }
  attachResult r = serveScreenStream(t, s, onLive);
  wcancel();
  if (watcher.joinable()) watcher.join();
  (void)s->Close();
  closeAll();
  return r;
}

void maintainScreenTunnel(screenTunnel t) {
  bool signalled = false;
  int failures = 0;
  Clock& clock = *t.timing.clock;
  const TimePoint deadline = clock.Now() + t.timing.firstDeadline;
  auto once = std::make_shared<std::once_flag>();
  auto report = [&t, once](Error err) { std::call_once(*once, [&] { t.first.TrySend(err); }); };
  auto end = [&](const Error& err) {
    t.viewer->NotifyViewerStatus("ended", hostEndedMessage(err), "", 0);
    if (t.onFatal) t.onFatal();
  };
  auto waitResume = [&](Duration d) {
    Select sel;
    sel.Recv(t.viewer->ResumeRequested()).Done(t.ctx).Wait(clock.After(d));
    (void)sel.Run();
  };
  for (;;) {
    if (t.ctx.Done()) return report(t.ctx.Err());
    if (signalled) t.viewer->NotifyViewerStatus("reconnecting", "", "attach", failures + 1);
    auto r = attachScreenTunnel(t, signalled, [&t, report] {
      t.viewer->NotifyViewerStatus("live", "", "", 0);
      report(Error());
    });
    // The on-live action runs on the viewer's task; the first outcome tells this task.
    if (!signalled) signalled = r.lived;
    if (t.peer && r.err && t.peer->sessionClosed()) {
      end(ErrSessionClosed);
      return report(ErrSessionClosed);
    }
    if (t.ctx.Done()) return report(t.ctx.Err());
    if (r.lived && !r.err) {
      failures = 0;
      continue;
    }
    if (r.err) failures++;
    if (Is(r.err, ErrSealFailed)) {
      // A session whose offer asks for sealing never goes on unsealed, nor tries again.
      if (signalled) end(r.err);
      return report(r.err);
    }
    if (!signalled) {
      if (fatalScreenTunnelErr(r.err) && !sessionGoneErr(r.err)) {
        end(r.err);
        return report(r.err);
      }
      if (clock.Now() >= deadline) return report(r.err);
      if (!sleepCtx(t.ctx, t.timing.retryPause, clock)) return report(t.ctx.Err());
      continue;
    }
    auto takeResumed = [&](const resumedSession& got) {
      if (!got.token.empty()) t.token = got.token;
      if (!got.sessionID.empty()) t.sessionID = got.sessionID;
      if (got.peer) t.peer = got.peer;
    };
    if (t.resume && failures >= 2) {
      std::string hint = "Не удалось восстановить сеанс после простоя.";
      if (r.err && !TrimSpaceASCII(r.err.Message()).empty() && !fatalScreenTunnelErr(r.err))
        hint = friendlyResumeHint(r.err);
      t.viewer->NotifyViewerStatus("resume_failed", hint, "failed", failures);
      waitResume(t.timing.resumeFailedWait);
      if (t.ctx.Done()) return;
      t.viewer->NotifyViewerStatus("reconnecting", "", "new_session", failures);
      if (auto got = t.resume()) {
        takeResumed(*got);
        failures = 0;
      }
      continue;
    }
    if (sessionGoneErr(r.err)) {
      if (t.resume) {
        t.viewer->NotifyViewerStatus("reconnecting", "", "new_session", failures);
        if (auto got = t.resume()) {
          takeResumed(*got);
          continue;
        }
      }
      end(r.err);
      return;
    }
    waitResume(t.timing.reattachPause);
    if (t.ctx.Done()) return;
  }
}

}  // namespace qel::session
