// The rig itself: two hosts that reach each other only through their shaped links, cuts that
// drop everything between them until mended, and nothing left behind.
#include "netrig/netrig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/net.h"

namespace qel::netrig {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#define SKIP_WITHOUT_RIG()                                    \
  do {                                                        \
    if (std::string why = Rig::Unavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                    \
    }                                                         \
  } while (0)

// The rig's namespaces of this process.
std::vector<std::string> ourNamespaces() {
  std::vector<std::string> out;
  std::error_code ec;
  std::string mine = "qelrig" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(mine)) out.push_back(n);
  }
  return out;
}

// An echo service on a host of the rig: every connection gets back what it sends.
struct Echo {
  std::unique_ptr<Listener> ln;
  std::vector<std::jthread> threads;
  std::string addr;
  ~Echo() {
    if (ln) (void)ln->Close();
    for (auto& t : threads) t.join();
  }
  void serve() {
    threads.emplace_back([this] {
      std::vector<std::jthread> conns;
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        conns.emplace_back([c = ConnPtr(std::move(*c))] {
          std::uint8_t buf[16384];
          for (;;) {
            auto n = c->Read(MutableByteView(buf, sizeof buf));
            if (!n || *n == 0 || WriteAll(*c, ByteView(buf, *n))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
};

// Sends n bytes through the echo and reads them back: the time it took, or nothing on failure.
std::optional<Duration> roundTrip(Conn& c, std::size_t n) {
  Bytes out(n, 0x5a), in(n);
  auto start = RealClock().Now();
  (void)c.SetDeadline(start + 10s);
  std::jthread w([&] { (void)WriteAll(c, out); });
  if (Error e = ReadFull(c, in)) {
    ADD_FAILURE() << "round trip of " << n << " bytes: " << e.Message();
    return std::nullopt;
  }
  return RealClock().Now() - start;
}

TEST(NetRig, ShapesAndCutsTheLinksAndLeavesNothingBehind) {
  SKIP_WITHOUT_RIG();
  std::vector<platform::ProcessId> daemons;
  {
    auto rig = Rig::Make({"a", "b"});
    ASSERT_TRUE(rig) << rig.error().Message();
    EXPECT_EQ((*rig)->Address("a"), "198.18.0.1");
    EXPECT_EQ((*rig)->Address("b"), "198.18.0.2");
    EXPECT_EQ(ourNamespaces().size(), 3u);

    Echo echo;
    ASSERT_FALSE((*rig)->In("b", [&] {
      auto ln = ListenTCP("198.18.0.2:0");
      ASSERT_TRUE(ln) << ln.error().Message();
      echo.ln = std::move(*ln);
    }));
    ASSERT_TRUE(echo.ln);
    echo.addr = echo.ln->Address().String();
    echo.serve();

    ConnPtr c;
    Error unrouted;
    ASSERT_FALSE((*rig)->In("a", [&] {
      auto d = DialTCP(Context(), echo.addr, 3s);
      ASSERT_TRUE(d) << d.error().Message();
      c = *d;
      // No default route: an address outside the rig is unreachable at once. The connect is
      // the kernel's own, below the tests' loopback guard, which would stop DialTCP first.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval limit{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      sockaddr_in out{};
      out.sin_family = AF_INET;
      out.sin_port = htons(9);
      ::inet_pton(AF_INET, "192.0.2.1", &out.sin_addr);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&out), sizeof out);
      int err = errno;
      ::close(fd);
      unrouted = rc != 0 && err == ENETUNREACH ? Error("unreachable") : Error();
    }));
    EXPECT_TRUE(unrouted) << "an address outside the rig was reachable";
    ASSERT_TRUE(roundTrip(*c, 100));

    // 30 ms each way on each of the two links: a round trip takes 120 ms or more.
    ASSERT_FALSE((*rig)->Shape("a", {.delay_ms = 30}));
    ASSERT_FALSE((*rig)->Shape("b", {.delay_ms = 30}));
    auto delayed = roundTrip(*c, 100);
    ASSERT_TRUE(delayed);
    EXPECT_GE(*delayed, 115ms);
    // 100 kB/s on a's link: 60 kB take half a second or more (each way through it).
    ASSERT_FALSE((*rig)->Shape("a", {.bytes_per_sec = 100'000}));
    ASSERT_FALSE((*rig)->Shape("b", {}));
    auto slow = roundTrip(*c, 60'000);
    ASSERT_TRUE(slow);
    EXPECT_GE(*slow, 500ms);
    // 30 % loss on a's link: of 300 datagrams from a to b, about 210 arrive.
    ASSERT_FALSE((*rig)->Shape("a", {.loss_percent = 30}));
    std::shared_ptr<PacketConn> from, to;
    for (auto [host, addr, out] :
         {std::tuple{"a", "198.18.0.1:0", &from}, {"b", "198.18.0.2:0", &to}}) {
      ASSERT_FALSE((*rig)->In(host, [&] {
        auto l = ListenUDP(addr);
        ASSERT_TRUE(l) << l.error().Message();
        *out = *l;
      }));
      ASSERT_TRUE(*out);
    }
    for (int i = 0; i < 300; i++) {
      ASSERT_FALSE(from->WriteTo(AsBytes(std::string("d")), to->LocalAddr()));
      std::this_thread::sleep_for(1ms);
    }
    int arrived = 0;
    (void)to->SetReadDeadline(RealClock().Now() + 1s);
    for (std::uint8_t d[8]; to->ReadFrom(MutableByteView(d, sizeof d)); ++arrived) {
    }
    EXPECT_GT(arrived, 150);
    EXPECT_LT(arrived, 270);
    ASSERT_FALSE((*rig)->Shape("a", {}));
    EXPECT_TRUE((*rig)->Shape("zz", {})) << "no such host";

    // A cut drops everything: the connection's bytes go unanswered, a new dial fails.
    ASSERT_FALSE((*rig)->Cut("a", "b"));
    (void)c->SetDeadline(RealClock().Now() + 1500ms);
    ASSERT_FALSE(WriteString(*c, "x"));
    std::uint8_t b;
    EXPECT_TRUE(ReadFull(*c, MutableByteView(&b, 1))) << "a byte crossed the cut";
    bool dialed = true;
    ASSERT_FALSE((*rig)->In("a", [&] { dialed = DialTCP(Context(), echo.addr, 1s).has_value(); }));
    EXPECT_FALSE(dialed);
    ASSERT_FALSE((*rig)->Mend("a", "b"));
    // The byte sent during the cut arrives once it is mended (TCP sends it again).
    (void)c->SetDeadline(RealClock().Now() + 10s);
    EXPECT_FALSE(ReadFull(*c, MutableByteView(&b, 1)));
    (void)c->Close();

    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmd(entry.path() / "cmdline");
      std::string line((std::istreambuf_iterator<char>(cmd)), {});
      if (line.find("qelrig" + std::to_string(::getpid()) + "/") != std::string::npos)
        daemons.push_back(static_cast<platform::ProcessId>(std::stoul(name)));
    }
    EXPECT_EQ(daemons.size(), 4u) << "a hub and a filter for each link";
  }
  EXPECT_TRUE(ourNamespaces().empty());
  for (auto pid : daemons) EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << pid << " lives on";
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / ("qelrig" + std::to_string(::getpid()))));
}

TEST(NetRig, RemovesWhatACrashedRunLeft) {
  SKIP_WITHOUT_RIG();
  // The id of a process that has ended stands for a run that crashed with its rig made.
  platform::ProcessOptions t;
  t.program = "true";
  auto gone = platform::StartProcess(t);
  ASSERT_TRUE(gone);
  ASSERT_TRUE((*gone)->Wait());
  std::string ns = "qelrig" + std::to_string((*gone)->Pid()) + "-x";
  platform::ProcessOptions add;
  add.program = "/usr/sbin/ip";
  add.args = {"netns", "add", ns};
  auto made = platform::StartProcess(add);
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->Wait()->Success());
  // A process left behind in it.
  platform::ProcessOptions left;
  left.program = "/usr/sbin/ip";
  left.args = {"netns", "exec", ns, "sleep", "60"};
  left.end_with_owner = true;
  auto sleeper = platform::StartProcess(left);
  ASSERT_TRUE(sleeper);
  for (int i = 0; i < 100 && !fs::exists("/run/netns/" + ns); i++)
    std::this_thread::sleep_for(10ms);

  // (A rig made by another test at the same time may remove it first.)
  RemoveStaleRigs();
  EXPECT_FALSE(fs::exists("/run/netns/" + ns));
  EXPECT_TRUE((*sleeper)->WaitFor(5s)) << "the process left in it lives on";
}

}  // namespace
}  // namespace qel::netrig
