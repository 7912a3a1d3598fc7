// A small HTTP/1.1 server for loopback services: exact-path routes, whole responses with a
// Content-Length, websocket upgrades through netutil's websocket, one thread per connection
// within a bound on connections (per client user too), bounded request heads and bodies (per
// route where asked), time limits on reading a request, on idle kept-alive connections and on
// writing an answer, and a signal to the handler when its client goes away. Requests with
// chunked bodies are refused (501), requests with two Host or two Origin fields too (400).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/conn.h"
#include "base/connlimit.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "netutil/http.h"
#include "netutil/websocket.h"

namespace qel::httpserver {

struct Request {
  std::string method;     // "GET"
  std::string target;     // "/ws?pixels=1"
  std::string path;       // "/ws" (percent-decoded)
  std::string raw_query;  // "pixels=1"
  netutil::Header header;
  std::string body;
  Addr local_addr;
  Addr remote_addr;
  // Ends when the client closes its connection while the handler runs (with
  // Options::watch_client; otherwise it never ends).
  Context context;

  // The first value of a query parameter, percent-decoded; "" when missing.
  std::string QueryValue(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the answer (Content-Length is set by Write).
  virtual netutil::Header& Header() = 0;
  // Writes the whole answer; later calls fail.
  virtual Error Write(int status, std::string_view body) = 0;
  // Takes the connection over: the caller owns it from here (the server no longer answers on
  // it). Returns the bytes already read past the request.
  virtual Result<std::pair<ConnPtr, std::string>> Hijack() = 0;
  virtual bool Written() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Exact-path routes with a fallback for every other path (404 when none is set).
class Router {
 public:
  void Handle(std::string path, Handler h);
  void SetFallback(Handler h);
  void Serve(Request& req, ResponseWriter& w) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler fallback_;
};

struct Options {
  std::size_t max_header_bytes = 16 * 1024;  // request line and header fields together
  std::size_t max_body_bytes = 1 << 20;
  // The body limit of one request, from its method and path (null: max_body_bytes); larger
  // bodies are answered 413 unread.
  std::function<std::size_t(const Request&)> body_limit;
  // Answers a request whose body is over its limit, in place of the plain 413, when it returns
  // true (its body is empty). Either way the body is left unread and the connection closes.
  std::function<bool(Request&, ResponseWriter&)> body_too_large;
  // Called for every request once its head is read, before its body; false answers 403 and
  // closes the connection.
  std::function<bool(const Request&)> admit;
  // Called after admit, before the body limit and the body: false refuses the request, which
  // it has answered (the body is left unread and the connection closes).
  std::function<bool(Request&, ResponseWriter&)> check_head;
  // Writes the answer of a request the server refuses itself (status and the plain answer's
  // text) in place of the plain-text answer; the connection closes afterwards.
  std::function<void(ResponseWriter&, int status, std::string_view text)> refusal;
  // Time to read one request's head and body (0: no limit): for the first request of a
  // connection from its accept, for a later one from its first byte.
  Duration read_timeout{};
  // Time a kept-alive connection may wait for its next request (0: read_timeout).
  Duration idle_timeout{};
  // Connections served at once; one past a bound is answered 503 and closed.
  ConnLimits limits;
  // The user of a connection's client, for limits.per_user (null: platform::ClientUserOf).
  std::function<std::optional<std::uint32_t>(Conn&)> client_user;
  // Time to write one answer (0: no limit). The handler's own time is never bounded.
  Duration write_timeout{};
  // Watch each connection while its handler runs and end Request::context when the client
  // closes it (not for routes that take the connection over).
  bool watch_client = false;
};

class Server {
 public:
  Server(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until the listener fails or Close is called; each connection is served
  // on its own thread. Returns ErrClosed after Close.
  Error Serve(Listener& ln);
  // Closes the listener given to Serve and every open connection, and waits for the
  // connection threads to end. Must not be called from a handler.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Whether the client of a connection that a server accepted (its local and remote address)
// runs as the same user as this process (the TCP table's owner of the client's socket).
bool SameUserClient(const Addr& local, const Addr& remote);
// Whether a Host header value names the loopback hosts 127.0.0.1, localhost or ::1 (in
// brackets when a port follows), with or without a port.
bool LoopbackHost(std::string_view host);
// Whether an Origin header value is an http or https origin on the loopback hosts.
bool LoopbackOrigin(std::string_view origin);
// The loopback rule of local pages and APIs: a loopback Host, and a loopback Origin when one is
// sent.
bool LoopbackHostAndOrigin(const Request& req);

// The standard text of a status code ("Not Found").
std::string_view StatusText(int status);

// Whether the request asks for a websocket upgrade that this server can accept (GET, HTTP/1.1
// upgrade headers, version 13, a key).
bool IsWebSocketUpgrade(const Request& req);

// Accepts a websocket upgrade with no subprotocol and no extensions: answers 101 and returns
// the server side of the websocket. A request that is not a valid upgrade is answered 400 and
// an error is returned.
Result<netutil::WebSocketPtr> UpgradeWebSocket(Request& req, ResponseWriter& w);

}  // namespace qel::httpserver
