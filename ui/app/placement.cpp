#include "placement.h"

#include <algorithm>
#include <cmath>

namespace qel::app {

double viewScale(QSizeF area, QSize source, const QString& mode, double custom, double ratio) {
  if (source.width() <= 0 || source.height() <= 0) return 1.0;
  const double sw = source.width(), sh = source.height();
  const double one = 1.0 / std::max(ratio, 1.0);  // one remote pixel per physical pixel
  if (mode == QLatin1String("fill")) return std::max(area.width() / sw, area.height() / sh);
  if (mode == QLatin1String("one")) return one;
  if (mode == QLatin1String("custom")) return custom;
  if (mode == QLatin1String("auto")) {
    // Fit the height, but snap to one-to-one when the fit is within 85 % of it.
    const double h = area.height() / sh;
    if (h >= one) return h;
    return h >= 0.85 * one ? one : h;
  }
  return std::min(area.width() / sw, area.height() / sh);
}

QRectF frameRect(QSizeF area, QSize source, const QString& mode, double custom, double ratio) {
  if (source.width() <= 0 || source.height() <= 0) return {};
  const double s = viewScale(area, source, mode, custom, ratio);
  const double w = source.width() * s, h = source.height() * s;
  return QRectF((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

double nudgedZoom(double scale, double factor) {
  return std::clamp(scale * factor, 0.5, 4.0);
}

std::optional<QPointF> followPan(QPointF pos, QSizeF area, QSize source, const QString& mode,
                                 double zoom, double ratio, QPointF pan) {
  if (source.width() <= 0 || source.height() <= 0 || area.width() <= 0 || area.height() <= 0) {
    return std::nullopt;
  }
  const QRectF r = frameRect(area, source, mode, zoom, ratio);
  const double ox = std::max(0.0, (r.width() - area.width()) / 2);
  const double oy = std::max(0.0, (r.height() - area.height()) / 2);
  QPointF want(0, 0);
  if (ox != 0 || oy != 0) {
    const double fx = std::clamp(pos.x() / area.width(), 0.0, 1.0);
    const double fy = std::clamp(pos.y() / area.height(), 0.0, 1.0);
    want = QPointF(ox * (1 - 2 * fx), oy * (1 - 2 * fy));
    if (std::abs(want.x() - pan.x()) < 0.5 && std::abs(want.y() - pan.y()) < 0.5) {
      return std::nullopt;
    }
    return want;
  }
  if (pan == want) return std::nullopt;
  return want;
}

QString qualityLabel(const QString& mode) {
  if (mode == QLatin1String("low")) return QStringLiteral("Низкое");
  if (mode == QLatin1String("med")) return QStringLiteral("Среднее");
  if (mode == QLatin1String("high")) return QStringLiteral("Высокое");
  if (mode == QLatin1String("max")) return QStringLiteral("Макс");
  return QStringLiteral("Авто");
}

QString viewLabel(const QString& mode) {
  if (mode == QLatin1String("auto")) return QStringLiteral("Авто");
  if (mode == QLatin1String("one")) return QStringLiteral("100%");
  if (mode == QLatin1String("fill")) return QStringLiteral("Заполнить");
  if (mode == QLatin1String("custom")) return QStringLiteral("Масштаб");
  return QStringLiteral("Вписать");
}

}  // namespace qel::app
