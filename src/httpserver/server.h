// A small HTTP/1.1 server for loopback services: exact-path routes, whole responses with a
// Content-Length, websocket upgrades through netutil's websocket, one thread per connection,
// bounded request heads and bodies (per route where asked), time limits on reading a request and
// writing its answer, and a signal to the handler when its client goes away. Requests with
// chunked bodies are refused (501).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/conn.h"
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
  // Time to read one request's head and body, from the first byte awaited (0: no limit); a
  // connection idle between requests is bounded by it too.
  Duration read_timeout{};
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
