// The screen page's picture at 1920x1080: raw RGBA frames (message 30) through the picture's
// decode to the shown image, and the page drawing a shown 1080p picture into a 1280x720 window.
// A paced stream: 1080p frames offered at 30 frames/s (raw RGBA and JPEG), each decoded off the
// UI thread, shown and repainted one to one in a shown 1920x1080 window; it reports the frames
// drawn per second and the UI thread's own CPU time per drawn frame, idle waiting not counted.
// The same stream through shared memory: the local viewer's ring writer (pixels.h) puts each
// frame into its ring and the page gets the note (message 31), hands the slot to the runner's
// window (its channel, methods and video texture, as qel_ui has them) and draws the texture's
// frame. The viewer's decode and its websocket are not part of it: the ring write runs on the
// benchmark's thread before the UI thread's clock starts, and the notes go to the page directly.
// Anchor in the same run: one plain copy of a 1080p RGBA frame, the least a raw frame costs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "app/picture.h"
#include "app/screenpage.h"
#include "app/viewerhub.h"
#include "common/screen_image.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/pixels.h"
#include "ui/mainwindow.h"
#include "uichannel/texture.h"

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

// The key of the picture a paint of the area draws (0: none): the shown image's, or the serial
// of the video texture's current frame for a picture that comes through shared memory.
qint64 shownKey(const qel::app::Picture& picture) {
  if (!picture.viaTexture()) return picture.image().isNull() ? 0 : picture.image().cacheKey();
  auto* textures = qel::app::textureRegistry();
  const auto id = qel::app::ensureVideoTexture();
  if (textures == nullptr || !id) return 0;
  const auto frame = textures->CurrentFrame(*id);
  return frame ? qint64(frame->serial) : 0;
}

// Notes each paint of the picture area that shows a new picture, timing it on the UI thread's
// clock, and ends the waiting event loop once it is drawn.
class PaintProbe : public QObject {
 public:
  PaintProbe(QWidget* area, const qel::app::Picture& picture) : area_(area), picture_(picture) {
    area->installEventFilter(this);
  }
  QEventLoop* loop = nullptr;
  std::int64_t drawn = 0;
  double draw_ms = 0;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != area_ || e->type() != QEvent::Paint) return false;
    const double d0 = threadCpuMs();
    static_cast<QObject*>(area_)->event(e);
    draw_ms += threadCpuMs() - d0;
    const qint64 key = shownKey(picture_);
    if (key != last_ && key != 0) {
      last_ = key;
      ++drawn;
      if (loop) loop->quit();
    }
    return true;
  }

 private:
  QWidget* area_;
  const qel::app::Picture& picture_;
  qint64 last_ = 0;
};

// One second of a 30 frames/s stream per iteration: the shown page receives each frame through
// its picture, shows it once decoded and repaints its 1920x1080 window as the window system asks.
// The UI thread blocks in its event loop between events as it does when idle, so its CPU clock
// counts only the work. Counters: frames drawn per second of real time, the UI thread's CPU
// milliseconds per drawn frame (all of it: the message, the shown frame, the repaint) and the
// part of it spent painting the picture area.
// next gives the message of each frame; it runs before the UI thread's clock starts.
void streamAt30(benchmark::State& state, const std::function<QByteArray()>& next,
                const QString& shmPrefix = {}) {
  using clock = std::chrono::steady_clock;
  qel::app::ScreenPageParams p;
  p.viewerUrl = QStringLiteral("ws://127.0.0.1:9/ws");
  qel::app::ScreenPage page(std::move(p));
  page.resize(1920, 1080);
  page.picture().pictureId = QStringLiteral("0");
  page.picture().shmPrefix = shmPrefix;
  page.show();
  PaintProbe probe(page.pictureArea(), page.picture());
  QEventLoop loop;
  probe.loop = &loop;
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  // The first paints of the new window, before the stream starts.
  bound.start(200);
  loop.exec();
  std::int64_t offered = 0;
  const std::int64_t drawn0 = probe.drawn;
  const double draw0 = probe.draw_ms;
  double ui_ms = 0, real_s = 0;
  for (auto _ : state) {
    const auto start = clock::now();
    for (int i = 0; i < 30; i++) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * i));
      const QByteArray msg = next();
      const double cpu0 = threadCpuMs();
      page.picture().onBinary(msg);
      ++offered;
      // Until the frame is drawn, at most one frame interval; the decode runs on the pool.
      bound.start(33);
      loop.exec();
      ui_ms += threadCpuMs() - cpu0;
    }
    real_s += std::chrono::duration<double>(clock::now() - start).count();
  }
  const std::int64_t drawn = probe.drawn - drawn0;
  state.counters["drawn_fps"] = double(drawn) / real_s;
  state.counters["offered_fps"] = double(offered) / real_s;
  state.counters["ui_cpu_ms_per_frame"] = ui_ms / double(std::max<std::int64_t>(1, drawn));
  state.counters["paint_cpu_ms"] =
      (probe.draw_ms - draw0) / double(std::max<std::int64_t>(1, drawn));
}

void BM_RawStream1080pAt30fps(benchmark::State& state) {
  const QByteArray msg = rawMessage();
  streamAt30(state, [&] { return msg; });
}
void BM_JpegStream1080pAt30fps(benchmark::State& state) {
  const QByteArray msg = jpegMessage();
  streamAt30(state, [&] { return msg; });
}
// Each frame written into the viewer's ring (the next of its slots), its note handed to the page.
void BM_ShmStream1080pAt30fps(benchmark::State& state) {
  const qel::Bytes raw = [] {
    const QByteArray m = rawMessage();
    return qel::Bytes(m.begin(), m.end());
  }();
  qel::screen::shmRing ring;
  bool refused = false;
  streamAt30(
      state,
      [&] {
        auto note = qel::screen::pixelsToShmNote(ring, raw);
        if (!note) {
          refused = true;
          return QByteArray();
        }
        return QByteArray(reinterpret_cast<const char*>(note->data()), qsizetype(note->size()));
      },
      QString::fromStdString(qel::screen::shmPrefix()));
  if (refused) state.SkipWithError("the ring refused a frame");
  ring.Close();
}

BENCHMARK(BM_CopyFrame1080p);
BENCHMARK(BM_RawStream1080pAt30fps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegStream1080pAt30fps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShmStream1080pAt30fps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFrameShown1080p)->UseRealTime();
BENCHMARK(BM_PagePaint1080pInto720p);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The runner's window objects, as qel_ui hands them to the UI before any page exists: the
  // window channel with its methods and the video texture (the window itself is not shown).
  qel::ui::MainWindow window(QStringLiteral("QEL"), nullptr);
  qel::app::setWindowChannel(&window.channel());
  qel::app::setTextureRegistry(&window.textures());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qel::app::setTextureRegistry(nullptr);
  qel::app::setWindowChannel(nullptr);
  return 0;
}
