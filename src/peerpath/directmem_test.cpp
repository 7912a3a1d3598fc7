#include "peerpath/directmem.h"

#include <gtest/gtest.h>

#include <future>

#include "peerpath/drop.h"
#include "peerpath/netchange.h"

namespace qel::peerpath {
namespace {

using namespace std::chrono_literals;

// The block table is process-wide; each test uses peer ids of its own.

TEST(BlockTable, RememberAndExpire) {
  FakeClock clock;
  TimePoint now = clock.Now();
  EXPECT_FALSE(BlockedUntil("bt-a", now));
  RememberBlock("bt-a", now + 10s);
  RememberBlock("", now + 10s);        // ignored
  RememberBlock("bt-b", TimePoint{});  // ignored
  EXPECT_FALSE(BlockedUntil("", now));
  EXPECT_FALSE(BlockedUntil("bt-b", now));
  auto u = BlockedUntil("bt-a", now + 9s);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, now + 10s);
  // Replacing an entry takes the new time, even an earlier one.
  RememberBlock("bt-a", now + 5s);
  EXPECT_EQ(*BlockedUntil("bt-a", now), now + 5s);
  // An expired entry reports nothing and is deleted, so a later earlier 'now' finds nothing.
  EXPECT_FALSE(BlockedUntil("bt-a", now + 5s));
  EXPECT_FALSE(BlockedUntil("bt-a", now));
}

TEST(BlockTable, ClearRaisesEpoch) {
  FakeClock clock;
  RememberBlock("bt-c", clock.Now() + 1h);
  std::uint64_t e = Epoch();
  ClearDirectBlocks();
  EXPECT_EQ(Epoch(), e + 1);
  EXPECT_FALSE(BlockedUntil("bt-c", clock.Now()));
}

TEST(DirectGate, FastCloseBlockCarriesToNextSession) {
  FakeClock clock;
  directGate g("gate-next", clock);
  EXPECT_FALSE(g.blocked());
  g.block(kDirectBlock);
  EXPECT_TRUE(g.blocked());
  // The next session of the same peer in this process starts blocked.
  directGate next("gate-next", clock);
  EXPECT_TRUE(next.blocked());
  clock.Advance(kDirectBlock);
  EXPECT_FALSE(g.blocked());
  EXPECT_FALSE(directGate("gate-next", clock).blocked());
}

TEST(DirectGate, LongerBlockWins) {
  FakeClock clock;
  directGate g("gate-longer", clock);
  g.block(900s);
  g.block(60s);
  EXPECT_EQ(g.blockedUntilTime(), clock.Now() + 900s);
  EXPECT_EQ(*BlockedUntil("gate-longer", clock.Now()), clock.Now() + 900s);
  clock.Advance(899s);
  EXPECT_TRUE(g.blocked());
  EXPECT_FALSE(gateBlocked(nullptr));
}

TEST(DirectGate, CloseCounting) {
  struct Case {
    std::string kind;
    std::vector<Duration> gaps;  // time before each close
    bool blocks_at_last;
  } cases[] = {
      {"udp", {0s, 60s, 60s}, true},    {"relay_udp", {0s, 10s, 10s}, true},
      {"lan", {0s, 1s, 1s, 1s}, false}, {"relay", {0s, 1s, 1s}, false},
      {"udp", {0s, 100s, 81s}, false},  // the first close is then older than 180 s
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(n));
    FakeClock clock;
    directGate g("gate-count-" + std::to_string(n++), clock);
    bool last = false;
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      clock.Advance(c.gaps[i]);
      last = g.noteClose(c.kind);
      if (i + 1 < c.gaps.size()) {
        EXPECT_FALSE(last);
      }
    }
    EXPECT_EQ(last, c.blocks_at_last);
    EXPECT_EQ(g.blocked(), c.blocks_at_last);
    if (c.blocks_at_last) {
      EXPECT_EQ(g.blockedUntilTime(), clock.Now() + kDirectBlock);
      // The list was emptied: the next close starts counting again.
      clock.Advance(kDirectBlock);
      EXPECT_FALSE(g.noteClose(c.kind));
    }
  }
}

TEST(DirectGate, WaitStepsAtMostOneSecondAndSeesEpochChange) {
  FakeClock clock;
  directGate g("gate-wait", clock);
  g.block(kDirectBlock);
  auto f = std::async(std::launch::async, [&] { return g.wait(Context()); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  // A network change: the wait clears the gate within its next step of at most 1 s.
  ClearDirectBlocks();
  clock.Advance(1s);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(g.blocked());
}

TEST(DirectGate, WithoutWaitTheGateKeepsItsBlockAfterAChange) {
  FakeClock clock;
  directGate g("gate-keep", clock);
  g.block(kDirectBlock);
  ClearDirectBlocks();
  EXPECT_TRUE(g.blocked());  // the epoch is not looked at here
  EXPECT_FALSE(directGate("gate-keep", clock).blocked());
}

TEST(DirectGate, WaitReturnsWhenBlockExpiresOrContextEnds) {
  FakeClock clock;
  directGate g("gate-expire", clock);
  g.block(2500ms);
  auto f = std::async(std::launch::async, [&] { return g.wait(Context()); });
  for (int i = 0; i < 3 && f.wait_for(0s) != std::future_status::ready; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(1s);
  }
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  g.block(kDirectBlock);
  auto [ctx, cancel] = WithCancel(Context());
  auto f2 = std::async(std::launch::async, [&, ctx = ctx] { return g.wait(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  ASSERT_EQ(f2.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f2.get());
  EXPECT_FALSE(g.wait(ctx));  // not blocked, but the context has ended
}

TEST(Lease, OneDropPerLease) {
  auto l = registerLease("lease-a");
  RequestDrop("lease-a");
  RequestDrop("lease-a");
  EXPECT_EQ(l->ch.Size(), 1u);
  EXPECT_TRUE(l->ch.TryRecv());
  RequestDrop("lease-a");  // taken already; later requests do nothing
  EXPECT_FALSE(l->ch.TryRecv());
  RequestDrop("lease-none");  // no lease: nothing happens
  RequestDrop("");
  unregisterLease("lease-a", l);
}

TEST(Lease, UnregisterOnlyOwnLease) {
  auto first = registerLease("lease-b");
  auto second = registerLease("lease-b");  // replaces
  unregisterLease("lease-b", first);       // not the stored one: kept
  RequestDrop("lease-b");
  EXPECT_FALSE(first->ch.TryRecv());
  EXPECT_TRUE(second->ch.TryRecv());
  unregisterLease("lease-b", second);
  auto third = std::make_shared<lease>();
  RequestDrop("lease-b");
  EXPECT_FALSE(third->ch.TryRecv());
}

TEST(NetChange, Fingerprint) {
  std::vector<platform::InterfaceAddrs> ifs = {
      {"lo", true, true, {"127.0.0.1/8", "::1/128"}},
      {"eth0", true, false, {"192.168.1.5/24", "fe80::1/64"}},
      {"wlan0", false, false, {"10.0.0.2/8"}},  // down
      {"eth1", true, false, {"10.1.2.3/16"}},
  };
  EXPECT_EQ(networkFingerprint(ifs, "192.168.1.1#2"),
            "10.1.2.3/16,192.168.1.5/24,fe80::1/64|192.168.1.1#2");
  EXPECT_EQ(networkFingerprint(ifs, ""), "10.1.2.3/16,192.168.1.5/24,fe80::1/64|");
  EXPECT_EQ(networkFingerprint({ifs[0], ifs[2]}, ""), "");
  EXPECT_EQ(networkFingerprint({}, "10.0.0.1#3"), "|10.0.0.1#3");
}

// A forward table in the IP helper's layout.
Bytes Table(std::vector<std::array<std::uint32_t, 14>> rows, std::uint32_t count = 0) {
  Bytes b;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count ? count : static_cast<std::uint32_t>(rows.size()));
  for (auto& r : rows) {
    for (auto v : r) put(v);
  }
  return b;
}

// An address as the table holds it: its bytes in network order.
std::uint32_t A(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a | (b << 8) | (c << 16) | (d << 24));
}

std::array<std::uint32_t, 14> Row(std::uint32_t dest, std::uint32_t mask, std::uint32_t hop,
                                  std::uint32_t ifindex, std::uint32_t metric) {
  return {dest, mask, 0, hop, ifindex, 4, 3, 0, 0, metric, 0, 0, 0, 0};
}

TEST(NetChange, GatewayFromForwardTable) {
  EXPECT_EQ(gatewayFromForwardTable({}), "");
  EXPECT_EQ(gatewayFromForwardTable(Table({})), "");
  auto t = Table({
      Row(A(10, 0, 0, 0), A(255, 0, 0, 0), A(10, 0, 0, 1), 3, 1),  // not a default route
      Row(0, 0, 0, 4, 1),                                          // no next hop
      Row(0, 0, A(192, 168, 1, 1), 7, 25), Row(0, 0, A(192, 168, 2, 1), 9, 10),  // lowest metric
      Row(0, 0, A(192, 168, 3, 1), 11, 10),  // equal metric: the first one stays
  });
  EXPECT_EQ(gatewayFromForwardTable(t), "192.168.2.1#9");
  // A count larger than the rows returned: the missing rows are not read.
  auto short_table = Table({Row(0, 0, A(172, 16, 0, 1), 2, 5)}, 40);
  EXPECT_EQ(gatewayFromForwardTable(short_table), "172.16.0.1#2");
  short_table.pop_back();
  EXPECT_EQ(gatewayFromForwardTable(short_table), "");
}

TEST(NetChange, WatchClearsBlocksOnChangeButNotOnEmpty) {
  FakeClock clock;
  std::mutex mu;
  std::string fp = "10.0.0.2/8|10.0.0.1#2";
  auto source = [&] {
    std::lock_guard lk(mu);
    return fp;
  };
  auto set = [&](std::string v) {
    std::lock_guard lk(mu);
    fp = std::move(v);
  };
  auto [ctx, cancel] = WithCancel(Context());
  std::thread watch([&, ctx = ctx] { runNetworkWatch(ctx, source, clock); });
  auto tick = [&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(kNetworkWatchInterval);
  };

  std::uint64_t e0 = Epoch();
  tick();   // unchanged
  set("");  // all interfaces and the route gone: not a change
  tick();
  tick();
  set("10.0.0.2/8|10.0.0.1#2");  // back as before: compared with the last non-empty one
  tick();
  set("10.0.0.2/8|10.0.0.9#2");  // another gateway
  tick();
  ASSERT_TRUE(clock.WaitForTimers(1));  // the loop has taken the last fingerprint
  EXPECT_EQ(Epoch(), e0 + 1);
  set("10.0.0.2/8,10.0.0.3/8|10.0.0.9#2");  // an address gained
  tick();
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(Epoch(), e0 + 2);
  cancel();
  watch.join();
}

// The gateway read into the remembered buffer size is the one the whole table, asked for its
// size first, gives; on the first read and on later ones.
TEST(NetChange, TheGatewayReadAgainIsTheTablesGateway) {
  auto whole = [] {
    std::uint32_t size = 0;
    if (platform::GetIpForwardTable({}, &size, true) != platform::kErrorInsufficientBuffer)
      return std::string("<no table>");
    Bytes buf(size);
    if (platform::GetIpForwardTable(buf, &size, true) != platform::kNoError)
      return std::string("<no table>");
    buf.resize(size);
    return gatewayFromForwardTable(buf);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(defaultGateway(), whole()) << i;
}

TEST(NetChange, ThisMachineHasAFingerprint) {
  // Loopback is left out; whatever the machine has, the text has its "|" once it is non-empty.
  std::string fp = currentFingerprint();
  if (!fp.empty()) {
    EXPECT_NE(fp.find('|'), std::string::npos);
    EXPECT_EQ(fp.find("127.0.0.1/"), std::string::npos);
  }
}

}  // namespace
}  // namespace qel::peerpath
