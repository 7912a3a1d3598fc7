// The stream the page asks the host for (message 5: width, JPEG quality, frame rate), following
// the operator's quality mode and, in the automatic mode, a level 0..3 that drops under
// congestion and climbs back after a calm spell; and the live label made from the statistics.
#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/io.h"
#include "input.h"

namespace qel::app {

struct QualityTarget {
  int width = 0, quality = 0, fps = 0;
  bool operator==(const QualityTarget&) const = default;
};

// mode: "auto", "low", "med", "high" or "max"; displayWidth: hello's width (0: unknown).
QualityTarget qualityTarget(const QString& mode, std::int64_t level, int displayWidth,
                            const QString& codec);
// Message 5's payload: width u16, quality u8, fps u8.
Bytes qualityPayload(const QualityTarget& t);
// "24 fps · H.264"; empty when the frame rate is below 1 (the label stays as it was).
QString liveLabelFor(int fps, const QString& codec);

class StreamQuality {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // label: the live label changed to the text given.
  StreamQuality(ScreenSender send, std::function<void(const QString&)> label);

  // The operator's choice; choosing "auto" starts again at level 2.
  void setMode(const QString& mode);
  void setDisplayWidth(int w) { helloWidth_ = w; }
  void sendQuality();
  // A "stream_stats" message's "stats" object, received at now. False when a value is of the
  // wrong kind and the message was ignored.
  bool onStats(const QJsonObject& stats, TimePoint now);

  const QString& mode() const { return quality_; }
  std::int64_t autoLevel() const { return autoLevel_; }
  const QString& codec() const { return codec_; }
  const QString& liveLabel() const { return liveLabel_; }
  int congestStreak() const { return congestStreak_; }

 private:
  ScreenSender send_;
  std::function<void(const QString&)> label_;
  QString quality_ = "auto";
  std::int64_t autoLevel_ = 2;
  QString codec_ = "h264";
  int helloWidth_ = 0;
  QString liveLabel_;
  int congestStreak_ = 0;
  std::optional<TimePoint> lastCongested_, lastLevelChange_;
};

}  // namespace qel::app
