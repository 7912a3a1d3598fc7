// yamux throughput, fairness and memory. One stream over loopback TCP is measured for our
// sessions and, in the same run, for a plain TCP socket, for the Go reference package
// (testing/yamuxpeer) and across the two; 64 concurrent streams report each stream's share; idle
// streams report their heap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "yamux/session.h"

extern char** environ;

namespace qel::yamux {
namespace {

constexpr std::int64_t kTransfer = 256 << 20;
constexpr std::size_t kChunk = 64 * 1024;

Config BenchConfig() {
  Config c = DefaultConfig();
  c.log_output = DiscardWriter();
  return c;
}

// Runs the Go peer with its output on a pipe.
class GoPeer {
 public:
  explicit GoPeer(std::vector<std::string> args) {
    args.insert(args.begin(), QEL_YAMUXPEER);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~GoPeer() {
    ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0 || ::read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

bool HavePeer(benchmark::State& state) {
  if (std::filesystem::exists(QEL_YAMUXPEER)) return true;
  state.SkipWithError("Go yamux peer not built");
  return false;
}

// Our client and server over loopback TCP.
struct TcpPair {
  std::shared_ptr<Session> client, server;
  TcpPair() {
    auto ln = *ListenTCP("127.0.0.1:0");
    std::thread t([&] { server = *Server(*ln->Accept(), BenchConfig()); });
    client = *Client(*DialTCP(Context::Background(), ln->Address().address), BenchConfig());
    t.join();
  }
};

std::shared_ptr<Session> DialGo(const std::string& addr) {
  return *Client(*DialTCP(Context::Background(), addr), BenchConfig());
}

void WriteTotal(Stream& st, std::int64_t total) {
  Bytes buf(kChunk, 0x5a);
  for (std::int64_t sent = 0; sent < total; sent += kChunk) {
    if (WriteAll(st, buf)) return;
  }
}

std::int64_t Drain(Stream& st) {
  Bytes buf(kChunk);
  std::int64_t n = 0;
  for (;;) {
    auto r = st.Read(buf);
    if (!r) return n;
    n += static_cast<std::int64_t>(*r);
  }
}

// One stream, our client to our server.
void BM_OneStream_Qel(benchmark::State& state) {
  TcpPair p;
  for (auto _ : state) {
    std::int64_t got = 0;
    std::thread reader([&] {
      auto st = *p.server->AcceptStream();
      got = Drain(*st);
    });
    auto st = *p.client->OpenStream();
    WriteTotal(*st, kTransfer);
    (void)st->CloseWrite();
    reader.join();
    if (got != kTransfer) state.SkipWithError("short transfer");
    (void)st->Close();
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_OneStream_Qel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// For comparison: the same bytes through a plain blocking loopback TCP socket, written in the
// same chunks and read in reads of 256 KiB, no framing (one writer and one reader thread, where
// a session also has its receive thread between the socket and the reader).
void BM_OneStream_RawTCP(benchmark::State& state) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(ls, 1) != 0 || ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("listen");
    return;
  }
  for (auto _ : state) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect");
      break;
    }
    int s = ::accept(ls, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::int64_t got = 0;
    std::thread reader([&] {
      Bytes buf(256 * 1024);
      for (;;) {
        ssize_t n = ::read(s, buf.data(), buf.size());
        if (n <= 0) return;
        got += n;
      }
    });
    Bytes buf(kChunk, 0x5a);
    for (std::int64_t sent = 0; sent < kTransfer;) {
      ssize_t n = ::write(c, buf.data(), buf.size());
      if (n <= 0) break;
      sent += n;
    }
    ::shutdown(c, SHUT_WR);
    reader.join();
    ::close(c);
    ::close(s);
    if (got != kTransfer) state.SkipWithError("short transfer");
  }
  ::close(ls);
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_OneStream_RawTCP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One stream, Go client to Go server, timed by the Go peer itself.
void BM_OneStream_Go(benchmark::State& state) {
  if (!HavePeer(state)) return;
  for (auto _ : state) {
    GoPeer go({"bench", std::to_string(kTransfer)});
    std::istringstream line(go.ReadLine());
    std::string w1, w2;
    std::int64_t bytes = 0, ns = 0;
    line >> w1 >> bytes >> w2 >> ns;
    if (bytes != kTransfer || ns <= 0) {
      state.SkipWithError("Go peer bench failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_OneStream_Go)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// One stream across the implementations: our client writing to the Go server, and the Go
// server writing to our client.
void BM_OneStream_QelToGo(benchmark::State& state) {
  if (!HavePeer(state)) return;
  GoPeer go({"serve"});
  std::istringstream line(go.ReadLine());
  std::string w, addr;
  line >> w >> addr;
  auto sess = DialGo(addr);
  for (auto _ : state) {
    auto st = *sess->OpenStream();
    (void)WriteString(*st, "discard\n");
    WriteTotal(*st, kTransfer);
    (void)st->CloseWrite();
    auto reply = ReadAll(*st);
    if (!reply || AsString(*reply) != std::to_string(kTransfer) + "\n") {
      state.SkipWithError("discard reply");
    }
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_OneStream_QelToGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OneStream_GoToQel(benchmark::State& state) {
  if (!HavePeer(state)) return;
  GoPeer go({"serve"});
  std::istringstream line(go.ReadLine());
  std::string w, addr;
  line >> w >> addr;
  auto sess = DialGo(addr);
  for (auto _ : state) {
    auto st = *sess->OpenStream();
    (void)WriteString(*st, "zeros " + std::to_string(kTransfer) + "\n");
    if (Drain(*st) != kTransfer) state.SkipWithError("short transfer");
    (void)st->Close();
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_OneStream_GoToQel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 64 streams write at once for a second; every stream's share of the bytes is reported
// (1.0 is an equal share).
void BM_64Streams(benchmark::State& state) {
  constexpr int kStreams = 64;
  TcpPair p;
  for (auto _ : state) {
    std::vector<std::int64_t> got(kStreams);
    std::vector<std::thread> readers;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(*p.client->OpenStream());
      auto st = *p.server->AcceptStream();
      readers.emplace_back([&got, st, i] { got[i] = Drain(*st); });
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    auto start = std::chrono::steady_clock::now();
    for (auto& st : streams) {
      writers.emplace_back([&stop, st] {
        Bytes buf(kChunk, 1);
        while (!stop.load(std::memory_order_relaxed)) {
          if (WriteAll(*st, buf)) break;
        }
        (void)st->CloseWrite();
      });
    }
    std::this_thread::sleep_for(1s);
    stop = true;
    for (auto& t : writers) t.join();
    for (auto& t : readers) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::int64_t total = 0;
    for (auto g : got) total += g;
    double mean = static_cast<double>(total) / kStreams;
    auto [mn, mx] = std::minmax_element(got.begin(), got.end());
    state.SetIterationTime(secs);
    state.counters["total_MBps"] = static_cast<double>(total) / secs / 1e6;
    state.counters["min_share"] = static_cast<double>(*mn) / mean;
    state.counters["max_share"] = static_cast<double>(*mx) / mean;
    for (auto& st : streams) (void)st->Close();
  }
}
BENCHMARK(BM_64Streams)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same for the Go reference, Go client to Go server, timed by the Go peer itself.
void BM_64Streams_Go(benchmark::State& state) {
  if (!HavePeer(state)) return;
  for (auto _ : state) {
    GoPeer go({"benchstreams", "64", "1000"});
    std::istringstream line(go.ReadLine());
    std::string w;
    std::int64_t bytes = 0, ns = 0, mn = 0, mx = 0;
    line >> w >> bytes >> w >> ns >> w >> mn >> w >> mx;
    if (bytes <= 0 || ns <= 0) {
      state.SkipWithError("Go peer bench failed");
      return;
    }
    double secs = static_cast<double>(ns) / 1e9, mean = static_cast<double>(bytes) / 64;
    state.SetIterationTime(secs);
    state.counters["total_MBps"] = static_cast<double>(bytes) / secs / 1e6;
    state.counters["min_share"] = static_cast<double>(mn) / mean;
    state.counters["max_share"] = static_cast<double>(mx) / mean;
  }
}
BENCHMARK(BM_64Streams_Go)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Heap per idle stream: open N streams, accept them all, and count what the heap grew by.
void BM_IdleStreamMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TcpPair p;
    std::vector<std::shared_ptr<Stream>> ours, theirs;
    ours.reserve(n);
    theirs.reserve(n);
    (void)p.client->Ping();  // both sessions fully started
    malloc_trim(0);
    auto before = mallinfo2().uordblks;
    for (int i = 0; i < n; ++i) {
      ours.push_back(*p.client->OpenStream());
      theirs.push_back(*p.server->AcceptStream());
    }
    (void)p.client->Ping();  // every ACK has been handled
    auto after = mallinfo2().uordblks;
    state.counters["bytes_per_stream"] =
        static_cast<double>(after - before) / (2.0 * static_cast<double>(n));
    state.counters["streams"] = p.client->NumStreams();
  }
}
BENCHMARK(BM_IdleStreamMemory)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qel::yamux

BENCHMARK_MAIN();
