// The message carrier over in-memory pipes: the proof's timings on the test clock, promotion,
// superseded offers, fall-back, frames kept from the proof, droppable writes, whole-frame
// writes, the inbound queue's limit, deadlines, keep-alives and close; delivery across path
// changes: a silent direct path, copies and late frames, a replaced path under load.
#include "screen/carrier/carrier.h"
#include "base/textwriter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "base/pipe.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

bool carrierRecord(std::uint8_t type) {
  return type == MsgCarrierAck || type == MsgCarrierSeq;
}

Bytes u64Of(std::uint64_t v) {
  Bytes b;
  PutU64(b, v);
  return b;
}

// The far end of a direct connection under proof: answers the n-th probe after delays[n] of
// test time (no answer for a negative delay; later probes at once), with the carrier's version
// when versioned, and can send stream frames before a given answer. It proves the connection
// too, as every carrier does: each of the first two probes it sees is met by one of its own.
// Records are not kept.
class prober {
 public:
  prober(std::shared_ptr<PipeConn> conn, FakeClock& clock, std::vector<Duration> delays,
         bool versioned = false, bool probes = true)
      : conn_(std::move(conn)),
        clock_(clock),
        delays_(std::move(delays)),
        versioned_(versioned),
        probes_(probes) {
    t_ = std::thread([this] { run(); });
  }
  ~prober() {
    (void)conn_->Close();
    t_.join();
  }
  // Frames sent just before the answer to probe n.
  void Before(int n, std::vector<Msg> frames) {
    std::lock_guard lk(mu_);
    before_[n] = std::move(frames);
  }
  // Waits until probe n (from 0) has been seen and its answer is armed.
  bool Seen(int n, Duration wait = kWait) {
    for (auto v = seen_.RecvFor(wait); v; v = seen_.RecvFor(wait))
      if (*v == n) return true;
    return false;
  }
  std::vector<Msg> Received() {
    std::lock_guard lk(mu_);
    return got_;
  }
  PipeConn& conn() { return *conn_; }

 private:
  void run() {
    int n = 0;
    while (true) {
      auto m = ReadMsg(*conn_);
      if (!m) return;
      if (m->type == MsgPong || carrierRecord(m->type)) continue;
      if (m->type != MsgPing) {
        std::lock_guard lk(mu_);
        got_.push_back(std::move(*m));
        continue;
      }
      std::vector<Msg> before;
      {
        std::lock_guard lk(mu_);
        before = before_[n];
      }
      Bytes answer;
      if (versioned_) answer.push_back(carrierVersion);
      if (probes_ && n < carrierProveRounds) (void)WriteMsg(*conn_, MsgPing, answer);
      for (const auto& f : before) (void)WriteMsg(*conn_, f.type, f.payload);
      if (n >= static_cast<int>(delays_.size())) {
        (void)WriteMsg(*conn_, MsgPong, answer);
      } else if (delays_[n] >= Duration::zero()) {
        clock_.AfterFunc(delays_[n], [c = conn_, answer] { (void)WriteMsg(*c, MsgPong, answer); });
      }
      seen_.Send(n++);
    }
  }
  std::shared_ptr<PipeConn> conn_;
  FakeClock& clock_;
  std::vector<Duration> delays_;
  bool versioned_;
  bool probes_;
  std::mutex mu_;
  std::map<int, std::vector<Msg>> before_;
  std::vector<Msg> got_;
  Chan<int> seen_{16};
  std::thread t_;
};

// Carriers' tasks end a little after the carrier closes and may still read its clock then, so
// every test clock lives as long as the process.
FakeClock& testClock() {
  static auto* clocks = new std::vector<std::unique_ptr<FakeClock>>;
  static std::mutex mu;
  std::lock_guard lk(mu);
  return *clocks->emplace_back(std::make_unique<FakeClock>());
}

class Carrier : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = Pipe();
    relayFar = b;
    carrier = NewMsgCarrier(a, clock);
    carrier->SetLogger(Logger(logs));
    // The callbacks hold their own handle of the channel: a carrier's task may outlive the test.
    events = Chan<std::string>(16);
    carrier->OnReady([ev = events](std::string kind) { ev.TrySend("ready " + kind); });
    carrier->OnUnproven([ev = events](std::string kind) { ev.TrySend("unproven " + kind); });
    carrier->OnDetach([ev = events](std::string kind, TimePoint) { ev.TrySend("detach " + kind); });
  }
  void TearDown() override {
    (void)carrier->Close();
    (void)relayFar->Close();
  }
  std::string Event() { return events.RecvFor(kWait).value_or("none"); }
  bool NoEvent() { return !events.RecvFor(std::chrono::milliseconds(50)); }

  // Offers a fresh direct pipe whose far end answers with delays; runs the rounds on the clock.
  std::unique_ptr<prober> Offer(std::vector<Duration> delays, std::string kind = "lan",
                                bool run = true, bool versioned = false) {
    auto [a, b] = Pipe();
    auto p = std::make_unique<prober>(b, clock, delays, versioned);
    carrier->AttachDirect(a, kind);
    if (run) {
      for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_TRUE(p->Seen(static_cast<int>(i)));
        clock.Advance(delays[i] >= Duration::zero() ? delays[i] : carrierProveFast);
      }
    }
    return p;
  }
  // The next stream frame on the relay; the carrier's own records are passed over.
  std::optional<Msg> RelayNext(Duration wait = std::chrono::milliseconds(100)) {
    (void)relayFar->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    auto m = ReadMsg(*relayFar);
    while (m && carrierRecord(m->type)) m = ReadMsg(*relayFar);
    (void)relayFar->SetReadDeadline(kNoDeadline);
    if (!m) return std::nullopt;
    return *m;
  }

  FakeClock& clock = testClock();
  std::shared_ptr<TextWriter> logs = std::make_shared<TextWriter>();
  std::shared_ptr<PipeConn> relayFar;
  MsgCarrierPtr carrier;
  Chan<std::string> events{16};
};

TEST_F(Carrier, ProofTimings) {
  using ms = std::chrono::milliseconds;
  struct tcase {
    std::vector<Duration> delays;
    bool passes;
  };
  const std::vector<tcase> cases = {
      {{ms(150), ms(340)}, true},   // within the first reply + 200 ms
      {{ms(150), ms(360)}, false},  // a jump of more than 200 ms
      {{ms(390), ms(395)}, true},   // both within 400 ms
      {{ms(410)}, false},           // the first exchange runs out of time
      {{ms(-1)}, false},            // no answer at all
      {{ms(399), ms(401)}, false},  // the whole proof's budget is gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delays.front().count());
    TearDown();
    logs = std::make_shared<TextWriter>();
    SetUp();
    auto p = Offer(c.delays);
    EXPECT_EQ(Event(), c.passes ? "ready lan" : "unproven lan");
    EXPECT_EQ(carrier->ConsumeKeyframe(), c.passes);
    EXPECT_FALSE(carrier->ConsumeKeyframe());
    auto line = c.passes ? "carrier direct ready" : "carrier direct unproven";
    for (int i = 0; i < 500 && logs->Count(line) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(logs->Count(line), 1);
    (void)carrier->Close();
  }
}

TEST_F(Carrier, PromotedPathCarriesWritesAndTheRelayStaysQuiet) {
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  ASSERT_EQ(Event(), "ready lan");
  ASSERT_FALSE(carrier->WriteFrame(MsgFrame, bytesOf("direct")));
  for (int i = 0; i < 200 && p->Received().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto got = p->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, MsgFrame);
  EXPECT_EQ(got[0].payload, bytesOf("direct"));
  EXPECT_FALSE(RelayNext());
  // Inbound frames from both paths reach the reader.
  ASSERT_FALSE(WriteMsg(*relayFar, 7, bytesOf("via relay")));
  auto m = carrier->ReadFrame();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, bytesOf("via relay"));
  ASSERT_FALSE(WriteMsg(p->conn(), 8, bytesOf("via direct")));
  m = carrier->ReadFrame();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 8);
  // Keep-alives go on the relay only while a direct path carries the stream; the direct path,
  // probed while it is quiet, stays.
  // Each step waits for the path's probe and lets its answer be read, so the test clock never
  // runs ahead of the carrier by more than a step.
  int probes = 2;
  for (Duration t{}; t < carrierPing; t += carrierDirectPing) {
    clock.Advance(carrierDirectPing);
    if (p->Seen(probes, std::chrono::seconds(2))) ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(probes, 2) << "a quiet direct path is probed";
  EXPECT_EQ(logs->Count("carrier direct closed"), 0);
  auto ping = RelayNext(kWait);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, MsgPing);
  EXPECT_TRUE(ping->payload.empty());
}

// Stream frames go on a promoted path only once the far end has had the answers to its probes
// there, so none sits ahead of them; a far end that never probes holds them back no longer
// than a proof takes. Droppable frames are dropped meanwhile.
TEST_F(Carrier, WritesWaitForTheFarEndsProofAtMostItsBudget) {
  using ms = std::chrono::milliseconds;
  auto [a, b] = Pipe();
  prober p(b, clock, {ms(10), ms(10)}, true, /*probes=*/false);
  carrier->AttachDirect(a, "lan");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(p.Seen(i));
    clock.Advance(ms(10));
  }
  ASSERT_EQ(Event(), "ready lan");
  auto write = std::async(std::launch::async,
                          [&] { return carrier->WriteFrame(MsgMouse, bytesOf("held")); });
  EXPECT_EQ(write.wait_for(ms(100)), std::future_status::timeout);
  EXPECT_TRUE(Is(carrier->WriteFrameDroppable(20, bytesOf("delta")), ErrFrameDropped));
  clock.Advance(carrierProveWait - ms(1));
  EXPECT_EQ(write.wait_for(ms(50)), std::future_status::timeout);
  clock.Advance(ms(1));
  ASSERT_EQ(write.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(write.get());
  for (int i = 0; i < 200 && p.Received().empty(); ++i) std::this_thread::sleep_for(ms(5));
  auto got = p.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, bytesOf("held"));
  EXPECT_FALSE(RelayNext());
}

// A held connection replaced by one whose proof is already over: a writer waiting on the first
// goes on at once on the second, not when the first one's budget would have run out.
TEST_F(Carrier, AWriterHeldOnAReplacedConnectionGoesOnTheOneThatReplacedIt) {
  using ms = std::chrono::milliseconds;
  auto [a, b] = Pipe();
  prober held(b, clock, {ms(10), ms(10)}, true, /*probes=*/false);
  carrier->AttachDirect(a, "udp");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(held.Seen(i));
    clock.Advance(ms(10));
  }
  ASSERT_EQ(Event(), "ready udp");
  auto write = std::async(std::launch::async,
                          [&] { return carrier->WriteFrame(MsgMouse, bytesOf("waited")); });
  EXPECT_EQ(write.wait_for(ms(100)), std::future_status::timeout);
  auto [c, d] = Pipe();
  prober open(d, clock, {ms(10), ms(10)}, true);
  carrier->AttachDirect(c, "lan");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(open.Seen(i));
    clock.Advance(ms(10));
  }
  ASSERT_EQ(Event(), "ready lan");
  ASSERT_EQ(write.wait_for(kWait), std::future_status::ready) << "still held";
  EXPECT_FALSE(write.get());
  for (int i = 0; i < 200 && open.Received().empty(); ++i) std::this_thread::sleep_for(ms(5));
  auto got = open.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, bytesOf("waited"));
}

TEST_F(Carrier, NoKeepAliveWithoutDirectPath) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(carrierPing);
  }
  EXPECT_FALSE(RelayNext());
}

TEST_F(Carrier, NewerOfferSupersedesTheOlder) {
  auto first = Offer({std::chrono::milliseconds(10)}, "udp", false);
  ASSERT_TRUE(first->Seen(0));
  auto second = Offer({std::chrono::milliseconds(20), std::chrono::milliseconds(20)}, "lan");
  EXPECT_EQ(Event(), "ready lan");
  EXPECT_TRUE(NoEvent()) << "the superseded offer runs no callback";
  // The first connection was closed.
  (void)first->conn().SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  Bytes b(1);
  auto r = first->conn().Write(b);
  EXPECT_FALSE(r);
}

TEST_F(Carrier, DirectWriteFailureFallsBackWithTheSameFrame) {
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  ASSERT_EQ(Event(), "ready lan");
  p->conn().Break();
  ASSERT_FALSE(carrier->WriteFrame(MsgFrame, bytesOf("one")));
  auto m = RelayNext(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, bytesOf("one"));
  EXPECT_EQ(Event(), "detach lan");
  ASSERT_FALSE(carrier->WriteFrame(MsgFrame, bytesOf("two")));
  m = RelayNext(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, bytesOf("two"));
  EXPECT_TRUE(NoEvent());
  EXPECT_EQ(logs->Count("carrier fallback to relay"), 1);
  EXPECT_EQ(logs->Count("carrier direct closed"), 1);
}

TEST_F(Carrier, DirectReadFailureDetachesAndTheNextWriteFallsBack) {
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  ASSERT_EQ(Event(), "ready lan");
  (void)p->conn().Close();  // the far end goes away
  EXPECT_EQ(Event(), "detach lan");
  EXPECT_EQ(logs->Count("carrier fallback to relay"), 0);
  ASSERT_FALSE(carrier->WriteFrame(MsgFrame, bytesOf("after")));
  auto m = RelayNext(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, bytesOf("after"));
  EXPECT_EQ(logs->Count("carrier fallback to relay"), 1);
  EXPECT_EQ(logs->Count("carrier direct closed"), 1);
}

TEST_F(Carrier, FramesArrivingDuringTheProofAreKeptInOrder) {
  using ms = std::chrono::milliseconds;
  auto [a, b] = Pipe();
  prober p(b, clock, {ms(20), ms(20)});
  p.Before(1, {{9, bytesOf("early-1")}, {9, bytesOf("early-2")}});
  carrier->AttachDirect(a, "lan");
  ASSERT_TRUE(p.Seen(0));
  clock.Advance(ms(20));
  ASSERT_TRUE(p.Seen(1));
  clock.Advance(ms(20));
  ASSERT_EQ(Event(), "ready lan");
  ASSERT_FALSE(WriteMsg(*b, 9, bytesOf("late")));
  for (auto want : {"early-1", "early-2", "late"}) {
    auto m = carrier->ReadFrame();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, bytesOf(want));
  }
}

TEST_F(Carrier, FramesOfAnUnprovenConnectionGoWithIt) {
  using ms = std::chrono::milliseconds;
  auto [a, b] = Pipe();
  prober p(b, clock, {ms(20), ms(390)});
  p.Before(1, {{9, bytesOf("stale")}});
  carrier->AttachDirect(a, "lan");
  ASSERT_TRUE(p.Seen(0));
  clock.Advance(ms(20));
  ASSERT_TRUE(p.Seen(1));
  clock.Advance(ms(390));
  ASSERT_EQ(Event(), "unproven lan");
  (void)carrier->SetReadDeadline(std::chrono::steady_clock::now() + ms(50));
  auto m = carrier->ReadFrame();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrDeadlineExceeded));
}

TEST_F(Carrier, DroppableWriteNeverWaits) {
  auto [a, b] = Pipe(PipeOptions{.buffer_limit = 1024});
  auto c = NewMsgCarrier(a, clock);
  Bytes big(64 * 1024, 1);
  auto blocked = std::async(std::launch::async, [&] { return c->WriteFrame(MsgFrame, big); });
  for (int i = 0; i < 500 && !c->Writing(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(c->Writing());
  EXPECT_TRUE(Is(c->WriteFrameDroppable(MsgFrameV2, bytesOf("delta")), ErrFrameDropped));
  auto m = ReadMsg(*b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), big.size());
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(c->Writing());
  // Nothing else was sent; a droppable write on an idle carrier goes out.
  EXPECT_FALSE(c->WriteFrameDroppable(MsgFrameV2, bytesOf("delta")));
  m = ReadMsg(*b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MsgFrameV2);
  EXPECT_EQ(m->payload, bytesOf("delta"));
  (void)c->Close();
}

TEST_F(Carrier, WriteTakesWholeFramesOnly) {
  auto frame = [](std::uint8_t t, std::string_view p) {
    Bytes b{t, 0, 0, 0, static_cast<std::uint8_t>(p.size())};
    b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  Bytes two = frame(7, "ab");
  auto second = frame(8, "cde");
  two.insert(two.end(), second.begin(), second.end());
  auto r = carrier->Write(two);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, two.size());
  auto m = RelayNext(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, bytesOf("ab"));
  m = RelayNext(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 8);
  EXPECT_EQ(m->payload, bytesOf("cde"));

  Bytes declaresMore = frame(7, "abcd");
  declaresMore.pop_back();
  Bytes withTail = frame(7, "ab");
  withTail.push_back(9);
  for (const Bytes& bad : {Bytes{7, 0, 0, 0}, declaresMore, withTail}) {
    auto w = carrier->Write(bad);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), errShortBuffer));
  }
  EXPECT_FALSE(RelayNext());
  auto rd = carrier->Read(MutableByteView(withTail));
  ASSERT_FALSE(rd);
  EXPECT_TRUE(Is(rd.error(), errNoProgress));
}

TEST_F(Carrier, ReaderThatStopsDrainingEndsTheStream) {
  for (int i = 0; i < carrierQueue + 1; ++i) ASSERT_FALSE(WriteMsg(*relayFar, 7, bytesOf("x")));
  for (int i = 0; i < 500 && carrier->Queued() < carrierQueue; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(carrier->Queued(), static_cast<std::size_t>(carrierQueue));
  ASSERT_TRUE(clock.WaitForTimers(2));  // the keep-alive and the wait for room
  clock.Advance(carrierEnqueue - std::chrono::milliseconds(1));
  EXPECT_FALSE(carrier->WriteFrame(7, {})) << "still open just before the limit";
  clock.Advance(std::chrono::milliseconds(1));
  // The relay is closed under the far end, and writes fail.
  Bytes b(1);
  (void)relayFar->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  while (true) {
    auto r = relayFar->Read(b);
    if (!r) break;
  }
  EXPECT_TRUE(Is(carrier->WriteFrame(7, {}), ErrClosedPipe));
  int frames = 0;
  Error last;
  while (true) {
    auto m = carrier->ReadFrame();
    if (!m) {
      last = m.error();
      break;
    }
    ++frames;
  }
  EXPECT_EQ(frames, carrierQueue);
  EXPECT_TRUE(Is(last, ErrEOF) || Is(last, errCarrierQueueFull));
}

TEST_F(Carrier, ReadDeadlines) {
  (void)carrier->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  auto m = carrier->ReadFrame();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  (void)carrier->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(WriteMsg(*relayFar, 7, bytesOf("after")));
  m = carrier->ReadFrame();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, bytesOf("after"));
}

TEST_F(Carrier, RelayFailureEndsTheCarrierWithItsError) {
  relayFar->Break(Error("relay lost"));
  auto m = carrier->ReadFrame();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "relay lost");
  EXPECT_TRUE(Is(carrier->WriteFrame(7, {}), ErrClosedPipe));
}

TEST_F(Carrier, CloseEndsBothPathsWithoutCallbacks) {
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  ASSERT_EQ(Event(), "ready lan");
  (void)carrier->Close();
  auto m = carrier->ReadFrame();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrEOF));
  Bytes b(1);
  (void)relayFar->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  EXPECT_FALSE(relayFar->Read(b));
  // The far end may still read answers to its own probes written before the close; the
  // connection then ends, not times out.
  (void)p->conn().SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  Result<std::size_t> got = p->conn().Read(b);
  for (int i = 0; got && i < 64; ++i) got = p->conn().Read(b);
  ASSERT_FALSE(got);
  EXPECT_FALSE(IsTimeout(got.error())) << got.error().Message();
  EXPECT_TRUE(NoEvent());
}

// A direct path that stops delivering without an error (a cut): the carrier finds it silent
// within carrierDirectDead, falls back, sends again on the relay what it had written there
// unconfirmed, and what the cut connection held is never delivered once the cut lifts.
TEST_F(Carrier, SilentDirectPathFallsBackAndSendsAgainWhatItCarried) {
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)}, "lan", true, true);
  ASSERT_EQ(Event(), "ready lan");
  EXPECT_TRUE(carrier->ConsumeKeyframe());
  p->conn().Cut(true);
  for (auto in : {"move-1", "move-2", "move-3"})
    ASSERT_FALSE(carrier->WriteFrame(MsgMouse, bytesOf(in)));
  ASSERT_FALSE(WriteMsg(p->conn(), MsgFrameV2, bytesOf("stale")));
  EXPECT_FALSE(RelayNext()) << "written on the direct path";
  Duration waited{};
  std::optional<std::string> ev;
  while (!ev && waited < carrierDirectDead + 2 * carrierDirectPing) {
    if (!clock.WaitForTimers(2, std::chrono::seconds(1))) break;  // the path's watch ended
    clock.Advance(carrierDirectPing);
    waited += carrierDirectPing;
    ev = events.RecvFor(std::chrono::milliseconds(20));
  }
  if (!ev) ev = events.RecvFor(kWait);
  ASSERT_TRUE(ev) << "the silent path was never dropped";
  EXPECT_EQ(*ev, "detach lan");
  EXPECT_LE(waited, carrierDirectDead + carrierDirectPing);
  for (auto want : {"move-1", "move-2", "move-3"}) {
    auto m = RelayNext(kWait);
    ASSERT_TRUE(m) << want;
    EXPECT_EQ(m->type, MsgMouse);
    EXPECT_EQ(m->payload, bytesOf(want));
  }
  EXPECT_TRUE(carrier->ConsumeKeyframe()) << "the stream starts again from a key frame";
  EXPECT_EQ(logs->Count("carrier direct closed"), 1);
  p->conn().Cut(false);
  (void)carrier->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  auto m = carrier->ReadFrame();
  ASSERT_FALSE(m) << "the cut connection delivered " << m->payload.size() << " bytes";
  EXPECT_TRUE(Is(m.error(), ErrDeadlineExceeded));
  ASSERT_FALSE(carrier->WriteFrame(MsgMouse, bytesOf("move-4")));
  auto next = RelayNext(kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, bytesOf("move-4"));
}

// What goes again after a drop: every frame the far end has not confirmed, except pictures that
// a newer whole picture has made out of date.
TEST_F(Carrier, PicturesOutOfDateAreNotSentAgain) {
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)}, "lan", true, true);
  ASSERT_EQ(Event(), "ready lan");
  p->conn().Cut(true);
  const std::vector<std::pair<std::uint8_t, std::string>> sent = {
      {MsgFrame, "f1"}, {MsgFrameRects, "r2"}, {MsgClipboard, "c3"},
      {MsgFrame, "f4"}, {MsgFrameRects, "r5"}, {MsgFileChunk, "k6"}};
  for (const auto& [t, p] : sent) ASSERT_FALSE(carrier->WriteFrame(t, bytesOf(p)));
  p->conn().Break();
  EXPECT_EQ(Event(), "detach lan");
  std::vector<std::string> again;
  for (auto m = RelayNext(kWait); m; m = RelayNext())
    again.emplace_back(m->payload.begin(), m->payload.end());
  EXPECT_EQ(again, (std::vector<std::string>{"c3", "f4", "r5", "k6"}));
}

// An older far end (empty probe answers) cannot drop copies: a silent path is dropped all the
// same, and only what is written after the drop goes on the relay.
TEST_F(Carrier, SilentPathToAnOlderPeerIsDroppedWithoutCopies) {
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  ASSERT_EQ(Event(), "ready lan");
  p->conn().Cut(true);
  ASSERT_FALSE(carrier->WriteFrame(MsgMouse, bytesOf("into the cut")));
  EXPECT_EQ(carrier->Unconfirmed(), 0u);
  std::optional<std::string> ev;
  for (int i = 0; i < 8 && !ev; ++i) {
    if (!clock.WaitForTimers(2, std::chrono::seconds(1))) break;
    clock.Advance(carrierDirectPing);
    ev = events.RecvFor(std::chrono::milliseconds(20));
  }
  if (!ev) ev = events.RecvFor(kWait);
  EXPECT_EQ(ev.value_or("none"), "detach lan");
  EXPECT_FALSE(RelayNext());
  ASSERT_FALSE(carrier->WriteFrame(MsgMouse, bytesOf("after")));
  auto m = RelayNext(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, bytesOf("after"));
}

// The far end speaks the delivery records: copies sent again after its path change and frames
// that a replaced path delivers late are dropped; confirmed frames are not sent again.
TEST_F(Carrier, CopiesAndLateFramesAreDroppedConfirmedOnesNotSentAgain) {
  (void)carrier->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  std::vector<std::string> got;
  auto read = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto m = carrier->ReadFrame();
      ASSERT_TRUE(m) << "after " << ::testing::PrintToString(got);
      got.emplace_back(m->payload.begin(), m->payload.end());
    }
  };
  // Numbers 1 and 2 on the relay. The far end moves on to 3 only once they are delivered (it
  // has their confirmation); until then it would send them again on the new path.
  ASSERT_FALSE(WriteMsg(*relayFar, 7, bytesOf("r1")));
  ASSERT_FALSE(WriteMsg(*relayFar, 7, bytesOf("r2")));
  read(2);
  if (HasFatalFailure()) return;
  auto p = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)}, "lan", true, true);
  ASSERT_EQ(Event(), "ready lan");
  ASSERT_FALSE(WriteMsg(p->conn(), MsgCarrierSeq, u64Of(3)));
  ASSERT_FALSE(WriteMsg(p->conn(), 7, bytesOf("d3")));
  ASSERT_FALSE(WriteMsg(p->conn(), 7, bytesOf("d4")));
  read(2);
  if (HasFatalFailure()) return;
  // The far end's path changes back to the relay: 3 and 4 come again, then 5; a frame that the
  // direct path still held arrives after them.
  ASSERT_FALSE(WriteMsg(*relayFar, MsgCarrierSeq, u64Of(3)));
  for (auto f : {"d3", "d4", "r5"}) ASSERT_FALSE(WriteMsg(*relayFar, 7, bytesOf(f)));
  read(1);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(WriteMsg(p->conn(), MsgCarrierSeq, u64Of(4)));
  ASSERT_FALSE(WriteMsg(p->conn(), 7, bytesOf("d4")));
  (void)carrier->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  EXPECT_FALSE(carrier->ReadFrame());
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "r2", "d3", "d4", "r5"}));

  // What the far end confirms is not sent again when the carrier's path changes.
  ASSERT_FALSE(carrier->WriteFrame(MsgMouse, bytesOf("a")));
  ASSERT_FALSE(carrier->WriteFrame(MsgMouse, bytesOf("b")));
  EXPECT_EQ(carrier->Unconfirmed(), 2u);
  ASSERT_FALSE(WriteMsg(p->conn(), MsgCarrierAck, u64Of(1)));
  for (int i = 0; i < 500 && carrier->Unconfirmed() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(carrier->Unconfirmed(), 1u);
  p->conn().Break();
  EXPECT_EQ(Event(), "detach lan");
  auto again = RelayNext(kWait);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, bytesOf("b"));
  EXPECT_FALSE(RelayNext());
}

// A drop and a promotion at once (the far end promotes a new path and closes the old one): the
// callbacks tell the changes in the order they happened, so the last one names the path that
// carries the stream.
TEST_F(Carrier, PathCallbacksFollowTheOrderOfTheChanges) {
  Chan<bool> release{1};
  carrier->OnDetach([ev = events, release](std::string kind, TimePoint) mutable {
    (void)release.RecvFor(kWait);  // the caller is slow to take the notice in
    ev.TrySend("detach " + kind);
  });
  auto first = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)}, "udp");
  ASSERT_EQ(Event(), "ready udp");
  (void)first->conn().Close();
  for (int i = 0; i < 500 && logs->Count("carrier direct closed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = Offer({std::chrono::milliseconds(10), std::chrono::milliseconds(10)}, "lan");
  for (int i = 0; i < 500 && logs->Count("carrier direct ready") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(logs->Count("carrier direct ready"), 2);
  release.TrySend(true);
  EXPECT_EQ(Event(), "detach udp");
  EXPECT_EQ(Event(), "ready lan");
}

TEST(CarrierCallbacks, ReadyCallbacksChain) {
  auto [a, b] = Pipe();
  auto c = NewViewerCarrier(a);
  std::vector<std::string> calls;
  std::mutex mu;
  c->OnReady([&](std::string k) {
    std::lock_guard lk(mu);
    calls.push_back("1" + k);
  });
  c->OnReady(nullptr);
  c->OnReady([&](std::string k) {
    std::lock_guard lk(mu);
    calls.push_back("2" + k);
  });
  // Both ends of a real-time direct pipe prove each other.
  auto [d1, d2] = Pipe();
  auto far = NewViewerCarrier(b);
  Chan<bool> farReady{1};
  far->OnReady([&](std::string) { farReady.TrySend(true); });
  c->AttachDirect(d1, "udp");
  far->AttachDirect(d2, "udp");
  ASSERT_TRUE(farReady.RecvFor(kWait));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (calls.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"1udp", "2udp"}));
  (void)c->Close();
  (void)far->Close();
}

// A long ordered stream between two carriers over slow pipes: one switch from the relay to a
// direct path loses and duplicates nothing (file chunks: older pictures may be left out).
TEST(CarrierStream, OneSwitchLosesNothing) {
  auto [ra, rb] = Pipe(PipeOptions{.latency = std::chrono::milliseconds(3)});
  auto host = NewMsgCarrier(ra);
  auto viewer = NewViewerCarrier(rb);
  constexpr int kFrames = 3000;
  std::vector<int> seen(kFrames, 0);
  (void)viewer->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  std::thread reader([&] {
    for (int got = 0; got < kFrames;) {
      auto m = viewer->ReadFrame();
      if (!m) return;
      if (m->payload.size() != 4) continue;
      int n = int(GetU32(m->payload, 0));
      if (n >= 0 && n < kFrames) ++seen[n];
      ++got;
    }
  });
  Chan<bool> ready{2};
  host->OnReady([&](std::string) { ready.TrySend(true); });
  viewer->OnReady([&](std::string) { ready.TrySend(true); });
  for (int i = 0; i < kFrames; ++i) {
    if (i == kFrames / 3) {
      auto [da, db] = Pipe(PipeOptions{.latency = std::chrono::milliseconds(1)});
      host->AttachDirect(da, "lan");
      viewer->AttachDirect(db, "lan");
    }
    Bytes p{std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
    ASSERT_FALSE(host->WriteFrame(MsgFileChunk, p));
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(ready.RecvFor(kWait));
  EXPECT_TRUE(ready.RecvFor(kWait));
  reader.join();
  int missing = 0, doubled = 0;
  for (int v : seen) {
    missing += v == 0;
    doubled += v > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  (void)host->Close();
  (void)viewer->Close();
}

// An upload from the viewer and a download from the host while the path is replaced twice
// (relayed UDP, then LAN): whichever end promotes first closes the connection the other still
// writes on, and every frame still arrives once and in order, both ways.
TEST(CarrierStream, ReplacedPathsLoseNothing) {
  auto [ra, rb] = Pipe(PipeOptions{.latency = std::chrono::milliseconds(3)});
  auto host = NewMsgCarrier(ra);
  auto viewer = NewViewerCarrier(rb);
  constexpr int kFrames = 3000;
  auto number = [](int i) {
    return Bytes{std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8),
                 std::uint8_t(i)};
  };
  auto collect = [](MsgCarrier& c, std::vector<int>& order) {
    (void)c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return std::thread([&c, &order] {
      while (static_cast<int>(order.size()) < kFrames) {
        auto m = c.ReadFrame();
        if (!m) return;
        if (m->payload.size() == 4) order.push_back(int(GetU32(m->payload, 0)));
      }
    });
  };
  std::vector<int> up, down;
  std::thread upReader = collect(*host, up), downReader = collect(*viewer, down);
  Chan<std::string> ready{8};
  host->OnReady([ready](std::string k) mutable { ready.TrySend("host " + k); });
  viewer->OnReady([ready](std::string k) mutable { ready.TrySend("viewer " + k); });
  auto offer = [&](std::string kind, Duration latency) {
    auto [da, db] = Pipe(PipeOptions{.latency = latency});
    host->AttachDirect(da, kind);
    viewer->AttachDirect(db, kind);
  };
  std::thread download([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (host->WriteFrame(MsgFileChunk, number(i))) return;
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    if (i == kFrames / 4) offer("relay_udp", std::chrono::milliseconds(15));
    if (i == kFrames / 2) offer("lan", std::chrono::milliseconds(1));
    ASSERT_FALSE(viewer->WriteFrame(MsgFileChunk, number(i)));
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  download.join();
  upReader.join();
  downReader.join();
  std::set<std::string> onLAN;
  while (onLAN.size() < 2) {
    auto ev = ready.RecvFor(kWait);
    if (!ev) break;
    if (ev->ends_with(" lan")) onLAN.insert(*ev);
  }
  EXPECT_EQ(onLAN.size(), 2u) << "both ends moved to the LAN";
  for (auto* order : {&up, &down}) {
    ASSERT_EQ(order->size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ((*order)[i], i) << "frame " << i;
  }
  (void)host->Close();
  (void)viewer->Close();
}

// A direct path in test time: each direction sends its bytes at a bounded rate (bytes per
// second of the test clock) and they arrive a latency later; what is written faster waits in an
// unbounded queue, as on a shaped link, so a write never blocks. One end can be given a probe
// lag: its probes leave that much later, as on a loaded machine whose probe task runs late.
class shapedLink {
 public:
  shapedLink(FakeClock& clock, std::size_t rate, Duration latency) {
    auto ab = std::make_shared<lane>(), ba = std::make_shared<lane>();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    a = std::make_shared<end>(clock, ba, ab, rate, latency, closed);
    b = std::make_shared<end>(clock, ab, ba, rate, latency, closed);
  }
  void LagProbesOfB(Duration lag) { b->probeLag = lag; }
  // Bytes written on a's side that have not yet arrived at b.
  std::size_t InFlightToB() const { return b->in->inFlight.load(); }

 private:
  struct lane {
    std::mutex mu;
    std::condition_variable cv;
    Bytes ready;
    TimePoint lineFree{};  // the line has sent all written so far by then
    TimePoint lastArrival{};
    std::atomic<std::size_t> inFlight{0};
  };
  struct end final : Conn {
    end(FakeClock& clock, std::shared_ptr<lane> in, std::shared_ptr<lane> out, std::size_t rate,
        Duration latency, std::shared_ptr<std::atomic<bool>> closed)
        : clock(clock),
          in(std::move(in)),
          out(std::move(out)),
          rate(rate),
          latency(latency),
          closed(std::move(closed)) {}
    Result<std::size_t> Read(MutableByteView buf) override {
      std::unique_lock lk(in->mu);
      auto ready = [&] { return closed->load() || !in->ready.empty(); };
      if (deadline == kNoDeadline) {
        in->cv.wait(lk, ready);
      } else if (!in->cv.wait_until(lk, deadline, ready)) {
        return Unexpected(ErrDeadlineExceeded);
      }
      if (closed->load()) return Unexpected(ErrEOF);
      std::size_t n = std::min(buf.size(), in->ready.size());
      std::copy_n(in->ready.begin(), n, buf.begin());
      in->ready.erase(in->ready.begin(), in->ready.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
    Result<std::size_t> Write(ByteView buf) override {
      if (closed->load()) return Unexpected(ErrClosed);
      TimePoint now = clock.Now(), at;
      {
        std::lock_guard lk(out->mu);
        TimePoint start = std::max(now, out->lineFree);
        if (buf.size() >= 5 && buf[0] == MsgPing) start = std::max(start, now + probeLag.load());
        out->lineFree = start + std::chrono::duration_cast<Duration>(
                                    std::chrono::duration<double>(double(buf.size()) / rate));
        at = std::max(out->lineFree + latency, out->lastArrival);
        out->lastArrival = at;
        out->inFlight += buf.size();
      }
      clock.AfterFunc(at - now, [o = out, bytes = Bytes(buf.begin(), buf.end())] {
        std::lock_guard lk(o->mu);
        o->ready.insert(o->ready.end(), bytes.begin(), bytes.end());
        o->inFlight -= bytes.size();
        o->cv.notify_all();
      });
      return buf.size();
    }
    Error Close() override {
      closed->store(true);
      for (auto* l : {in.get(), out.get()}) {
        std::lock_guard lk(l->mu);
        l->cv.notify_all();
      }
      return {};
    }
    Addr LocalAddr() const override { return {"test", "shaped"}; }
    Addr RemoteAddr() const override { return {"test", "shaped"}; }
    Error SetReadDeadline(TimePoint t) override {
      std::lock_guard lk(in->mu);
      deadline = t;
      in->cv.notify_all();
      return {};
    }
    Error SetWriteDeadline(TimePoint) override { return {}; }

    FakeClock& clock;
    std::shared_ptr<lane> in, out;
    std::size_t rate;
    Duration latency;
    std::shared_ptr<std::atomic<bool>> closed;
    std::atomic<Duration> probeLag{};
    TimePoint deadline{};
  };

 public:
  std::shared_ptr<end> a, b;
};

// The end that promotes first holds a large backlog the other end has not confirmed (an upload
// whose relay is jammed) when the new path is slow: the other end's second probe is still
// answered within its limits, whether its probes run in step with this end's or a little late
// (a loaded machine), so both ends prove the path; the backlog then crosses it whole, in order
// and once, and the relay's late copies are dropped.
void backlogAcrossASlowNewPath(Duration probeLag) {
  using ms = std::chrono::milliseconds;
  FakeClock& clock = testClock();
  auto [ra, rb] = Pipe();
  auto viewer = NewViewerCarrier(ra, clock);
  auto host = NewMsgCarrier(rb, clock);
  Chan<std::string> events{8};
  for (auto [c, who] : {std::pair{viewer.get(), "viewer"}, std::pair{host.get(), "host"}}) {
    c->OnReady([events, who = std::string(who)](std::string k) mutable {
      events.TrySend(who + " ready " + k);
    });
    c->OnUnproven([events, who = std::string(who)](std::string k) mutable {
      events.TrySend(who + " unproven " + k);
    });
  }
  auto chunk = [](int i) {
    Bytes p;
    PutU32(p, std::uint32_t(i));
    p.resize(64 << 10, std::uint8_t(i));
    return p;
  };
  constexpr int kFrames = 32;  // 2 MiB: 2 s on the new path
  // The first chunk crosses the relay and is confirmed; the rest stays in the jammed relay.
  (void)host->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_FALSE(viewer->WriteFrame(MsgFileChunk, chunk(0)));
  auto first = host->ReadFrame();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->payload, chunk(0));
  for (int i = 0; i < 500 && viewer->Unconfirmed() > 0; ++i) std::this_thread::sleep_for(ms(2));
  ASSERT_EQ(viewer->Unconfirmed(), 0u);
  ra->Cut(true);
  for (int i = 1; i < kFrames; ++i) ASSERT_FALSE(viewer->WriteFrame(MsgFileChunk, chunk(i)));
  ASSERT_EQ(viewer->Unconfirmed(), std::size_t(kFrames - 1));

  std::vector<int> order{0};
  std::mutex orderMu;
  std::thread reader([&] {
    while (true) {
      auto m = host->ReadFrame();
      if (!m) return;
      std::lock_guard lk(orderMu);
      order.push_back(m->payload == chunk(int(GetU32(m->payload, 0))) ? int(GetU32(m->payload, 0))
                                                                      : -1);
    }
  });
  auto got = [&] {
    std::lock_guard lk(orderMu);
    return order.size();
  };
  auto step = [&](Duration d) {
    for (Duration t{}; t < d; t += ms(1)) {
      clock.Advance(ms(1));
      std::this_thread::sleep_for(ms(1));
    }
  };
  // 1 MiB/s and 20 ms each way; the viewer offers first, the host 30 ms later, so the viewer
  // promotes first and the host's second probe reaches it after that.
  shapedLink link(clock, 1 << 20, ms(20));
  link.LagProbesOfB(probeLag);
  viewer->AttachDirect(link.a, "udp");
  step(ms(30));
  host->AttachDirect(link.b, "udp");
  std::set<std::string> seen;
  for (Duration t{}; t < carrierProveWait + ms(400) && seen.size() < 2; t += ms(5)) {
    step(ms(5));
    while (auto ev = events.TryRecv()) seen.insert(*ev);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"host ready udp", "viewer ready udp"}));

  // The backlog crosses the new path at its rate; then the relay's copies arrive late.
  for (Duration t{}; t < std::chrono::seconds(4) && got() < std::size_t(kFrames); t += ms(50))
    step(ms(50));
  EXPECT_EQ(got(), std::size_t(kFrames)) << "the backlog did not cross the new path";
  ra->Cut(false);
  for (int i = 0; i < 100 && viewer->Unconfirmed() > 0; ++i) step(ms(10));
  EXPECT_EQ(viewer->Unconfirmed(), 0u);
  step(ms(50));
  (void)host->Close();
  reader.join();
  std::vector<int> want(kFrames);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  (void)viewer->Close();
}

TEST(CarrierStream, BacklogWaitsUntilBothEndsHaveProvenTheNewPath) {
  for (auto lag : {std::chrono::milliseconds(0), std::chrono::milliseconds(15)}) {
    SCOPED_TRACE(lag.count());
    backlogAcrossASlowNewPath(lag);
  }
}

}  // namespace
}  // namespace qel::screen
