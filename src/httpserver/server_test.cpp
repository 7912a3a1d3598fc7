#include "httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/io.h"
#include "base/net.h"

namespace qel::httpserver {
namespace {

using namespace std::chrono_literals;

// A server on a loopback port, serving until the fixture ends.
class Served {
 public:
  Served(Handler h, Options o) : srv_(std::move(h), std::move(o)) {
    auto ln = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    addr_ = ln_->Address().address;
    t_ = std::thread([this] { (void)srv_.Serve(*ln_); });
  }
  ~Served() {
    srv_.Close();
    t_.join();
  }
  ConnPtr Dial() {
    auto c = DialTCP(Context(), addr_, 5s);
    EXPECT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(RealClock().Now() + 10s);
    return *c;
  }
  // Sends raw bytes and returns everything the server answers until it closes.
  std::string Exchange(std::string_view raw) {
    ConnPtr c = Dial();
    EXPECT_FALSE(WriteString(*c, raw));
    auto all = ReadAll(*c, 1 << 20);
    return all ? std::string(AsString(*all)) : "error";
  }

 private:
  Server srv_;
  std::unique_ptr<Listener> ln_;
  std::string addr_;
  std::thread t_;
};

Handler echoBody() {
  return [](Request& r, ResponseWriter& w) { (void)w.Write(200, "got " + r.body); };
}

TEST(Server, BodyLimitPerRouteAndAdmitBeforeTheBody) {
  Options o;
  o.body_limit = [](const Request& r) -> std::size_t { return r.path == "/big" ? 100 : 4; };
  o.admit = [](const Request& r) { return r.header.Get("X-Who") != "stranger"; };
  Served s(echoBody(), o);
  auto req = [](std::string path, std::string body, std::string extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  EXPECT_NE(s.Exchange(req("/big", std::string(50, 'a'))).find("200 OK"), std::string::npos);
  EXPECT_NE(s.Exchange(req("/small", "abcd")).find("got abcd"), std::string::npos);
  EXPECT_NE(s.Exchange(req("/small", "abcde")).find("413"), std::string::npos);
  // Refused from its head alone: the body is never waited for.
  std::string head =
      "POST /small HTTP/1.1\r\nHost: x\r\nX-Who: stranger\r\nContent-Length: 3\r\n\r\n";
  EXPECT_NE(s.Exchange(head).find("403 Forbidden"), std::string::npos);
}

TEST(Server, OversizeBodyAnsweredByTheHookOrThePlain413Unread) {
  Options o;
  o.body_limit = [](const Request& r) -> std::size_t { return r.path == "/own" ? 8 : 4; };
  std::atomic<int> handled{0};
  o.body_too_large = [](Request& r, ResponseWriter& w) {
    if (r.path != "/own") return false;
    EXPECT_TRUE(r.body.empty());
    (void)w.Write(400, "too big for " + r.path);
    return true;
  };
  Served s(
      [&](Request& r, ResponseWriter& w) {
        handled++;
        (void)w.Write(200, "got " + r.body);
      },
      o);
  // Heads only: the answer comes without the body being sent.
  auto head = [](std::string path, std::size_t n, std::string extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra +
           "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  std::string own = s.Exchange(head("/own", 9));
  EXPECT_NE(own.find("HTTP/1.1 400 Bad Request"), std::string::npos) << own;
  EXPECT_NE(own.find("Connection: close"), std::string::npos) << own;
  EXPECT_NE(own.find("too big for /own"), std::string::npos) << own;
  EXPECT_NE(s.Exchange(head("/other", 5)).find("413"), std::string::npos);
  EXPECT_EQ(handled, 0);
  EXPECT_NE(s.Exchange(head("/own", 8, "Connection: close\r\n") + "12345678").find("got 12345678"),
            std::string::npos);
}

TEST(Server, ReadTimeoutEndsASlowRequestButNotASlowHandler) {
  Options o;
  o.read_timeout = 150ms;
  Served s(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") std::this_thread::sleep_for(400ms);  // longer than the read limit
        (void)w.Write(200, "done");
      },
      o);
  // A head that never ends is cut off.
  ConnPtr c = s.Dial();
  ASSERT_FALSE(WriteString(*c, "GET / HTTP/1.1\r\nHost: x\r\n"));
  auto t0 = RealClock().Now();
  auto all = ReadAll(*c, 1 << 16);
  EXPECT_LT(RealClock().Now() - t0, 5s);
  EXPECT_TRUE(!all || all->empty());
  // The handler's own time is not bounded by it.
  EXPECT_NE(s.Exchange("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("done"),
            std::string::npos);
}

TEST(Server, HandlerLearnsThatItsClientWentAway) {
  Options o;
  o.watch_client = true;
  std::atomic<int> cancelled{0}, kept{0};
  Served s(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/wait") {
          if (r.context.WaitFor(10s)) cancelled++;
          return;
        }
        if (!r.context.Done()) kept++;
        (void)w.Write(200, "ok");
      },
      o);
  {
    ConnPtr c = s.Dial();
    ASSERT_FALSE(WriteString(*c, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
    c->Close();
  }
  for (int i = 0; i < 500 && cancelled.load() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.load(), 1);
  // Two requests on one connection, the second sent while the first runs: both answered.
  std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = s.Exchange(two);
  EXPECT_EQ(kept.load(), 2) << out;
}

}  // namespace
}  // namespace qel::httpserver
