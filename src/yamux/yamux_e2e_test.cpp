// Interoperability with the Go reference package: our client against its server and its client
// against our server, over loopback TCP. Both peers speak the same small command protocol on
// each stream (see testing/yamuxpeer/main.go).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "yamux/session.h"
#include "yamux/wire_testutil.h"

extern char** environ;

namespace qel::yamux {
namespace {

using testing::Pattern;

#ifndef QEL_YAMUXPEER
#define QEL_YAMUXPEER ""
#endif

// Skips the test when the Go peer could not be built (no Go toolchain).
#define REQUIRE_PEER()                                                               \
  if (!std::filesystem::exists(QEL_YAMUXPEER)) {                                     \
    GTEST_SKIP() << "Go yamux peer not built (is Go installed?): " << QEL_YAMUXPEER; \
  }

// A child process with its standard input and output connected to pipes. Reads give up after a
// time limit; the destructor ends the process.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }

  // One line of output (without the line feed), or "" after the time limit.
  std::string ReadLine(Duration limit = 20s) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // The exit status, waiting at most limit (-1 after it).
  int Wait(Duration limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
};

Config E2EConfig() {
  Config c = DefaultConfig();
  c.log_output = DiscardWriter();
  return c;
}

std::uint64_t Fnv64a(ByteView b) {
  std::uint64_t h = 14695981039346656037ull;
  for (auto c : b) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string ReadLine(Reader& r) {
  std::string line;
  std::uint8_t c;
  while (line.size() < 256) {
    if (ReadFull(r, MutableByteView(&c, 1))) break;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  return line;
}

// ---- Our server, answering the command protocol ----

void HandleStream(Session& sess, const std::shared_ptr<Stream>& st) {
  std::istringstream cmd(ReadLine(*st));
  std::string op;
  cmd >> op;
  if (op == "echo") {
    (void)Copy(*st, *st);
  } else if (op == "sink") {
    std::uint64_t h = 14695981039346656037ull, n = 0;
    Bytes buf(32 * 1024);
    for (;;) {
      auto r = st->Read(buf);
      if (!r) break;
      for (std::size_t i = 0; i < *r; ++i) {
        h ^= buf[i];
        h *= 1099511628211ull;
      }
      n += *r;
    }
    (void)WriteString(*st, fmt::format("{} {:016x}\n", n, h));
  } else if (op == "source") {
    std::size_t n = 0;
    int seed = 0;
    cmd >> n >> seed;
    (void)WriteAll(*st, Pattern(n, static_cast<std::uint8_t>(seed)));
  } else if (op == "closeafter") {
    std::size_t n = 0;
    cmd >> n;
    Bytes b(n);
    (void)ReadFull(*st, b);
  } else if (op == "goaway") {
    (void)sess.GoAway();
    (void)WriteString(*st, "ok\n");
  } else if (op == "ping") {
    auto rtt = sess.Ping();
    (void)WriteString(*st, rtt ? "ok\n" : "err " + rtt.error().Message() + "\n");
  } else if (op == "close") {
    (void)sess.Close();
  }
  (void)st->Close();
}

// Two loopback listeners: one serving the command protocol, one that never accepts streams
// and has a backlog of 2.
class OurServer {
 public:
  OurServer() {
    main_ = *ListenTCP("127.0.0.1:0");
    noaccept_ = *ListenTCP("127.0.0.1:0");
    threads_.emplace_back([this] { Serve(*main_, true); });
    threads_.emplace_back([this] { Serve(*noaccept_, false); });
  }
  ~OurServer() {
    (void)main_->Close();
    (void)noaccept_->Close();
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lk(mu_);
      sessions = sessions_;
    }
    for (auto& s : sessions) (void)s->Close();
    for (auto& t : threads_) t.join();
    std::lock_guard lk(mu_);
    session_threads_.clear();
  }
  std::string main_addr() const { return main_->Address().address; }
  std::string noaccept_addr() const { return noaccept_->Address().address; }

 private:
  void Serve(Listener& ln, bool accept) {
    for (;;) {
      auto conn = ln.Accept();
      if (!conn) return;
      Config c = E2EConfig();
      if (!accept) c.accept_backlog = 2;
      auto sess = Server(*conn, c);
      if (!sess) continue;
      std::lock_guard lk(mu_);
      sessions_.push_back(*sess);
      if (accept) {
        session_threads_.emplace_back([s = *sess] {
          std::vector<std::jthread> handlers;
          for (;;) {
            auto st = s->AcceptStream();
            if (!st) return;
            handlers.emplace_back([s, st = *st] { HandleStream(*s, st); });
          }
        });
      }
    }
  }

  std::unique_ptr<Listener> main_, noaccept_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::jthread> session_threads_;
};

// ---- Our client against the Go server ----

class GoServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(QEL_YAMUXPEER)) return;
    peer_ = new Child({QEL_YAMUXPEER, "serve"});
    std::istringstream line(peer_->ReadLine());
    std::string word;
    line >> word >> main_addr_ >> noaccept_addr_;
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_PEER();
    ASSERT_FALSE(main_addr_.empty()) << "the Go peer did not start";
  }

  static std::shared_ptr<Session> Dial(const std::string& addr, Config c = E2EConfig()) {
    auto conn = DialTCP(Context::Background(), addr, 5s);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return nullptr;
    auto s = Client(*conn, c);
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  // Opens a stream and sends one command line.
  static std::shared_ptr<Stream> Command(Session& s, const std::string& cmd) {
    auto st = s.OpenStream();
    EXPECT_TRUE(st.has_value());
    if (!st) return nullptr;
    EXPECT_FALSE(WriteString(**st, cmd + "\n"));
    return *st;
  }

  static Child* peer_;
  static std::string main_addr_, noaccept_addr_;
};

Child* GoServer::peer_ = nullptr;
std::string GoServer::main_addr_;
std::string GoServer::noaccept_addr_;

TEST_F(GoServer, ManyConcurrentStreamsWithTransfersFarLargerThanTheWindow) {
  auto sess = Dial(main_addr_);
  ASSERT_TRUE(sess);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 48; ++i) {
    results.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto seed = static_cast<std::uint8_t>(i);
      switch (i % 3) {
        case 0: {  // echo: both directions at once, then half-close
          auto st = Command(*sess, "echo");
          Bytes data = Pattern(2 << 20, seed);
          auto w = std::async(std::launch::async, [&] {
            Error e = WriteAll(*st, data);
            (void)st->CloseWrite();
            return e;
          });
          auto back = ReadAll(*st);
          if (Error e = w.get()) return "echo write: " + e.Message();
          if (!back) return "echo read: " + back.error().Message();
          return *back == data ? "" : "echo: wrong bytes back";
        }
        case 1: {  // sink: write, half-close, read the digest
          auto st = Command(*sess, "sink");
          Bytes data = Pattern(4 << 20, seed);
          if (Error e = WriteAll(*st, data)) return "sink write: " + e.Message();
          (void)st->CloseWrite();
          auto reply = ReadAll(*st);
          std::string want = fmt::format("{} {:016x}\n", data.size(), Fnv64a(data));
          if (!reply) return "sink read: " + reply.error().Message();
          return std::string(AsString(*reply)) == want
                     ? ""
                     : "sink reply " + std::string(AsString(*reply));
        }
        default: {  // source: read what the peer writes
          auto st = Command(*sess, fmt::format("source {} {}", 4 << 20, i));
          (void)st->CloseWrite();
          auto got = ReadAll(*st);
          if (!got) return "source read: " + got.error().Message();
          return *got == Pattern(4 << 20, seed) ? "" : "source: wrong bytes";
        }
      }
    }));
  }
  for (int i = 0; i < 48; ++i) EXPECT_EQ(results[i].get(), "") << "stream " << i;
  for (int i = 0; i < 500 && sess->NumStreams() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(sess->NumStreams(), 0);
  EXPECT_FALSE(sess->IsClosed());
}

TEST_F(GoServer, BacklogOverflowIsReset) {
  auto sess = Dial(noaccept_addr_);
  ASSERT_TRUE(sess);
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 6; ++i) streams.push_back(*sess->OpenStream());
  int resets = 0, waiting = 0;
  auto deadline = std::chrono::steady_clock::now() + 1s;
  for (auto& st : streams) (void)st->SetReadDeadline(deadline);
  for (auto& st : streams) {
    Bytes b(1);
    auto r = st->Read(b);
    if (!r && Is(r.error(), ErrConnectionReset)) ++resets;
    if (!r && Is(r.error(), ErrDeadlineExceeded)) ++waiting;
  }
  EXPECT_EQ(resets, 4);
  EXPECT_EQ(waiting, 2);
}

TEST_F(GoServer, ClosingWithUnreadDataResetsTheGoWriter) {
  auto sess = Dial(main_addr_);
  ASSERT_TRUE(sess);
  auto st = Command(*sess, "source 8388608 5 close1");
  Bytes b(1000);
  ASSERT_FALSE(ReadFull(*st, b));
  EXPECT_EQ(b, Pattern(1000, 5));
  (void)st->Close();
  auto res = Command(*sess, "result close1");
  EXPECT_EQ(ReadLine(*res), "err connection reset");
}

TEST_F(GoServer, GoAwayFromThePeerRefusesNewStreams) {
  auto sess = Dial(main_addr_);
  ASSERT_TRUE(sess);
  auto st = Command(*sess, "goaway");
  EXPECT_EQ(ReadLine(*st), "ok");
  auto again = sess->OpenStream();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrRemoteGoAway));
}

TEST_F(GoServer, KeepAlivePingsAreAnswered) {
  Config c = E2EConfig();
  c.keep_alive_interval = 10ms;
  c.connection_write_timeout = 500ms;
  auto sess = Dial(main_addr_, c);
  ASSERT_TRUE(sess);
  std::this_thread::sleep_for(300ms);  // some 30 keep-alive rounds
  ASSERT_FALSE(sess->IsClosed()) << sess->Err().Message();
  auto rtt = sess->Ping();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().Message();
  auto st = Command(*sess, "ping");  // the Go side pings us
  EXPECT_EQ(ReadLine(*st), "ok");
}

TEST_F(GoServer, PeerClosingTheSessionEndsOurStreams) {
  auto sess = Dial(main_addr_);
  ASSERT_TRUE(sess);
  auto open = Command(*sess, "echo");
  Command(*sess, "close");
  ASSERT_TRUE(sess->CloseSignal().WaitFor(5s));
  Bytes b(1);
  EXPECT_TRUE(Is(open->Read(b).error(), ErrSessionShutdown));
}

// ---- The Go client against our server ----

class GoClient : public ::testing::TestWithParam<const char*> {};

TEST_P(GoClient, Scenario) {
  REQUIRE_PEER();
  OurServer server;
  Child go({QEL_YAMUXPEER, "dial", server.main_addr(), GetParam(), server.noaccept_addr()});
  ASSERT_TRUE(go.ok());
  std::string out = go.ReadLine(60s);
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(go.Wait(), 0);
}

// streams: 48 concurrent streams (echo, sink, source) of 2-4 MiB each, half-closed;
// reset: 6 streams to a non-accepting server with backlog 2, 4 reset;
// goaway: our GoAway refuses the Go client's next stream;
// keepalive: the Go client pings every 10 ms for 300 ms, then pings and is pinged;
// closeafter: we read 1000 bytes and close; the Go writer is reset, not left blocked;
// peerclose: we close the session; the Go session ends.
INSTANTIATE_TEST_SUITE_P(Interop, GoClient,
                         ::testing::Values("streams", "reset", "goaway", "keepalive", "closeafter",
                                           "peerclose"));

}  // namespace
}  // namespace qel::yamux
