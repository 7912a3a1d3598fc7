#include "netutil/http.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/memory.h"
#include "base/strings.h"
#include "netutil/conn_stream.h"
#include "netutil/dial.h"
#include "netutil/policy.h"

namespace qel::netutil {

namespace http = boost::beast::http;

namespace {

// "GET" -> "Get", as the URL error names the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

Error ClientTimeout(std::string_view when, Error cause) {
  return TimeoutError("context deadline exceeded (Client.Timeout " + std::string(when) + ")",
                      std::move(cause));
}

bool Passed(TimePoint deadline) {
  return deadline != kNoDeadline && RealClock().Now() >= deadline;
}

bool ValidFieldText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A live connection with its read buffer; pooled between requests.
struct PooledConn {
  ConnPtr conn;
  std::unique_ptr<detail::ConnStream> stream;
  boost::beast::flat_buffer buffer;
  bool forward = false;  // requests go in absolute form to an HTTP proxy
  std::string proxy_auth;
  TimePoint idle_since{};

  // Beast sizes each socket read by the buffer's spare capacity (at least 512 bytes); a 64 KiB
  // buffer keeps large bodies from being read a few hundred bytes per call.
  static constexpr std::size_t kReadBuffer = 64 << 10;

  explicit PooledConn(ConnPtr c) : conn(std::move(c)), stream(new detail::ConnStream(*conn)) {
    buffer.reserve(kReadBuffer);
  }
};

}  // namespace

// Header ------------------------------------------------------------------------------------

void Header::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(std::string(key), std::string(value));
}

void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  for (const auto& e : entries_) {
    if (EqualFoldASCII(e.first, key)) return true;
  }
  return false;
}

void Header::Del(std::string_view key) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldASCII(e.first, key); });
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  auto u = ParseURL(url);
  if (!u) return Unexpected(u.error());
  Request r;
  r.method = std::string(method);
  r.url = *u;
  r.body = std::move(body);
  return r;
}

namespace {

// Above the C library's largest threshold for serving blocks from its shared heap: a block this
// large is mapped on its own, and stays so until it is freed.
constexpr std::size_t kLargeBody = 32u << 20;

// Gives `out` room for `n` bytes, keeping its contents. A large block is backed by large pages,
// so that filling fresh memory costs a page fault per 2 MiB rather than per 4 KiB, which on some
// machines costs more than reading the bytes; memory still grows only as bytes are written.
void reserveBody(std::string& out, std::size_t n) {
  if (n <= out.capacity()) return;
  if (n < kLargeBody) {
    out.reserve(n);
    return;
  }
  std::string bigger;
  bigger.reserve(n);
  HintLargePages(bigger.data(), bigger.capacity());
  bigger.append(out);
  out.swap(bigger);
}

}  // namespace

Result<std::string> Response::ReadBody(std::size_t limit) {
  constexpr std::size_t kChunk = 64 << 10;
  std::string out;
  if (!body) return out;
  // Reads straight into the result and never asks for more than one byte past the limit.
  std::size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  // The announced length is only reserved (pages come as bytes do), and reads stay within it
  // and the one byte beyond, the read that finds the end: the string is never moved.
  const bool sized = content_length >= 0 && static_cast<std::uint64_t>(content_length) <= limit;
  const std::size_t len = sized ? static_cast<std::size_t>(content_length) : 0;
  if (sized) reserveBody(out, len + 1);
  for (;;) {
    std::size_t have = out.size();
    std::size_t want = std::min(kChunk, cap - have);
    if (sized) want = have < len ? std::min(want, len - have) : 1;
    // A body of unknown length grows by doubling, as the string itself would.
    if (have + want > out.capacity())
      reserveBody(out, std::min(cap, std::max(have + want, 2 * out.capacity())));
    // Grows without zero-filling: the bytes past `have` are written by Read or cut off below.
    out.resize_and_overwrite(have + want, [](char*, std::size_t n) { return n; });
    auto n = body->Read(MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()) + have, want));
    out.resize(have + (n ? *n : 0));
    if (!n) {
      body->Close();
      if (Is(n.error(), ErrEOF)) return out;
      return Unexpected(n.error());
    }
    if (out.size() > limit) {
      body->Close();
      return Unexpected(Error("http: response body too large"));
    }
  }
}

// Transport ---------------------------------------------------------------------------------

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  Options options;
  std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<PooledConn>>> idle;
  int idle_count = 0;
  int dials = 0;

  std::shared_ptr<PooledConn> TakeIdle(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    TimePoint now = RealClock().Now();
    while (!list.empty()) {
      auto pc = list.back();
      list.pop_back();
      --idle_count;
      if (now - pc->idle_since < options.idle_conn_timeout) return pc;
      (void)pc->conn->Close();
    }
    return nullptr;
  }

  void PutIdle(const std::string& key, std::shared_ptr<PooledConn> pc) {
    (void)pc->conn->SetDeadline(kNoDeadline);
    pc->idle_since = RealClock().Now();
    std::lock_guard lk(mu);
    auto& list = idle[key];
    if (options.disable_keep_alives ||
        static_cast<int>(list.size()) >= options.max_idle_conns_per_host ||
        idle_count >= options.max_idle_conns) {
      (void)pc->conn->Close();
      return;
    }
    list.push_back(std::move(pc));
    ++idle_count;
  }

  void CloseIdle() {
    std::lock_guard lk(mu);
    for (auto& [key, list] : idle) {
      for (auto& pc : list) (void)pc->conn->Close();
    }
    idle.clear();
    idle_count = 0;
  }
};

namespace {

using Parser = http::response_parser<http::buffer_body>;

// The streamed body of one response; it owns the connection until the body ends.
class ConnBody final : public Body {
 public:
  ConnBody(std::weak_ptr<Transport::Impl> pool, std::string key, std::shared_ptr<PooledConn> pc,
           std::unique_ptr<Parser> parser, bool keep_alive, std::function<bool()> unregister,
           Context ctx, TimePoint deadline)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        pc_(std::move(pc)),
        parser_(std::move(parser)),
        keep_alive_(keep_alive),
        unregister_(std::move(unregister)),
        ctx_(std::move(ctx)),
        deadline_(deadline) {
    if (parser_->is_done()) {
      Finish();
    } else if (auto len = parser_->content_length(); len && !parser_->chunked()) {
      sized_ = true;
      left_ = *len;
    }
  }
  ~ConnBody() override { Close(); }

  Result<std::size_t> Read(MutableByteView buf) override {
    std::lock_guard lk(mu_);
    if (err_) return Unexpected(err_);
    if (done_) return Unexpected(ErrEOF);
    if (buf.empty()) return std::size_t{0};
    if (sized_) return ReadSized(buf);
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      boost::system::error_code ec;
      http::read(*pc_->stream, pc_->buffer, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      std::size_t n = buf.size() - parser_->get().body().size;
      if (ec) {
        err_ = MapError(ec);
        Release(false);
        if (n > 0) return n;
        return Unexpected(err_);
      }
      if (parser_->is_done()) Finish();
      if (n > 0) return n;
      if (done_) return Unexpected(ErrEOF);
    }
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (!pc_) return;
    if (!done_) err_ = Error("http: read on closed response body");
    Release(false);
  }

 private:
  // A body of known length goes straight into the caller's buffer: first what the header's
  // reads left in the connection's buffer, then reads of the connection itself, never past
  // the body's end (what follows stays buffered for the next answer).
  Result<std::size_t> ReadSized(MutableByteView buf) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
    std::size_t n = 0;
    if (pc_->buffer.size() > 0) {
      n = std::min(want, pc_->buffer.size());
      std::memcpy(buf.data(), pc_->buffer.data().data(), n);
      pc_->buffer.consume(n);
    } else {
      auto r = pc_->conn->Read(buf.first(want));
      if (!r) {
        err_ = MapCause(Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error());
        Release(false);
        return Unexpected(err_);
      }
      n = *r;
    }
    left_ -= n;
    if (left_ == 0) Finish();
    return n;
  }

  Error MapError(const boost::system::error_code& ec) {
    Error cause = pc_->stream->last_error();
    if (!cause) cause = Error("http: " + ec.message());
    // The connection ended inside the body.
    if (ec == boost::asio::error::eof || ec == http::error::partial_message || Is(cause, ErrEOF))
      cause = ErrUnexpectedEOF;
    return MapCause(cause);
  }

  Error MapCause(Error cause) {
    if (ctx_.Done()) return ctx_.Err();
    if (Passed(deadline_)) {
      return ClientTimeout("or context cancellation while reading body", cause);
    }
    return cause;
  }

  void Finish() {
    done_ = true;
    Release(keep_alive_);
  }

  // Gives the connection back to the pool (reuse) or closes it.
  void Release(bool reuse) {
    if (!pc_) return;
    if (unregister_) unregister_();
    unregister_ = nullptr;
    auto pool = pool_.lock();
    if (reuse && pool) {
      pool->PutIdle(key_, std::move(pc_));
    } else {
      (void)pc_->conn->Close();
    }
    pc_.reset();
  }

  std::mutex mu_;
  std::weak_ptr<Transport::Impl> pool_;
  std::string key_;
  std::shared_ptr<PooledConn> pc_;
  std::unique_ptr<Parser> parser_;
  bool keep_alive_;
  std::function<bool()> unregister_;
  Context ctx_;
  TimePoint deadline_;
  bool done_ = false;
  bool sized_ = false;      // a body of known length, read without the parser
  std::uint64_t left_ = 0;  // its bytes still to come
  Error err_;
};

// Writes the request; the error is the connection's own when it has one.
Error WriteRequest(PooledConn& pc, const Request& req, const Transport::Options& options) {
  std::string target = req.url.RequestURI();
  if (pc.forward) {
    URL u = req.url;
    u.fragment.clear();
    target = u.String();
  }
  http::request<http::string_body> r;
  r.version(11);
  r.method_string(req.method);
  r.target(target);
  r.set(http::field::host, req.url.host);
  bool has_ua = false;
  for (const auto& [k, v] : req.header.Entries()) {
    if (EqualFoldASCII(k, "Host")) {
      r.set(http::field::host, v);
      continue;
    }
    if (EqualFoldASCII(k, "User-Agent")) has_ua = true;
    r.insert(k, v);
  }
  if (!has_ua && !options.user_agent.empty()) r.set(http::field::user_agent, options.user_agent);
  if (pc.forward && !pc.proxy_auth.empty()) r.set(http::field::proxy_authorization, pc.proxy_auth);
  if (options.disable_keep_alives) r.set(http::field::connection, "close");
  r.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    r.content_length(req.body.size());
  }
  boost::system::error_code ec;
  http::write(*pc.stream, r, ec);
  if (ec) {
    if (pc.stream->last_error()) return pc.stream->last_error();
    return Error("http: write request: " + ec.message());
  }
  return {};
}

}  // namespace

Transport::Transport(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Transport::~Transport() {
  impl_->CloseIdle();
}

const Transport::Options& Transport::options() const {
  return impl_->options;
}

void Transport::CloseIdleConnections() {
  impl_->CloseIdle();
}

int Transport::Dials() const {
  std::lock_guard lk(impl_->mu);
  return impl_->dials;
}

Result<Response> Transport::RoundTrip(const Context& ctx, const Request& req, TimePoint deadline) {
  const Options& opt = impl_->options;
  const URL& u = req.url;
  if (u.scheme != "http" && u.scheme != "https") {
    return Unexpected(Error("unsupported protocol scheme " + Quote(u.scheme)));
  }
  if (u.host.empty()) return Unexpected(Error("http: no Host in request URL"));
  if (!ValidFieldText(req.method) || req.method.empty()) {
    return Unexpected(Error("net/http: invalid method " + Quote(req.method)));
  }
  for (const auto& [k, v] : req.header.Entries()) {
    if (k.empty() || !ValidFieldText(k) || k.find(':') != std::string::npos) {
      return Unexpected(Error("net/http: invalid header field name " + Quote(k)));
    }
    if (!ValidFieldText(v)) {
      return Unexpected(Error("net/http: invalid header field value for " + Quote(k)));
    }
  }
  if (ctx.Done()) return Unexpected(ctx.Err());

  std::optional<URL> proxy;
  if (opt.proxy) {
    auto p = opt.proxy(u);
    if (!p) return Unexpected(p.error());
    proxy = *p;
  }
  const std::string key = u.scheme + "|" + HostPortOf(u) + "|" + (proxy ? proxy->String() : "");

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<PooledConn> pc = attempt == 0 ? impl_->TakeIdle(key) : nullptr;
    bool reused = pc != nullptr;
    if (!pc) {
      DialOptions d;
      if (proxy) {
        d.proxy = [proxy](const URL&) { return Result<std::optional<URL>>(proxy); };
      }
      d.tls = opt.tls;
      d.dial_timeout = opt.dial_timeout;
      d.tls_handshake_timeout = opt.tls_handshake_timeout;
      d.http_proxy_forward = true;
      auto dialed = DialTarget(ctx, u, d, deadline);
      if (!dialed) {
        if (Passed(deadline) && IsTimeout(dialed.error())) {
          return Unexpected(ClientTimeout("exceeded while awaiting headers", dialed.error()));
        }
        return Unexpected(MakeNetError(dialed.error()));
      }
      {
        std::lock_guard lk(impl_->mu);
        ++impl_->dials;
      }
      pc = std::make_shared<PooledConn>(dialed->conn);
      pc->forward = dialed->forward;
      if (dialed->forward && dialed->proxy && dialed->proxy->user) {
        const auto& ui = *dialed->proxy->user;
        pc->proxy_auth = "Basic " + Base64Encode(ui.username + ":" + ui.password);
      }
    } else {
      (void)pc->conn->SetDeadline(deadline);
    }
    ConnPtr conn = pc->conn;
    auto unregister = AfterFunc(ctx, [conn] { (void)conn->Close(); });

    auto parser = std::make_unique<Parser>();
    parser->body_limit(boost::none);
    parser->header_limit(1 << 20);
    if (req.method == "HEAD") parser->skip(true);

    Error err = WriteRequest(*pc, req, opt);
    boost::system::error_code ec;
    if (!err) {
      for (;;) {
        http::read_header(*pc->stream, pc->buffer, *parser, ec);
        if (ec) break;
        int code = static_cast<int>(parser->get().result_int());
        if (code < 100 || code > 199 || code == 101) break;
        // An interim answer: the real one follows.
        parser = std::make_unique<Parser>();
        parser->body_limit(boost::none);
        parser->header_limit(1 << 20);
        if (req.method == "HEAD") parser->skip(true);
      }
      if (ec) {
        err = pc->stream->last_error();
        if (!err || ec == boost::asio::error::eof) {
          err = ec == boost::asio::error::eof ? ErrEOF : Error("net/http: " + ec.message());
        }
      }
    }
    if (err) {
      bool nothing_back = !parser->got_some();
      unregister();
      (void)conn->Close();
      if (ctx.Done()) return Unexpected(ctx.Err());
      if (Passed(deadline) && (IsTimeout(err) || Is(err, ErrClosed))) {
        return Unexpected(ClientTimeout("exceeded while awaiting headers", err));
      }
      // A pooled connection the server had already closed: try once on a fresh one.
      if (reused && nothing_back && attempt == 0) continue;
      if (Is(err, ErrEOF)) err = Error("server closed the connection before answering", err);
      return Unexpected(MakeNetError(err));
    }

    Response resp;
    const auto& msg = parser->get();
    resp.status_code = static_cast<int>(msg.result_int());
    resp.status = std::to_string(resp.status_code) + " " + std::string(msg.reason());
    for (const auto& f : msg) resp.header.Add(f.name_string(), f.value());
    if (auto len = parser->content_length()) resp.content_length = static_cast<std::int64_t>(*len);
    if (resp.status_code / 100 == 1 || resp.status_code == 204 || resp.status_code == 304) {
      // No body follows these, whatever length the header claims.
      resp.content_length = 0;
    } else if (req.method == "HEAD" && !parser->content_length()) {
      resp.content_length = 0;
    }
    resp.url = u;
    bool keep = parser->keep_alive() && !opt.disable_keep_alives;
    resp.body = std::make_shared<ConnBody>(impl_, key, std::move(pc), std::move(parser), keep,
                                           std::move(unregister), ctx, deadline);
    return resp;
  }
}

// Client ------------------------------------------------------------------------------------

Result<Response> Client::Do(const Context& ctx, Request req) const {
  const std::string op = OpName(req.method);
  if (!transport_) return Unexpected(MakeURLError(op, req.url.Redacted(), Error("no transport")));
  TimePoint deadline = kNoDeadline;
  if (timeout_ > Duration::zero()) deadline = RealClock().Now() + timeout_;
  for (int redirects = 0;; ++redirects) {
    auto resp = transport_->RoundTrip(ctx, req, deadline);
    if (!resp) return Unexpected(MakeURLError(op, req.url.Redacted(), resp.error()));
    int code = resp->status_code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = resp->header.Get("Location");
    if (!redirect || location.empty() || redirects_ == Redirects::kDontFollow) return resp;
    resp->body->Close();
    if (redirects >= 10) {
      return Unexpected(MakeURLError(op, req.url.Redacted(), Error("stopped after 10 redirects")));
    }
    auto loc = ParseURL(location);
    if (!loc) {
      return Unexpected(MakeURLError(op, req.url.Redacted(),
                                     Wrap(loc.error(), "failed to parse Location header")));
    }
    URL next = ResolveReference(req.url, *loc);
    if (((code == 301 || code == 302) && req.method == "POST") ||
        (code == 303 && req.method != "HEAD")) {
      req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
    }
    if (!EqualFoldASCII(next.Hostname(), req.url.Hostname())) {
      for (auto h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.header.Del(h);
    }
    req.url = next;
  }
}

Result<Response> Client::Get(const Context& ctx, std::string_view url) const {
  auto req = NewRequest("GET", url);
  if (!req) return Unexpected(MakeURLError("Get", std::string(url), req.error()));
  return Do(ctx, std::move(*req));
}

Result<Response> Client::Post(const Context& ctx, std::string_view url,
                              std::string_view content_type, std::string body) const {
  auto req = NewRequest("POST", url, std::move(body));
  if (!req) return Unexpected(MakeURLError("Post", std::string(url), req.error()));
  req->header.Set("Content-Type", content_type);
  return Do(ctx, std::move(*req));
}

std::shared_ptr<Transport> ProxyTransport(bool insecure) {
  Transport::Options o;
  o.proxy = AgentProxy;
  o.tls = TLSClientConfig(insecure);
  return std::make_shared<Transport>(std::move(o));
}

Client HTTPClient(bool insecure, Duration timeout, Redirects redirects) {
  return Client(ProxyTransport(insecure), timeout, redirects);
}

}  // namespace qel::netutil
