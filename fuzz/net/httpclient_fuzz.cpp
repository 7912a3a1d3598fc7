// The HTTP client's response reader: a loopback server answers every request with the input
// (then ends its side of the connection), and the client makes two requests in a row on one
// transport, so that bytes left after a sized body are read as the next answer. A body read to
// its end keeps to the read limit and, when the answer gave its length, is that long; a
// redirect's Location resolves to a URL that prints and parses.
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/net.h"
#include "netutil/http.h"
#include "util/fuzzconn.h"

namespace {

using qel::fuzz::Check;
namespace netutil = qel::netutil;

constexpr std::size_t kBodyLimit = 64 * 1024;

// Serves the current answer to every connection, one at a time.
class Server {
 public:
  Server() {
    auto ln = qel::ListenTCP("127.0.0.1:0");
    Check(ln.has_value(), "listen");
    ln_ = std::move(*ln);
    url_ = "http://" + ln_->Address().String() + "/v1/x";
    thread_ = std::thread([this] { Loop(); });
    thread_.detach();
  }
  void Set(std::string answer) {
    std::lock_guard g(mu_);
    answer_ = std::move(answer);
  }
  const std::string& URL() const { return url_; }

 private:
  void Loop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) continue;
      std::string head;
      std::uint8_t buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf);
        if (!n) break;
        head.append(reinterpret_cast<const char*>(buf), *n);
      }
      std::string answer;
      {
        std::lock_guard g(mu_);
        answer = answer_;
      }
      (void)qel::WriteString(**c, answer);
      if (auto* hc = qel::Capability<qel::HalfCloser>(**c)) (void)hc->CloseWrite();
      // Until the client lets go of the connection.
      while ((*c)->Read(buf)) {
      }
      (void)(*c)->Close();
    }
  }

  std::unique_ptr<qel::Listener> ln_;
  std::string url_;
  std::mutex mu_;
  std::string answer_;
  std::thread thread_;
};

Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

void OneRequest(const netutil::Client& client, const std::string& url) {
  auto resp = client.Get(qel::Context(), url);
  if (!resp) return;
  Check(resp->body != nullptr, "a response has a body");
  Check(resp->status_code >= 0 && resp->status_code <= 999, "status code of three digits");
  std::string location = resp->header.Get("Location");
  if (!location.empty()) {
    auto loc = netutil::ParseURL(location);
    if (loc) {
      netutil::URL next = netutil::ResolveReference(resp->url, *loc);
      auto again = netutil::ParseURL(next.String());
      Check(again.has_value(), "a resolved Location prints a URL that parses");
    }
  }
  std::int64_t length = resp->content_length;
  auto body = resp->ReadBody(kBodyLimit);
  if (!body) return;
  Check(body->size() <= kBodyLimit, "body read limit");
  if (length >= 0) {
    Check(body->size() == static_cast<std::size_t>(length), "a sized body has its size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::QuietLogs();
  Server& server = TheServer();
  server.Set(std::string(reinterpret_cast<const char*>(data), size));
  netutil::Transport::Options o;
  o.dial_timeout = std::chrono::seconds(5);
  auto transport = std::make_shared<netutil::Transport>(o);
  netutil::Client client(transport, std::chrono::seconds(10), netutil::Redirects::kDontFollow);
  OneRequest(client, server.URL());
  OneRequest(client, server.URL());
  transport->CloseIdleConnections();
  return 0;
}
