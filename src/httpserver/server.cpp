#include "httpserver/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/io.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "platform/tcptable.h"

namespace qel::httpserver {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists token (ignoring case).
bool headerHasToken(const netutil::Header& h, std::string_view key, std::string_view token) {
  for (const std::string& v : h.Values(key)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (EqualFoldASCII(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

const Error errHeadTooLarge("httpserver: request head too large");
const Error errBadRequest("httpserver: malformed request");

// Reads one line ending in LF within the remaining head budget; the CR before it is dropped.
Result<std::string> readLine(BufReader& br, std::size_t& budget) {
  std::string line;
  for (;;) {
    Result<std::uint8_t> b = br.ReadByte();
    if (!b) {
      if (line.empty() || !Is(b.error(), ErrEOF)) return Unexpected(b.error());
      return Unexpected(ErrUnexpectedEOF);
    }
    if (budget == 0) return Unexpected(errHeadTooLarge);
    budget--;
    if (*b == '\n') break;
    line.push_back(static_cast<char>(*b));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The connection as the request reader sees it: bytes that the client watcher read first, then
// the connection.
class connSource final : public Reader {
 public:
  explicit connSource(Conn& c) : c_(c) {}
  Result<std::size_t> Read(MutableByteView buf) override {
    if (!pending_.empty()) {
      std::size_t n = std::min(buf.size(), pending_.size());
      std::copy_n(pending_.begin(), n, buf.begin());
      pending_.erase(0, n);
      return n;
    }
    return c_.Read(buf);
  }
  void Unread(std::string_view b) { pending_.append(b); }

 private:
  Conn& c_;
  std::string pending_;
};

// Watches a connection while a handler runs: a read that ends the stream (or fails) means the
// client went away and cancels the request's context; bytes that arrive instead (a next
// request) are kept for the reader. Stop ends the watch through a read deadline in the past.
class clientWatch {
 public:
  clientWatch(Conn& c, connSource& src, CancelFunc cancel)
      : c_(c), src_(src), cancel_(std::move(cancel)) {
    t_ = std::thread([this] {
      char buf[4096];
      auto n = c_.Read(MutableByteView(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
      if (n && *n > 0) {
        got_.assign(buf, *n);
      } else if (!stopping_.load()) {
        gone_ = true;
        cancel_();
      }
    });
  }
  ~clientWatch() { Stop(); }
  // Ends the watch; true when the client went away.
  bool Stop() {
    if (t_.joinable()) {
      stopping_ = true;
      (void)c_.SetReadDeadline(RealClock().Now() - std::chrono::seconds(1));
      t_.join();
      (void)c_.SetReadDeadline(kNoDeadline);
      src_.Unread(got_);
    }
    return gone_;
  }

 private:
  Conn& c_;
  connSource& src_;
  CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  bool gone_ = false;
  std::string got_;
  std::thread t_;
};

class connWriter final : public ResponseWriter {
 public:
  connWriter(ConnPtr conn, BufReader& br, Duration write_timeout, clientWatch* watch)
      : conn_(std::move(conn)), br_(br), write_timeout_(write_timeout), watch_(watch) {}
  netutil::Header& Header() override { return header_; }
  Error Write(int status, std::string_view body) override {
    if (written_ || hijacked_) return Error("httpserver: response already written");
    written_ = true;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    header_.Set("Content-Length", std::to_string(body.size()));
    if (close_) header_.Set("Connection", "close");
    for (const auto& [k, v] : header_.Entries()) head += fmt::format("{}: {}\r\n", k, v);
    head += "\r\n";
    head.append(body);
    if (write_timeout_ > Duration::zero()) {
      (void)conn_->SetWriteDeadline(RealClock().Now() + write_timeout_);
    }
    Error e = WriteString(*conn_, head);
    (void)conn_->SetWriteDeadline(kNoDeadline);
    return e;
  }
  Result<std::pair<ConnPtr, std::string>> Hijack() override {
    if (written_ || hijacked_) return Unexpected(Error("httpserver: connection not available"));
    if (watch_) watch_->Stop();
    hijacked_ = true;
    std::string rest(br_.Buffered(), '\0');
    if (!rest.empty()) {
      auto n = br_.Read(MutableByteView(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()));
      if (!n) return Unexpected(n.error());
      rest.resize(*n);
    }
    return std::make_pair(conn_, std::move(rest));
  }
  bool Written() const override { return written_; }
  bool hijacked() const { return hijacked_; }
  void setClose(bool c) { close_ = c; }

 private:
  ConnPtr conn_;
  BufReader& br_;
  Duration write_timeout_;
  clientWatch* watch_;
  netutil::Header header_;
  bool written_ = false;
  bool hijacked_ = false;
  bool close_ = false;
};

// The plain answer of a request the server refuses itself, then the connection is closed.
void refusePlain(Conn& c, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  (void)WriteString(c, msg);
}

// Bodies are read in pieces of this size, so memory follows the bytes that arrived.
constexpr std::size_t kBodyPiece = 64 * 1024;
// Time to write the answer to a connection past the limits.
constexpr Duration kBusyWrite = std::chrono::milliseconds(200);

}  // namespace

std::string Request::QueryValue(std::string_view key) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    std::size_t eq = part.find('=');
    if (percentDecode(part.substr(0, eq), true) == key)
      return eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

void Router::Handle(std::string path, Handler h) {
  routes_[std::move(path)] = std::move(h);
}
void Router::SetFallback(Handler h) {
  fallback_ = std::move(h);
}
void Router::Serve(Request& req, ResponseWriter& w) const {
  auto it = routes_.find(req.path);
  if (it != routes_.end()) return it->second(req, w);
  if (fallback_) return fallback_(req, w);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(404, "404 page not found\n");
}

struct Server::State {
  Handler handler;
  Options options;
  ConnLimiter limiter;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  Listener* ln = nullptr;
  std::set<ConnPtr> conns;
  int running = 0;
  std::list<std::thread> threads;
  std::list<std::thread> finished;

  void serveConn(ConnPtr c);
  void refuse(const ConnPtr& c, BufReader& br, int status, std::string_view text);
  // Answers a connection past the limits and closes it.
  void refuseBusy(const ConnPtr& c);
};

void Server::State::refuse(const ConnPtr& c, BufReader& br, int status, std::string_view text) {
  if (!options.refusal) return refusePlain(*c, status, text);
  connWriter w(c, br, options.write_timeout, nullptr);
  w.setClose(true);
  options.refusal(w, status, text);
  if (!w.Written()) (void)w.Write(status, "");
}

void Server::State::refuseBusy(const ConnPtr& c) {
  (void)c->SetWriteDeadline(RealClock().Now() + kBusyWrite);
  BytesReader none({});
  BufReader br(none, 16);
  refuse(c, br, 503, "too many connections");
  (void)c->Close();
}

void Server::State::serveConn(ConnPtr c) {
  connSource src(*c);
  BufReader br(src, 4096);
  auto readFor = [&](Duration d) {
    (void)c->SetReadDeadline(d > Duration::zero() ? RealClock().Now() + d : kNoDeadline);
  };
  const Duration idle =
      options.idle_timeout > Duration::zero() ? options.idle_timeout : options.read_timeout;
  // The first request's time runs from the accept.
  readFor(options.read_timeout);
  for (bool first = true;; first = false) {
    if (!first) {
      // A kept-alive connection waits for its next request within the idle limit, then the
      // request has its own time from its first byte.
      readFor(idle);
      if (!br.Peek(1)) return;
      readFor(options.read_timeout);
    }
    std::size_t budget = options.max_header_bytes;
    Result<std::string> line = readLine(br, budget);
    if (!line) {
      if (Is(line.error(), errHeadTooLarge)) refuse(c, br, 431, "request header too large");
      return;
    }
    if (line->empty()) {
      first = true;  // tolerated blank line before a request, within the same time
      continue;
    }
    Request req;
    req.local_addr = c->LocalAddr();
    req.remote_addr = c->RemoteAddr();
    std::string_view l = *line;
    std::size_t sp1 = l.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return refuse(c, br, 400, "bad request");
    req.method = std::string(l.substr(0, sp1));
    req.target = std::string(l.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = l.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(c, br, 505, "bad version");
    if (req.target.empty() || req.target[0] != '/') return refuse(c, br, 400, "bad request");
    std::size_t q = req.target.find('?');
    req.path = percentDecode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    for (;;) {
      Result<std::string> hl = readLine(br, budget);
      if (!hl) {
        if (Is(hl.error(), errHeadTooLarge)) refuse(c, br, 431, "request header too large");
        return;
      }
      if (hl->empty()) break;
      std::size_t colon = hl->find(':');
      if (colon == std::string::npos || colon == 0) return refuse(c, br, 400, "bad request");
      req.header.Add(trim(std::string_view(*hl).substr(0, colon)),
                     trim(std::string_view(*hl).substr(colon + 1)));
    }
    // Two of a field that names the request's target or its source make the request ambiguous:
    // a check of one and a use of the other would disagree.
    for (std::string_view once : {"Host", "Origin"}) {
      if (req.header.Values(once).size() > 1) {
        return refuse(c, br, 400, fmt::format("bad request: more than one {}", once));
      }
    }
    if (options.admit && !options.admit(req)) return refuse(c, br, 403, "forbidden");
    if (options.check_head) {
      connWriter w(c, br, options.write_timeout, nullptr);
      w.setClose(true);
      if (!options.check_head(req, w)) {
        if (!w.Written()) (void)w.Write(403, "");
        return;
      }
    }
    if (req.header.Has("Transfer-Encoding")) {
      return refuse(c, br, 501, "chunked bodies unsupported");
    }
    std::size_t length = 0;
    if (std::string cl = req.header.Get("Content-Length"); !cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      if (ec != std::errc() || p != cl.data() + cl.size()) return refuse(c, br, 400, "bad length");
      std::size_t limit = options.body_limit ? options.body_limit(req) : options.max_body_bytes;
      if (length > limit) {
        if (options.body_too_large) {
          connWriter w(c, br, options.write_timeout, nullptr);
          w.setClose(true);
          if (options.body_too_large(req, w)) {
            if (!w.Written()) (void)w.Write(413, "");
            return;
          }
        }
        return refuse(c, br, 413, "request body too large");
      }
    }
    // The body grows as its bytes arrive, never by the declared length alone.
    while (req.body.size() < length) {
      std::size_t at = req.body.size();
      std::size_t n = std::min(kBodyPiece, length - at);
      req.body.resize(at + n);
      auto got = br.Read(MutableByteView(reinterpret_cast<std::uint8_t*>(req.body.data() + at), n));
      if (!got || *got == 0) return;
      req.body.resize(at + *got);
    }
    (void)c->SetReadDeadline(kNoDeadline);
    bool keep = version == "HTTP/1.1" ? !headerHasToken(req.header, "Connection", "close")
                                      : headerHasToken(req.header, "Connection", "keep-alive");
    std::optional<clientWatch> watch;
    CancelFunc cancel;
    if (options.watch_client && br.Buffered() == 0) {
      std::tie(req.context, cancel) = WithCancel(Context());
      watch.emplace(*c, src, cancel);
    }
    connWriter w(c, br, options.write_timeout, watch ? &*watch : nullptr);
    w.setClose(!keep);
    try {
      handler(req, w);
    } catch (const std::exception&) {
      if (!w.Written() && !w.hijacked()) (void)w.Write(500, "internal error\n");
    }
    if (w.hijacked()) return;
    bool gone = watch && watch->Stop();
    if (cancel) cancel();
    if (gone) return;
    if (!w.Written()) (void)w.Write(200, "");
    if (!keep) return;
  }
}

Server::Server(Handler handler, Options options) : s_(std::make_shared<State>()) {
  s_->handler = std::move(handler);
  s_->options = std::move(options);
  s_->limiter = ConnLimiter(s_->options.limits);
}

Server::~Server() {
  Close();
}

Error Server::Serve(Listener& ln) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return ErrClosed;
    s_->ln = &ln;
  }
  const Options& o = s_->options;
  const bool by_user = o.limits.per_user > 0;
  for (;;) {
    Result<ConnPtr> c = ln.Accept();
    std::unique_lock lk(s_->mu);
    // Threads that ended are joined here, so the list stays short.
    for (std::thread& t : s_->finished) t.join();
    s_->finished.clear();
    if (!c) {
      s_->ln = nullptr;
      s_->cv.notify_all();
      return s_->closed ? ErrClosed : c.error();
    }
    if (s_->closed) {
      (void)(*c)->Close();
      continue;
    }
    ConnPtr conn = *c;
    lk.unlock();
    std::optional<std::uint32_t> user;
    if (by_user) user = o.client_user ? o.client_user(*conn) : platform::ClientUserOf(*conn);
    ConnSlot slot = s_->limiter.Admit(user);
    if (!slot) {
      s_->refuseBusy(conn);
      continue;
    }
    lk.lock();
    if (s_->closed) {
      (void)conn->Close();
      continue;
    }
    s_->conns.insert(conn);
    s_->running++;
    s_->threads.emplace_back();
    auto it = std::prev(s_->threads.end());
    std::shared_ptr<State> st = s_;
    *it = std::thread([st, conn, it, slot] {
      st->serveConn(conn);
      std::lock_guard lk2(st->mu);
      // A hijacked connection belongs to its handler, which has returned by now.
      (void)conn->Close();
      st->conns.erase(conn);
      st->finished.splice(st->finished.end(), st->threads, it);
      st->running--;
      st->cv.notify_all();
    });
  }
}

void Server::Close() {
  std::unique_lock lk(s_->mu);
  s_->closed = true;
  if (s_->ln) (void)s_->ln->Close();
  for (const ConnPtr& c : s_->conns) (void)c->Close();
  s_->cv.wait(lk, [&] { return s_->running == 0 && s_->ln == nullptr; });
  for (std::thread& t : s_->finished) t.join();
  s_->finished.clear();
}

bool SameUserClient(const Addr& local, const Addr& remote) {
  // The client's socket has the server's remote address as its own address.
  auto uid = platform::TCPConnectionOwner(remote.address, local.address);
  return uid && *uid == platform::CurrentUserID();
}

namespace {

bool loopbackName(std::string_view h) {
  return h == "127.0.0.1" || h == "::1" || EqualFoldASCII(h, "localhost");
}

}  // namespace

bool LoopbackHost(std::string_view host) {
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (name != "::1") return false;
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5) {
    return false;
  }
  return loopbackName(name);
}

bool LoopbackOrigin(std::string_view origin) {
  auto u = netutil::ParseURL(origin);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->user || !u->opaque.empty() ||
      !(u->path.empty() || u->path == "/") || !u->raw_query.empty() || !u->fragment.empty()) {
    return false;
  }
  return LoopbackHost(u->host);
}

bool LoopbackHostAndOrigin(const Request& req) {
  return LoopbackHost(req.header.Get("Host")) &&
         (!req.header.Has("Origin") || LoopbackOrigin(req.header.Get("Origin")));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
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
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

bool IsWebSocketUpgrade(const Request& req) {
  return req.method == "GET" && headerHasToken(req.header, "Connection", "upgrade") &&
         headerHasToken(req.header, "Upgrade", "websocket") &&
         req.header.Get("Sec-WebSocket-Version") == "13" &&
         !req.header.Get("Sec-WebSocket-Key").empty();
}

Result<netutil::WebSocketPtr> UpgradeWebSocket(Request& req, ResponseWriter& w) {
  if (!IsWebSocketUpgrade(req)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Sec-WebSocket-Version", "13");
    (void)w.Write(400, "Bad Request\n");
    return Unexpected(Error("httpserver: not a websocket upgrade"));
  }
  std::string accept = netutil::ComputeAcceptKey(req.header.Get("Sec-WebSocket-Key"));
  auto h = w.Hijack();
  if (!h) return Unexpected(h.error());
  auto& [conn, rest] = *h;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  if (Error e = WriteString(*conn, head)) return Unexpected(e);
  return netutil::NewWebSocket(conn, /*server=*/true, std::move(rest));
}

}  // namespace qel::httpserver
