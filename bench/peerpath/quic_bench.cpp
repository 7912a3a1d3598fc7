// QUIC stream throughput on loopback: the host streams to the viewer over one raw stream with the
// host's and the viewer's windows. With QEL_QUICGO_PEER naming the quic-go peer built from
// quicgo/ the same run also measures quic-go against itself, our viewer against a quic-go host
// and our host against a quic-go viewer:
//
//   (cd quicgo && GO111MODULE=off GOPATH=/usr/share/gocode go build -o /tmp/quicgo-peer main.go)
//   QEL_QUICGO_PEER=/tmp/quicgo-peer peerpath_bench --benchmark_filter=QUIC
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

void BM_QUICStream(benchmark::State& state) {
  auto hs = ListenUDP("127.0.0.1:0");
  auto vs = ListenUDP("127.0.0.1:0");
  if (!hs || !vs) std::abort();
  Result<ConnPtr> host = Unexpected(Error("unset"));
  std::thread h([&] { host = ServeQUIC(Context(), *hs, (*vs)->LocalAddr()); });
  auto viewer = DialQUIC(Context(), *vs, (*hs)->LocalAddr());
  h.join();
  if (!host || !viewer) std::abort();
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  std::thread writer([&] {
    Bytes chunk(256 * 1024, 0x5a);
    std::size_t need = total * static_cast<std::size_t>(state.max_iterations);
    for (std::size_t sent = 0; sent < need; sent += chunk.size()) {
      std::size_t n = std::min(chunk.size(), need - sent);
      if (!(*host)->Write(ByteView(chunk).first(n))) return;
    }
  });
  for (auto _ : state) {
    if (!drain(**viewer, total)) std::abort();
  }
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  (*viewer)->Close();
  (*host)->Close();
}
BENCHMARK(BM_QUICStream)->Arg(kTotal)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

const char* goPeer(benchmark::State& state) {
  const char* p = std::getenv("QEL_QUICGO_PEER");
  if (!p || !*p) state.SkipWithError("QEL_QUICGO_PEER is not set");
  return p;
}

// quic-go host and quic-go viewer in one process; the peer reports its own rate.
void BM_QUICGoLoop(benchmark::State& state) {
  const char* peer = goPeer(state);
  if (!peer) return;
  double rate = 0;
  for (auto _ : state) {
    std::string cmd = std::string(peer) + " -mode loop -bytes " + std::to_string(kTotal);
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) std::abort();
    char line[256] = {};
    double r = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (const char* p = std::strstr(line, "("); p) r = std::atof(p + 1);
    }
    if (pclose(f) != 0 || r <= 0) {
      state.SkipWithError("quic-go peer failed");
      return;
    }
    rate += r;
  }
  state.counters["MiB/s"] = rate / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QUICGoLoop)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    (*viewer)->Close();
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
    (*host)->Close();
    bytes += kTotal;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_QUICToGoViewer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::peerpath
