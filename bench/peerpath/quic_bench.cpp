// QUIC stream throughput on loopback: the host streams to the viewer over one raw stream with the
// host's and the viewer's windows. The same run also measures quic-go against itself, our viewer
// against a quic-go host and our host against a quic-go viewer, with the quic-go peer the build
// makes from quicgo/ when Go is present (QEL_QUICGO_PEER names another one):
//
//   taskset -c 12-13 build/release/bench/peerpath/peerpath_bench --benchmark_filter=QUIC
//
// BM_QUICVsGo alternates our stream and quic-go's loop in rounds within one run and prints both
// medians, their ratio, the cores the run may use, quic-go's GOMAXPROCS (the number of those
// cores unless set) and the load average before and after. On a busy machine, running the whole
// bench under `chrt -f 5` (both sides inherit it) keeps other work off the two cores.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peerpath/quic.h"

namespace qel::peerpath {
namespace {

constexpr std::size_t kTotal = 50 << 20;

// Reads total bytes from the viewer's end.
bool drain(Conn& c, std::size_t total) {
  Bytes buf(256 * 1024);
  std::size_t got = 0;
  while (got < total) {
    auto n = c.Read(MutableByteView(buf).first(std::min(buf.size(), total - got)));
    if (!n) return false;
    got += *n;
  }
  return true;
}

// One connection of ours on loopback: the host's end and the viewer's.
struct ourPair {
  ConnPtr host, viewer;
};
ourPair dialOurs() {
  auto hs = ListenUDP("127.0.0.1:0");
  auto vs = ListenUDP("127.0.0.1:0");
  if (!hs || !vs) std::abort();
  Result<ConnPtr> host = Unexpected(Error("unset"));
  std::thread h([&] { host = ServeQUIC(Context(), *hs, (*vs)->LocalAddr()); });
  auto viewer = DialQUIC(Context(), *vs, (*hs)->LocalAddr());
  h.join();
  if (!host || !viewer) std::abort();
  return {std::move(*host), std::move(*viewer)};
}

void BM_QUICStream(benchmark::State& state) {
  auto [host, viewer] = dialOurs();
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  std::thread writer([&] {
    Bytes chunk(256 * 1024, 0x5a);
    std::size_t need = total * static_cast<std::size_t>(state.max_iterations);
    for (std::size_t sent = 0; sent < need; sent += chunk.size()) {
      std::size_t n = std::min(chunk.size(), need - sent);
      if (!host->Write(ByteView(chunk).first(n))) return;
    }
  });
  for (auto _ : state) {
    if (!drain(*viewer, total)) std::abort();
  }
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  (void)viewer->Close();
  (void)host->Close();
}
BENCHMARK(BM_QUICStream)->Arg(kTotal)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cost of a stream at a screen's pace, which sleeps between bursts: 30 writes of 64 KiB a
// second host to viewer for 2 s; reports the process's CPU (both ends, all threads) as percent
// of one core.
void BM_QUICPacedStream(benchmark::State& state) {
  constexpr int kFps = 30, kFrames = 60;
  constexpr std::size_t kFrame = 64 * 1024;
  for (auto _ : state) {
    auto [host, viewer] = dialOurs();
    std::thread reader([&] { (void)drain(*viewer, kFrame * kFrames); });
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    Bytes frame(kFrame, 0x5a);
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kFps) * i);
      if (!host->Write(frame)) std::abort();
    }
    reader.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double cpu =
        secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    state.counters["cpu_%_of_core"] = 100 * cpu / wall;
    (void)viewer->Close();
    (void)host->Close();
  }
}
BENCHMARK(BM_QUICPacedStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One connection of ours streaming total bytes host to viewer; MiB/s from the first write to the
// last byte read.
double ourRate(std::size_t total) {
  auto [host, viewer] = dialOurs();
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    Bytes chunk(256 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!host->Write(ByteView(chunk).first(std::min(chunk.size(), total - sent)))) return;
    }
  });
  if (!drain(*viewer, total)) std::abort();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  (void)viewer->Close();
  (void)host->Close();
  return static_cast<double>(total) / (1 << 20) / secs;
}

// The quic-go peer: QEL_QUICGO_PEER, else the one the build made; none skips the benchmark.
const char* goPeer(benchmark::State& state) {
  const char* p = std::getenv("QEL_QUICGO_PEER");
  if (p && *p) return p;
#ifdef QEL_QUICGO_PEER_BUILT
  if (access(QEL_QUICGO_PEER_BUILT, X_OK) == 0) return QEL_QUICGO_PEER_BUILT;
  state.SkipWithError("the quic-go peer " QEL_QUICGO_PEER_BUILT
                      " is missing: build peerpath_bench");
#else
  state.SkipWithError(
      "no quic-go peer: Go or its quic-go package was missing at configure time, "
      "and QEL_QUICGO_PEER is not set");
#endif
  return nullptr;
}

// One run of quic-go's host and viewer in one process; its own rate in MiB/s, 0 on failure.
double goLoopRate(const char* peer) {
  std::string cmd = std::string(peer) + " -mode loop -bytes " + std::to_string(kTotal);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) std::abort();
  char line[256] = {};
  double r = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (const char* p = std::strstr(line, "("); p) r = std::atof(p + 1);
  }
  if (pclose(f) != 0) return 0;
  return r;
}

// quic-go host and quic-go viewer in one process; the peer reports its own rate.
void BM_QUICGoLoop(benchmark::State& state) {
  const char* peer = goPeer(state);
  if (!peer) return;
  double rate = 0;
  for (auto _ : state) {
    double r = goLoopRate(peer);
    if (r <= 0) {
      state.SkipWithError("quic-go peer failed");
      return;
    }
    rate += r;
  }
  state.counters["MiB/s"] = rate / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QUICGoLoop)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cores this process may run on, as "4-5" or "0,2-3".
std::string allowedCores(int* count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  *count = 0;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int end = c;
    while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set)) ++end;
    if (!out.empty()) out += ',';
    out += end > c ? std::to_string(c) + "-" + std::to_string(end) : std::to_string(c);
    *count += end - c + 1;
    c = end;
  }
  return out;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ours (host to viewer, 50 MiB) and quic-go's loop alternating, round by round, under the same
// cores: each round runs both, so load changes hit both sides alike.
void BM_QUICVsGo(benchmark::State& state) {
  const char* peer = goPeer(state);
  if (!peer) return;
  int ncores = 0;
  std::string cores = allowedCores(&ncores);
  // quic-go takes its processors from the affinity too; set explicitly so the report names it.
  if (!std::getenv("GOMAXPROCS")) setenv("GOMAXPROCS", std::to_string(ncores).c_str(), 1);
  std::string procs = std::getenv("GOMAXPROCS");
  std::string load_before = loadAverage();
  std::vector<double> ours, go;
  for (auto _ : state) {
    for (int round = 0; round < state.range(0); ++round) {
      ours.push_back(ourRate(kTotal));
      double g = goLoopRate(peer);
      if (g <= 0) {
        state.SkipWithError("quic-go peer failed");
        return;
      }
      go.push_back(g);
    }
  }
  double o = median(ours), g = median(go);
  state.counters["ours_MiB/s"] = o;
  state.counters["quicgo_MiB/s"] = g;
  state.counters["ratio"] = o / g;
  std::string label =
      "cores " + cores + ", GOMAXPROCS=" + procs + ", load " + load_before + " -> " + loadAverage();
  state.SetLabel(label);
  std::printf(
      "QUIC one stream, %zu rounds of 50 MiB: ours median %.1f MiB/s, quic-go median "
      "%.1f MiB/s, ratio %.2fx (%s)\n  ours:",
      ours.size(), o, g, o / g, label.c_str());
  for (double r : ours) std::printf(" %.0f", r);
  std::printf("\n  quic-go:");
  for (double r : go) std::printf(" %.0f", r);
  std::printf("\n");
}
BENCHMARK(BM_QUICVsGo)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A quic-go host streams to our viewer.
void BM_QUICFromGoHost(benchmark::State& state) {
  const char* peer = goPeer(state);
  if (!peer) return;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string cmd = std::string(peer) + " -mode server -bytes " + std::to_string(kTotal);
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) std::abort();
    char line[256] = {};
    if (!std::fgets(line, sizeof line, f)) std::abort();
    std::string addr(line);
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
    auto to = ResolveUDPAddr(addr);
    auto vs = ListenUDP("127.0.0.1:0");
    if (!to || !vs) std::abort();
    state.ResumeTiming();
    auto viewer = DialQUIC(Context(), *vs, *to);
    if (!viewer || !drain(**viewer, kTotal)) std::abort();
    state.PauseTiming();
    std::uint8_t done = 0;
    (void)(*viewer)->Write(ByteView(&done, 1));
    pclose(f);
    (void)(*viewer)->Close();
    bytes += kTotal;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_QUICFromGoHost)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Our host streams to a quic-go viewer.
void BM_QUICToGoViewer(benchmark::State& state) {
  const char* peer = goPeer(state);
  if (!peer) return;
  std::size_t bytes = 0;
  Bytes chunk(256 * 1024, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    auto hs = ListenUDP("127.0.0.1:0");
    if (!hs) std::abort();
    std::string cmd = std::string(peer) + " -mode client -addr " + (*hs)->LocalAddr().String() +
                      " -bytes " + std::to_string(kTotal);
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) std::abort();
    char line[256] = {};
    if (!std::fgets(line, sizeof line, f)) std::abort();
    std::string addr(line);
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
    auto from = ResolveUDPAddr(addr);
    if (!from) std::abort();
    state.ResumeTiming();
    auto host = ServeQUIC(Context(), *hs, *from);
    if (!host) {
      state.SkipWithError(host.error().Message().c_str());
      pclose(f);
      return;
    }
    Error failed;
    for (std::size_t sent = 0; sent < kTotal && !failed; sent += chunk.size()) {
      auto w = (*host)->Write(ByteView(chunk).first(std::min(chunk.size(), kTotal - sent)));
      if (!w) failed = w.error();
    }
    // The viewer answers with one byte once it has everything, and may close at once after it.
    std::uint8_t done = 0;
    if (!failed) (void)(*host)->Read(MutableByteView(&done, 1));
    state.PauseTiming();
    while (std::fgets(line, sizeof line, f)) {
    }
    if (pclose(f) != 0 && !failed) failed = Error("quic-go viewer failed");
    if (failed) {
      state.SkipWithError(failed.Message().c_str());
      return;
    }
    (void)(*host)->Close();
    bytes += kTotal;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_QUICToGoViewer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::peerpath
