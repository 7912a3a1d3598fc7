#include "tunnel/rdp.h"

#include <functional>
#include <list>
#include <thread>

#include "base/connlimit.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/tcptable.h"
#include "yamux/session.h"

namespace qel::tunnel {

namespace {

constexpr Duration kRDPDialTimeout = std::chrono::seconds(5);
constexpr Duration kQuietPoll = std::chrono::milliseconds(20);
// The RDP client opens a few connections; any local user can reach the loopback port, so one
// user's connections leave room for the others within what the host's side takes at once.
constexpr ConnLimits kLocalRDPLimits{.total = static_cast<int>(kRDPStreamLimit),
                                     .per_user = static_cast<int>(kRDPStreamLimit / 2)};

// Two copies of one connection pair; done fires when both have ended.
struct copyPair {
  Signal done;
  std::atomic<int> left{2};
};

// Copies src to dst on a thread of its own, then runs after.
void startCopy(const std::shared_ptr<copyPair>& p, ConnPtr dst, ConnPtr src,
               std::function<void()> after) {
  std::thread([p, dst = std::move(dst), src = std::move(src), after = std::move(after)] {
    // Either side ending ends the copy; the pair ends once both copies have.
    (void)Copy(*dst, *src);
    if (after) after();
    if (--p->left == 0) p->done.Close();
  }).detach();
}

// Closes the sending half of c, so the peer reads end of stream.
void closeWrite(Conn& c) {
  if (auto* h = Capability<HalfCloser>(c)) {
    (void)h->CloseWrite();
  } else {
    (void)c.Close();
  }
}

// One stream of an RDP tunnel bridged to the local RDP service.
void serveRDPStream(const Context& ctx, ConnPtr stream, const std::string& addr) {
  auto tcp = DialTCP(ctx, addr, kRDPDialTimeout);
  if (!tcp) {
    DefaultLogger().Error("local RDP dial failed", {{"addr", addr}, {"err", tcp.error()}});
    (void)stream->Close();
    return;
  }
  ConnPtr local = *tcp;
  auto p = std::make_shared<copyPair>();
  // Either side's end ends the other, so neither is left half-open.
  auto both = [local, stream] {
    (void)local->Close();
    (void)stream->Close();
  };
  startCopy(p, local, stream, both);
  startCopy(p, stream, local, both);
  Select().Wait(p->done).Done(ctx).Run();
  (void)local->Close();
  (void)stream->Close();
}

}  // namespace

yamux::Config RDPYamuxConfig() {
  yamux::Config c = yamux::DefaultConfig();
  c.connection_write_timeout = std::chrono::seconds(240);
  return c;
}

RDPGate::RDPGate(std::unique_ptr<Listener> ln) : ln_(std::move(ln)) {}

RDPGate::~RDPGate() {
  Close();
}

void RDPGate::SetSession(std::shared_ptr<yamux::Session> session) {
  std::shared_ptr<yamux::Session> old;
  {
    std::unique_lock lk(mu_);
    old = std::exchange(session_, session);
  }
  if (old && old != session) (void)old->Close();
}

void RDPGate::Close() {
  if (!ln_) return;
  std::call_once(close_ln_, [this] { (void)ln_->Close(); });
}

void RDPGate::WaitQuiet(const Context& ctx, Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (active_.load() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    Duration step = std::min<Duration>(kQuietPoll, end - now);
    if (Select().Done(ctx).Timeout(step).Run() == 0) return;
  }
}

bool RDPGate::ConsumeLost() {
  std::int32_t n = lost_.exchange(0);
  return n > 0 && active_.load() <= 0;
}

void RDPGate::acceptLoop(const Context& ctx) {
  std::weak_ptr<RDPGate> weak = weak_from_this();
  auto unwatch = AfterFunc(ctx, [weak] {
    if (auto g = weak.lock()) g->Close();
  });
  ConnLimiter limiter(kLocalRDPLimits);
  for (;;) {
    auto c = ln_->Accept();
    if (!c) break;
    ConnSlot slot = limiter.Admit(platform::ClientUserOf(**c));
    if (!slot) {
      (void)(*c)->Close();
      continue;
    }
    std::thread([self = shared_from_this(), ctx, local = *c, slot]() mutable {
      self->bridge(ctx, local, std::move(slot));
    }).detach();
  }
  unwatch();
  Close();
}

// The connection's slot goes before the count of active ones falls, so that once none is active
// every slot is free again.
void RDPGate::bridge(const Context& ctx, ConnPtr local, ConnSlot slot) {
  std::shared_ptr<yamux::Session> s;
  {
    std::shared_lock lk(mu_);
    s = session_;
  }
  if (!s) {
    (void)local->Close();
    return;
  }
  ++active_;
  auto opened = s->Open(ctx);
  if (!opened) {
    (void)local->Close();
    slot.reset();
    --active_;
    if (s->CloseSignal().IsClosed()) ++lost_;
    return;
  }
  ConnPtr stream = *opened;
  auto p = std::make_shared<copyPair>();
  startCopy(p, stream, local, [stream] { closeWrite(*stream); });
  startCopy(p, local, stream, [local] { (void)local->Close(); });
  Select().Wait(p->done).Done(ctx).Run();
  (void)stream->Close();
  (void)local->Close();
  slot.reset();
  --active_;
  if (s->CloseSignal().IsClosed()) ++lost_;
}

Result<std::pair<std::shared_ptr<RDPGate>, std::uint16_t>> ListenLocalRDP(const Context& ctx) {
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) return Unexpected(ln.error());
  Addr a = (*ln)->Address();
  auto hp = SplitHostPort(a.address);
  std::uint16_t port = hp ? static_cast<std::uint16_t>(std::stoul(hp->second)) : 0;
  auto gate = std::make_shared<RDPGate>(std::move(*ln));
  std::thread([gate, ctx] { gate->acceptLoop(ctx); }).detach();
  return std::make_pair(gate, port);
}

Error AcceptRDP(const Context& ctx, const std::shared_ptr<yamux::Session>& session,
                std::string_view rdp_addr, std::size_t max_streams) {
  struct task {
    std::thread t;
    Signal finished;
  };
  std::list<task> tasks;
  std::string addr(rdp_addr);
  std::size_t refused = 0;
  Error err;
  for (;;) {
    auto s = session->Accept(ctx);
    if (!s) {
      err = s.error();
      break;
    }
    // Reap the tasks that have ended.
    tasks.remove_if([](task& t) {
      if (!t.finished.IsClosed()) return false;
      t.t.join();
      return true;
    });
    if (tasks.size() >= max_streams) {
      (void)(*s)->Close();
      // The first refusal of each run of them is logged, then every hundredth.
      if (refused++ % 100 == 0) {
        DefaultLogger().Warn("rdp stream refused",
                             {{"limit", static_cast<std::int64_t>(max_streams)},
                              {"refused", static_cast<std::int64_t>(refused)}});
      }
      continue;
    }
    refused = 0;
    task& t = tasks.emplace_back();
    t.t = std::thread([ctx, stream = *s, addr, finished = t.finished] {
      serveRDPStream(ctx, stream, addr);
      finished.Close();
    });
  }
  for (auto& t : tasks) t.t.join();
  return err;
}

}  // namespace qel::tunnel
