// Downloading a large response body over loopback with the HTTP client, beside the same bytes
// read straight from a TCP socket (the loopback ceiling).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "base/net.h"
#include "fixtures/http_server.h"
#include "netutil/http.h"

namespace {

using namespace std::chrono_literals;
using qel::Context;

constexpr std::size_t kBodyBytes = 80u << 20;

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
    return std::move(*s);
  }();
  return *server;
}

qel::netutil::Client MakeClient() {
  return qel::netutil::Client(
      std::make_shared<qel::netutil::Transport>(qel::netutil::Transport::Options{}), 60s);
}

void Download(benchmark::State& state, const char* path) {
  auto client = MakeClient();
  std::string url = Server().URL() + path;
  for (auto _ : state) {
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
  }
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
  for (auto _ : state) {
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
    (*c)->Close();
    if (total < kBodyBytes) {
      state.SkipWithError("short raw read");
      return;
    }
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

void BM_RawSocketRead(benchmark::State& state) {
  RawRead(state, false);
}
void BM_RawSocketReadIntoString(benchmark::State& state) {
  RawRead(state, true);
}

BENCHMARK(BM_HttpBodyContentLength)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HttpBodyChunked)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawSocketRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawSocketReadIntoString)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
