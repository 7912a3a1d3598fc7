#include "controlserver/relay.h"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/sync.h"
#include "fixtures/http_server.h"
#include "netutil/websocket.h"

namespace qel::controlserver {

namespace {

constexpr std::size_t kInboxMessages = 64;
constexpr Duration kCloseWriteWait = std::chrono::seconds(1);

bool HasToken(const std::string& value, std::string_view token) {
  return ToLowerASCII(value).find(token) != std::string::npos;
}

// The checks the upgrade itself makes, done before a viewer waits for its host.
bool IsUpgrade(const fixtures::ServerRequest& req) {
  return req.method == "GET" && HasToken(req.header.Get("Upgrade"), "websocket") &&
         HasToken(req.header.Get("Connection"), "upgrade") &&
         !req.header.Get("Sec-WebSocket-Key").empty() &&
         req.header.Get("Sec-WebSocket-Version") == "13";
}

void CloseWS(const netutil::WebSocketPtr& ws, int code, const std::string& reason) {
  Bytes msg = netutil::FormatCloseMessage(code, reason);
  (void)ws->WriteControl(netutil::MessageType::kClose, msg, RealClock().Now() + kCloseWriteWait);
  (void)ws->Close();
}

std::string_view AnswerBody(int status) {
  switch (status) {
    case 409:
      return "replaced by a newer viewer\n";
    case 410:
      return "session closed\n";
    case 502:
      return "host left before the upgrade\n";
    case 503:
      return "server stopping\n";
    case 504:
      return "agent timeout\n";
    default:
      return "Bad Request\n";
  }
}

}  // namespace

struct RelayHub::End {
  char role = 'h';
  std::uint64_t id = 0;
  std::string sid;
  netutil::WebSocketPtr ws;  // set once upgraded (under mu_)
  // Under mu_. The partner is held weakly (each end's own thread keeps it alive); paired stays
  // set after the pair ended, so an end is paired at most once.
  std::weak_ptr<End> partner;
  bool paired = false;
  Chan<Bytes> inbox{kInboxMessages};
  Signal ready;  // both ends of the pair are upgraded
  Signal ended;  // this end has to stop
  Signal reader_done;
  int outcome = 0;  // viewer before its upgrade: 0 while waiting, else the status to answer
  Signal decided;
};

struct RelayHub::Slot {
  EndPtr host;
  EndPtr viewer;
  bool closed = false;
  RelayState counts;
};

// Makes host and viewer partners; mu_ held.
void RelayHub::Pair(const EndPtr& host, const EndPtr& viewer) {
  host->partner = viewer;
  viewer->partner = host;
  host->paired = viewer->paired = true;
}

RelayHub::RelayHub(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &RealClock();
}

RelayHub::~RelayHub() {
  Stop();
}

int RelayHub::ServeHost(const std::string& sid, const fixtures::ServerRequest& req, ConnPtr conn,
                        const Answered& answered) {
  int refuse = 0;
  {
    std::lock_guard lk(mu_);
    if (stopped_) refuse = 503;
    if (slots_[sid].closed) refuse = 410;
  }
  if (refuse) {
    WriteHTTPAnswer(*conn, refuse, "text/plain; charset=utf-8", AnswerBody(refuse));
    return refuse;
  }
  auto ws = fixtures::AcceptWebSocket(conn, req, {});
  if (!ws) return 400;
  answered(101);
  (*ws)->SetReadLimit(options_.message_limit);
  auto me = std::make_shared<End>();
  me->role = 'h';
  me->sid = sid;
  me->ws = *ws;
  EndPtr old, viewer;
  {
    std::lock_guard lk(mu_);
    Slot& slot = slots_[sid];
    if (stopped_ || slot.closed) {
      (void)me->ws->Close();
      return 101;
    }
    me->id = next_id_++;
    old = slot.host;
    slot.host = me;
    ++slot.counts.host_connections;
    if (slot.viewer && !slot.viewer->paired && slot.viewer->outcome == 0) {
      viewer = slot.viewer;
      Pair(me, viewer);
      viewer->outcome = 101;
      ++slot.counts.pairs;
    }
  }
  Event(fmt::format("relay: host {} of session {} connected", me->id, sid));
  if (old) {
    Event(fmt::format("relay: host {} of session {} replaced by host {}", old->id, sid, me->id));
    Terminate(old, netutil::kCloseNormalClosure, "replaced by a newer host");
  }
  if (viewer) viewer->decided.Close();
  Run(me);
  return 101;
}

int RelayHub::ServeViewer(const std::string& sid, const fixtures::ServerRequest& req, ConnPtr conn,
                          const Answered& answered) {
  if (!IsUpgrade(req)) {
    WriteHTTPAnswer(*conn, 400, "text/plain; charset=utf-8", AnswerBody(400));
    return 400;
  }
  auto me = std::make_shared<End>();
  me->role = 'v';
  me->sid = sid;
  EndPtr old;
  bool missing = false;
  int refuse = 0;
  {
    std::lock_guard lk(mu_);
    Slot& slot = slots_[sid];
    if (stopped_) refuse = 503;
    if (slot.closed) refuse = 410;
    if (!refuse) {
      me->id = next_id_++;
      old = slot.viewer;
      slot.viewer = me;
      ++slot.counts.viewer_connections;
      if (old && old->outcome == 0) {
        old->outcome = 409;
        old->decided.Close();
        old.reset();
      } else if (old) {
        // The older viewer's pair ends; its host leaves the slot now so that it is not taken.
        if (slot.host && slot.host == old->partner.lock()) slot.host = nullptr;
      }
      if (slot.host && !slot.host->paired) {
        Pair(slot.host, me);
        me->outcome = 101;
        ++slot.counts.pairs;
      } else {
        missing = true;
      }
    }
  }
  if (refuse) {
    WriteHTTPAnswer(*conn, refuse, "text/plain; charset=utf-8", AnswerBody(refuse));
    return refuse;
  }
  Event(fmt::format("relay: viewer {} of session {} arrived", me->id, sid));
  if (old) {
    Event(
        fmt::format("relay: viewer {} of session {} replaced by viewer {}", old->id, sid, me->id));
    Terminate(old, netutil::kCloseNormalClosure, "replaced by a newer viewer");
  }
  if (missing && options_.host_missing) options_.host_missing(sid);

  bool wait;
  {
    std::lock_guard lk(mu_);
    wait = me->outcome == 0;
  }
  if (wait) {
    Signal timeout;
    auto timer = options_.clock->AfterFunc(options_.host_wait, [timeout] { timeout.Close(); });
    Select().Wait(me->decided).Wait(timeout).Run();
    timer->Stop();
  }
  int outcome;
  {
    std::lock_guard lk(mu_);
    if (me->outcome == 0) {
      me->outcome = 504;
      Slot& slot = slots_[sid];
      if (slot.viewer == me) slot.viewer = nullptr;
    }
    outcome = me->outcome;
    if (outcome == 101 && me->ended.IsClosed()) outcome = 502;
  }
  if (outcome != 101) {
    if (outcome == 504) Fault(fmt::format("relay: no host came for session {} in time", sid));
    WriteHTTPAnswer(*conn, outcome, "text/plain; charset=utf-8", AnswerBody(outcome));
    return outcome;
  }
  auto ws = fixtures::AcceptWebSocket(conn, req, {});
  if (!ws) {
    Terminate(me, netutil::kCloseGoingAway, "viewer upgrade failed");
    return 400;
  }
  answered(101);
  (*ws)->SetReadLimit(options_.message_limit);
  EndPtr partner;
  bool alive;
  {
    std::lock_guard lk(mu_);
    me->ws = *ws;
    partner = me->partner.lock();
    alive = partner && !me->ended.IsClosed();
  }
  if (!alive) {
    CloseWS(*ws, netutil::kCloseNormalClosure, "peer closed");
    return 101;
  }
  // Both ends have upgraded: each may forward now.
  Event(fmt::format("relay: session {} paired host {} with viewer {}", sid, partner->id, me->id));
  me->ready.Close();
  partner->ready.Close();
  Run(me);
  return 101;
}

void RelayHub::Run(const EndPtr& me) {
  std::thread reader([this, me] {
    for (;;) {
      auto m = me->ws->ReadMessage();
      if (!m) break;
      if (m->type != netutil::MessageType::kBinary) {
        Fault(fmt::format("relay: {} of session {} sent a text message",
                          me->role == 'h' ? "host" : "viewer", me->sid));
        CloseWS(me->ws, netutil::kCloseUnsupportedData, "binary messages only");
        break;
      }
      if (!me->inbox.Send(std::move(m->data))) break;
    }
    me->inbox.Close();
    me->reader_done.Close();
  });
  Select().Wait(me->ready).Wait(me->ended).Wait(me->reader_done).Run();
  bool paired;
  {
    std::lock_guard lk(mu_);
    paired = me->paired;
  }
  // An end that closed while its partner's upgrade is under way still hands over what it sent.
  if (paired) Select().Wait(me->ready).Wait(me->ended).Run();
  if (me->ready.IsClosed() && !me->ended.IsClosed()) {
    netutil::WebSocketPtr out;
    {
      std::lock_guard lk(mu_);
      if (auto partner = me->partner.lock()) out = partner->ws;
    }
    while (out) {
      auto msg = me->inbox.Recv();
      if (!msg || out->WriteMessage(netutil::MessageType::kBinary, *msg)) break;
    }
  }
  me->inbox.Close();  // a reader waiting for room gives up
  Terminate(me, netutil::kCloseNormalClosure, "peer closed");
  reader.join();
}

void RelayHub::Terminate(const EndPtr& e, int code, const std::string& reason) {
  std::vector<netutil::WebSocketPtr> close;
  bool pair_ended = false;
  {
    std::lock_guard lk(mu_);
    Slot& slot = slots_[e->sid];
    auto detach = [&](const EndPtr& x) {
      if (slot.host == x) slot.host = nullptr;
      if (slot.viewer == x) slot.viewer = nullptr;
      if (x->ended.Close() && x->ws) close.push_back(x->ws);
    };
    EndPtr partner = e->partner.lock();
    pair_ended = partner && !e->ended.IsClosed();
    detach(e);
    if (partner) detach(partner);
  }
  if (pair_ended) {
    Event(fmt::format("relay: pair of session {} ended ({})", e->sid, reason));
  }
  for (auto& ws : close) CloseWS(ws, code, reason);
}

void RelayHub::CloseSession(const std::string& sid) {
  EndPtr host, viewer;
  {
    std::lock_guard lk(mu_);
    Slot& slot = slots_[sid];
    slot.closed = true;
    host = slot.host;
    viewer = slot.viewer;
    if (viewer && viewer->outcome == 0) {
      viewer->outcome = 410;
      viewer->decided.Close();
      slot.viewer = nullptr;
      viewer.reset();
    }
  }
  if (host) Terminate(host, netutil::kCloseNormalClosure, "session closed");
  if (viewer) Terminate(viewer, netutil::kCloseNormalClosure, "session closed");
}

RelayState RelayHub::State(const std::string& sid) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(sid);
  if (it == slots_.end()) return {};
  const Slot& slot = it->second;
  RelayState st = slot.counts;
  st.host = slot.host != nullptr;
  st.viewer = slot.viewer != nullptr;
  st.paired =
      slot.host && slot.viewer && slot.host->partner.lock() == slot.viewer && slot.viewer->ws;
  return st;
}

void RelayHub::Stop() {
  std::vector<EndPtr> ends;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [sid, slot] : slots_) {
      for (EndPtr* x : {&slot.host, &slot.viewer}) {
        if (!*x) continue;
        if ((*x)->outcome == 0 && (*x)->role == 'v') {
          (*x)->outcome = 503;
          (*x)->decided.Close();
          x->reset();
          continue;
        }
        ends.push_back(*x);
      }
    }
  }
  for (auto& e : ends) Terminate(e, netutil::kCloseGoingAway, "server stopping");
}

void RelayHub::Fault(std::string what) const {
  if (options_.fault) options_.fault(std::move(what));
}

void RelayHub::Event(std::string what) const {
  if (options_.event) options_.event(std::move(what));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

void WriteHTTPAnswer(Conn& conn, int status, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      status, StatusText(status), content_type, body.size(), extra_headers, body);
  (void)WriteString(conn, out);
}

}  // namespace qel::controlserver
