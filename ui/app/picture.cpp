#include "picture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/env.h"
#include "screen/protocol/wire.h"
#include "viewerhub.h"

namespace qel::app {
namespace {

ByteView view(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

// Runs work on the thread pool, then done(result) on the UI thread.
template <class R>
void offThread(std::function<R()> work, std::function<void(R)> done) {
  QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)]() mutable {
    R r = work();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [r = std::move(r), done = std::move(done)]() mutable { done(std::move(r)); },
        Qt::QueuedConnection);
  });
}

QString lastPushed;
int pushCount = 0;

}  // namespace

std::optional<ShmNote> readShmFrame(const QByteArray& msg) {
  if (msg.size() < 18 || static_cast<std::uint8_t>(msg[0]) != 31) return std::nullopt;
  const ByteView b = view(msg);
  ShmNote n;
  n.w = screen::GetU16(b, 1);
  n.h = screen::GetU16(b, 3);
  if (n.w == 0 || n.h == 0) return std::nullopt;
  const std::uint64_t slot = screen::GetU32(b, 14);
  if (slot < std::uint64_t(n.w) * std::uint64_t(n.h) * 4) return std::nullopt;
  n.seq = screen::GetU32(b, 5);
  n.offset = screen::GetU32(b, 10);
  if (msg.size() >= 22) n.delay = screen::GetU32(b, 18);
  return n;
}

uichannel::TextureRegistry* textures = nullptr;

void setTextureRegistry(uichannel::TextureRegistry* t) {
  textures = t;
}

uichannel::TextureRegistry* textureRegistry() {
  return textures;
}

std::optional<std::int64_t> ensureVideoTexture() {
  static const std::optional<std::int64_t> id = [] {
    std::optional<std::int64_t> got;
    windowCall("createVideoTexture", {}, [&](bool ok, const uichannel::Value& v) {
      if (!ok) return;
      if (const auto* i = v.Get<std::int64_t>(); i && *i >= 0) got = *i;
      if (const auto* i = v.Get<std::int32_t>(); i && *i >= 0) got = *i;
    });
    return got;
  }();
  return id;
}

void pushVideoFrame(const QString& prefix, const ShmNote& note, std::function<void(bool)> done) {
  uichannel::ValueMap args;
  args["prefix"] = prefix.toStdString();
  args["seq"] = std::int64_t{note.seq};
  args["offset"] = std::int64_t{note.offset};
  args["w"] = std::int64_t{note.w};
  args["h"] = std::int64_t{note.h};
  windowCall("updateVideoFrame", std::move(args),
             [&](bool ok, const uichannel::Value&) { done(ok); });
}

bool takeVideoFrameKey(const QString& key, int* call_number) {
  if (key == lastPushed) return false;
  lastPushed = key;
  *call_number = ++pushCount;
  return true;
}

void forgetVideoFrameKey(int call_number) {
  if (call_number == pushCount) lastPushed.clear();
}

std::optional<QString> PaintWindow::note(std::int64_t decode_us, std::int64_t age_us,
                                         std::int64_t delay_ms, std::int64_t now_us) {
  ++frames_;
  decode_sum_ += decode_us;
  age_sum_ += age_us;
  max_decode_ = std::max(max_decode_, decode_us);
  if (delay_ms >= 0) {
    delay_sum_ += delay_ms;
    ++delay_count_;
    max_delay_ = std::max(max_delay_, delay_ms);
  }
  if (!start_) start_ = now_us;
  const std::int64_t elapsed = now_us - *start_;
  const bool due = reported_ ? elapsed >= 5'000'000 : (elapsed >= 1'000'000 && frames_ >= 3);
  if (!due) return std::nullopt;
  const std::int64_t seconds_ms = elapsed / 1000;
  if (seconds_ms <= 0 || frames_ == 0) {
    start_ = now_us;
    return std::nullopt;
  }
  const double seconds = double(seconds_ms) / 1000.0;
  const double n = double(frames_);
  auto one = [](double v) { return QString::number(v, 'f', 1); };
  const std::int64_t delta =
      delay_count_ ? std::llround(double(delay_sum_) / double(delay_count_)) : -1;
  const std::int64_t max_delta = delay_count_ ? max_delay_ : -1;
  QString text = QStringLiteral(
                     "fps=%1 decode_ms=%2 max_decode_ms=%3 age_ms=%4 delta_ms=%5 "
                     "max_delta_ms=%6 overwritten=%7")
                     .arg(one(n / seconds), one(double(decode_sum_) / n / 1000.0),
                          one(double(max_decode_) / 1000.0), one(double(age_sum_) / n / 1000.0))
                     .arg(delta)
                     .arg(max_delta)
                     .arg(overwritten_);
  const bool reported = true;
  reset();
  start_ = now_us;
  reported_ = reported;
  return text;
}

void appendPaintLog(const QString& report) {
  const QString base = QString::fromStdString(platform::Getenv("LOCALAPPDATA").value_or(""));
  if (base.isEmpty()) return;
  const QString dir = QDir(base).filePath(QStringLiteral("QEL"));
  if (!QDir().mkpath(dir)) return;
  QFile f(QDir(dir).filePath(QStringLiteral("ui-paint.log")));
  if (!f.open(QIODevice::Append | QIODevice::WriteOnly)) return;
  const QDateTime now = QDateTime::currentDateTime();
  QString stamp = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  f.write((stamp + QLatin1Char(' ') + report + QLatin1Char('\n')).toUtf8());
}

std::int64_t monotonicUs() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return t.nsecsElapsed() / 1000 + 1;
}

Picture::Picture(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

void Picture::invalidate() {
  ++generation_;
  pending_.reset();
}

void Picture::clear() {
  invalidate();
  image_ = QImage();
  frame_w_ = frame_h_ = 0;
  via_texture_ = false;
}

void Picture::onBinary(const QByteArray& msg) {
  if (!pictureId || *pictureId != hooks_.target()) return;
  if (msg.size() <= 4) return;
  const ByteView b = view(msg);
  const int w = screen::GetU16(b, 1);
  const int h = screen::GetU16(b, 3);
  if (w == 0 || h == 0) return;
  switch (static_cast<std::uint8_t>(msg[0])) {
    case 1: {
      if (msg.size() <= 5) return;
      const int gen = generation_;
      const auto id = pictureId;
      QPointer<Picture> self(this);
      // The message is shared, not copied: the JPEG starts after the 5-byte header.
      offThread<QImage>(
          [msg] {
            return QImage::fromData(reinterpret_cast<const uchar*>(msg.constData()) + 5,
                                    int(msg.size() - 5));
          },
          [self, gen, id, w, h](QImage img) {
            if (!self || img.isNull() || !self->current(gen, id)) return;
            self->showFrame(std::move(img), w, h);
          });
      return;
    }
    case 30: {
      const qsizetype need = qsizetype(w) * h * 4 + 5;
      if (msg.size() < need) return;
      const std::int64_t delay =
          msg.size() >= need + 4 ? std::int64_t{screen::GetU32(b, need)} : std::int64_t{-1};
      if (pending_) paint_.overwritten();
      // The message is shared, not copied: the pixels start after the 5-byte header.
      pending_ = Pending{msg, w, h, hooks_.nowUs(), delay};
      pumpPixels();
      return;
    }
    case 31:
      if (auto note = readShmFrame(msg)) onNote(*note);
      return;
    default:
      return;
  }
}

void Picture::pumpPixels() {
  if (decoding_ || !pending_) return;
  Pending p = std::move(*pending_);
  pending_.reset();
  if (p.rgba.size() < qsizetype(p.w) * p.h * 4 + 5) return;
  decoding_ = true;
  const int gen = generation_;
  const auto id = pictureId;
  const std::int64_t started = hooks_.nowUs();
  QPointer<Picture> self(this);
  const int w = p.w, h = p.h;
  offThread<QImage>(
      [rgba = std::move(p.rgba), w, h] {
        // Converted here to the format the window draws without converting again, so the UI
        // thread only blits (or scales) it.
        return QImage(reinterpret_cast<const uchar*>(rgba.constData()) + 5, w, h, w * 4,
                      QImage::Format_RGBA8888)
            .convertToFormat(QImage::Format_RGB32);
      },
      [self, gen, id, w, h, started, arrived = p.arrived_us, delay = p.delay](QImage img) {
        if (!self) return;
        self->decoding_ = false;
        const std::int64_t now = self->hooks_.nowUs();
        const std::int64_t decode = now - started;
        const std::int64_t age = arrived > 0 ? now - arrived : decode;
        if (self->current(gen, id)) {
          self->showFrame(std::move(img), w, h);
          self->notePaint(decode, age, delay);
        }
        self->pumpPixels();
      });
}

void Picture::onNote(const ShmNote& note) {
  if (shmPrefix.isEmpty() || !textureAvailable || !hooks_.push) return;
  frame_w_ = note.w;
  frame_h_ = note.h;
  via_texture_ = true;
  if (hooks_.shown) hooks_.shown();
  const QString key = QStringLiteral("%1:%2:%3").arg(shmPrefix).arg(note.seq).arg(note.offset);
  int call = 0;
  if (!takeVideoFrameKey(key, &call)) {
    notePaint(0, 0, note.delay);
    return;
  }
  const std::int64_t started = hooks_.nowUs();
  QPointer<Picture> self(this);
  hooks_.push(shmPrefix, note, [self, call, started, delay = note.delay](bool ok) {
    if (!ok) forgetVideoFrameKey(call);
    if (!self) return;
    const std::int64_t t = ok ? self->hooks_.nowUs() - started : 0;
    self->notePaint(t, t, delay);
  });
}

void Picture::showFrame(QImage image, int w, int h) {
  image_ = std::move(image);
  frame_w_ = w;
  frame_h_ = h;
  via_texture_ = false;
  if (hooks_.shown) hooks_.shown();
}

void Picture::notePaint(std::int64_t decode_us, std::int64_t age_us, std::int64_t delay_ms) {
  auto report = paint_.note(decode_us, age_us, delay_ms, hooks_.nowUs());
  if (!report) return;
  if (hooks_.send) hooks_.send(43, report->toUtf8());
  appendPaintLog(*report);
}

}  // namespace qel::app
