// The frame bus at 1920 × 1080: pictures per second from the writer's begin to a reader's
// lend and give-back (a full-picture copy into the slot each time, as the mirror makes on a
// full frame), and the time from a commit until a polling reader sees the new picture.
// Items per second are pictures per second; the latency benchmark reports its median in
// microseconds as the counter latency_us_median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "screen/capture/framebus.h"

namespace {

using namespace qel;
using namespace qel::screen;

constexpr int kW = 1920, kH = 1080;

FrameBusNames BenchNames(const char* what) {
  std::string base = std::string("Local\\QEL.Bench.Frame.") + what + "." +
                     std::to_string(platform::CurrentProcessId());
  return {base + ".Info", base + ".Pixels", base + ".Ready"};
}

void BM_PublishAndLend(benchmark::State& state) {
  auto names = BenchNames("rate");
  auto pub = FramePublisher::Open(names);
  if (!pub) return state.SkipWithError(pub.error().Message().c_str());
  std::vector<std::uint8_t> picture(std::size_t(kW) * kH * 4, 0x5a);
  {
    auto s = (*pub)->begin(kW, kH);
    s->commit({}, true, false);
  }
  auto reader = FrameReader::Open(names);
  if (!reader) return state.SkipWithError(reader.error().Message().c_str());
  std::uint8_t sum = 0;
  for (auto _ : state) {
    auto s = (*pub)->begin(kW, kH);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    std::memcpy(s->dst->Pix(), picture.data(), picture.size());
    s->commit({}, true, false);
    auto f = (*reader)->latest();
    if (!f) return state.SkipWithError(f.error().Message().c_str());
    sum ^= f->image->Pix()[f->image->PixLen() / 2];
    f->image.reset();  // the slot goes back
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t(picture.size()));
}
BENCHMARK(BM_PublishAndLend)->Unit(benchmark::kMillisecond)->UseRealTime();

// A writer thread commits a small change about 16.7 ms after each start; the reader polls the
// header as fast as it can and records how long after the start of each commit it held the new
// picture.
void BM_CommitToReadLatency(benchmark::State& state) {
  auto names = BenchNames("latency");
  auto pub = FramePublisher::Open(names);
  if (!pub) return state.SkipWithError(pub.error().Message().c_str());
  {
    auto s = (*pub)->begin(kW, kH);
    s->commit({}, true, false);
  }
  auto reader = FrameReader::Open(names);
  if (!reader) return state.SkipWithError(reader.error().Message().c_str());
  std::vector<double> lat;
  for (auto _ : state) {
    std::atomic<std::int64_t> committed{0};
    std::uint64_t gen = (*reader)->generation();
    std::thread w([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(16666));
      auto s = (*pub)->begin(kW, kH);
      std::memset(s->dst->Pix(), 1, 64 * 4);
      committed = std::chrono::steady_clock::now().time_since_epoch().count();
      s->commit({{0, 0, 64, 1}}, false, false);
    });
    std::int64_t seen = 0;
    for (;;) {
      if ((*reader)->generation() != gen) {
        auto f = (*reader)->latest();
        seen = std::chrono::steady_clock::now().time_since_epoch().count();
        if (f) f->image.reset();
        break;
      }
    }
    w.join();
    // From just before the commit until the reader holds the new picture.
    lat.push_back(double(seen - committed.load()) / 1000.0);
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) state.counters["latency_us_median"] = lat[lat.size() / 2];
}
BENCHMARK(BM_CommitToReadLatency)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
