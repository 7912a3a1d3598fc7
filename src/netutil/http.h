// The HTTP/1.1 client of every control-server request: a transport (connections through the
// agent's proxy, TLS, an idle-connection pool) and a client (whole-request time-out, redirects).
// Failures that got no HTTP answer are URL errors: `Get "https://host/path": cause`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "netutil/proxy.h"
#include "netutil/tls.h"
#include "netutil/url.h"

namespace qel::netutil {

// Header fields; names compare without regard to case and keep the spelling they were added
// with.
class Header {
 public:
  void Add(std::string_view key, std::string_view value);
  // Replaces every value of key.
  void Set(std::string_view key, std::string_view value);
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  std::string body;
};

// A request for a URL text; fails on a URL that does not parse.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// A response body: read it to the end (the connection then goes back to the pool) or close it.
class Body : public Reader {
 public:
  virtual void Close() = 0;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
  std::int64_t content_length = -1;  // -1 when unknown
  URL url;                           // the URL that gave this response (after redirects)
  std::shared_ptr<Body> body;        // never null for a returned response

  // Reads the body to its end (at most limit bytes, else "http: response body too large") and
  // closes it.
  Result<std::string> ReadBody(std::size_t limit = 64 << 20);
};

// Connection settings and the idle-connection pool.
class Transport {
 public:
  struct Options {
    ProxyFunc proxy;  // null: always direct
    TLSConfig tls;
    Duration dial_timeout = std::chrono::seconds(30);
    Duration tls_handshake_timeout = std::chrono::seconds(10);
    Duration idle_conn_timeout = std::chrono::seconds(90);
    int max_idle_conns = 100;
    int max_idle_conns_per_host = 2;
    bool disable_keep_alives = false;
    std::string user_agent = "qel-agent";
  };

  explicit Transport(Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Options& options() const;

  // One exchange without redirects. deadline bounds connect, proxy, TLS, request, answer and the
  // body's reads (kNoDeadline: none); ctx's end closes the connection.
  Result<Response> RoundTrip(const Context& ctx, const Request& req,
                             TimePoint deadline = kNoDeadline);
  // Closes the pooled idle connections.
  void CloseIdleConnections();
  // Connections dialled so far (for tests of reuse).
  int Dials() const;

  struct Impl;  // the pool, shared with response bodies

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether a client follows redirects (up to 10) or returns a redirect as the answer.
enum class Redirects { kFollow, kDontFollow };

// An HTTP client: a transport, a whole-request time-out (0: none) and its redirect rule.
class Client {
 public:
  Client() = default;
  Client(std::shared_ptr<Transport> transport, Duration timeout,
         Redirects redirects = Redirects::kFollow)
      : transport_(std::move(transport)), timeout_(timeout), redirects_(redirects) {}

  Result<Response> Do(const Context& ctx, Request req) const;
  Result<Response> Get(const Context& ctx, std::string_view url) const;
  Result<Response> Post(const Context& ctx, std::string_view url, std::string_view content_type,
                        std::string body) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  Duration timeout() const { return timeout_; }
  Redirects redirects() const { return redirects_; }

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_{};
  Redirects redirects_ = Redirects::kFollow;
};

// A new transport with the default limits whose proxy is AgentProxy; with insecure (explicit
// insecure mode) it skips certificate verification.
std::shared_ptr<Transport> ProxyTransport(bool insecure);

// A new client over ProxyTransport(insecure) with a whole-request time-out.
Client HTTPClient(bool insecure, Duration timeout, Redirects redirects = Redirects::kFollow);

}  // namespace qel::netutil
