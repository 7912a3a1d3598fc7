#include "agentipc/pipes.h"

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/pipes.h"
#include "product/product.h"

namespace qel::agentipc {

using namespace std::chrono_literals;

namespace {

constexpr Duration kOpenTimeout = 3s;
constexpr Duration kReadyWait = 600ms;

std::mutex log_mu;
std::shared_ptr<const Logger> log_sink;

void logRefused(std::string_view pipe, const Error& err) {
  std::shared_ptr<const Logger> l;
  {
    std::lock_guard lk(log_mu);
    l = log_sink;
  }
  if (l) l->Warn("pipe server refused", {{"pipe", std::string(pipe)}, {"err", err}});
}

// A listener that ctx closes.
class ContextListener final : public Listener {
 public:
  explicit ContextListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}
  ~ContextListener() override {
    if (stop_) stop_();
  }
  void Watch(const Context& ctx) {
    stop_ = AfterFunc(ctx, [l = inner_] { (void)l->Close(); });
  }
  Result<ConnPtr> Accept() override { return inner_->Accept(); }
  Error Close() override { return inner_->Close(); }
  Addr Address() const override { return inner_->Address(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::function<bool()> stop_;
};

Result<std::shared_ptr<Listener>> listen(const Context& ctx, const std::string& name,
                                         std::string_view sddl) {
  auto l = platform::ListenPipe(name, sddl);
  if (!l) return Unexpected(l.error());
  auto out = std::make_shared<ContextListener>(std::move(*l));
  out->Watch(ctx);
  return std::shared_ptr<Listener>(out);
}

// Opens, checks the server with check (when set), sends, and reads the reply when asked.
Result<Message> dialAndSend(std::string_view name, std::string_view dial_prefix, const Message& m,
                            Duration reply_wait, const std::function<Error(qel::Conn&)>& check) {
  auto raw = DialPipeNamed(name, kOpenTimeout);
  if (!raw) return Unexpected(Wrap(raw.error(), dial_prefix));
  if (check) {
    if (Error e = check(**raw)) {
      (void)(*raw)->Close();
      logRefused(name, e);
      return Unexpected(e);
    }
  }
  auto c = NewConn(*raw);
  if (Error e = c->Send(m)) {
    (void)c->Close();
    return Unexpected(e);
  }
  if (reply_wait > Duration::zero()) {
    auto reply = c->RecvTimeout(reply_wait);
    (void)c->Close();
    return reply;
  }
  (void)c->Close();
  return Message{};
}

// The token of the process serving a pipe connection; errors start with what.
Result<std::pair<std::uint32_t, platform::Token>> serverToken(qel::Conn& conn,
                                                              std::string_view what) {
  auto pid = platform::PipePeerProcessId(conn);
  if (!pid) return Unexpected(Wrapf(pid.error(), "{} server pid", what));
  auto tok = platform::SystemSessions().ProcessToken(*pid);
  if (!tok) return Unexpected(Wrapf(tok.error(), "{} server {} token", what, *pid));
  return std::pair<std::uint32_t, platform::Token>(*pid, *tok);
}

}  // namespace

std::string PipeName() {
  return product::PipeBase();
}

std::string ControlPipeName() {
  return PipeName() + ".ctl";
}

std::string PipeNameFor(std::uint32_t session) {
  if (session == 0) return PipeName();
  return fmt::format("{}.s{}", PipeName(), session);
}

std::string ScreenPipeNameFor(std::uint32_t session) {
  return fmt::format("{}.s{}.screen", PipeName(), session);
}

std::string HelperPipeName() {
  auto session = platform::CurrentSessionId();
  // A process whose session can't be told counts as session 0, as CurrentSessionID does.
  return PipeNameFor(session == platform::kNoSession ? 0 : session);
}

std::string HelperPipeSddl(std::string_view user_sid) {
  return fmt::format("D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GA;;;{})", user_sid);
}

Conn::Conn(ConnPtr conn) : conn_(std::move(conn)) {}

ConnHandle NewConn(ConnPtr conn) {
  return std::make_shared<Conn>(std::move(conn));
}

Error Conn::Send(const Message& m) {
  std::string line = Encode(m);
  std::lock_guard lk(write_mu_);
  auto n = conn_->Write(AsBytes(line));
  if (!n) return n.error();
  return {};
}

Result<Message> Conn::Recv() {
  char buf[4096];
  // Only bytes not yet looked at are searched for the newline: a line that arrives in small
  // pieces costs time in proportion to its length.
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = pending_.find('\n', scanned); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return Decode(line);
    }
    scanned = pending_.size();
    if (pending_.size() >= kMaxLine) {
      pending_.clear();
      (void)conn_->Close();
      return Unexpected(Errorf("agentipc: line longer than {} bytes", kMaxLine));
    }
    std::size_t room = std::min(sizeof buf, kMaxLine - pending_.size());
    auto n = conn_->Read(MutableByteView(reinterpret_cast<std::uint8_t*>(buf), room));
    if (!n) {
      pending_.clear();
      return Unexpected(n.error());
    }
    pending_.append(buf, *n);
  }
}

Result<Message> Conn::RecvTimeout(Duration d) {
  (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + d);
  auto m = Recv();
  (void)conn_->SetReadDeadline(kNoDeadline);
  return m;
}

Error Conn::Close() {
  return conn_->Close();
}

Result<std::shared_ptr<Listener>> ListenHelper(const Context& ctx) {
  auto session = platform::CurrentSessionId();
  return ListenHelperFor(ctx, session == platform::kNoSession ? 0 : session);
}

Result<std::shared_ptr<Listener>> ListenHelperFor(const Context& ctx, std::uint32_t session) {
  auto self = platform::SystemSessions().CurrentToken();
  return listen(ctx, PipeNameFor(session), HelperPipeSddl(self.sid));
}

Result<std::shared_ptr<Listener>> ListenScreenHelper(const Context& ctx, std::uint32_t session) {
  return listen(ctx, ScreenPipeNameFor(session), kScreenPipeSddl);
}

Error ServeConns(const Context& ctx, Listener& ln, ConnLimits limits,
                 const std::function<void(const ConnHandle&)>& serve) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::set<ConnHandle> open;
    int running = 0;
    void closeAll() {
      std::lock_guard lk(mu);
      for (const auto& c : open) (void)c->Close();
    }
  };
  auto st = std::make_shared<state>();
  ConnLimiter limiter(limits);
  // Ending the context closes every open connection, so that each task ends even while its
  // client stays connected.
  auto unregister = AfterFunc(ctx, [st] { st->closeAll(); });
  Error result;
  for (;;) {
    auto accepted = ln.Accept();
    if (!accepted) {
      if (!ctx.Done()) result = accepted.error();
      break;
    }
    ConnSlot slot = limiter.Admit(LocalPeerUser(**accepted));
    if (!slot) {
      (void)(*accepted)->Close();
      continue;
    }
    auto conn = NewConn(std::move(*accepted));
    {
      std::lock_guard lk(st->mu);
      st->open.insert(conn);
      ++st->running;
    }
    // A connection accepted while the context ended is closed by this second look.
    if (ctx.Done()) (void)conn->Close();
    std::thread([st, &serve, conn, slot] {
      serve(conn);
      (void)conn->Close();
      std::lock_guard lk(st->mu);
      st->open.erase(conn);
      --st->running;
      st->cv.notify_all();
    }).detach();
  }
  (void)ln.Close();
  unregister();
  // The tasks use serve, which belongs to the caller: they are awaited in both cases.
  st->closeAll();
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->running == 0; });
  return result;
}

Serving ControlServing() {
  // The control pipe is open to every user: one user's connections leave room for the others.
  return {.read_timeout = 3s, .limits = {.total = 64, .per_user = 8}};
}

Error ServeControl(const Context& ctx, Handler handler, Serving serving) {
  auto l = listen(ctx, ControlPipeName(), kControlPipeSddl);
  if (!l) return l.error();
  return ServeConns(ctx, **l, serving.limits, [&handler, serving](const ConnHandle& conn) {
    auto m = conn->RecvTimeout(serving.read_timeout);
    // A client gone before its answer misses it; the connection ends here either way.
    if (m) (void)conn->Send(handler(*m));
  });
}

Result<ConnPtr> DialPipeNamed(std::string_view name, Duration timeout) {
  return platform::DialPipe(name, timeout);
}

Result<Message> DialAndSendNamed(std::string_view name, const Message& m, Duration reply_wait) {
  return dialAndSend(name, "dial helper", m, reply_wait, nullptr);
}

Result<Message> DialAndSend(const Message& m, Duration reply_wait) {
  return DialAndSendTo(0, m, reply_wait);
}

Result<Message> DialAndSendTo(std::uint32_t session, const Message& m, Duration reply_wait) {
  return dialAndSend(PipeNameFor(session), "dial helper", m, reply_wait,
                     [session](qel::Conn& c) { return requireSessionServer(c, session); });
}

Result<Message> DialAndSendScreen(std::uint32_t session, const Message& m, Duration reply_wait) {
  return dialAndSend(ScreenPipeNameFor(session), "dial screen helper", m, reply_wait,
                     [](qel::Conn& c) { return requireSystemServer(c); });
}

Error HelperReady(std::uint32_t session) {
  auto r = DialAndSendTo(session, Message{.Type = "ping"}, kReadyWait);
  return r ? Error() : r.error();
}

Error ScreenHelperReady(std::uint32_t session) {
  auto r = DialAndSendScreen(session, Message{.Type = "ping"}, kReadyWait);
  return r ? Error() : r.error();
}

Error requireSystemServer(qel::Conn& conn) {
  auto server = serverToken(conn, "screen helper pipe");
  if (!server) return server.error();
  if (!server->second.IsSystem()) {
    return Errorf("screen helper pipe server {} is not LocalSystem", server->first);
  }
  return {};
}

Error checkSessionServer(std::uint32_t pid, const platform::Token& server, std::uint32_t session,
                         const std::optional<platform::Token>& session_user) {
  if (server.session != session) {
    return Errorf("helper pipe server {} runs in session {}, not {}", pid, server.session, session);
  }
  if (server.IsSystem() || (session_user && session_user->sid == server.sid)) return {};
  return Errorf("helper pipe server {} runs as {}, neither LocalSystem nor the session's user", pid,
                server.user);
}

Error requireSessionServer(qel::Conn& conn, std::uint32_t session) {
  auto server = serverToken(conn, "helper pipe");
  if (!server) return server.error();
  std::optional<platform::Token> user;
  if (auto t = platform::SystemSessions().QueryUserToken(session)) user = *t;
  return checkSessionServer(server->first, server->second, session, user);
}

void SetLogger(std::shared_ptr<const Logger> logger) {
  std::lock_guard lk(log_mu);
  log_sink = std::move(logger);
}

}  // namespace qel::agentipc
