// Tile comparison of two 1920x1080 frames. Bytes processed count one frame (8.3 MB) per
// comparison: the rate at which screen content is checked for changes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "common/screen_image.h"
#include "screen/tuning/tiles.h"

namespace {

std::shared_ptr<qel::screen::RGBAImage> frame(unsigned text_seed) {
  auto s = qel::bench::MakeScreenImage(1920, 1080, text_seed);
  auto img = std::make_shared<qel::screen::RGBAImage>(qel::screen::Rect{0, 0, 1920, 1080});
  std::memcpy(img->Pix(), s.rgba.data(), s.rgba.size());
  return img;
}

void run(benchmark::State& state, const qel::screen::RGBAImage& a,
         const qel::screen::RGBAImage& b) {
  int dirty = 0;
  for (auto _ : state) {
    qel::screen::tileDiff t = qel::screen::diffTiles(a, b);
    dirty = t.count;
    benchmark::DoNotOptimize(t.dirty.data());
  }
  state.counters["dirty_tiles"] = dirty;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
}

// Nothing changed: every row of both frames is compared.
void BM_DiffTilesIdentical(benchmark::State& state) {
  static auto a = frame(1), b = frame(1);
  run(state, *a, *b);
}

// The text of both windows changed, the rest of the screen did not.
void BM_DiffTilesTwoWindows(benchmark::State& state) {
  static auto a = frame(1), b = frame(2);
  run(state, *a, *b);
}

// Everything changed: each tile stops at its first row.
void BM_DiffTilesAllChanged(benchmark::State& state) {
  static auto a = frame(1), b = frame(1);
  static bool inverted = [] {
    for (std::size_t i = 0; i < b->PixLen(); ++i) b->Pix()[i] ^= 0xFF;
    return true;
  }();
  (void)inverted;
  run(state, *a, *b);
}

// As BM_DiffTilesIdentical, cycling through eight pairs (133 MB) so that the frames come from
// memory rather than the cache, as freshly captured frames do.
void BM_DiffTilesIdenticalFromMemory(benchmark::State& state) {
  static std::vector<std::shared_ptr<qel::screen::RGBAImage>> frames = [] {
    std::vector<std::shared_ptr<qel::screen::RGBAImage>> f;
    for (int i = 0; i < 16; ++i) f.push_back(frame(1));
    return f;
  }();
  std::size_t i = 0;
  for (auto _ : state) {
    qel::screen::tileDiff t = qel::screen::diffTiles(*frames[i], *frames[i + 1]);
    benchmark::DoNotOptimize(t.dirty.data());
    i = (i + 2) % frames.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
}

}  // namespace

BENCHMARK(BM_DiffTilesIdenticalFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffTilesIdentical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffTilesTwoWindows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffTilesAllChanged)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
