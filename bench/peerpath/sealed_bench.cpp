// Sealed stream throughput on one core: the writer seals into an in-memory pipe and the same
// thread reads and opens it again, so every byte is sealed once and opened once.
//
//   peerpath_bench --benchmark_filter=Sealed
// Compare with: openssl speed -evp aes-256-gcm -bytes 16384
#include <benchmark/benchmark.h>

#include <future>

#include "base/pipe.h"
#include "peerpath/path.h"

namespace qel::peerpath {
namespace {

struct pair {
  ConnPtr host, viewer;
};

pair Connect() {
  auto [a, b] = Pipe();
  Bytes key(32, 0x42);
  auto vf =
      std::async(std::launch::async, [&, b = b] { return Handshake(b, key, "bench", false); });
  auto h = Handshake(a, key, "bench", true);
  auto v = vf.get();
  if (!h || !v) std::abort();
  return {*h, *v};
}

// Write then read back, one thread: seal and open cost plus the pipe's copies.
void BM_SealedPipe(benchmark::State& state) {
  pair p = Connect();
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a), got(data.size());
  for (auto _ : state) {
    if (!p.host->Write(data)) std::abort();
    if (ReadFull(*p.viewer, got)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedPipe)->Arg(1024)->Arg(16384)->Arg(256 * 1024);

// A connection that takes and drops every write.
class discardConn final : public Conn {
 public:
  Result<std::size_t> Read(MutableByteView) override { return Unexpected(ErrEOF); }
  Result<std::size_t> Write(ByteView b) override { return b.size(); }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

// Sealing alone: frames into a connection that drops them.
void BM_SealedWriteOnly(benchmark::State& state) {
  auto keys = deriveKeys(Bytes(32, 1), HelloNonce{}, HelloNonce{});
  auto c = *newSecureConn(std::make_shared<discardConn>(), kRoleHost, *keys);
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    if (!c->Write(data)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedWriteOnly)->Arg(16384)->Arg(256 * 1024);

}  // namespace
}  // namespace qel::peerpath

BENCHMARK_MAIN();
