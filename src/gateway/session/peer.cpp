#include "gateway/session/peer.h"

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "peerpath/directmem.h"
#include "peerpath/host.h"
#include "peerpath/lan.h"
#include "peerpath/netchange.h"
#include "peerpath/path.h"
#include "peerpath/quic.h"
#include "peerpath/stun.h"
#include "peerpath/udp.h"
#include "peerpath/udprelay.h"

namespace qel::session {

namespace {

bool isUDPKind(std::string_view k) {
  return k == peerpath::kPathUDP || k == peerpath::kPathRelayUDP;
}

// Whether the server's refusal of a session read says the session is gone: 404, 410 or a text
// with "not found". A failure to reach the server says nothing about the session.
bool gone(const Error& err) {
  int st = api::RefusedStatus(err);
  if (st == 0) return false;
  return st == 404 || st == 410 ||
         ToLowerText(err.Message()).find("not found") != std::string::npos;
}

bool pause(const peerLinkPtr& link, const Context& ctx, Duration d) {
  return link->clock->SleepUntilSignal(d, ctx.DoneSignal());
}

}  // namespace

bool isDirectKind(std::string_view k) {
  return k == peerpath::kPathLAN || k == peerpath::kPathUDP;
}

std::optional<std::pair<ConnPtr, std::string>> peerLink::take() {
  std::lock_guard lk(mu);
  if (!pending) return std::nullopt;
  std::pair<ConnPtr, std::string> out{std::move(pending), staged.empty() ? kind : staged};
  pending.reset();
  staged.clear();
  return out;
}

std::string peerLink::stagedKind() const {
  std::lock_guard lk(mu);
  return staged;
}

std::string peerLink::pathKind() const {
  std::lock_guard lk(mu);
  return kind;
}

std::string peerLink::id() const {
  std::lock_guard lk(mu);
  return sessionID;
}

std::pair<Bytes, std::string> peerLink::helloArgs() const {
  std::lock_guard lk(mu);
  return {key, sessionID};
}

bool peerLink::wantsSeal() const {
  std::lock_guard lk(mu);
  return sealRelay && key.size() == 32;
}

void peerLink::note(std::string_view k) {
  std::lock_guard lk(mu);
  notePathLocked(k, clock->Now());
}

bool peerLink::noteFallBack(std::string_view k, Duration lived) {
  std::lock_guard lk(mu);
  // A connection staged since has moved the link on: the path that fell was being replaced, and
  // its end says nothing of the one that replaces it.
  if (k != kind) return false;
  const TimePoint now = clock->Now();
  if (isUDPKind(k)) noteUDPFallLocked(lived, now);
  kind = std::string(peerpath::kPathRelay);
  pathSince = now;
  return true;
}

void peerLink::noteUnproven() {
  std::lock_guard lk(mu);
  armBlockLocked(clock->Now() + timing.block);
}

bool peerLink::directHuntPaused(TimePoint now) const {
  std::lock_guard lk(mu);
  if (directAfter == TimePoint{}) return false;
  return directAfter - now >= timing.pausedFrom;
}

bool peerLink::directOffered() const {
  if (!client) return true;
  auto offer = client->GetPeer(id());
  return !offer || offer->enabled;
}

bool peerLink::sessionClosed() const {
  std::string sid;
  {
    std::lock_guard lk(mu);
    if (!client || replacing) return false;
    sid = sessionID;
  }
  auto s = client->GetSession(sid);
  if (s) return ToLowerASCII(s->status) == "closed";
  return gone(s.error());
}

void peerLink::beginReplace() {
  ConnPtr old;
  {
    std::lock_guard lk(mu);
    replacing = true;
    old = std::move(pending);
    pending.reset();
  }
  if (old) (void)old->Close();
}

void peerLink::follow(const std::string& nid) {
  if (nid.empty()) return;
  {
    std::lock_guard lk(mu);
    sessionID = nid;
    replacing = false;
    kind.clear();
  }
  if (!client) return;
  // The new session's offer is taken whole: nothing of the old session's key or sealing stays,
  // so an offer that cannot be read leaves the link unsealed rather than on a stale key.
  auto offer = client->GetPeer(nid);
  std::optional<Bytes> k;
  if (offer) {
    if (auto d = Base64Decode(offer->key)) k = std::move(*d);
  }
  std::lock_guard lk(mu);
  if (sessionID != nid) return;
  key.clear();
  sealRelay = false;
  if (!offer || !k || k->size() != 32) return;
  key = std::move(*k);
  sealRelay = offer->relay_wrap;
}

void peerLink::stage(ConnPtr conn, std::string k) {
  ConnPtr old;
  {
    std::unique_lock lk(mu);
    if (pending && (!isDirectKind(k) || isDirectKind(staged))) {
      lk.unlock();
      (void)conn->Close();
      return;
    }
    old = std::move(pending);
    pending = std::move(conn);
    staged = k;
    notePathLocked(k, clock->Now());
  }
  if (old) (void)old->Close();
  upgrade.TrySend(true);
}

void peerLink::notePathLocked(std::string_view k, TimePoint now) {
  if (k != kind && isUDPKind(kind) && k == peerpath::kPathRelay)
    noteUDPFallLocked(pathSince == TimePoint{} ? timing.fastFall : now - pathSince, now);
  if (k != kind) pathSince = now;
  kind = std::string(k);
}

void peerLink::noteUDPFallLocked(Duration lived, TimePoint now) {
  if (lived < timing.fastFall) {
    armBlockLocked(now + timing.block);
  } else {
    noteDirectClosesLocked(now);
  }
}

void peerLink::noteDirectClosesLocked(TimePoint now) {
  std::erase_if(directCloses, [&](TimePoint t) { return t < now - timing.closeWindow; });
  directCloses.push_back(now);
  if (directCloses.size() >= peerpath::kCloseLimit) {
    directCloses.clear();
    armBlockLocked(now + timing.block);
  }
}

void peerLink::noteDirectDropLocked(TimePoint now) {
  if (isDirectKind(kind)) {
    sawDirect = true;
  } else if (sawDirect) {
    sawDirect = false;
    directFails = 0;
    regaining = true;
    directAfter = std::max(directAfter, now + timing.afterDirectLost);
  }
}

void peerLink::armDirectSuccess() {
  directFails = 0;
  regaining = false;
  directAfter = {};
  sawDirect = true;
}

void peerLink::armDirectFailure(TimePoint now) {
  Duration wait = timing.directRetry;
  if (++directFails >= 2) {
    directFails = 0;
    wait = regaining ? timing.directRetryLost : timing.directRetryLong;
  }
  directAfter = now + wait;
}

void peerLink::armBlockLocked(TimePoint until) {
  pauseHuntLocked(until);
  peerpath::RememberBlock(peerID, until);
}

void peerLink::pauseHuntLocked(TimePoint until) {
  directAfter = std::max(directAfter, until);
  relayAfter = std::max(relayAfter, until);
}

void peerLink::releaseIfNetworkChanged() {
  const std::uint64_t now_epoch = peerpath::Epoch();
  std::lock_guard lk(mu);
  if (now_epoch == epoch) return;
  epoch = now_epoch;
  directAfter = {};
  relayAfter = {};
  directCloses.clear();
}

namespace {

Result<ConnPtr> dialQUIC(const Context& ctx, const peerLinkPtr& link,
                         std::shared_ptr<PacketConn> sock, const UDPAddr& peer) {
  return link->legacyQUIC ? peerpath::DialQUICLegacy(ctx, std::move(sock), peer)
                          : peerpath::DialQUIC(ctx, std::move(sock), peer);
}

// The held punch socket and its address when still fresh enough, else a new STUN discovery.
struct borrowed {
  std::shared_ptr<PacketConn> sock;
  std::string reflex;
  bool fresh = false;
};

Result<borrowed> borrowPunch(const Context& ctx, const peerLinkPtr& link, std::string_view stun) {
  std::shared_ptr<PacketConn> old;
  {
    std::lock_guard lk(link->mu);
    if (link->punchConn && !link->reflex.empty() &&
        link->clock->Now() - link->reflexAt < link->timing.reflexReuse) {
      return borrowed{link->punchConn, link->reflex, false};
    }
    old = std::move(link->punchConn);
    link->punchConn.reset();
    link->reflex.clear();
  }
  if (old) (void)old->Close();
  auto d = peerpath::DiscoverUDP(ctx, stun, link->udpLocal);
  if (!d) return Unexpected(d.error());
  std::lock_guard lk(link->mu);
  link->punchConn = d->sock;
  link->reflex = d->reflexive;
  link->reflexAt = link->clock->Now();
  return borrowed{d->sock, d->reflexive, true};
}

std::shared_ptr<PacketConn> takePunch(const peerLinkPtr& link) {
  std::lock_guard lk(link->mu);
  auto s = std::move(link->punchConn);
  link->punchConn.reset();
  link->reflex.clear();
  link->reflexAt = {};
  return s;
}

// A TCP connection to one of the host's LAN addresses, proven by the hello as the viewer; the
// link then counts its LAN as one that has carried the session.
std::optional<ConnPtr> dialLAN(const Context& ctx, const peerLinkPtr& link,
                               const std::vector<std::string>& lan) {
  auto [key, sid] = link->helloArgs();
  auto c = peerpath::DialLAN(ctx, lan, link->timing.lanDial);
  if (!c) return std::nullopt;
  auto sealed = peerpath::Handshake(*c, key, sid, false);
  if (!sealed) {
    (void)(*c)->Close();
    return std::nullopt;
  }
  std::lock_guard lk(link->mu);
  link->lanWorked = true;
  return *sealed;
}

}  // namespace

peerDial dialPeer(const Context& ctx, const peerLinkPtr& link, const api::PeerOffer& offer) {
  auto [key, sid] = link->helloArgs();
  bool lan = false;
  if (!offer.lan.empty()) {
    std::lock_guard lk(link->mu);
    // A LAN that has carried the session is worth trying again: its loss is most likely a cut
    // that ends.
    lan = !link->lanTried || link->lanWorked;
    link->lanTried = true;
  }
  if (lan) {
    if (auto c = dialLAN(ctx, link, offer.lan))
      return {*c, std::string(peerpath::kPathLAN), true, true};
  }
  if (offer.host_udp.empty() || offer.stun.empty()) return {};
  peerDial failed{nullptr, "", false, true};
  auto b = borrowPunch(ctx, link, offer.stun);
  if (!b) return failed;
  if (b->fresh) (void)link->client->PostPeer(sid, b->reflex, "");
  auto host = ResolveUDPAddr(offer.host_udp);
  if (!host) return failed;
  if (Error e = peerpath::Punch(*b->sock, *host, link->timing.punch)) return failed;
  auto sock = takePunch(link);
  if (!sock) return failed;
  auto q = dialQUIC(ctx, link, sock, *host);
  if (!q) {
    (void)sock->Close();
    return failed;
  }
  auto sealed = peerpath::Handshake(*q, key, sid, false);
  if (!sealed) {
    (void)sock->Close();
    return failed;
  }
  return {*sealed, std::string(peerpath::kPathUDP), true, true};
}

Result<ConnPtr> dialRelayUDP(const Context& ctx, const peerLinkPtr& link, std::string_view stun) {
  auto relay = peerpath::RelayAddr(stun);
  if (!relay) return Unexpected(relay.error());
  auto sock = ListenUDP(link->udpLocal);
  if (!sock) return Unexpected(sock.error());
  auto [key, sid] = link->helloArgs();
  auto [bctx, bcancel] = WithTimeout(ctx, link->timing.relayBind);
  auto nonce = peerpath::BindRelay(bctx, **sock, *relay, key, sid, peerpath::kRelayRoleViewer);
  bcancel();
  if (!nonce) {
    (void)(*sock)->Close();
    return Unexpected(nonce.error());
  }
  auto release = [&] {
    peerpath::ReleaseRelay(*relay, key, sid, peerpath::kRelayRoleViewer, *nonce);
    (void)(*sock)->Close();
  };
  auto q = dialQUIC(ctx, link, *sock, *relay);
  if (!q) {
    release();
    return Unexpected(q.error());
  }
  auto sealed = peerpath::Handshake(*q, key, sid, false);
  if (!sealed) {
    release();
    return Unexpected(sealed.error());
  }
  return *sealed;
}

namespace {

// Whether a relayed-UDP attempt may run now; mu held.
bool relayDueLocked(const peerLink& l) {
  return !l.pending && l.clock->Now() >= l.relayAfter && l.kind != peerpath::kPathRelayUDP &&
         !isDirectKind(l.kind);
}

}  // namespace

void tryRelay(const Context& ctx, const peerLinkPtr& link) {
  {
    std::lock_guard lk(link->mu);
    if (!relayDueLocked(*link)) return;
  }
  std::string sid = link->id();
  auto offer = link->client->GetPeer(sid);
  if (!offer || !offer->relay || offer->stun.empty()) return;
  {
    std::lock_guard lk(link->mu);
    if (!relayDueLocked(*link)) return;
  }
  auto c = dialRelayUDP(ctx, link, offer->stun);
  if (!c) {
    std::lock_guard lk(link->mu);
    link->relayAfter = link->clock->Now() + link->timing.relayRetry;
    return;
  }
  link->stage(*c, std::string(peerpath::kPathRelayUDP));
  (void)link->client->PostPeer(sid, "", peerpath::kPathRelayUDP);
}

// A session that fell from the LAN to punched UDP goes back to the LAN once it answers again:
// the LAN is dialled every 15 s while the session stays on UDP, unless direct paths to the host
// are paused, as for the direct attempt.
void regainLAN(const Context& ctx, const peerLinkPtr& link) {
  {
    std::lock_guard lk(link->mu);
    const TimePoint now = link->clock->Now();
    if (!link->lanWorked || link->pending || now < link->lanAfter || now < link->directAfter)
      return;
    link->lanAfter = now + link->timing.directRetryLost;
  }
  std::string sid = link->id();
  auto offer = link->client->GetPeer(sid);
  if (!offer || !offer->enabled || offer->lan.empty()) return;
  auto sealed = dialLAN(ctx, link, offer->lan);
  if (!sealed) return;
  {
    std::lock_guard lk(link->mu);
    if (link->kind != peerpath::kPathUDP) {
      (void)(*sealed)->Close();
      return;
    }
  }
  link->stage(*sealed, std::string(peerpath::kPathLAN));
  (void)link->client->PostPeer(sid, "", peerpath::kPathLAN);
}

Duration probePass(const Context& ctx, const peerLinkPtr& link) {
  const Duration kPass = link->timing.pass;
  link->releaseIfNetworkChanged();
  std::string kind;
  bool staged = false;
  Duration wait{};
  {
    std::lock_guard lk(link->mu);
    TimePoint now = link->clock->Now();
    kind = link->kind;
    staged = link->pending != nullptr;
    link->noteDirectDropLocked(now);
    if (link->directAfter != TimePoint{}) wait = link->directAfter - now;
  }
  if (staged) return kPass;
  if (isDirectKind(kind)) {
    if (kind == peerpath::kPathUDP) regainLAN(ctx, link);
    return kPass;
  }
  if (wait > Duration{}) {
    if (kind != peerpath::kPathRelayUDP) tryRelay(ctx, link);
    return std::min(wait, kPass);
  }
  std::string sid = link->id();
  auto offer = link->client->GetPeer(sid);
  if (!offer) return kPass;
  bool won = false;
  if (offer->enabled) {
    peerDial d = dialPeer(ctx, link, *offer);
    if (d.ok) {
      won = true;
      {
        std::lock_guard lk(link->mu);
        link->armDirectSuccess();
      }
      link->stage(d.conn, d.kind);
      (void)link->client->PostPeer(sid, "", d.kind);
    } else if (d.attempted) {
      std::lock_guard lk(link->mu);
      link->armDirectFailure(link->clock->Now());
    }
  }
  if (!won && kind != peerpath::kPathRelayUDP) tryRelay(ctx, link);
  return kPass;
}

void probe(const Context& ctx, peerLinkPtr link) {
  while (!ctx.Done()) {
    Duration d = probePass(ctx, link);
    if (!pause(link, ctx, d)) break;
  }
  if (auto s = takePunch(link)) (void)s->Close();
  if (auto left = link->take()) (void)left->first->Close();
}

bool watchTick(const peerLinkPtr& link, closedWatch& w) {
  std::string kind, sid;
  {
    std::lock_guard lk(link->mu);
    if (link->replacing) return false;
    kind = link->kind;
    sid = link->sessionID;
  }
  if (!isDirectKind(kind) && kind != peerpath::kPathRelayUDP) return false;
  TimePoint now = link->clock->Now();
  if (!w.posted || now - w.lastPost >= link->timing.repost) {
    w.posted = true;
    w.lastPost = now;
    (void)link->client->PostPeer(sid, "", kind);
  }
  auto s = link->client->GetSession(sid);
  bool closed = s ? ToLowerASCII(s->status) == "closed" : gone(s.error());
  if (!closed) return false;
  if (link->end) link->end();
  return true;
}

void watchClosed(const Context& ctx, peerLinkPtr link) {
  closedWatch w;
  while (pause(link, ctx, link->timing.closedCheck)) {
    if (watchTick(link, w)) return;
  }
}

peerLinkPtr preparePeer(const Context& ctx, std::shared_ptr<api::Client> client,
                        const std::string& session_id, const std::string& device_id, CancelFunc end,
                        bool legacyQUIC, peerOptions options) {
  if (!client || session_id.empty()) return nullptr;
  auto offer = client->GetPeer(session_id);
  if (!offer) return nullptr;
  auto key = Base64Decode(offer->key);
  if (!key || key->size() != 32) return nullptr;
  const bool hunt = offer->enabled || offer->relay;
  if (!hunt && !offer->relay_wrap) return nullptr;
  auto link = std::make_shared<peerLink>();
  link->client = std::move(client);
  link->end = std::move(end);
  link->peerID = std::string(TrimSpaceASCII(device_id));
  link->legacyQUIC = legacyQUIC || options.legacyQUIC;
  link->clock = options.clock;
  link->timing = options.timing;
  link->udpLocal = options.udpLocal;
  link->sessionID = session_id;
  link->key = std::move(*key);
  link->sealRelay = offer->relay_wrap;
  link->epoch = peerpath::Epoch();
  {
    std::lock_guard lk(link->mu);
    TimePoint now = link->clock->Now();
    if (auto until = peerpath::BlockedUntil(link->peerID, now)) link->pauseHuntLocked(*until);
  }
  peerpath::WatchNetwork();
  if (hunt) {
    std::thread([ctx, link] { probe(ctx, link); }).detach();
    std::thread([ctx, link] { watchClosed(ctx, link); }).detach();
  }
  return link;
}

}  // namespace qel::session
