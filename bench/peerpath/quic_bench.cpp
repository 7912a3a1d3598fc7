// QUIC stream throughput on loopback: the host streams to the viewer over one raw stream, as
// the quic-go peer in quicgo/ does for comparison (run both in the same session):
//
//   peerpath_bench --benchmark_filter=QUIC
//   (cd quicgo && GO111MODULE=off GOPATH=/usr/share/gocode go run main.go)
#include <benchmark/benchmark.h>

#include <thread>

#include "peerpath/quic.h"

namespace qel::peerpath {
namespace {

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
  Bytes buf(256 * 1024);
  for (auto _ : state) {
    std::size_t got = 0;
    while (got < total) {
      auto n = (*viewer)->Read(MutableByteView(buf).first(std::min(buf.size(), total - got)));
      if (!n) std::abort();
      got += *n;
    }
  }
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  (*viewer)->Close();
  (*host)->Close();
}
BENCHMARK(BM_QUICStream)
    ->Arg(50 << 20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::peerpath
