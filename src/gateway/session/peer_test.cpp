// The peer link's staging, path bookkeeping, blocks, waits and closed-session watch, on a test
// clock; the offer and session calls go to the local control server.
#include "gateway/session/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/net.h"
#include "base/pipe.h"
#include "controlserver/server.h"
#include "netutil/http.h"
#include "peerpath/directmem.h"
#include "peerpath/host.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;

// A test clock for tasks the session leaves running after the test (detached, ending soon
// after their context): it must outlive them, so it is never freed.
FakeClock& lastingClock() {
  // Kept where the leak checker sees them: they are meant to last, not lost.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<FakeClock>>();
  std::lock_guard lk(mu);
  return *kept->emplace_back(std::make_unique<FakeClock>());
}

std::string freshPeer() {
  static std::atomic<int> n{0};
  return "peer-test-" + std::to_string(++n);
}

// A link on a test clock with no network behind it.
peerLinkPtr bareLink(FakeClock& clock) {
  auto l = std::make_shared<peerLink>();
  l->clock = &clock;
  l->peerID = freshPeer();
  l->sessionID = "s-1";
  l->key = Bytes(32, 7);
  l->epoch = peerpath::Epoch();
  return l;
}

// Whether the far end of a pipe sees its near end closed.
bool closedEnd(const ConnPtr& far) {
  (void)far->SetReadDeadline(RealClock().Now() + 2s);
  Bytes b(1);
  auto r = far->Read(b);
  return !r;
}

TEST(PeerLinkTest, StagingPrefersDirectAndNeverReplacesIt) {
  struct Case {
    std::string first, second, kept;
  } cases[] = {
      {"relay_udp", "udp", "udp"},
      {"relay_udp", "lan", "lan"},
      {"udp", "relay_udp", "udp"},
      {"lan", "udp", "lan"},
      {"relay_udp", "relay_udp", "relay_udp"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto l = bareLink(clock);
    auto [a, a_far] = Pipe();
    auto [b, b_far] = Pipe();
    l->stage(a, c.first);
    l->stage(b, c.second);
    const bool secondKept = c.kept == c.second && c.first != c.second;
    EXPECT_EQ(l->stagedKind(), c.kept) << c.first << "," << c.second;
    EXPECT_EQ(l->pathKind(), c.kept) << c.first << "," << c.second;
    // The loser is closed; the staged one stays open until taken.
    EXPECT_TRUE(closedEnd(secondKept ? ConnPtr(a_far) : ConnPtr(b_far)));
    auto t = l->take();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->first.get(), secondKept ? b.get() : a.get());
    EXPECT_EQ(t->second, c.kept);
    EXPECT_FALSE(l->take());
    // One pending signal absorbs the second posting.
    EXPECT_TRUE(l->upgrade.TryRecv());
    EXPECT_FALSE(l->upgrade.TryRecv());
    (void)t->first->Close();
  }
}

TEST(PeerLinkTest, FailedDirectAttemptsAreSpacedTwoThenThirtySeconds) {
  FakeClock clock;
  auto l = bareLink(clock);
  std::lock_guard lk(l->mu);
  for (Duration want : {2s, 30s, 2s, 30s}) {
    TimePoint now = clock.Now();
    l->armDirectFailure(now);
    EXPECT_EQ(l->directAfter - now, want);
    clock.Advance(want);
  }
  l->armDirectSuccess();
  EXPECT_EQ(l->directAfter, TimePoint{});
  EXPECT_EQ(l->directFails, 0);
}

TEST(PeerLinkTest, HuntCountsAsPausedOnlyForLongWaits) {
  FakeClock clock;
  auto l = bareLink(clock);
  EXPECT_FALSE(l->directHuntPaused(clock.Now()));
  {
    std::lock_guard lk(l->mu);
    l->armDirectFailure(clock.Now());
  }
  EXPECT_FALSE(l->directHuntPaused(clock.Now()));  // the 2 s retry
  {
    std::lock_guard lk(l->mu);
    l->armDirectFailure(clock.Now());
  }
  EXPECT_TRUE(l->directHuntPaused(clock.Now()));  // the 30 s wait
  clock.Advance(2s);
  EXPECT_FALSE(l->directHuntPaused(clock.Now()));  // 28 s left
  l->noteUnproven();
  EXPECT_TRUE(l->directHuntPaused(clock.Now()));
}

// A sequence of paths, each held for a while, then whether the host ends up blocked.
TEST(PeerLinkTest, FallsFromUDPPathsBlockTheHost) {
  struct Step {
    std::string kind;
    Duration held;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool blocked;
  } cases[] = {
      {"fast fall from udp", {{"udp", 1s}, {"relay", 0s}}, true},
      {"fast fall from relay_udp", {{"relay_udp", 2900ms}, {"relay", 0s}}, true},
      {"fast fall from lan", {{"lan", 1s}, {"relay", 0s}}, false},
      {"one slow fall", {{"udp", 5s}, {"relay", 0s}}, false},
      {"three slow falls in 180 s",
       {{"udp", 5s}, {"relay", 10s}, {"udp", 5s}, {"relay", 10s}, {"relay_udp", 5s}, {"relay", 0s}},
       true},
      {"three slow falls spread out",
       {{"udp", 5s}, {"relay", 100s}, {"udp", 5s}, {"relay", 100s}, {"udp", 5s}, {"relay", 0s}},
       false},
      {"three lan falls",
       {{"lan", 1s}, {"relay", 1s}, {"lan", 1s}, {"relay", 1s}, {"lan", 1s}, {"relay", 0s}},
       false},
      {"udp to relay_udp is no fall", {{"udp", 1s}, {"relay_udp", 0s}}, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto l = bareLink(clock);
    for (const auto& s : c.steps) {
      l->note(s.kind);
      clock.Advance(s.held);
    }
    auto until = peerpath::BlockedUntil(l->peerID, clock.Now());
    EXPECT_EQ(until.has_value(), c.blocked) << c.name;
    std::lock_guard lk(l->mu);
    EXPECT_EQ(l->directAfter > clock.Now() + 800s, c.blocked) << c.name;
    EXPECT_EQ(l->relayAfter > clock.Now() + 800s, c.blocked) << c.name;
  }
}

// The carrier's fall-backs as the session reports them: a path carries the stream ('n', noted
// when proven), a connection is staged ('s'), or the stream falls back from the kind given ('f',
// having carried it since that kind was noted); each step is followed by its pause.
TEST(PeerLinkTest, AFallBackIsJudgedByThePathThatFell) {
  struct Step {
    char op;
    std::string kind;
    Duration held;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool blocked;
    std::string after;  // the link's kind at the end
  } cases[] = {
      {"relay_udp replaced by a staged udp",
       {{'n', "relay_udp", 60s}, {'s', "udp", 300ms}, {'f', "relay_udp", 0s}},
       false,
       "udp"},
      {"a young relay_udp replaced by a staged udp",
       {{'n', "relay_udp", 1s}, {'s', "udp", 100ms}, {'f', "relay_udp", 0s}},
       false,
       "udp"},
      {"udp replaced by a staged lan",
       {{'n', "udp", 1s}, {'s', "lan", 200ms}, {'f', "udp", 0s}},
       false,
       "lan"},
      {"udp that fell 2 s after it came up", {{'n', "udp", 2s}, {'f', "udp", 0s}}, true, "relay"},
      {"relay_udp that fell after 2.9 s",
       {{'n', "relay_udp", 2900ms}, {'f', "relay_udp", 0s}},
       true,
       "relay"},
      {"staged long ago, proven, fell 2 s later",
       {{'s', "udp", 10s}, {'n', "udp", 2s}, {'f', "udp", 0s}},
       true,
       "relay"},
      {"relay_udp that fell after a minute",
       {{'n', "relay_udp", 60s}, {'f', "relay_udp", 0s}},
       false,
       "relay"},
      {"three slow falls in 180 s",
       {{'n', "udp", 5s},
        {'f', "udp", 10s},
        {'n', "udp", 5s},
        {'f', "udp", 10s},
        {'n', "relay_udp", 5s},
        {'f', "relay_udp", 0s}},
       true,
       "relay"},
      {"lan that fell at once", {{'n', "lan", 1s}, {'f', "lan", 0s}}, false, "relay"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto l = bareLink(clock);
    l->note("relay");
    std::map<std::string, TimePoint> provenAt;
    std::vector<ConnPtr> far;
    for (const auto& s : c.steps) {
      if (s.op == 'n') {
        l->note(s.kind);
        provenAt[s.kind] = clock.Now();
      } else if (s.op == 's') {
        auto [near, other] = Pipe();
        far.push_back(other);
        l->stage(near, s.kind);
      } else {
        l->noteFallBack(s.kind, clock.Now() - provenAt[s.kind]);
      }
      clock.Advance(s.held);
    }
    auto until = peerpath::BlockedUntil(l->peerID, clock.Now());
    EXPECT_EQ(until.has_value(), c.blocked) << c.name;
    EXPECT_EQ(l->pathKind(), c.after) << c.name;
    std::lock_guard lk(l->mu);
    EXPECT_EQ(l->directAfter > clock.Now() + 800s, c.blocked) << c.name;
    if (l->pending) (void)l->pending->Close();
  }
}

TEST(PeerLinkTest, LosingADirectPathWaitsASecondAndRestartsTheCount) {
  FakeClock clock;
  auto l = bareLink(clock);
  std::lock_guard lk(l->mu);
  l->armDirectFailure(clock.Now());
  l->notePathLocked("lan", clock.Now());
  l->noteDirectDropLocked(clock.Now());
  EXPECT_TRUE(l->sawDirect);
  l->notePathLocked("relay", clock.Now());
  l->directAfter = {};
  l->noteDirectDropLocked(clock.Now());
  EXPECT_FALSE(l->sawDirect);
  EXPECT_EQ(l->directFails, 0);
  EXPECT_EQ(l->directAfter, clock.Now() + 1s);
  // Only once per loss.
  clock.Advance(5s);
  l->noteDirectDropLocked(clock.Now());
  EXPECT_LT(l->directAfter, clock.Now());
}

TEST(PeerLinkTest, ANetworkChangeClearsTheWaitsButNotTheHistory) {
  FakeClock clock;
  auto l = bareLink(clock);
  {
    std::lock_guard lk(l->mu);
    l->lanTried = true;
    l->armDirectFailure(clock.Now());
    l->directCloses.push_back(clock.Now());
  }
  l->noteUnproven();
  l->releaseIfNetworkChanged();  // same epoch: nothing changes
  {
    std::lock_guard lk(l->mu);
    EXPECT_NE(l->directAfter, TimePoint{});
  }
  peerpath::ClearDirectBlocks();
  l->releaseIfNetworkChanged();
  std::lock_guard lk(l->mu);
  EXPECT_EQ(l->directAfter, TimePoint{});
  EXPECT_EQ(l->relayAfter, TimePoint{});
  EXPECT_TRUE(l->directCloses.empty());
  EXPECT_EQ(l->directFails, 1);
  EXPECT_TRUE(l->lanTried);
  EXPECT_FALSE(peerpath::BlockedUntil(l->peerID, clock.Now()));
}

// Links against the local control server: the operator's session and its offer.
class PeerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cs = controlserver::ControlServer::Start();
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = std::move(*cs);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
    auto d = cs_->CreateDevice({freshPeer(), "", "PC-1"});
    ASSERT_TRUE(d);
    dev_ = *d;
    client_ = api::Client::New(cs_->HTTPURL());
    ASSERT_TRUE(client_->Login("op@example.org", "secret1", ""));
  }
  std::string newSession() {
    auto s = client_->CreateSession(dev_.id, "screen", false, 0, "");
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->id : "";
  }
  std::size_t peerReads(const std::string& sid) {
    std::size_t n = 0;
    for (const auto& r : cs_->Requests())
      n += r.method == "GET" && r.path == "/api/sessions/" + sid + "/peer";
    return n;
  }

  std::size_t posts(const std::string& sid, std::string_view has = "") {
    std::size_t n = 0;
    for (const auto& r : cs_->Requests())
      n += r.method == "POST" && r.path == "/api/sessions/" + sid + "/peer" &&
           r.body.find(has) != std::string::npos;
    return n;
  }
  // What the host agent publishes for a session.
  void publish(const std::string& sid, std::vector<std::string> lan, const std::string& udp) {
    std::string body = DumpJson(nlohmann::json{{"session_id", sid}, {"lan", lan}, {"udp", udp}});
    auto r = netutil::NewRequest("POST", cs_->HTTPURL() + "/api/agent/peer", body);
    ASSERT_TRUE(r);
    r->header.Set("Content-Type", "application/json");
    r->header.Set("X-Agent-Token", dev_.token);
    auto resp = netutil::HTTPClient(false, 5s).Do(Context(), *r);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
  }
  // A link of the session with the offer's key and no task of its own, on clock.
  peerLinkPtr linkFor(const std::string& sid, FakeClock& clock) {
    auto offer = client_->GetPeer(sid);
    EXPECT_TRUE(offer);
    auto l = std::make_shared<peerLink>();
    l->client = client_;
    l->clock = &clock;
    l->peerID = dev_.id;
    l->sessionID = sid;
    l->key = *Base64Decode(offer->key);
    l->epoch = peerpath::Epoch();
    l->udpLocal = "127.0.0.1:0";
    l->timing.punch = 100ms;
    return l;
  }

  // The host's LAN listener of a session: it proves every connection with the hello as the host,
  // or while cut closes it unanswered; it counts the connections it takes.
  struct LANHost {
    LANHost(PeerServerTest& t, const std::string& sid)
        : key(*Base64Decode(t.client_->GetPeer(sid)->key)), ln(ListenTCP("127.0.0.1:0")) {
      if (!ln) return;
      acceptor = std::thread([this, sid] {
        while (auto c = (*ln)->Accept()) {
          dials++;
          if (cut.load()) {
            (void)(*c)->Close();
            continue;
          }
          auto sealed = peerpath::Handshake(*c, key, sid, true);
          if (sealed) (void)(*sealed)->Close();
        }
      });
    }
    ~LANHost() { Stop(); }
    void Stop() {
      if (ln) (void)(*ln)->Close();
      if (acceptor.joinable()) acceptor.join();
    }
    Bytes key;
    Result<std::unique_ptr<Listener>> ln;
    std::atomic<bool> cut{false};
    std::atomic<int> dials{0};
    std::thread acceptor;
  };

  std::unique_ptr<controlserver::ControlServer> cs_;
  controlserver::Device dev_;
  std::shared_ptr<api::Client> client_;
};

TEST_F(PeerServerTest, TheLANIsTriedOnceAndAnOfferWithoutUDPCountsNoFailure) {
  cs_->Engine().OfferPaths(true, false);
  std::string sid = newSession();
  // A LAN listener that takes connections and never says hello.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::atomic<int> accepted{0};
  std::thread acceptor([&] {
    while (auto c = (*ln)->Accept()) {
      accepted++;
      (void)(*c)->Close();
    }
  });
  publish(sid, {(*ln)->Address().address}, "");
  FakeClock clock;
  auto l = linkFor(sid, clock);
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_EQ(probePass(ctx, l), 1s);
  EXPECT_EQ(probePass(ctx, l), 1s);
  (void)(*ln)->Close();
  acceptor.join();
  EXPECT_EQ(accepted.load(), 1);
  std::lock_guard lk(l->mu);
  EXPECT_TRUE(l->lanTried);
  EXPECT_EQ(l->directFails, 0);
  EXPECT_EQ(l->directAfter, TimePoint{});
  EXPECT_FALSE(l->pending);
}

// A session on the LAN whose path is cut (connections reach nothing that answers the hello)
// tries the LAN again on every attempt, spaced 2 s and 15 s, and is back on it within 20 s of
// the cut's end even when the cut ends just after a failed attempt: the attempts' own time
// (LAN dials, STUN, punching) still fits within 35 s.
TEST_F(PeerServerTest, ALostLANIsTriedAgainAndRegainedSoonAfterTheCutEnds) {
  cs_->Engine().OfferPaths(true, false);
  std::string sid = newSession();
  LANHost lan(*this, sid);
  ASSERT_TRUE(lan.ln);
  auto& ln = lan.ln;
  auto& cut = lan.cut;
  auto& dials = lan.dials;
  auto silent = ListenUDP("127.0.0.1:0");  // the host's UDP: punching never gets an answer
  ASSERT_TRUE(silent);
  publish(sid, {(*ln)->Address().address}, (*silent)->LocalAddr().String());
  FakeClock clock;
  auto l = linkFor(sid, clock);
  auto [ctx, cancel] = WithCancel(Context());
  auto pass = [&] { clock.Advance(probePass(ctx, l)); };
  pass();
  auto first = l->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "lan");
  (void)first->first->Close();
  l->note("lan");
  pass();
  // The cut: the carrier falls back to the relay.
  cut = true;
  l->note("relay");
  TimePoint longWait{};
  for (int i = 0; i < 60 && longWait == TimePoint{}; ++i) {
    Duration pause = probePass(ctx, l);
    {
      std::lock_guard lk(l->mu);
      if (l->directAfter - clock.Now() > 10s) longWait = clock.Now();
    }
    clock.Advance(pause);
  }
  ASSERT_NE(longWait, TimePoint{}) << "two failed attempts in a row";
  {
    std::lock_guard lk(l->mu);
    EXPECT_EQ(l->directAfter - longWait, 15s);
  }
  EXPECT_EQ(dials.load(), 3) << "the first connection and one LAN dial per failed attempt";
  cut = false;  // just after the failed attempt
  std::optional<std::pair<ConnPtr, std::string>> back;
  while (!back && clock.Now() - longWait < 40s) {
    pass();
    back = l->take();
  }
  ASSERT_TRUE(back) << "the LAN was never tried again";
  EXPECT_EQ(back->second, "lan");
  EXPECT_LE(clock.Now() - longWait, 20s);
  (void)back->first->Close();
}

// A session that fell from a cut LAN to punched UDP dials the LAN again every 15 s and goes
// back to it once it answers, but not while direct paths to the host are paused; a link whose
// LAN never carried the session leaves UDP alone.
TEST_F(PeerServerTest, ASessionOnUDPReturnsToTheLANThatCarriedIt) {
  cs_->Engine().OfferPaths(true, false);
  std::string sid = newSession();
  LANHost lan(*this, sid);
  ASSERT_TRUE(lan.ln);
  lan.cut = true;
  auto& ln = lan.ln;
  auto& cut = lan.cut;
  auto& dials = lan.dials;
  publish(sid, {(*ln)->Address().address}, "");
  auto [ctx, cancel] = WithCancel(Context());
  {
    FakeClock clock;
    auto never = linkFor(sid, clock);
    never->note("udp");
    probePass(ctx, never);
    clock.Advance(60s);
    probePass(ctx, never);
    EXPECT_EQ(dials.load(), 0) << "a LAN that never carried the session is not dialled from UDP";
  }
  FakeClock clock;
  auto l = linkFor(sid, clock);
  {
    std::lock_guard lk(l->mu);
    l->lanTried = l->lanWorked = true;
  }
  l->note("udp");
  EXPECT_EQ(probePass(ctx, l), 1s);
  EXPECT_EQ(dials.load(), 1) << "dialled at once on UDP";
  EXPECT_FALSE(l->take());
  cut = false;
  clock.Advance(14s);
  probePass(ctx, l);
  EXPECT_EQ(dials.load(), 1) << "not again before 15 s";
  EXPECT_FALSE(l->take());
  clock.Advance(1s);
  probePass(ctx, l);
  EXPECT_EQ(dials.load(), 2);
  auto back = l->take();
  ASSERT_TRUE(back) << "the LAN answered but was not staged";
  EXPECT_EQ(back->second, "lan");
  EXPECT_GE(posts(sid, "\"lan\""), 1u);
  (void)back->first->Close();

  // While direct paths to the host are paused the LAN waits too, as the direct attempt does.
  FakeClock bclock;
  auto paused = linkFor(sid, bclock);
  {
    std::lock_guard lk(paused->mu);
    paused->lanTried = paused->lanWorked = true;
  }
  paused->note("udp");
  paused->noteUnproven();
  const int before = dials.load();
  probePass(ctx, paused);
  bclock.Advance(899s);
  probePass(ctx, paused);
  EXPECT_EQ(dials.load(), before) << "the LAN was dialled during the pause";
  bclock.Advance(1s);
  probePass(ctx, paused);
  EXPECT_EQ(dials.load(), before + 1);
  auto after = paused->take();
  ASSERT_TRUE(after) << "the LAN was not staged once the pause ended";
  EXPECT_EQ(after->second, "lan");
  (void)after->first->Close();
}

TEST_F(PeerServerTest, TheViewersAddressIsPostedOnlyWhenFoundAnew) {
  cs_->Engine().OfferPaths(true, false);
  std::string sid = newSession();
  // A host address that never answers: every punch fails.
  auto silent = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(silent);
  publish(sid, {}, (*silent)->LocalAddr().String());
  FakeClock clock;
  auto l = linkFor(sid, clock);
  auto [ctx, cancel] = WithCancel(Context());
  auto addressPosts = [&] { return posts(sid, "127.0.0.1:"); };
  probePass(ctx, l);
  EXPECT_EQ(addressPosts(), 1u);
  EXPECT_TRUE(cs_->GetSession(sid)->peer.viewer_udp.starts_with("127.0.0.1:"));
  // The 2 s retry reuses the socket and its address: nothing is posted.
  EXPECT_EQ(probePass(ctx, l), 1s);  // still waiting
  clock.Advance(2s);
  probePass(ctx, l);
  EXPECT_EQ(addressPosts(), 1u);
  {
    std::lock_guard lk(l->mu);
    EXPECT_EQ(l->directAfter - clock.Now(), 30s);  // the second failure in a row
  }
  // Past the reuse limit the address is found and posted again.
  clock.Advance(30s);
  probePass(ctx, l);
  EXPECT_EQ(addressPosts(), 2u);
  cancel();
  probe(ctx, l);  // a finished probe closes the held socket
  std::lock_guard lk(l->mu);
  EXPECT_FALSE(l->punchConn);
}

TEST_F(PeerServerTest, AFailedRelayedDialWaitsThirtySeconds) {
  cs_->Engine().OfferPaths(false, true);
  std::string sid = newSession();
  FakeClock clock;
  auto l = linkFor(sid, clock);
  // The relay drops binds signed with another key: the bind never completes.
  l->key = Bytes(32, 9);
  l->timing.relayBind = 200ms;
  auto [ctx, cancel] = WithCancel(Context());
  tryRelay(ctx, l);
  {
    std::lock_guard lk(l->mu);
    EXPECT_EQ(l->relayAfter - clock.Now(), 30s);
  }
  std::size_t reads = peerReads(sid);
  clock.Advance(29s);
  tryRelay(ctx, l);
  EXPECT_EQ(peerReads(sid), reads);  // not due: the offer is not even read
  clock.Advance(1s);
  tryRelay(ctx, l);
  EXPECT_EQ(peerReads(sid), reads + 1);
}

TEST_F(PeerServerTest, AnOfferOfASealedRelayAloneSealsAndHuntsNothing) {
  std::string sid = newSession();
  FakeClock& clock = lastingClock();
  auto [ctx, cancel] = WithCancel(Context());
  auto l = preparePeer(ctx, client_, sid, dev_.id, cancel, false, {.clock = &clock});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->wantsSeal());
  // No task runs: nothing waits on the clock and the offer is not read again.
  EXPECT_FALSE(clock.WaitForTimers(1, 300ms));
  EXPECT_EQ(peerReads(sid), 1u);
  cancel();
  // Without a client or an id there is no link.
  EXPECT_FALSE(preparePeer(Context(), nullptr, sid, dev_.id, nullptr));
  EXPECT_FALSE(preparePeer(Context(), client_, "", dev_.id, nullptr));
}

// An offer whose key is not 32 bytes gives no link (and so no sealing); a staged connection that
// is not taken holds every attempt back, the offer is not even read.
TEST_F(PeerServerTest, ABadKeyGivesNoLinkAndAStagedConnectionHoldsEveryAttempt) {
  std::string sid = newSession();
  auto offer = client_->GetPeer(sid);
  ASSERT_TRUE(offer);
  for (std::string key : {std::string("AAAA"), Base64Encode(Bytes(31, 1)), std::string("!!")}) {
    nlohmann::json body{{"enabled", true}, {"relay", true},       {"relay_wrap", true},
                        {"key", key},      {"stun", offer->stun}, {"lan", offer->lan}};
    cs_->Script({"GET", "/api/sessions/" + sid + "/peer", 200, body.dump(), "application/json", 1});
    EXPECT_FALSE(preparePeer(Context(), client_, sid, dev_.id, nullptr)) << key;
  }
  FakeClock clock;
  auto l = linkFor(sid, clock);
  auto [a, a_far] = Pipe();
  l->stage(a, "relay_udp");
  std::size_t reads = peerReads(sid);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(probePass(Context(), l), 1s);
    clock.Advance(1s);
  }
  EXPECT_EQ(peerReads(sid), reads);
  EXPECT_TRUE(l->take());
}

TEST_F(PeerServerTest, ALinkToABlockedHostStartsPausedAndTriesNothing) {
  cs_->Engine().OfferPaths(true, true);
  std::string sid = newSession();
  FakeClock& clock = lastingClock();
  peerpath::RememberBlock(dev_.id, clock.Now() + 900s);
  auto [ctx, cancel] = WithCancel(Context());
  auto l = preparePeer(ctx, client_, sid, " " + dev_.id + " ", cancel, false, {.clock = &clock});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->peerID, dev_.id);
  EXPECT_TRUE(l->directHuntPaused(clock.Now()));
  // The probe waits (on the test clock) without reading the offer or binding at the relay.
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_EQ(peerReads(sid), 1u);
  EXPECT_TRUE(cs_->RelayBindings().empty());
  cancel();
}

TEST_F(PeerServerTest, TheClosedWatchPostsThePathAndEndsAClosedSession) {
  std::string sid = newSession();
  FakeClock clock;
  auto l = linkFor(sid, clock);
  std::atomic<int> ended{0};
  l->end = [&] { ended++; };
  closedWatch w;
  // On the relay the watch does nothing.
  l->note("relay");
  EXPECT_FALSE(watchTick(l, w));
  EXPECT_EQ(posts(sid), 0u);
  l->note("udp");
  EXPECT_FALSE(watchTick(l, w));
  EXPECT_EQ(posts(sid), 1u);
  clock.Advance(5s);
  EXPECT_FALSE(watchTick(l, w));
  clock.Advance(5s);
  EXPECT_FALSE(watchTick(l, w));
  EXPECT_EQ(posts(sid), 1u);  // re-posted only 15 s apart
  clock.Advance(5s);
  EXPECT_FALSE(watchTick(l, w));
  EXPECT_EQ(posts(sid), 2u);
  // A resume silences it.
  l->beginReplace();
  ASSERT_FALSE(cs_->CloseSession(sid));
  EXPECT_FALSE(watchTick(l, w));
  EXPECT_FALSE(l->sessionClosed());
  l->follow(sid);
  l->note("udp");
  EXPECT_TRUE(l->sessionClosed());
  EXPECT_TRUE(watchTick(l, w));
  EXPECT_EQ(ended.load(), 1);
  // A session the server does not know is closed too, also when its refusal is not a 404.
  l->follow("no-such-session");
  EXPECT_TRUE(l->sessionClosed());
  std::string other = newSession();
  l->follow(other);
  cs_->Script({"GET", "/api/sessions/" + other, 403, R"({"error":"Session not found"})",
               "application/json", 1});
  EXPECT_TRUE(l->sessionClosed());
  cs_->Script({"GET", "/api/sessions/" + other, 500, R"({"error":"busy"})", "application/json", 1});
  EXPECT_FALSE(l->sessionClosed());
  EXPECT_FALSE(l->sessionClosed());
}

TEST_F(PeerServerTest, AResumeDropsTheStagedConnectionAndFollowsTheNewOffer) {
  std::string sid = newSession();
  FakeClock clock;
  auto l = linkFor(sid, clock);
  auto [a, a_far] = Pipe();
  l->stage(a, "udp");
  l->beginReplace();
  EXPECT_TRUE(closedEnd(a_far));
  EXPECT_FALSE(l->take());
  std::string next = newSession();
  l->follow(next);
  EXPECT_EQ(l->id(), next);
  EXPECT_EQ(l->pathKind(), "");
  auto offer = client_->GetPeer(next);
  ASSERT_TRUE(offer);
  auto [key, id] = l->helloArgs();
  EXPECT_EQ(Base64Encode(key), offer->key);
  EXPECT_TRUE(l->wantsSeal());
  l->follow("");  // ignored
  EXPECT_EQ(l->id(), next);
  // A new session whose offer cannot be read keeps nothing of the old key or sealing.
  l->follow("no-such-session");
  EXPECT_FALSE(l->wantsSeal());
  EXPECT_TRUE(l->helloArgs().first.empty());
  l->follow(newSession());
  EXPECT_TRUE(l->wantsSeal());
}

TEST_F(PeerServerTest, DirectPathsCountAsOfferedUnlessTheOfferSaysNo) {
  FakeClock clock;
  std::string plain = newSession();
  cs_->Engine().OfferPaths(true, false);
  std::string direct = newSession();
  EXPECT_FALSE(linkFor(plain, clock)->directOffered());
  auto l = linkFor(direct, clock);
  EXPECT_TRUE(l->directOffered());
  // An offer that cannot be read does not rule them out.
  l->sessionID = "no-such-session";
  EXPECT_TRUE(l->directOffered());
}

}  // namespace
}  // namespace qel::session
