// JPEG 4:4:4 of a 1920x1080 screen at quality 80: this writer against libjpeg-turbo's own 4:4:4
// compression of the same picture, in the same run; the paired form alternates the two within one
// loop. Run on one core: taskset -c 0 build/<preset>/bench/jpeg444/jpeg444_bench
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>

#include "common/screen_image.h"
#include "jpeg444/jpeg444.h"

namespace {

const qel::bench::ScreenImage& screen() {
  static const qel::bench::ScreenImage s = qel::bench::MakeScreenImage();
  return s;
}

// Reuses its storage between runs, as the host's frame buffer does.
class reusedBuffer : public qel::Writer {
 public:
  qel::Result<std::size_t> Write(qel::ByteView b) override {
    data.insert(data.end(), b.begin(), b.end());
    return b.size();
  }
  qel::Bytes data;
};

void BM_Jpeg444(benchmark::State& state) {
  const auto& s = screen();
  qel::jpeg444::RGBAImage img{s.rgba.data(), s.width * 4, {0, 0, s.width, s.height}};
  qel::jpeg444::Options o{static_cast<int>(state.range(0))};
  reusedBuffer out;
  out.data.reserve(4 << 20);
  for (auto _ : state) {
    out.data.clear();
    if (qel::jpeg444::Encode(out, img, &o)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data.data());
  }
  state.counters["bytes"] = static_cast<double>(out.data.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_TurboJpeg444(benchmark::State& state) {
  const auto& s = screen();
  tjhandle t = tjInitCompress();
  unsigned long cap = tjBufSize(s.width, s.height, TJSAMP_444);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  unsigned long size = 0;
  for (auto _ : state) {
    size = cap;
    if (tjCompress2(t, s.rgba.data(), s.width, s.width * 4, s.height, TJPF_RGBA, &buf, &size,
                    TJSAMP_444, static_cast<int>(state.range(0)), TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(t));
    }
    benchmark::DoNotOptimize(buf);
  }
  state.counters["bytes"] = static_cast<double>(size);
  tjFree(buf);
  tjDestroy(t);
  state.SetItemsProcessed(state.iterations());
}

// Both encoders in turns within one loop, the order swapped every round, so that a change in
// the machine's load falls on both sides alike: the ratio is the figure to read.
void BM_Jpeg444Paired(benchmark::State& state) {
  const auto& s = screen();
  const int quality = static_cast<int>(state.range(0));
  qel::jpeg444::RGBAImage img{s.rgba.data(), s.width * 4, {0, 0, s.width, s.height}};
  qel::jpeg444::Options o{quality};
  reusedBuffer out;
  out.data.reserve(4 << 20);
  tjhandle t = tjInitCompress();
  unsigned long cap = tjBufSize(s.width, s.height, TJSAMP_444);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  unsigned long size = 0;
  using clk = std::chrono::steady_clock;
  clk::duration oursTime{}, turboTime{};
  bool failed = false;
  auto ours = [&] {
    auto t0 = clk::now();
    out.data.clear();
    failed |= static_cast<bool>(qel::jpeg444::Encode(out, img, &o));
    benchmark::DoNotOptimize(out.data.data());
    oursTime += clk::now() - t0;
  };
  auto turbo = [&] {
    auto t0 = clk::now();
    size = cap;
    failed |= tjCompress2(t, s.rgba.data(), s.width, s.width * 4, s.height, TJPF_RGBA, &buf, &size,
                          TJSAMP_444, quality, TJFLAG_NOREALLOC) != 0;
    benchmark::DoNotOptimize(buf);
    turboTime += clk::now() - t0;
  };
  std::size_t i = 0;
  for (auto _ : state) {
    if (i++ & 1) {
      turbo();
      ours();
    } else {
      ours();
      turbo();
    }
  }
  tjFree(buf);
  tjDestroy(t);
  if (failed) {
    state.SkipWithError("encode failed");
    return;
  }
  auto ms = [&](clk::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(i);
  };
  state.counters["ours_ms"] = ms(oursTime);
  state.counters["anchor_ms"] = ms(turboTime);
  state.counters["ratio"] = ms(oursTime) / ms(turboTime);
  state.counters["bytes"] = static_cast<double>(out.data.size());
  state.counters["anchor_bytes"] = static_cast<double>(size);
}

}  // namespace

BENCHMARK(BM_Jpeg444)->Arg(80)->Arg(95)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpeg444)->Arg(80)->Arg(95)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg444Paired)->Arg(80)->Arg(95)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
