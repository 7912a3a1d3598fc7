// Downloading a large response body over loopback with the HTTP client, beside the same bytes
// read straight from a TCP socket (the loopback ceiling).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/sync.h"
#include "fixtures/http_server.h"
#include "netutil/http.h"

namespace {

using namespace std::chrono_literals;
using qel::Context;

constexpr std::size_t kBodyBytes = 80u << 20;
constexpr std::size_t kStalledBytes = 8u << 20;

// Closed when the stalled answer may end.
const qel::Signal& Stalled() {
  static const qel::Signal s;
  return s;
}

double ResidentMiB() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      f >> kb;
      return double(kb) / 1024;
    }
  }
  return 0;
}

const std::string& Payload() {
  static const std::string s(kBodyBytes, 'x');
  return s;
}

qel::fixtures::HTTPServer& Server() {
  static auto server = [] {
    auto s = qel::fixtures::HTTPServer::Start();
    if (!s) std::abort();
    // The server writes straight from the payload, as for the raw read: what is timed is
    // the client's reading, not the fixture's copies of an 80 MiB response.
    (*s)->HandleRaw("/fixed", [](const qel::fixtures::ServerRequest&, qel::Conn& c) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) +
                         "\r\nConnection: close\r\n\r\n";
      if (qel::WriteString(c, head)) return;
      (void)qel::WriteString(c, Payload());
    });
    (*s)->HandleRaw("/chunked", [](const qel::fixtures::ServerRequest&, qel::Conn& c) {
      (void)qel::WriteString(
          c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      constexpr std::size_t kChunk = 64 << 10;
      for (std::size_t off = 0; off < kBodyBytes; off += kChunk) {
        std::size_t n = std::min(kChunk, kBodyBytes - off);
        char head[32];
        int h = std::snprintf(head, sizeof head, "%zx\r\n", n);
        if (qel::WriteString(c, std::string_view(head, static_cast<std::size_t>(h)))) return;
        if (qel::WriteString(c, std::string_view(Payload()).substr(off, n))) return;
        if (qel::WriteString(c, "\r\n")) return;
      }
      (void)qel::WriteString(c, "0\r\n\r\n");
    });
    (*s)->HandleRaw("/raw", [](const qel::fixtures::ServerRequest&, qel::Conn& c) {
      (void)qel::WriteString(c, Payload());
    });
    // 80 MiB announced, 8 MiB sent, then the connection stays open until the bench lets go.
    (*s)->HandleRaw("/stalled", [](const qel::fixtures::ServerRequest&, qel::Conn& c) {
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
      if (qel::WriteString(c, head)) return;
      if (qel::WriteString(c, std::string_view(Payload()).substr(0, kStalledBytes))) return;
      Stalled().WaitFor(30s);
    });
    return std::move(*s);
  }();
  return *server;
}

// Each iteration's wall time. The first 80 MiB a process fills is memory the machine may first
// have to back (on a virtual machine, the host's faults), which later downloads of the process
// reuse: the counters show the first download apart from the median of the later ones.
class IterationTimes {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() {
    ms_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count());
  }
  void Report(benchmark::State& state) {
    if (ms_.empty()) return;
    state.counters["first_ms"] = ms_.front();
    std::vector<double> later(ms_.begin() + 1, ms_.end());
    if (later.empty()) return;
    std::sort(later.begin(), later.end());
    state.counters["later_median_ms"] = later[later.size() / 2];
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::vector<double> ms_;
};

qel::netutil::Client MakeClient() {
  return qel::netutil::Client(
      std::make_shared<qel::netutil::Transport>(qel::netutil::Transport::Options{}), 60s);
}

void Download(benchmark::State& state, const char* path) {
  auto client = MakeClient();
  std::string url = Server().URL() + path;
  (void)Payload();  // the server's bytes are made before the count starts, as for the raw read
  IterationTimes times;
  for (auto _ : state) {
    times.Start();
    auto r = client.Get(Context(), url);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto body = r->ReadBody(kBodyBytes + 1);
    if (!body || body->size() != kBodyBytes) {
      state.SkipWithError("short body");
      return;
    }
    benchmark::DoNotOptimize(body->data());
    times.Stop();
  }
  times.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

void BM_HttpBodyContentLength(benchmark::State& state) {
  Download(state, "/fixed");
}
void BM_HttpBodyChunked(benchmark::State& state) {
  Download(state, "/chunked");
}

// Anchors: the same 80 MiB read from the socket in 64 KiB reads, no HTTP parsing, into one
// reused buffer (the loopback ceiling) or into one new string of the body's size (the ceiling of
// any download kept in memory: its pages are new).
void RawRead(benchmark::State& state, bool keep) {
  std::string host = Server().URL().substr(std::string("http://").size());
  std::string buf(64 << 10, '\0');
  (void)Payload();
  IterationTimes times;
  for (auto _ : state) {
    times.Start();
    auto c = qel::DialTCP(Context(), host, 10s);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    (void)qel::WriteString(**c, "GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string kept;
    if (keep) kept.reserve(kBodyBytes);
    std::size_t total = 0;
    while (total < kBodyBytes) {
      std::uint8_t* to = reinterpret_cast<std::uint8_t*>(buf.data());
      std::size_t room = buf.size();
      if (keep) {
        room = std::min(room, kBodyBytes - total);
        kept.resize_and_overwrite(total + room, [](char*, std::size_t n) { return n; });
        to = reinterpret_cast<std::uint8_t*>(kept.data()) + total;
      }
      auto n = (*c)->Read(qel::MutableByteView(to, room));
      if (!n) break;
      total += *n;
      if (keep) kept.resize(total);
    }
    (void)(*c)->Close();
    if (total < kBodyBytes) {
      state.SkipWithError("short raw read");
      return;
    }
    benchmark::DoNotOptimize(kept.data());
    times.Stop();
  }
  times.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

void BM_RawSocketRead(benchmark::State& state) {
  RawRead(state, false);
}
void BM_RawSocketReadIntoString(benchmark::State& state) {
  RawRead(state, true);
}

// Memory while a body announced as 80 MiB has brought 8 MiB: the process's resident growth from
// before the request to the moment those bytes were read (the server then holds the rest back).
void BM_HttpBodyMemoryPerByteReceived(benchmark::State& state) {
  auto client = MakeClient();
  std::string url = Server().URL() + "/stalled";
  (void)Payload();  // the server's own bytes are resident before the count starts
  double grown = 0;
  for (auto _ : state) {
    double before = ResidentMiB();
    auto r = client.Get(Context(), url);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    std::thread reader([&] { (void)r->ReadBody(kBodyBytes + 1); });
    // The reader holds every byte sent once the resident size stops growing.
    double last = -1;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(10ms);
      double now = ResidentMiB();
      if (now - before > double(kStalledBytes >> 20) * 0.9 && now == last) break;
      last = now;
    }
    grown = ResidentMiB() - before;
    Stalled().Close();
    reader.join();
  }
  state.counters["received_MiB"] = double(kStalledBytes >> 20);
  state.counters["announced_MiB"] = double(kBodyBytes >> 20);
  state.counters["resident_growth_MiB"] = grown;
}

BENCHMARK(BM_HttpBodyContentLength)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HttpBodyMemoryPerByteReceived)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HttpBodyChunked)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawSocketRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawSocketReadIntoString)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
