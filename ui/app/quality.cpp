#include "quality.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::app {

namespace {

int roundAway(double v) {
  return static_cast<int>(std::round(v));
}

QString codecLabel(const QString& codec) {
  if (codec == "h264") return "H.264";
  if (codec == "jpeg") return "JPEG";
  return codec;
}

}  // namespace

QualityTarget qualityTarget(const QString& mode, std::int64_t level, int a, const QString& codec) {
  if (a < 1) a = 1920;
  const int l = static_cast<int>(std::clamp<std::int64_t>(level, 0, 3));
  QualityTarget t;
  int c = a;
  if (mode == "low") {
    c = std::min(a, std::max(640, roundAway(a * 0.5)));
    t.quality = 50;
    t.fps = 15;
  } else if (mode == "med") {
    c = std::min(a, std::max(960, roundAway(a * 0.75)));
    t.quality = 70;
    t.fps = 24;
  } else if (mode == "high") {
    t.quality = 85;
    t.fps = 30;
  } else if (mode == "max") {
    t.quality = 95;
    t.fps = 30;
  } else {
    static constexpr int kQuality[] = {55, 65, 78, 88};
    t.quality = kQuality[l];
    if (codec == "h264") {
      static constexpr int kFps[] = {15, 20, 30, 30};
      t.fps = kFps[l];
    } else {
      static constexpr int kFps[] = {12, 20, 30, 30};
      static constexpr int kCap[] = {1280, 1600, 0, 0};
      t.fps = kFps[l];
      if (kCap[l] > 0) c = std::min(a, kCap[l]);
    }
  }
  t.width = std::max(640, std::min({c, a, 2560}));
  return t;
}

Bytes qualityPayload(const QualityTarget& t) {
  Bytes p;
  screen::PutU16(p, static_cast<std::uint16_t>(t.width));
  screen::PutU8(p, static_cast<std::uint8_t>(t.quality));
  screen::PutU8(p, static_cast<std::uint8_t>(t.fps));
  return p;
}

QString liveLabelFor(int fps, const QString& codec) {
  if (fps < 1) return {};
  QString label = QString::number(fps) + " fps";
  const QString name = codecLabel(codec);
  if (!name.isEmpty()) label += QString::fromUtf8(" · ") + name;
  return label;
}

StreamQuality::StreamQuality(ScreenSender send, std::function<void(const QString&)> label)
    : send_(std::move(send)), label_(std::move(label)) {}

void StreamQuality::setMode(const QString& mode) {
  quality_ = mode;
  if (mode == "auto") autoLevel_ = 2;
  sendQuality();
}

void StreamQuality::sendQuality() {
  if (!send_) return;
  send_(screenFrame(screen::MsgQuality,
                    qualityPayload(qualityTarget(quality_, autoLevel_, helloWidth_, codec_))));
}

bool StreamQuality::onStats(const QJsonObject& stats, TimePoint now) {
  for (const char* key : {"actual_fps", "target_fps", "skipped", "send_ms"}) {
    if (stats.contains(key) && !stats.value(key).isDouble()) return false;
  }
  if (stats.contains("codec") && !stats.value("codec").isString()) return false;

  const double actual = stats.value("actual_fps").toDouble(0);
  const int fps = actual >= 1 && std::isfinite(actual)
                      ? static_cast<int>(std::min(std::trunc(actual), 1e9))
                      : 0;
  const QString codec = stats.value("codec").toString();
  const QString label = liveLabelFor(fps, codec);
  if (!label.isEmpty() && label != liveLabel_) {
    liveLabel_ = label;
    if (label_) label_(liveLabel_);
  }
  if (!codec.isEmpty() && codec != codec_) {
    codec_ = codec;
    if (quality_ == "auto") sendQuality();
  }
  if (quality_ != "auto") return true;

  const double t = stats.value("target_fps").toDouble(15);
  const double m = std::max(1.0, codec == "h264" ? std::min(t, 30.0) : 20.0);
  const bool congested = stats.value("skipped").toDouble(0) >= m * 5 * 0.5 ||
                         stats.value("send_ms").toDouble(0) > 800.0 / m;
  if (congested) {
    lastCongested_ = now;
    ++congestStreak_;
    if (congestStreak_ < 2 || autoLevel_ == 0) return true;
    --autoLevel_;
    congestStreak_ = 0;
    lastLevelChange_ = now;
    sendQuality();
    return true;
  }
  congestStreak_ = 0;
  if (autoLevel_ >= 3) return true;
  const TimePoint epoch{};
  const TimePoint last = std::max(lastCongested_.value_or(epoch), lastLevelChange_.value_or(epoch));
  if (now - last < std::chrono::seconds(8)) return true;
  ++autoLevel_;
  lastLevelChange_ = now;
  sendQuality();
  return true;
}

}  // namespace qel::app
