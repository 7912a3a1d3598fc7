// JPEG 4:4:4 of a 1920x1080 screen at quality 80: this writer against libjpeg-turbo's own 4:4:4
// compression of the same picture, in the same run.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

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

}  // namespace

BENCHMARK(BM_Jpeg444)->Arg(80)->Arg(95)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpeg444)->Arg(80)->Arg(95)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
