// The screen page's picture at 1920x1080: raw RGBA frames (message 30) through the picture's
// decode to the shown image, and the page drawing a shown 1080p picture into a 1280x720 window.
// Anchor in the same run: one plain copy of a 1080p RGBA frame, the least a raw frame costs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>

#include <cstring>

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

BENCHMARK(BM_CopyFrame1080p);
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
