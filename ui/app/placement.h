// Where the remote picture lies in the picture area: the view modes and their scale, the centred
// destination rectangle, zoom steps and the pan that follows the pointer over an overflowing
// picture.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <optional>

namespace qel::app {

// Scale from remote pixels to logical pixels. mode: "fit" (default), "fill", "one", "auto" or
// "custom" (the scale given as custom); ratio: the area's device pixel ratio.
double viewScale(QSizeF area, QSize source, const QString& mode, double custom, double ratio);
// The picture's rectangle centred in the area (empty at the origin without a source).
QRectF frameRect(QSizeF area, QSize source, const QString& mode, double custom, double ratio);
// A zoom step from the current scale, kept within 0.5 .. 4.
double nudgedZoom(double scale, double factor);
// The pan that shows the part of an overflowing picture under the pointer (left edge at the left,
// centre in the middle); (0, 0) when nothing overflows. None when the current pan is within half
// a pixel of it.
std::optional<QPointF> followPan(QPointF pos, QSizeF area, QSize source, const QString& mode,
                                 double zoom, double ratio, QPointF pan);

// Labels of the quality and view modes.
QString qualityLabel(const QString& mode);
QString viewLabel(const QString& mode);

}  // namespace qel::app
