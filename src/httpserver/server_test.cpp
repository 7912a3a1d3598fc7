#include "httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "base/net.h"
#include "base/textwriter.h"
#include "fixtures/flood.h"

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
  const std::string& Address() const { return addr_; }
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
    (void)c->Close();
  }
  for (int i = 0; i < 500 && cancelled.load() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.load(), 1);
  // Two requests on one connection, the second sent while the first runs: both answered.
  std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = s.Exchange(two);
  EXPECT_EQ(kept.load(), 2) << out;
}

TEST(Server, TwoHostOrTwoOriginFieldsAreRefused) {
  Served s([](Request&, ResponseWriter& w) { (void)w.Write(200, "ok"); }, {});
  struct Case {
    const char* fields;
    const char* status;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", "200 OK"},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "400 Bad Request"},
      {"Host: 127.0.0.1\r\nhost: 127.0.0.1\r\n", "400 Bad Request"},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", "200 OK"},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nOrigin: https://evil.example\r\n",
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string out =
        s.Exchange(std::string("GET / HTTP/1.1\r\n") + c.fields + "Connection: close\r\n\r\n");
    EXPECT_EQ(out.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.fields << out;
  }
}

TEST(Server, HeadsAndIdleConnectionsEndWithinTheirTimes) {
  Options o;
  o.read_timeout = 300ms;
  o.idle_timeout = 150ms;
  Served s([](Request&, ResponseWriter& w) { (void)w.Write(200, "ok"); }, o);
  struct Case {
    std::string name;
    std::string first;       // sent at once
    std::string dribble;     // then one byte every 40 ms
    bool answered;           // a 200 comes
    Duration closed_within;  // the server closes the connection by then
  } cases[] = {
      {"silent", "", "", false, 2s},
      {"slow head", "", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: aaaaaaaaaaaaaaaaaaaa\r\n\r\n", false,
       2s},
      {"slow body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n",
       std::string(30, 'b'), false, 2s},
      {"kept alive, then idle", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", true, 2s},
      {"head within its time", "", "GET / HTTP/1.1\r\n\r\n", true, 2s},
  };
  for (const auto& c : cases) {
    ConnPtr conn = s.Dial();
    auto t0 = RealClock().Now();
    ASSERT_FALSE(WriteString(*conn, c.first)) << c.name;
    std::thread dribbler([&] {
      for (char ch : c.dribble) {
        if (WriteString(*conn, std::string(1, ch))) return;
        std::this_thread::sleep_for(c.dribble.size() > 20 ? 40ms : 10ms);
      }
    });
    auto all = ReadAll(*conn, 1 << 16);
    auto took = RealClock().Now() - t0;
    (void)conn->Close();
    dribbler.join();
    std::string text = all ? std::string(AsString(*all)) : "";
    EXPECT_EQ(text.find("200 OK") != std::string::npos, c.answered) << c.name << ": " << text;
    EXPECT_LT(took, c.closed_within) << c.name;
  }
}

TEST(Server, BodyMemoryFollowsTheBytesThatArrived) {
  Options o;
  o.max_body_bytes = 64 << 20;
  Served s(echoBody(), o);
  auto before = fixtures::OwnFigures();
  std::vector<ConnPtr> conns;
  for (int i = 0; i < 20; i++) {
    conns.push_back(s.Dial());
    ASSERT_FALSE(WriteString(*conns.back(),
                             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n{"));
  }
  std::this_thread::sleep_for(200ms);  // time for the server to read what was sent
  auto during = fixtures::OwnFigures();
  for (auto& c : conns) (void)c->Close();
  // Twenty declared bodies of 32 MiB with a byte each: nothing near 640 MiB is held.
  EXPECT_LT(during.rss_kib - before.rss_kib, 16 * 1024)
      << before.String() << " -> " << during.String();
  RecordProperty("figures", before.String() + " -> " + during.String());
}

TEST(Server, RefusalsGoThroughTheRefusalHook) {
  Options o;
  o.max_body_bytes = 4;
  o.refusal = [](ResponseWriter& w, int status, std::string_view text) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(status, "{\"error\":\"" + std::string(text) + "\"}");
  };
  Served s(echoBody(), o);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "413"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "501"},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
      {"GET /\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    std::string out = s.Exchange(c.request);
    EXPECT_EQ(out.rfind("HTTP/1.1 " + c.status, 0), 0u) << out;
    EXPECT_NE(out.find("application/json"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"error\":"), std::string::npos) << out;
  }
}

// The flood comes from another process, as this user or another one; the server's figures are
// this process's.
TEST(Server, FloodsStayWithinTheLimitsAndTheOtherUserKeepsItsRoom) {
  Options o;
  o.read_timeout = 1500ms;
  o.limits = {.total = 40, .per_user = 16};
  Served s([](Request&, ResponseWriter& w) { (void)w.Write(200, "ok"); }, o);
  auto own = [&] {
    return s.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("200 OK") !=
           std::string::npos;
  };
  const fixtures::FloodCase cases[] = {
      {.name = "another user, half heads", .user = fixtures::kOtherUser, .held = 16},
      {.name = "another user, silent",
       .mode = "silent",
       .user = fixtures::kOtherUser,
       .held = 16,
       .dropped_within = 4s},
      {.name = "this user, half heads", .held = 16, .own_served = false},
  };
  EXPECT_EQ(fixtures::RunFloodTable(cases, "tcp:" + s.Address(), own, fixtures::OwnFigures), "");
}

TEST(Server, ServesOnAfterADescriptorShortage) {
  auto sink = std::make_shared<TextWriter>();
  Logger prev = DefaultLogger();
  SetDefaultLogger(Logger(sink));
  Served s([](Request&, ResponseWriter& w) { (void)w.Write(200, "ok"); }, {});
  if (!fixtures::ShortageTestable()) {
    SetDefaultLogger(prev);
    GTEST_SKIP();
  }
  // Clients that queue while the server has no descriptor to take them with.
  auto open = fixtures::FloodDuringShortage("get", "tcp:" + s.Address(), 5, 300ms, 5s);
  SetDefaultLogger(prev);
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(*open, 0);
  EXPECT_EQ(sink->Count("accept paused"), 1) << sink->Text();
  EXPECT_TRUE(sink->Has("too many open files")) << sink->Text();
  EXPECT_TRUE(sink->Has("accept resumed")) << sink->Text();
  EXPECT_NE(s.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("200 OK"),
            std::string::npos);
}

}  // namespace
}  // namespace qel::httpserver
