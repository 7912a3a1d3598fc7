// The host's cursor over the picture: a standard shape shown by the picture widget itself, or a
// custom bitmap that the runner installs through the window channel (setRemoteCursor) and shows
// only inside the rectangle last reported with remoteCursorRect.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

#include "base/io.h"
#include "uichannel/codec.h"

namespace qel::uichannel {
class WindowChannel;
}

namespace qel::app {

// The pointer shape for a CSS cursor name (an arrow for unknown names).
Qt::CursorShape systemCursor(const QString& css);
// A custom cursor: kind 15 with a picture.
bool cursorIsCustom(int kind, const QString& png);
// Width and height read from a PNG header, each 1..256; none otherwise.
std::optional<std::pair<int, int>> pngSize(const QByteArray& bytes);
// R, G, B, A pixels to B, G, R, A; a length that is not a multiple of 4 is cut down to one.
Bytes rgbaPremulToBgra(const QByteArray& rgba);

class RemoteCursor {
 public:
  // shape: the picture widget must show this pointer shape. Without a channel the process's
  // window channel (windowCall) is used.
  RemoteCursor(uichannel::WindowChannel* channel, std::function<void(Qt::CursorShape)> shape);
  ~RemoteCursor();

  void setActive(bool active) { active_ = active; }
  // A "cursor" message of the host (css, kind, png, hot_x, hot_y).
  void applyRemoteCursor(const QJsonObject& message);
  // The page became inactive / active again.
  void releasePictureCursor();
  void restorePictureCursor();
  // Reports the picture rectangle (window coordinates) when it differs from the last one.
  void reportRect(const QRect& r);

  Qt::CursorShape pointerShape() const { return pointerShape_; }
  const QString& cursorCss() const { return cursorCss_; }
  const std::optional<QString>& cursorPng() const { return cursorPng_; }
  const std::optional<QString>& appliedPng() const { return appliedPng_; }

 private:
  bool current(int gen) const { return gen == gen_; }
  void showSystemCursor(int gen, Qt::CursorShape shape);
  void showSystemCursorShape(Qt::CursorShape shape);
  void showBitmapCursor(int gen, const QString& png, int hotX, int hotY);
  bool call(const char* method, uichannel::Value args);

  uichannel::WindowChannel* channel_;
  std::function<void(Qt::CursorShape)> shape_;
  bool active_ = true;
  int gen_ = 0;
  QString cursorCss_;
  std::optional<QString> cursorPng_;
  int hotX_ = 0, hotY_ = 0;
  std::optional<QString> appliedPng_;
  Qt::CursorShape pointerShape_ = Qt::ArrowCursor;
  std::optional<QRect> lastRect_;  // none: the next report is always sent
};

}  // namespace qel::app
