#include "gateway/session/rdp.h"

#include <thread>

#include "base/log.h"
#include "gateway/api/api.h"
#include "gateway/session/errors.h"
#include "peerpath/host.h"
#include "tunnel/rdp.h"
#include "yamux/session.h"

namespace qel::session {

namespace {

std::string currentKind(const peerLinkPtr& p) {
  return p ? p->pathKind() : "";
}

std::string stagedKind(const peerLinkPtr& p) {
  return p ? p->stagedKind() : "";
}

bool direct(std::string_view kind) {
  return isDirectKind(kind);
}

bool directOffered(const peerLinkPtr& p) {
  return p && p->directOffered();
}
bool directHuntPaused(const peerLinkPtr& p) {
  return p && p->directHuntPaused(p->clock->Now());
}

void closeTunnel(const rdpTunnel& t) {
  if (t.mux) (void)t.mux->Close();
  if (t.conn) (void)t.conn->Close();
}

}  // namespace

Result<rdpTunnel> dialRDPYamux(const Context& ctx, const rdpRoute& r, Duration handshake) {
  auto d = dialViewerConn(ctx, r.peer, r.base, r.token, r.sessionID, r.insecure, handshake, true);
  if (!d) return Unexpected(d.error());
  ConnPtr conn = d->conn;
  std::string kind = d->kind;
  if (r.peer) announcePath(r.peer, kind);
  (void)conn->SetDeadline(RealClock().Now() + r.timing.dialDeadline);
  auto mux = yamux::Client(conn, tunnel::RDPYamuxConfig());
  if (!mux) {
    (void)conn->Close();
    return Unexpected(mux.error());
  }
  (void)conn->SetDeadline(kNoDeadline);
  return rdpTunnel{*mux, conn};
}

Result<rdpTunnel> holdRDP(const Context& ctx, const rdpRoute& r, rdpTunnel cur,
                          const std::function<Result<rdpTunnel>()>& swap) {
  const peerLinkPtr& p = r.peer;
  std::string k = currentKind(p);
  if (!p || k == peerpath::kPathRelay || direct(k) || directHuntPaused(p) || !directOffered(p)) {
    return cur;
  }
  auto deadline = std::chrono::steady_clock::now() + r.timing.holdDeadline;
  std::optional<std::chrono::steady_clock::time_point> grace;
  auto armGrace = [&] {
    if (!grace && currentKind(p) == peerpath::kPathRelayUDP) {
      grace = std::chrono::steady_clock::now() + r.timing.holdGrace;
    }
  };
  armGrace();
  // Closes the current tunnel, then dials a new one.
  auto swapNow = [&]() -> Result<rdpTunnel> {
    closeTunnel(cur);
    cur = {};
    return swap();
  };
  auto finish = [&]() -> Result<rdpTunnel> {
    if (direct(stagedKind(p))) {
      if (auto t = swapNow()) return t;
    }
    if (cur.mux && !cur.mux->IsClosed()) return cur;
    if (direct(currentKind(p))) return cur;
    return swapNow();
  };
  for (;;) {
    armGrace();
    if (ctx.Done()) {
      closeTunnel(cur);
      return Unexpected(ctx.Err());
    }
    if (direct(currentKind(p)) || directHuntPaused(p)) return finish();
    if (direct(stagedKind(p))) {
      auto t = swapNow();
      if (t) return t;
      if (!sleepCtx(ctx, r.timing.swapPause)) return Unexpected(ctx.Err());
      continue;
    }
    auto until = grace ? std::min(*grace, deadline) : deadline;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return finish();
    enum { kClosed, kUpgrade, kTimer, kDone } what = kTimer;
    Select sel;
    if (cur.mux) sel.Wait(cur.mux->CloseSignal(), [&] { what = kClosed; });
    sel.Recv(p->upgrade, [&](std::optional<bool>) { what = kUpgrade; })
        .Timeout(std::chrono::duration_cast<Duration>(until - now), [&] { what = kTimer; })
        .Done(ctx, [&] { what = kDone; });
    (void)sel.Run();
    switch (what) {
      case kClosed:
        closeTunnel(cur);
        cur = {};
        break;
      case kUpgrade: {
        std::string sk = stagedKind(p);
        if (!direct(sk) && sk != peerpath::kPathRelayUDP) break;
        auto t = swapNow();
        if (!t) {
          if (!sleepCtx(ctx, r.timing.swapPause)) return Unexpected(ctx.Err());
          break;
        }
        cur = *t;
        armGrace();
        if (direct(currentKind(p))) return cur;
        break;
      }
      case kTimer:
        return finish();
      case kDone:
        closeTunnel(cur);
        return Unexpected(ctx.Err());
    }
  }
}

void relaunchMSTSC(const Context& ctx, const std::shared_ptr<tunnel::RDPGate>& gate,
                   const std::string& local, const std::shared_ptr<mstscProc>& client,
                   Duration quiet) {
  if (!client || !gate) return;
  gate->WaitQuiet(ctx, quiet);
  if (ctx.Done()) return;
  if (!gate->ConsumeLost()) return;
  if (Error err = client->Start(local)) DefaultLogger().Warn("rdp window", {{"err", err}});
}

namespace {

// The keeper: re-dials after each loss until the session context ends.
void maintainRDP(Context ctx, CancelFunc cancel, std::shared_ptr<tunnel::RDPGate> gate, rdpRoute r,
                 rdpTunnel cur, std::string local, std::shared_ptr<mstscProc> client) {
  for (;;) {
    (void)Select().Wait(cur.mux->CloseSignal()).Done(ctx).Run();
    if (ctx.Done()) {
      closeTunnel(cur);
      return;
    }
    (void)cur.conn->Close();
    if (!sleepCtx(ctx, r.timing.lossPause)) return;
    Result<rdpTunnel> next = Unexpected(Error());
    for (;;) {
      if (ctx.Done()) return;
      if (r.peer && r.peer->sessionClosed()) {
        cancel();
        return;
      }
      next = dialRDPYamux(ctx, r, r.timing.redialHandshake);
      if (next) break;
      if (ctx.Done()) return;
      if (sessionGoneErr(next.error()) || fatalScreenTunnelErr(next.error())) {
        cancel();
        return;
      }
      if (!sleepCtx(ctx, r.timing.retryPause)) return;
    }
    gate->SetSession(next->mux);
    relaunchMSTSC(ctx, gate, local, client, r.timing.quietWait);
    cur = *next;
  }
}

}  // namespace

Result<std::uint16_t> serveRDP(const Context& ctx, CancelFunc cancel, const rdpRoute& r,
                               std::shared_ptr<mstscProc> client) {
  if (r.peer) {
    (void)Select().Recv(r.peer->upgrade).Done(ctx).Timeout(r.timing.directWait).Run();
    if (ctx.Done()) return Unexpected(ctx.Err());
  }
  auto listening = tunnel::ListenLocalRDP(ctx);
  if (!listening) return Unexpected(listening.error());
  auto [gate, port] = *listening;
  auto first = dialRDPYamux(ctx, r, r.timing.firstHandshake);
  if (!first) {
    gate->Close();
    return Unexpected(first.error());
  }
  gate->SetSession(first->mux);
  auto held = holdRDP(ctx, r, *first, [&]() -> Result<rdpTunnel> {
    auto t = dialRDPYamux(ctx, r, r.timing.firstHandshake);
    if (t) gate->SetSession(t->mux);
    return t;
  });
  if (!held) {
    gate->Close();
    return Unexpected(held.error());
  }
  if (!held->mux) {
    gate->Close();
    return Unexpected(Error("нет туннеля RDP"));
  }
  std::string local = "127.0.0.1:" + std::to_string(port);
  std::thread(maintainRDP, ctx, std::move(cancel), gate, r, *held, local, std::move(client))
      .detach();
  return port;
}

Result<ActiveSessionPtr> connectRDP(const ActiveSessionPtr& s, const ConnectOptions& o,
                                    rdpTiming timing) {
  std::shared_ptr<mstscProc> client;
  if (o.LaunchRDP) client = std::make_shared<mstscProc>(o.RDPUser, o.RDPPassword, o.RDPConsole);
  const Context& ctx = s->context();
  CancelFunc cancel = [s = std::weak_ptr<ActiveSession>(s)] {
    if (auto live = s.lock()) live->cancel();
  };
  rdpRoute r;
  r.peer = preparePeer(ctx, s->client(), s->SessionID(), o.DeviceID, cancel, true);
  r.base = relayBase(o.Server);
  r.token = o.Token;
  r.sessionID = s->SessionID();
  r.insecure = insecureFor(o.Server);
  r.timing = timing;
  auto port = serveRDP(ctx, cancel, r, client);
  if (!port) {
    s->Close();
    return Unexpected(port.error());
  }
  std::string local = "127.0.0.1:" + std::to_string(*port);
  s->LocalAddr = local;
  if (client) {
    std::weak_ptr<ActiveSession> weak = s;
    client->setOnClose([weak] {
      if (auto live = weak.lock()) live->Close();
    });
    if (Error err = client->Start(local)) {
      s->Close();
      return Unexpected(Wrap(err, "не удалось запустить RDP"));
    }
  }
  return s;
}

}  // namespace qel::session
