// The screen page's picture at 1920x1080: raw RGBA frames (message 30) through the picture's
// decode to the shown image, and the page drawing a shown 1080p picture into a 1280x720 window.
// A paced stream: 1080p frames offered at 30 frames/s (raw RGBA and JPEG), each decoded off the
// UI thread, shown and drawn one to one into a 1920x1080 window; it reports the frames drawn per
// second and the UI thread's CPU time per frame.
// Anchor in the same run: one plain copy of a 1080p RGBA frame, the least a raw frame costs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "app/picture.h"
#include "app/screenpage.h"
#include "common/screen_image.h"
#include "screen/protocol/wire.h"

namespace {

const qel::bench::ScreenImage& screen() {
  static const qel::bench::ScreenImage s = qel::bench::MakeScreenImage();
  return s;
}

QByteArray rawMessage() {
  const auto& s = screen();
  qel::Bytes b;
  qel::screen::PutU8(b, 30);
  qel::screen::PutU16(b, static_cast<std::uint16_t>(s.width));
  qel::screen::PutU16(b, static_cast<std::uint16_t>(s.height));
  b.insert(b.end(), s.rgba.begin(), s.rgba.end());
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

void BM_CopyFrame1080p(benchmark::State& state) {
  const auto& s = screen();
  std::vector<std::uint8_t> out(s.rgba.size());
  for (auto _ : state) {
    std::memcpy(out.data(), s.rgba.data(), s.rgba.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// One raw frame in, decoded off the UI thread and shown: frames/s is items_per_second.
void BM_RawFrameShown1080p(benchmark::State& state) {
  const QByteArray msg = rawMessage();
  int shown = 0;
  qel::app::Picture::Hooks hooks;
  hooks.target = [] { return QStringLiteral("0"); };
  hooks.send = [](std::uint8_t, QByteArray) {};
  hooks.shown = [&] { ++shown; };
  std::int64_t now = 1;
  hooks.nowUs = [&] { return now += 1000; };
  qel::app::Picture picture(std::move(hooks), nullptr);
  picture.pictureId = QStringLiteral("0");
  for (auto _ : state) {
    const int want = shown + 1;
    picture.onBinary(msg);
    while (shown < want) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  state.SetItemsProcessed(state.iterations());
}

// The page drawing a shown 1080p picture fitted into a 1280x720 window.
void BM_PagePaint1080pInto720p(benchmark::State& state) {
  const auto& s = screen();
  qel::app::ScreenPageParams p;
  p.viewerUrl = QStringLiteral("ws://127.0.0.1:9/ws");
  qel::app::ScreenPage page(std::move(p));
  page.resize(1280, 720);
  page.picture().showFrame(
      QImage(s.rgba.data(), s.width, s.height, s.width * 4, QImage::Format_RGBA8888).copy(),
      s.width, s.height);
  QImage target(1280, 720, QImage::Format_RGB32);
  for (auto _ : state) {
    page.render(&target);
    benchmark::DoNotOptimize(target.bits());
  }
  state.SetItemsProcessed(state.iterations());
}

QByteArray jpegMessage() {
  const auto& s = screen();
  QByteArray jpg;
  QBuffer buf(&jpg);
  buf.open(QIODevice::WriteOnly);
  QImage(s.rgba.data(), s.width, s.height, s.width * 4, QImage::Format_RGBA8888)
      .convertToFormat(QImage::Format_RGB32)
      .save(&buf, "JPEG", 78);
  qel::Bytes b;
  qel::screen::PutU8(b, 1);
  qel::screen::PutU16(b, static_cast<std::uint16_t>(s.width));
  qel::screen::PutU16(b, static_cast<std::uint16_t>(s.height));
  QByteArray msg(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
  return msg + jpg;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// One second of a 30 frames/s stream per iteration: the page receives each frame through its
// picture, shows it once decoded and draws it at 1920x1080. Counters: frames drawn per second of
// real time and the UI thread's CPU milliseconds per frame (what the decode leaves it).
void streamAt30(benchmark::State& state, const QByteArray& msg) {
  using clock = std::chrono::steady_clock;
  qel::app::ScreenPageParams p;
  p.viewerUrl = QStringLiteral("ws://127.0.0.1:9/ws");
  qel::app::ScreenPage page(std::move(p));
  page.resize(1920, 1080);
  page.picture().pictureId = QStringLiteral("0");
  QImage target(1920, 1080, QImage::Format_RGB32);
  std::int64_t drawn = 0, offered = 0;
  double ui_ms = 0, real_s = 0, draw_ms = 0;
  for (auto _ : state) {
    const auto start = clock::now();
    for (int i = 0; i < 30; i++) {
      const auto due = start + std::chrono::microseconds(33333 * i);
      std::this_thread::sleep_until(due);
      const double cpu0 = threadCpuMs();
      const auto before = page.picture().image().cacheKey();
      page.picture().onBinary(msg);
      ++offered;
      // The decode runs on the pool; the UI thread waits for events as it would when idle.
      const auto until = due + std::chrono::microseconds(33333);
      while (page.picture().image().cacheKey() == before && clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      }
      if (page.picture().image().cacheKey() != before) {
        const double d0 = threadCpuMs();
        page.render(&target);
        draw_ms += threadCpuMs() - d0;
        ++drawn;
      }
      ui_ms += threadCpuMs() - cpu0;
    }
    real_s += std::chrono::duration<double>(clock::now() - start).count();
  }
  state.counters["drawn_fps"] = double(drawn) / real_s;
  state.counters["offered_fps"] = double(offered) / real_s;
  state.counters["ui_cpu_ms_per_frame"] = ui_ms / double(std::max<std::int64_t>(1, offered));
  state.counters["draw_cpu_ms"] = draw_ms / double(std::max<std::int64_t>(1, drawn));
}

void BM_RawStream1080pAt30fps(benchmark::State& state) {
  streamAt30(state, rawMessage());
}
void BM_JpegStream1080pAt30fps(benchmark::State& state) {
  streamAt30(state, jpegMessage());
}

BENCHMARK(BM_CopyFrame1080p);
BENCHMARK(BM_RawStream1080pAt30fps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegStream1080pAt30fps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFrameShown1080p)->UseRealTime();
BENCHMARK(BM_PagePaint1080pInto720p);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
