// Capture-to-viewer-websocket latency of a screen session at 1920 × 1080, and the bytes per second
// the viewer's websocket carries for a static screen. The road is the real one: a console agent
// (qel-agent2) on a private Xvfb, the local control server's relay (sealed), session::Connect with
// its local viewer, and one websocket client with pixels=1.
//
// Each sample paints a 240 × 240 square of a new colour and waits for the next frame message on
// the websocket; latency is from the paint's completion (XSync) to that message. The anchor, in
// the same run, is the X server's own paint round trip (fill + XSync). Beside the latency: the
// time the agent's threads and this process's threads (control server relay, engine, viewer)
// spent runnable but waiting for a core, per sample (the scheduler's share of the road on a
// loaded machine), and the samples that waited longest.
//
// Environment: QEL_SESSION_BENCH_AGENT names another agent program (pairing an older build's
// agent with its own bench), QEL_SESSION_BENCH_AGENT_LOG a file for the agent's output, and
// QEL_SESSION_BENCH_SAMPLES a file that receives one line per sample (steady-clock time of the
// paint in microseconds, latency, run-queue wait, gap since the last frame and the run-queue wait
// of the agent's child processes in milliseconds).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/sync.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"
#include "gateway/api/api.h"
#include "gateway/session/session.h"
#include "netutil/websocket.h"
#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/protocol/types.h"

namespace {

using namespace qel;
using namespace std::chrono_literals;

bool isFrame(const netutil::Message& m) {
  if (m.type != netutil::MessageType::kBinary || m.data.empty()) return false;
  std::uint8_t t = m.data[0];
  return t == screen::MsgFrame || t == screen::MsgFrameV2 || t == screen::MsgFrameRects || t == 30;
}

// Nanoseconds the threads of process pid spent waiting on a run queue so far.
double runQueueWaitMS(long pid) {
  namespace fs = std::filesystem;
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(t.path() / "schedstat");
    double run = 0, wait = 0;
    if (f >> run >> wait) ns += wait;
  }
  return ns / 1e6;
}

// The same for pid's child processes (the agent's frame-mirror child).
double childrenRunQueueWaitMS(long pid) {
  namespace fs = std::filesystem;
  double ms = 0;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(p.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so the fields count from its ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) ms += runQueueWaitMS(std::stol(name));
  }
  return ms;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * double(v.size() - 1))];
}

void BM_ScreenRoad1080p(benchmark::State& state) {
  auto x = platform::x11::Xvfb::Start(1920, 1080);
  if (!x) return state.SkipWithError(x.error().Message().c_str());
  auto paint = platform::x11::Painter::Connect((*x)->display());
  if (!paint) return state.SkipWithError(paint.error().Message().c_str());
  (*paint)->FillRoot({40, 90, 160});
  auto win = (*paint)->Window(600, 300, 240, 240, {200, 200, 200});

  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  if (!cs) return state.SkipWithError(cs.error().Message().c_str());
  (*cs)->Engine().AddAccount({"op@example.org", "bench-secret", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  platform::ProcessOptions ao;
  const char* agentExe = std::getenv("QEL_SESSION_BENCH_AGENT");
  const char* agentLog = std::getenv("QEL_SESSION_BENCH_AGENT_LOG");
  ao.program = agentExe && *agentExe ? agentExe : QEL_AGENT2_EXE;
  ao.args = {"-server", (*cs)->HTTPURL()};
  ao.env = {{"QEL_PLATFORM_ROOT", root.path().string()},
            {"AGENT_TOKEN", dev->token},
            {"DISPLAY", (*x)->display()}};
  ao.end_with_owner = true;
  ao.std_out = agentLog && *agentLog ? platform::Stdio::File(agentLog) : platform::Stdio::Null();
  ao.std_err = agentLog && *agentLog ? platform::Stdio::ToStdout() : platform::Stdio::Null();
  auto agent = platform::StartProcess(ao);
  if (!agent) return state.SkipWithError(agent.error().Message().c_str());
  if (!(*cs)->WaitAgentConnected(dev->id, 15s)) return state.SkipWithError("agent not connected");

  auto client = api::Client::New((*cs)->HTTPURL());
  if (!client->Login("op@example.org", "bench-secret", "")) return state.SkipWithError("login");
  session::ConnectOptions o;
  o.Server = (*cs)->HTTPURL();
  o.Token = client->Token();
  o.DeviceID = dev->id;
  o.Mode = "screen";
  auto s = session::DefaultOpener(Context(), o);
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  std::string url = (*s)->ViewerURL;  // http://127.0.0.1:P/
  netutil::Dialer d{.handshake_timeout = 5s};
  auto ws = d.Dial(Context(), "ws://" + url.substr(7) + "ws?pixels=1");
  if (!ws) return state.SkipWithError(ws.error().Message().c_str());
  auto sock = ws->conn;
  // One reader for the websocket (a timed-out read would end it): every message with its arrival.
  struct arrival {
    std::chrono::steady_clock::time_point at;
    bool frame = false;
    std::size_t bytes = 0;
    std::uint8_t type = 0;
  };
  Chan<arrival> in(1 << 16);
  std::thread reader([sock, in] {
    for (;;) {
      auto m = sock->ReadMessage();
      if (!m) break;
      std::uint8_t t =
          m->type == netutil::MessageType::kBinary && !m->data.empty() ? m->data[0] : 0;
      in.Send({std::chrono::steady_clock::now(), isFrame(*m), m->data.size(), t});
    }
    in.Close();
  });
  auto stop = [&] {
    (void)sock->Close();
    reader.join();
    (*s)->Close();
    ::kill((*agent)->Pid(), SIGTERM);
    (void)(*agent)->WaitFor(10s);
  };
  // The first frame after t, waiting at most d.
  std::vector<double> frameBytes;  // the size of each change's frame message
  auto frameAfter = [&](std::chrono::steady_clock::time_point t,
                        Duration d) -> std::optional<std::chrono::steady_clock::time_point> {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto a = in.RecvFor(until - std::chrono::steady_clock::now());
      if (!a) return std::nullopt;
      if (a->frame && a->at >= t) {
        frameBytes.push_back(double(a->bytes));
        return a->at;
      }
    }
    return std::nullopt;
  };
  if (!frameAfter({}, 15s)) {
    stop();
    return state.SkipWithError("no first frame");
  }

  std::vector<double> lat, anchor, waits, gaps, paintedAt, childWaits;
  std::optional<std::chrono::steady_clock::time_point> lastGot;
  int colour = 0;
  const long agentPid = static_cast<long>((*agent)->Pid()), self = static_cast<long>(::getpid());
  for (auto _ : state) {
    std::this_thread::sleep_for(60ms);  // let the stream settle
    colour = (colour + 37) % 256;
    double w0 = runQueueWaitMS(agentPid) + runQueueWaitMS(self);
    double c0 = childrenRunQueueWaitMS(agentPid);
    auto t0 = std::chrono::steady_clock::now();
    (*paint)->Fill(
        win, 0, 0, 240, 240,
        {static_cast<std::uint8_t>(colour), 30, static_cast<std::uint8_t>(255 - colour)});
    auto painted = std::chrono::steady_clock::now();
    // The change's frame may arrive before this thread is back from the paint's round trip (the
    // server drew it and the host sent it meanwhile): frames count from the paint's start, and
    // one that came before the paint's completion has no latency to measure.
    auto got = frameAfter(t0, 5s);
    if (!got) {
      stop();
      return state.SkipWithError("no frame after a change");
    }
    lat.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(*got - painted).count()));
    waits.push_back(runQueueWaitMS(agentPid) + runQueueWaitMS(self) - w0);
    childWaits.push_back(childrenRunQueueWaitMS(agentPid) - c0);
    // From the frame of the previous change to this paint: the host sends changes at most once
    // a capture interval.
    gaps.push_back(lastGot ? std::chrono::duration<double, std::milli>(painted - *lastGot).count()
                           : 0);
    lastGot = *got;
    anchor.push_back(std::chrono::duration<double, std::milli>(painted - t0).count());
    paintedAt.push_back(
        std::chrono::duration<double, std::micro>(painted.time_since_epoch()).count());
  }
  if (const char* out = std::getenv("QEL_SESSION_BENCH_SAMPLES"); out && *out) {
    std::ofstream f(out);
    for (std::size_t i = 0; i < lat.size(); ++i)
      f << fmt::format("{:.0f} {:.3f} {:.3f} {:.3f} {:.3f}\n", paintedAt[i], lat[i], waits[i],
                       gaps[i], childWaits[i]);
  }

  // A static screen: everything the websocket carries for 3 s, after 1 s to settle.
  std::this_thread::sleep_for(1s);
  auto from = std::chrono::steady_clock::now();
  auto to = from + 3s;
  std::size_t bytes = 0;
  std::map<int, std::size_t> byType;  // binary messages by type, 0 for text
  int frames = 0;
  while (std::chrono::steady_clock::now() < to) {
    auto a = in.RecvFor(to - std::chrono::steady_clock::now());
    if (!a) continue;
    if (a->at >= from && a->at < to) {
      bytes += a->bytes;
      byType[a->type] += a->bytes;
      frames += a->frame ? 1 : 0;
    }
  }
  for (auto [t, n] : byType)
    state.counters[fmt::format("static_type{}_bytes_per_s", t)] = double(n) / 3.0;
  state.counters["latency_median_ms"] = quantile(lat, 0.5);
  state.counters["frame_message_median_bytes"] = quantile(frameBytes, 0.5);
  state.counters["latency_p99_ms"] = quantile(lat, 0.99);
  // The first change after the stream started (its pace and encoder still settling): with 200
  // samples, one of the three slowest decides the p99.
  if (!lat.empty()) state.counters["first_latency_ms"] = lat.front();
  state.counters["runqueue_wait_median_ms"] = quantile(waits, 0.5);
  // The agent's child processes (the frame mirror, which reads the X server's changes), apart.
  state.counters["mirror_runqueue_wait_median_ms"] = quantile(childWaits, 0.5);
  // The run-queue wait of the slowest 2% of samples, beside their latency.
  {
    std::vector<std::size_t> order(lat.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return lat[a] > lat[b]; });
    double l = 0, w = 0, g = 0, c = 0;
    std::size_t n = std::max<std::size_t>(1, lat.size() / 50);
    for (std::size_t i = 0; i < n && i < order.size(); ++i) {
      l += lat[order[i]];
      w += waits[order[i]];
      g += gaps[order[i]];
      c += childWaits[order[i]];
    }
    state.counters["slowest2pct_mirror_runqueue_wait_ms"] = c / double(n);
    state.counters["slowest2pct_gap_since_last_frame_ms"] = g / double(n);
    state.counters["gap_since_last_frame_median_ms"] = quantile(gaps, 0.5);
    state.counters["slowest2pct_latency_ms"] = l / double(n);
    state.counters["slowest2pct_runqueue_wait_ms"] = w / double(n);
  }
  state.counters["anchor_x_paint_median_ms"] = quantile(anchor, 0.5);
  state.counters["static_bytes_per_s"] = double(bytes) / 3.0;
  state.counters["static_frames_per_s"] = double(frames) / 3.0;
  stop();
}
BENCHMARK(BM_ScreenRoad1080p)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
