// The loopback HTTP server's request reader, as the engine's API and the local viewer use it:
// request heads and their bounds, per-route body limits, the loopback Host and Origin check,
// JSON bodies read into text fields, websocket upgrades and the frames after one. The input is
// one connection's bytes. A handler only ever sees a request within the head and body limits;
// every answer the server writes is a status line with a length that its body has.
#include <unistd.h>

#include <charconv>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "httpserver/server.h"
#include "util/fuzzconn.h"

namespace {

using qel::fuzz::Check;
namespace hs = qel::httpserver;
namespace netutil = qel::netutil;

// Serves one connection, then waits until the server has closed it.
class OneConnListener final : public qel::Listener {
 public:
  explicit OneConnListener(std::shared_ptr<qel::fuzz::FixedConn> c) : c_(std::move(c)) {}
  qel::Result<qel::ConnPtr> Accept() override {
    if (!given_) {
      given_ = true;
      return qel::ConnPtr(c_);
    }
    Check(c_->WaitClosed(std::chrono::seconds(20)), "the server ends its connection");
    return qel::Unexpected(qel::ErrClosed);
  }
  qel::Error Close() override { return {}; }
  qel::Addr Address() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<qel::fuzz::FixedConn> c_;
  bool given_ = false;
};

std::size_t BodyLimit(const hs::Request& r) {
  return r.path == "/v1/big" ? 64 * 1024 : 512;
}

std::size_t HeadBytes(const hs::Request& r) {
  std::size_t n = r.method.size() + r.target.size();
  for (const auto& [k, v] : r.header.Entries()) n += k.size() + v.size();
  return n;
}

// Each answer: "HTTP/1.1 NNN text", fields, and the body its Content-Length names (a 101 has
// none, and what follows it is websocket frames).
void CheckAnswers(std::string_view out) {
  while (!out.empty()) {
    Check(out.starts_with("HTTP/1.1 ") && out.size() >= 12, "an answer starts with a status line");
    int status = 0;
    std::from_chars(out.data() + 9, out.data() + 12, status);
    Check(status >= 100 && status <= 599, "a status code");
    std::size_t end = out.find("\r\n\r\n");
    Check(end != std::string_view::npos, "an answer's head ends");
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    if (status == 101) return;
    std::size_t cl = head.find("\r\nContent-Length: ");
    Check(cl != std::string_view::npos, "an answer has a length");
    std::size_t len = 0;
    std::from_chars(head.data() + cl + 18, head.data() + head.size(), len);
    Check(len <= out.size(), "an answer's body is as long as its length");
    out.remove_prefix(len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::QuietLogs();
  qel::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();

  hs::Options o;
  o.max_header_bytes = (mode & 1) ? 256 : 16 * 1024;
  o.body_limit = BodyLimit;
  o.watch_client = mode & 2;
  o.limits.per_user = 4;
  o.client_user = [](qel::Conn&) { return std::optional<std::uint32_t>(::getuid()); };
  o.check_head = [](hs::Request& r, hs::ResponseWriter& w) {
    if (hs::LoopbackHostAndOrigin(r)) return true;
    (void)w.Write(403, "{\"error\":\"forbidden\"}");
    return false;
  };
  const std::size_t max_head = o.max_header_bytes;

  auto router = std::make_shared<hs::Router>();
  auto json_route = [max_head](hs::Request& r, hs::ResponseWriter& w) {
    Check(r.body.size() <= BodyLimit(r), "body limit");
    Check(HeadBytes(r) <= max_head, "head limit");
    Check(hs::LoopbackHostAndOrigin(r), "only loopback requests reach a route");
    auto j = qel::ParseJson(r.body);
    if (!j || !(j->is_object() || j->is_null())) {
      (void)w.Write(400, "{\"error\":\"bad json\"}");
      return;
    }
    std::string name, id;
    if (qel::ReadField(*j, "name", name) || qel::ReadField(*j, "id", id)) {
      (void)w.Write(400, "{\"error\":\"bad field\"}");
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(200, qel::DumpJson(nlohmann::json{{"name", name}, {"id", id}}));
  };
  router->Handle("/v1/login", json_route);
  router->Handle("/v1/big", json_route);
  router->Handle("/ws", [](hs::Request& r, hs::ResponseWriter& w) {
    if (!hs::IsWebSocketUpgrade(r)) {
      (void)w.Write(400, "not a websocket");
      return;
    }
    auto ws = hs::UpgradeWebSocket(r, w);
    if (!ws) return;
    (*ws)->SetReadLimit(4096);
    while (auto m = (*ws)->ReadMessage()) Check(m->data.size() <= 4096, "websocket read limit");
  });

  auto conn = std::make_shared<qel::fuzz::FixedConn>(std::string(in.Rest()), in.Byte() % 32);
  OneConnListener ln(conn);
  {
    hs::Server server([router](hs::Request& r, hs::ResponseWriter& w) { router->Serve(r, w); }, o);
    (void)server.Serve(ln);
    server.Close();
  }
  CheckAnswers(conn->Written());
  return 0;
}
