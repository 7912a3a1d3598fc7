#include "remotecursor.h"

#include <QImage>

#include <cstring>

#include "uichannel/window_channel.h"
#include "viewerhub.h"

namespace qel::app {

namespace {
constexpr int kCustomKind = 15;
constexpr int kMaxCursor = 256;
}  // namespace

Qt::CursorShape systemCursor(const QString& css) {
  static const std::pair<const char*, Qt::CursorShape> table[] = {
      {"text", Qt::IBeamCursor},
      {"wait", Qt::WaitCursor},
      {"crosshair", Qt::CrossCursor},
      {"nwse-resize", Qt::SizeFDiagCursor},
      {"nesw-resize", Qt::SizeBDiagCursor},
      {"ew-resize", Qt::SizeHorCursor},
      {"ns-resize", Qt::SizeVerCursor},
      {"move", Qt::SizeAllCursor},
      {"not-allowed", Qt::ForbiddenCursor},
      {"pointer", Qt::PointingHandCursor},
      {"progress", Qt::BusyCursor},
      {"help", Qt::WhatsThisCursor},
      {"none", Qt::BlankCursor},
  };
  for (auto [name, shape] : table) {
    if (css == QLatin1String(name)) return shape;
  }
  return Qt::ArrowCursor;
}

bool cursorIsCustom(int kind, const QString& png) {
  return kind == kCustomKind && !png.isEmpty();
}

std::optional<std::pair<int, int>> pngSize(const QByteArray& b) {
  if (b.size() < 24) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(b.constData());
  if (u[0] != 137 || u[1] != 'P' || u[2] != 'N' || u[3] != 'G') return std::nullopt;
  auto be32 = [u](int off) {
    return (std::uint32_t{u[off]} << 24) | (std::uint32_t{u[off + 1]} << 16) |
           (std::uint32_t{u[off + 2]} << 8) | std::uint32_t{u[off + 3]};
  };
  const std::uint32_t w = be32(16), h = be32(20);
  if (w < 1 || w > kMaxCursor || h < 1 || h > kMaxCursor) return std::nullopt;
  return std::pair{static_cast<int>(w), static_cast<int>(h)};
}

Bytes rgbaPremulToBgra(const QByteArray& rgba) {
  const qsizetype n = rgba.size() / 4 * 4;
  Bytes out(static_cast<std::size_t>(n));
  const auto* in = reinterpret_cast<const unsigned char*>(rgba.constData());
  for (qsizetype i = 0; i < n; i += 4) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    out[i + 3] = in[i + 3];
  }
  return out;
}

RemoteCursor::RemoteCursor(uichannel::WindowChannel* channel,
                           std::function<void(Qt::CursorShape)> shape)
    : channel_(channel), shape_(std::move(shape)) {}

RemoteCursor::~RemoteCursor() {
  ++gen_;
  call("clearRemoteCursor", {});
}

bool RemoteCursor::call(const char* method, uichannel::Value args) {
  bool ok = false;
  if (!channel_) {  // the process's window channel
    windowCall(method, std::move(args), [&](bool done, const uichannel::Value&) { ok = done; });
    return ok;
  }
  channel_->InvokeMethod(method, std::move(args), [&](const uichannel::MethodReply& r) {
    ok = r.kind == uichannel::MethodReply::Kind::kSuccess;
  });
  return ok;
}

void RemoteCursor::applyRemoteCursor(const QJsonObject& m) {
  const int gen = ++gen_;
  const QString css = m.value("css").toString();
  const int kind = m.value("kind").toInt();
  const QString png = m.value("png").toString();
  const bool custom = cursorIsCustom(kind, png);
  if (custom) {
    cursorPng_ = png;
    hotX_ = m.value("hot_x").toInt();
    hotY_ = m.value("hot_y").toInt();
  } else {
    cursorPng_.reset();
    cursorCss_ = css;
  }
  if (!active_) return;  // restorePictureCursor applies it later
  if (custom) {
    showBitmapCursor(gen, png, hotX_, hotY_);
  } else {
    showSystemCursor(gen, systemCursor(cursorCss_));
  }
}

void RemoteCursor::showSystemCursor(int gen, Qt::CursorShape shape) {
  call("clearRemoteCursor", {});
  if (!current(gen)) return;
  appliedPng_.reset();
  cursorPng_.reset();
  showSystemCursorShape(shape);
}

void RemoteCursor::showSystemCursorShape(Qt::CursorShape shape) {
  if (pointerShape_ == shape) return;
  pointerShape_ = shape;
  if (shape_) shape_(shape);
}

void RemoteCursor::showBitmapCursor(int gen, const QString& png, int hotX, int hotY) {
  if (appliedPng_ == png && pointerShape_ == Qt::BlankCursor) return;
  auto fail = [&] { showSystemCursor(gen, Qt::ArrowCursor); };
  auto decoded =
      QByteArray::fromBase64Encoding(png.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return fail();
  if (!pngSize(*decoded)) return fail();
  QImage image;
  if (!image.loadFromData(*decoded, "PNG")) return fail();
  if (!current(gen)) return;
  image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  const int w = image.width(), h = image.height();
  if (image.isNull() || w < 1 || w > kMaxCursor || h < 1 || h > kMaxCursor) return fail();
  QByteArray rgba(static_cast<qsizetype>(w) * h * 4, Qt::Uninitialized);
  for (int y = 0; y < h; ++y) {
    std::memcpy(rgba.data() + static_cast<qsizetype>(y) * w * 4, image.constScanLine(y),
                static_cast<std::size_t>(w) * 4);
  }
  showSystemCursorShape(Qt::BlankCursor);
  uichannel::ValueMap args{{"pixels", uichannel::Value(rgbaPremulToBgra(rgba))},
                           {"width", uichannel::Value(std::int32_t{w})},
                           {"height", uichannel::Value(std::int32_t{h})},
                           {"hotX", uichannel::Value(std::int32_t{hotX})},
                           {"hotY", uichannel::Value(std::int32_t{hotY})}};
  if (!call("setRemoteCursor", uichannel::Value(std::move(args)))) {
    if (current(gen)) fail();
    return;
  }
  if (current(gen)) {
    appliedPng_ = png;
  } else {
    call("clearRemoteCursor", {});
  }
}

void RemoteCursor::releasePictureCursor() {
  const int gen = ++gen_;
  lastRect_.reset();
  call("clearRemoteCursor", {});
  call("remoteCursorRect",
       uichannel::Value(uichannel::ValueMap{{"x", uichannel::Value(std::int32_t{0})},
                                            {"y", uichannel::Value(std::int32_t{0})},
                                            {"w", uichannel::Value(std::int32_t{0})},
                                            {"h", uichannel::Value(std::int32_t{0})}}));
  if (!current(gen)) return;
  appliedPng_.reset();
  showSystemCursorShape(Qt::ArrowCursor);
}

void RemoteCursor::restorePictureCursor() {
  if (!cursorPng_ && cursorCss_.isEmpty()) return;
  const int gen = ++gen_;
  if (!cursorPng_) {
    showSystemCursor(gen, systemCursor(cursorCss_));
  } else {
    const QString png = *cursorPng_;
    showBitmapCursor(gen, png, hotX_, hotY_);
  }
}

void RemoteCursor::reportRect(const QRect& r) {
  if (lastRect_ == r) return;
  lastRect_ = r;
  call("remoteCursorRect",
       uichannel::Value(uichannel::ValueMap{{"x", uichannel::Value(std::int32_t{r.x()})},
                                            {"y", uichannel::Value(std::int32_t{r.y()})},
                                            {"w", uichannel::Value(std::int32_t{r.width()})},
                                            {"h", uichannel::Value(std::int32_t{r.height()})}}));
}

}  // namespace qel::app
