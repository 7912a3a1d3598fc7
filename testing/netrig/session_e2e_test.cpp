// Screen sessions on the network rig: the control server, the host PC (the console agent on a
// private X display with a busy terminal) and the operator's PC (the engine from the program
// folder, and a viewer on its local viewer's websocket that asks for 30 fps and reports its
// painting as the UI does) each on a host of its own; the links between them are shaped and cut
// as a real network would. Every figure a test measures is printed as a "netrig figure" line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "fixtures/rawhttp.h"
#include "netrig/netrig.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::netrig {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kScreenW = 640, kScreenH = 400;
constexpr int kAskedFPS = 30;
// A 2-s window at this rate counts as the 30 fps asked (capture ticks measure 27-29 here; a
// latched stream stays at 17-20).
constexpr double kReachedFPS = 0.8 * kAskedFPS;
constexpr std::int64_t kLine4Mbit = 500'000;  // bytes a second

TimePoint now() {
  return RealClock().Now();
}
double ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

using Reply = fixtures::HTTPReply;

// One HTTP/1.0 exchange with the engine's API (the caller is in the operator's namespace).
Reply exchange(const std::string& addr, const std::string& method, const std::string& path,
               const std::string& body = "") {
  return fixtures::RawExchange(addr, method, path, body);
}

// A message of the viewer page to the host: type, u32 length, payload.
Bytes pageFrame(std::uint8_t type, ByteView payload) {
  Bytes b{type};
  screen::PutU32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The viewer on the engine's websocket: keeps every H.264 frame's arrival, size and capture time,
// the path notices and the input acknowledgements; "paints" every frame at once and reports
// that painting to the host as the UI does (the first report after 1 s and 3 frames, then every
// 5 s: the paint rate and the frames' delay beyond the least one seen).
class Viewer {
 public:
  struct Frame {
    TimePoint at;
    std::size_t bytes = 0;
    std::int64_t capturedUS = 0;
    std::string path;  // the path the last notice named when it came
  };
  struct Ack {
    TimePoint at;
    std::int64_t x = 0;
  };

  explicit Viewer(netutil::WebSocketPtr ws) : ws_(std::move(ws)) {
    reader_ = std::jthread([this] { read(); });
    hello();
  }
  ~Viewer() { (void)ws_->Close(); }

  // What a viewer sends at its start and when the host asks its capabilities again.
  void hello() {
    send(screen::MsgSelectWindow, AsBytes(std::string("0")));
    send(
        screen::MsgCapabilities,
        AsBytes(std::string(R"({"role":"viewer","codecs":["h264","jpeg"],"protocol_version":2})")));
    Bytes q;
    screen::PutU16(q, kScreenW);
    screen::PutU8(q, 60);
    screen::PutU8(q, kAskedFPS);
    send(screen::MsgQuality, q);
  }
  void mouse(int x, int y) {
    Bytes m;
    screen::PutU16(m, static_cast<std::uint16_t>(x));
    screen::PutU16(m, static_cast<std::uint16_t>(y));
    screen::PutU8(m, 0);
    screen::PutU8(m, screen::MouseMove);
    screen::PutU8(m, 0);
    send(screen::MsgMouse, m);
  }

  // Uploads data as the page does: the file's start, then one chunk of 256 KiB after each
  // acknowledgement, until the host says where it saved the file (the saved path) or refuses it
  // (an error). sent counts the bytes sent so far.
  Result<std::string> upload(const std::string& name, const Bytes& data, Duration within,
                             std::atomic<std::size_t>* sent) {
    const std::uint32_t id = ++uploads_;
    Bytes meta{screen::FileToHost};
    screen::PutU32(meta, id);
    screen::PutU64(meta, data.size());
    screen::PutU16(meta, static_cast<std::uint16_t>(name.size()));
    meta.insert(meta.end(), name.begin(), name.end());
    std::size_t seen = 0;
    {
      std::lock_guard lk(mu_);
      seen = fileAcks_.size();
    }
    send(screen::MsgFileMeta, meta);
    TimePoint until = now() + within;
    std::size_t off = 0;
    for (;;) {
      FileAck a;
      if (!waitFor(until - now(), [&] {
            for (; seen < fileAcks_.size(); ++seen) {
              if (fileAcks_[seen].id == id) {
                a = fileAcks_[seen++];
                return true;
              }
            }
            return false;
          }))
        return Unexpected(Errorf("no acknowledgement after {} of {} bytes", off, data.size()));
      if (a.status == screen::FileAckDone) return a.reason;
      if (a.status != screen::FileAckAccept && a.status != screen::FileAckChunk)
        return Unexpected(Errorf("refused ({}): {}", a.status, a.reason));
      if (off >= data.size()) continue;
      std::size_t n = std::min<std::size_t>(screen::MaxFileChunk, data.size() - off);
      Bytes chunk;
      screen::PutU32(chunk, id);
      screen::PutU64(chunk, off);
      chunk.insert(chunk.end(), data.begin() + off, data.begin() + off + n);
      send(screen::MsgFileChunk, chunk);
      off += n;
      sent->store(off);
    }
  }

  std::vector<Frame> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::vector<Ack> acks() {
    std::lock_guard lk(mu_);
    return acks_;
  }
  std::string path() {
    std::lock_guard lk(mu_);
    return path_;
  }
  // The path, and whether a notice came after t, for a waitFor predicate (which runs under the
  // lock).
  const std::string& pathLocked() const { return path_; }
  bool changedSinceLocked(TimePoint t) const { return !paths_.empty() && paths_.back().first > t; }
  std::vector<std::pair<TimePoint, std::string>> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  // Waits until pred holds of the viewer (at most within); whether it did.
  template <class Pred>
  bool waitFor(Duration within, Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return pred(); });
  }
  bool waitPath(const std::string& kind, Duration within) {
    return waitFor(within, [&] { return path_ == kind; });
  }
  // The first acknowledgement of a move to x that came after since.
  bool waitAck(std::int64_t x, TimePoint since, Duration within, TimePoint* at) {
    return waitFor(within, [&] {
      for (const auto& a : acks_) {
        if (a.at >= since && std::abs(a.x - x) <= 1) {
          *at = a.at;
          return true;
        }
      }
      return false;
    });
  }

 private:
  void send(std::uint8_t type, ByteView payload) {
    std::lock_guard lk(writeMu_);
    (void)ws_->WriteMessage(netutil::MessageType::kBinary, pageFrame(type, payload));
  }

  void read() {
    for (;;) {
      auto m = ws_->ReadMessage();
      if (!m) return;
      if (m->type == netutil::MessageType::kText) {
        text(AsString(m->data));
        continue;
      }
      if (m->data.size() < 3 || m->data[0] != screen::MsgFrameV2) continue;
      screen::FrameV2 f = screen::DecodeFrameV2(ByteView(m->data).subspan(1));
      paint(f.meta.TimestampUS, m->data.size());
    }
  }

  void text(std::string_view t) {
    auto j = ParseJson(t);
    if (!j || !j->is_object()) return;
    std::string type = j->value("type", "");
    if (type == "capabilities") {
      hello();
      return;
    }
    std::lock_guard lk(mu_);
    if (type == "path") {
      path_ = j->value("kind", "");
      paths_.emplace_back(now(), path_);
    } else if (type == "input_ack" && (*j)["ack"].is_object()) {
      acks_.push_back({now(), (*j)["ack"].value("x", std::int64_t{-1})});
    } else if (type == "file_ack") {
      fileAcks_.push_back(
          {j->value("id", std::int64_t{-1}), j->value("status", -1), j->value("reason", "")});
    }
    cv_.notify_all();
  }

  void paint(std::int64_t capturedUS, std::size_t bytes) {
    TimePoint at = now();
    std::optional<std::string> report;
    {
      std::lock_guard lk(mu_);
      frames_.push_back({at, bytes, capturedUS, path_});
      // The delay beyond the least one seen, as the local viewer measures it.
      std::int64_t wallMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                                RealClock().WallNow().time_since_epoch())
                                .count();
      if (capturedUS > 0) {
        std::int64_t raw = wallMS - capturedUS / 1000;
        std::int64_t delay = 0;
        if (minDelay_ && raw >= *minDelay_) {
          delay = raw - *minDelay_;
        } else {
          minDelay_ = raw;
        }
        delaySum_ += delay;
        maxDelay_ = std::max(maxDelay_, delay);
        ++delayCount_;
      }
      ++painted_;
      if (!windowStart_) windowStart_ = at;
      Duration elapsed = at - *windowStart_;
      bool due = reported_ ? elapsed >= 5s : (elapsed >= 1s && painted_ >= 3);
      if (due) {
        double seconds = std::chrono::duration<double>(elapsed).count();
        std::int64_t delta = delayCount_ ? std::llround(double(delaySum_) / delayCount_) : -1;
        report = fmt::format(
            "fps={:.1f} decode_ms=0.0 max_decode_ms=0.0 age_ms=0.0 delta_ms={} max_delta_ms={} "
            "overwritten=0",
            painted_ / seconds, delta, delayCount_ ? maxDelay_ : -1);
        reported_ = true;
        windowStart_ = at;
        painted_ = delayCount_ = 0;
        delaySum_ = maxDelay_ = 0;
      }
      cv_.notify_all();
    }
    if (report) send(screen::MsgPaintStats, AsBytes(*report));
  }

  netutil::WebSocketPtr ws_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<Ack> acks_;
  struct FileAck {
    std::int64_t id;
    int status;
    std::string reason;
  };
  std::vector<FileAck> fileAcks_;
  std::atomic<std::uint32_t> uploads_{0};
  std::string path_;
  std::vector<std::pair<TimePoint, std::string>> paths_;
  std::optional<std::int64_t> minDelay_;
  std::optional<TimePoint> windowStart_;
  bool reported_ = false;
  std::int64_t painted_ = 0, delayCount_ = 0, delaySum_ = 0, maxDelay_ = 0;
  std::jthread reader_;
};

// Frames and bytes a second over [from, to).
struct Rate {
  double fps = 0, bytesPerSec = 0;
  double maxGapMS = 0;
};
Rate rateOf(const std::vector<Viewer::Frame>& fs, TimePoint from, TimePoint to) {
  Rate r;
  std::size_t n = 0, bytes = 0;
  std::optional<TimePoint> last;
  for (const auto& f : fs) {
    if (f.at < from || f.at >= to) continue;
    ++n;
    bytes += f.bytes;
    if (last) r.maxGapMS = std::max(r.maxGapMS, ms(f.at - *last));
    last = f.at;
  }
  double s = std::chrono::duration<double>(to - from).count();
  r.fps = n / s;
  r.bytesPerSec = bytes / s;
  return r;
}

// Over the 2-s windows ending by the deadline: the first whose frame rate reaches fpsGoal, or,
// with a line limit, the rate whose frames (of the mean size since the start) fill 80 % of the
// line, and the best window. A burst of large frames at a low rate does not count as filling
// the line.
struct Reach {
  bool reached = false;
  Duration after{};  // from the start to the end of the first window that reached
  Rate best;
  double lineFPS = 0;  // the rate that fills 80 % of the line, at the last window
};
Reach reachWithin(Viewer& v, TimePoint start, Duration within, double fpsGoal, double lineBytes) {
  Reach out;
  for (TimePoint end = start + 2s; end <= start + within; end += 250ms) {
    while (now() < end) std::this_thread::sleep_for(50ms);
    auto fs = v.frames();
    Rate r = rateOf(fs, end - 2s, end);
    if (r.fps > out.best.fps) out.best = r;
    Rate all = rateOf(fs, start, end);
    if (lineBytes > 0 && all.bytesPerSec > 0) {
      double meanFrame = all.bytesPerSec / all.fps;
      out.lineFPS = 0.8 * lineBytes / meanFrame;
    }
    if (!out.reached && (r.fps >= fpsGoal || (out.lineFPS > 0 && r.fps >= out.lineFPS))) {
      out.reached = true;
      out.after = end - start;
    }
  }
  return out;
}

// One rig: "srv" (the control server), "host" (the agent), "op" (the engine and the viewer).
class Site {
 public:
  void SetUp() {
    if (std::string why = Rig::Unavailable(); !why.empty()) {
      skip_ = why;
      return;
    }
    ASSERT_TRUE(fs::exists(QEL_DIST_ENGINE_EXE)) << QEL_DIST_ENGINE_EXE;
    auto rig = Rig::Make({"srv", "host", "op"});
    ASSERT_TRUE(rig) << rig.error().Message();
    rig_ = std::move(*rig);

    // The control server listens on its host's address; sessions offer every path.
    ASSERT_FALSE(rig_->In("srv", [&] {
      controlserver::ControlServer::Options o;
      o.listen_host = rig_->Address("srv");
      auto cs = controlserver::ControlServer::Start(o);
      ASSERT_TRUE(cs) << cs.error().Message();
      cs_ = std::move(*cs);
    }));
    ASSERT_TRUE(cs_);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
    cs_->Engine().OfferPaths(true, true);
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    dev_ = *dev;

    // The host PC's screen: a terminal printing all the time.
    auto x = platform::x11::Xvfb::Start(kScreenW, kScreenH);
    ASSERT_TRUE(x) << x.error().Message();
    x_ = std::move(*x);
    platform::ProcessOptions term;
    term.program = "xterm";
    term.args = {"-geometry", "100x30+0+0",
                 "-e",        "sh",
                 "-c",        "while :; do od -An -tx2 -N 480 /dev/urandom; sleep 0.03; done"};
    term.env = {{"DISPLAY", x_->display()}};
    term.end_with_owner = true;
    term.std_out = term.std_err = platform::Stdio::Null();
    auto t = platform::StartProcess(term);
    ASSERT_TRUE(t) << t.error().Message();
    term_ = std::move(*t);

    agentRoot_ = root_.path() / "host-pc";
    engineRoot_ = root_.path() / "operator-pc";
    fs::create_directories(agentRoot_);
    fs::create_directories(engineRoot_);
    platform::ProcessOptions ao;
    ao.program = QEL_AGENT2_EXE;
    ao.args = {"-server", cs_->HTTPURL()};
    ao.env = {{"QEL_PLATFORM_ROOT", agentRoot_.string()},
              {"AGENT_TOKEN", dev_.token},
              {"DISPLAY", x_->display()}};
    ao.end_with_owner = true;
    ao.std_out = ao.std_err = platform::Stdio::Null();
    auto agent = rig_->Start("host", ao);
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(cs_->WaitAgentConnected(dev_.id, 20s)) << AgentLog();

    // The engine from the program folder on a loopback port of the operator's PC.
    ASSERT_FALSE(rig_->In("op", [&] {
      auto ln = ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(ln);
      engineAddr_ = (*ln)->Address().String();
      (void)(*ln)->Close();
    }));
    platform::ProcessOptions eo;
    eo.program = QEL_DIST_ENGINE_EXE;
    eo.args = {"-listen", engineAddr_};
    eo.env = {{"QEL_PLATFORM_ROOT", engineRoot_.string()}};
    eo.end_with_owner = true;
    eo.std_out = platform::Stdio::Null();
    eo.std_err = platform::Stdio::File(root_.path() / "engine.log");
    auto engine = rig_->Start("op", eo);
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    bool up = false;
    for (int i = 0; i < 400 && !up; i++) {
      up = Call("GET", "/v1/dovrin/seat").status == 401;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << EngineLog();
    Reply login =
        Call("POST", "/v1/login",
             json{{"server", cs_->HTTPURL()}, {"email", "op@example.org"}, {"password", "secret1"}}
                 .dump());
    ASSERT_EQ(login.status, 200) << login.body;
  }

  void TearDown() {
    viewer_.reset();
    for (auto* p : {&engine_, &agent_, &term_}) {
      if (*p) {
        (void)(*p)->KillGroup();
        (void)(*p)->WaitFor(10s);
      }
    }
    if (::testing::Test::HasFailure() && rig_) {
      std::cerr << "agent.log:\n" << AgentLog() << "\nengine.log:\n" << EngineLog() << "\n";
    }
    if (cs_) cs_->Stop();
    cs_.reset();
    rig_.reset();
  }

  const std::string& skipReason() const { return skip_; }
  Rig& rig() { return *rig_; }
  controlserver::ControlServer& server() { return *cs_; }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r;
    (void)rig_->In("op", [&] { r = exchange(engineAddr_, method, path, body); });
    return r;
  }

  // Opens a screen session and its viewer (replacing the one before); the time the viewer asked
  // for its frame rate.
  TimePoint OpenSession() {
    viewer_.reset();
    if (!session_.empty()) Call("DELETE", "/v1/screen/" + session_);
    Reply open = Call("POST", "/v1/screen", json{{"device_id", dev_.id}, {"name", "PC-1"}}.dump());
    EXPECT_EQ(open.status, 200) << open.body;
    auto j = ParseJson(open.body);
    if (!j) return now();
    session_ = j->value("session_id", "");
    std::string ws = j->value("viewer_ws", "");
    // The UI's own socket asks for pixels; this viewer reads the H.264 frames themselves.
    if (auto q = ws.find('?'); q != std::string::npos) ws.resize(q);
    netutil::WebSocketPtr sock;
    (void)rig_->In("op", [&] {
      netutil::Dialer d{.handshake_timeout = 5s};
      auto c = d.Dial(Context(), ws);
      EXPECT_TRUE(c) << c.error().Message();
      if (c) sock = c->conn;
    });
    if (!sock) return now();
    TimePoint asked = now();
    viewer_ = std::make_unique<Viewer>(sock);
    return asked;
  }
  // Whether the last OpenSession got its viewer: viewer() is used only then.
  bool HasViewer() const { return viewer_ != nullptr; }
  Viewer& viewer() { return *viewer_; }

  // Every link of the rig shaped alike.
  void ShapeAll(const LinkShape& s) {
    for (const char* h : {"srv", "host", "op"}) ASSERT_FALSE(rig_->Shape(h, s));
  }

  // The mean time from a mouse move to its acknowledgement over n moves, each given at most
  // within (negative when one went unacknowledged).
  double InputRoundTripMS(int n, Duration within = 5s) {
    double sum = 0;
    for (int i = 0; i < n; i++) {
      int x = nextX();
      TimePoint sent = now(), acked;
      viewer_->mouse(x, 200);
      if (!viewer_->waitAck(x, sent, within, &acked)) return -1;
      sum += ms(acked - sent);
    }
    return sum / n;
  }
  // Moves far enough apart that no acknowledgement is taken for another's.
  int nextX() { return 20 + 3 * (mouseX_++ % 200); }

  const fs::path& AgentRoot() const { return agentRoot_; }
  std::string AgentLog() const {
    std::ifstream in(agentRoot_ / "ProgramData" / "QELGateway2" / "agent.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string EngineLog() const {
    std::ifstream in(root_.path() / "engine.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::string skip_;
  fixtures::TempRoot root_;
  fs::path agentRoot_, engineRoot_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  controlserver::Device dev_;
  std::unique_ptr<platform::x11::Xvfb> x_;
  platform::ProcessPtr term_, agent_, engine_;
  std::string engineAddr_, session_;
  std::unique_ptr<Viewer> viewer_;
  int mouseX_ = 0;
};

class NetRigSession : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.SetUp();
    if (!site_.skipReason().empty()) GTEST_SKIP() << site_.skipReason();
  }
  void TearDown() override { site_.TearDown(); }

  void figure(const std::string& condition, const Rate& r, double rttMS, Duration reach) {
    std::cout << fmt::format(
                     "netrig figure: condition={} fps={:.1f} kbit_s={:.0f} input_rtt_ms={:.1f} "
                     "max_gap_ms={:.0f} reached_after_s={:.2f}",
                     condition, r.fps, r.bytesPerSec * 8 / 1000, rttMS, r.maxGapMS,
                     std::chrono::duration<double>(reach).count())
              << std::endl;
  }

  Site site_;
};

// The viewer asks for 30 fps: on a clean network the stream reaches it within 10 s, on links of
// 4 Mbit/s it reaches 30 fps or fills 80 % of the line, whichever comes first; with delay and
// with loss it goes on (figures only).
TEST_F(NetRigSession, FrameRateRisesToWhatTheViewerAsksOrWhatTheLineCarries) {
  TimePoint asked = site_.OpenSession();
  ASSERT_TRUE(site_.HasViewer()) << "no viewer on a clean network";
  Reach clean = reachWithin(site_.viewer(), asked, 10s, kReachedFPS, 0);
  EXPECT_TRUE(clean.reached) << "a clean network reached " << clean.best.fps << " fps";
  double rtt = site_.InputRoundTripMS(5);
  EXPECT_GE(rtt, 0) << "input went unacknowledged";
  figure("clean path=" + site_.viewer().path(), clean.best, rtt, clean.after);

  site_.ShapeAll({.bytes_per_sec = kLine4Mbit});
  asked = site_.OpenSession();
  ASSERT_TRUE(site_.HasViewer()) << "no viewer at 4 Mbit/s";
  Reach line = reachWithin(site_.viewer(), asked, 10s, kReachedFPS, kLine4Mbit);
  EXPECT_TRUE(line.reached) << "at 4 Mbit/s the stream reached " << line.best.fps << " fps, "
                            << line.best.bytesPerSec * 8 / 1e6 << " Mbit/s; 80 % of the line is "
                            << line.lineFPS << " fps";
  rtt = site_.InputRoundTripMS(5);
  EXPECT_GE(rtt, 0) << "input went unacknowledged";
  figure("4mbit path=" + site_.viewer().path(), line.best, rtt, line.after);

  for (auto [name, shape] : {std::pair{"delay40+-10", LinkShape{.delay_ms = 20, .jitter_ms = 5}},
                             std::pair{"loss3", LinkShape{.loss_percent = 1.5}}}) {
    site_.ShapeAll(shape);
    TimePoint from = now();
    std::this_thread::sleep_for(6s);
    Rate r = rateOf(site_.viewer().frames(), from, now());
    EXPECT_GT(r.fps, 1) << name;
    double rt = site_.InputRoundTripMS(3);
    EXPECT_GE(rt, 0) << name << ": input went unacknowledged";
    figure(std::string(name) + " path=" + site_.viewer().path(), r, rt, {});
  }
}

// An upload of size bytes on a thread of its own, and what became of it.
class Upload {
 public:
  Upload(Viewer& v, fs::path agentRoot, std::string name, std::size_t size)
      : agentRoot_(std::move(agentRoot)), name_(std::move(name)), data_(size) {
    for (std::size_t i = 0; i < size; i++)
      data_[i] = static_cast<std::uint8_t>((i * 7919 + name_.size()) >> 5);
    start = now();
    thread_ = std::jthread([this, &v] {
      saved_ = v.upload(name_, data_, 30s, &sent_);
      end = now();
    });
  }
  // Waits until n bytes were sent.
  bool WaitSent(std::size_t n, Duration within) {
    for (TimePoint until = now() + within; sent_.load() < n && now() < until;)
      std::this_thread::sleep_for(20ms);
    return sent_.load() >= n;
  }
  // Waits for the end: "" when the file arrived byte-identical, else what went wrong.
  std::string Finish() {
    thread_.join();
    if (!saved_) return "the upload: " + saved_.error().Message();
    fs::path file;
    for (const auto& e : fs::recursive_directory_iterator(agentRoot_))
      if (e.path().filename() == name_) file = e.path();
    if (file.empty()) return "saved as " + *saved_ + ", not found";
    std::ifstream in(file, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(in)), {});
    if (got != data_)
      return fmt::format("arrived with {} of {} bytes, or changed", got.size(), data_.size());
    return "";
  }
  // Whether the path changed while the upload ran.
  bool Straddled(Viewer& v) const {
    for (const auto& [at, kind] : v.paths())
      if (at > start && at < end) return true;
    return false;
  }
  TimePoint start, end;

 private:
  fs::path agentRoot_;
  std::string name_;
  Bytes data_;
  std::atomic<std::size_t> sent_{0};
  Result<std::string> saved_ = Unexpected(Error("not run"));
  std::jthread thread_;
};

// How often what occurs in text.
int occurrences(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The newest capture time of the frames before each frame: how many came older than that, and
// by how much at most.
struct Staleness {
  int frames = 0;
  double worstMS = 0;
};
Staleness staleAfter(const std::vector<Viewer::Frame>& fs, TimePoint from) {
  Staleness s;
  std::int64_t newest = 0;
  for (const auto& f : fs) {
    if (f.capturedUS <= 0) continue;
    if (f.at >= from && f.capturedUS < newest) {
      ++s.frames;
      s.worstMS = std::max(s.worstMS, (newest - f.capturedUS) / 1000.0);
    }
    newest = std::max(newest, f.capturedUS);
  }
  return s;
}

// An upload arrives byte-identical though the session moves from the relayed UDP to the LAN
// under it. Then, with another upload under way, the LAN between the two PCs
// is cut for 10 s (the relay stays): input is acknowledged within 5 s of the cut, the upload
// arrives byte-identical, no frame comes older than one already shown, and the session is back
// on the LAN within 35 s of the lift.
TEST_F(NetRigSession, ADirectPathCutLosesNothingAndTheSessionReturnsToTheLAN) {
  // The operator's link adds 40 ms each way, so that an upload (256 KiB a round trip) lasts
  // long enough to see the paths change under it.
  ASSERT_FALSE(site_.rig().Shape("op", {.delay_ms = 40}));
  site_.OpenSession();
  ASSERT_TRUE(site_.HasViewer()) << "no viewer";
  Viewer& v = site_.viewer();
  // The first upload starts once the session is on the relayed UDP and runs while it moves on to
  // the LAN.
  ASSERT_TRUE(v.waitFor(30s, [&] { return v.pathLocked() != "" && v.pathLocked() != "relay"; }))
      << "the session stayed on " << v.path();
  Upload promoted(v, site_.AgentRoot(), "netrig-promoted.bin", 12 << 20);
  ASSERT_TRUE(v.waitPath("lan", 30s)) << "the session stayed on " << v.path();
  EXPECT_EQ(promoted.Finish(), "") << "an upload while the session moved to the LAN";
  EXPECT_TRUE(promoted.Straddled(v)) << "the path did not change during the first upload";

  // The second runs across the cut.
  Upload across(v, site_.AgentRoot(), "netrig-upload.bin", 8 << 20);
  ASSERT_TRUE(across.WaitSent(1 << 20, 10s)) << "the upload did not start";
  TimePoint cut = now();
  ASSERT_FALSE(site_.rig().Cut("host", "op"));
  std::vector<std::pair<int, TimePoint>> moves;
  while (now() < cut + 4s) {
    int x = site_.nextX();
    moves.emplace_back(x, now());
    v.mouse(x, 150);
    std::this_thread::sleep_for(400ms);
  }
  int late = 0;
  double firstAckS = -1;
  for (const auto& [x, at] : moves) {
    TimePoint acked;
    Duration left = cut + 5s - now();
    if (!v.waitAck(x, at, std::max(left, Duration::zero()), &acked)) {
      ++late;
      continue;
    }
    if (firstAckS < 0) firstAckS = std::chrono::duration<double>(acked - cut).count();
  }
  EXPECT_EQ(late, 0) << late << " of " << moves.size()
                     << " mouse moves made in the 4 s after the cut were not acknowledged within "
                        "5 s of it (path "
                     << v.path() << ")";

  EXPECT_EQ(across.Finish(), "") << "an upload across the cut";
  EXPECT_TRUE(across.Straddled(v)) << "the path did not change during the upload";
  Rate duringCut = rateOf(v.frames(), cut, cut + 8s);

  while (now() < cut + 10s) std::this_thread::sleep_for(100ms);
  TimePoint lift = now();
  ASSERT_FALSE(site_.rig().Mend("host", "op"));
  // A notice of the LAN after the lift (one that never left the LAN gets none).
  bool back = v.waitFor(35s, [&] { return v.pathLocked() == "lan" && v.changedSinceLocked(lift); });
  double backS = std::chrono::duration<double>(now() - lift).count();
  EXPECT_TRUE(back) << "still on " << v.path() << " 35 s after the lift";
  std::this_thread::sleep_for(2s);
  Staleness stale = staleAfter(v.frames(), lift);
  EXPECT_EQ(stale.frames, 0) << stale.frames << " frames after the lift were older than one shown"
                             << " before them, by up to " << stale.worstMS << " ms";
  EXPECT_EQ(staleAfter(v.frames(), cut).frames, 0) << "frames came out of order after the cut";

  // The path the viewer is told is the one carrying the stream: with the server cut off from the
  // operator's PC for 3 s, frames of a direct path keep coming at the rate they came before (the
  // paint pace may hold a braked rate on a busy machine, so the rate before is the measure).
  std::string told = v.path();
  double withoutServer = -1;
  if (told == "lan" || told == "udp") {
    TimePoint from = now();
    double before = rateOf(v.frames(), from - 2s, from).fps;
    ASSERT_FALSE(site_.rig().Cut("srv", "op"));
    std::this_thread::sleep_for(3s);
    withoutServer = rateOf(v.frames(), from, now()).fps;
    ASSERT_FALSE(site_.rig().Mend("srv", "op"));
    EXPECT_GT(withoutServer, std::max(2.0, 0.6 * before))
        << "told " << told << ", but the frames stopped without the relay (" << before
        << " fps before the server was cut off)";
  }

  // The path notices from the cut on, in seconds after the lift ("udp@0.9,lan@1.9").
  std::string since;
  for (const auto& [at, kind] : v.paths()) {
    if (at < cut) continue;
    if (!since.empty()) since += ",";
    since += fmt::format("{}@{:.1f}", kind, std::chrono::duration<double>(at - lift).count());
  }
  std::cout << fmt::format(
                   "netrig figure: condition=lan-cut first_ack_after_cut_s={:.2f} "
                   "unacked_moves={} max_frame_gap_ms={:.0f} upload_s={:.1f} "
                   "back_on_lan_after_lift_s={:.1f} stale_frames={} stale_worst_ms={:.0f} "
                   "told={} fps_without_server={:.1f} paths_from_lift_s={} "
                   "unproven_host={} unproven_engine={} host_paused_unproven={}",
                   firstAckS, late, duringCut.maxGapMS,
                   std::chrono::duration<double>(across.end - across.start).count(),
                   back ? backS : -1, stale.frames, stale.worstMS, told, withoutServer, since,
                   occurrences(site_.AgentLog(), "carrier direct unproven"),
                   occurrences(site_.EngineLog(), "carrier direct unproven"),
                   occurrences(site_.AgentLog(), "direct_unproven"))
            << std::endl;
}

}  // namespace
}  // namespace qel::netrig
