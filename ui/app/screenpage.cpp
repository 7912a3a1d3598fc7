#include "screenpage.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "clipboardshare.h"
#include "engineclient.h"
#include "input.h"
#include "screen/protocol/wire.h"
#include "uichannel/texture.h"

namespace qel::app {
namespace {

std::int64_t monotonicUs() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return t.nsecsElapsed() / 1000 + 1;
}

const QString kClosedDetail = QStringLiteral("Соединение закрыто.");

// A JSON number cut toward zero; false for a key of another kind.
bool readInt(const QJsonObject& o, const char* key, int* out, int missing = 0) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) {
    *out = missing;
    return true;
  }
  if (!v.isDouble()) return false;
  *out = static_cast<int>(std::trunc(v.toDouble()));
  return true;
}

bool readText(const QJsonObject& o, const char* key, QString* out) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) {
    out->clear();
    return true;
  }
  if (!v.isString()) return false;
  *out = v.toString();
  return true;
}

// The text form of an id: strings as they are, numbers in decimal.
QString idText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(static_cast<qint64>(v.toDouble()));
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return QString();
}

}  // namespace

LinkCard::LinkCard(QWidget* parent, std::function<void()> dismiss, std::function<void()> retry,
                   std::function<void()> close)
    : QWidget(parent), can_close_(bool(close)) {
  setObjectName("linkCard");
  card_ = new QWidget(this);
  card_->setObjectName("card");
  card_->setAutoFillBackground(true);
  QPalette pal = card_->palette();
  pal.setColor(QPalette::Window, Qt::white);
  pal.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
  card_->setPalette(pal);
  card_->setMaximumWidth(440);
  auto* v = new QVBoxLayout(card_);
  v->setContentsMargins(24, 20, 24, 24);
  dismiss_ = new QPushButton(QStringLiteral("✕"), card_);
  dismiss_->setObjectName("dismiss");
  dismiss_->setToolTip(QStringLiteral("Закрыть"));
  dismiss_->setFlat(true);
  title_ = new QLabel(card_);
  title_->setObjectName("title");
  title_->setAlignment(Qt::AlignCenter);
  QFont f = title_->font();
  f.setPixelSize(18);
  f.setBold(true);
  title_->setFont(f);
  detail_ = new QLabel(card_);
  detail_->setObjectName("detail");
  detail_->setAlignment(Qt::AlignCenter);
  detail_->setWordWrap(true);
  busy_ = new QProgressBar(card_);
  busy_->setObjectName("busy");
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setMaximumWidth(120);
  retry_ = new QPushButton(QStringLiteral("Подключить снова"), card_);
  retry_->setObjectName("retry");
  retry_->setProperty("role", "filled");
  close_ = new QPushButton(QStringLiteral("Закрыть вкладку"), card_);
  close_->setObjectName("closeTab");
  close_->setProperty("role", "filled");
  v->addWidget(dismiss_, 0, Qt::AlignRight);
  v->addWidget(title_);
  v->addSpacing(8);
  v->addWidget(detail_);
  v->addSpacing(16);
  v->addWidget(busy_, 0, Qt::AlignCenter);
  v->addWidget(retry_, 0, Qt::AlignCenter);
  v->addWidget(close_, 0, Qt::AlignCenter);
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  outer->addWidget(card_, 0, Qt::AlignCenter);
  outer->addStretch(1);
  connect(dismiss_, &QPushButton::clicked, this, [dismiss] { dismiss(); });
  connect(retry_, &QPushButton::clicked, this, [retry] { retry(); });
  connect(close_, &QPushButton::clicked, this, [close] {
    if (close) close();
  });
}

void LinkCard::show(const LinkNotice& n) {
  title_->setText(n.title);
  detail_->setText(n.detail);
  busy_->setVisible(n.busy);
  retry_->setVisible(n.retry);
  close_->setVisible(n.fatal && can_close_);
  dismiss_->setVisible(n.retry || n.fatal);
  card_->layout()->setContentsMargins(24, n.retry || n.fatal ? 8 : 20, 24, 24);
  setVisible(true);
  raise();
}

void LinkCard::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), QColor(0, 0, 0, 214));  // 84 % dark layer
}

ScreenPage::ScreenPage(ScreenPageParams params, QWidget* parent)
    : QWidget(parent), p_(std::move(params)) {
  setObjectName("ScreenPage");
  setFocusPolicy(Qt::StrongFocus);
  if (!p_.host) p_.host = std::make_shared<SessionHost>();
  calm_ = new LinkCalm([this](const LinkNotice& n) { setNotice(n); }, this);
  Picture::Hooks hooks;
  hooks.target = [this] { return sessionWindowTarget(p_.windowId); };
  hooks.send = [this](std::uint8_t type, QByteArray payload) { sendMsg(type, payload); };
  hooks.shown = [this] {
    calm_->cancel();
    if (notice_ && notice_->busy && ++notice_frames_ > 1) notice_.reset();
    status_.clear();
    rebuild();
  };
  hooks.push = &pushVideoFrame;
  hooks.nowUs = &monotonicUs;
  picture_ = new Picture(std::move(hooks), this);

  ScreenInput::Hooks input_hooks;
  input_hooks.fullscreen = [this] { return fullscreen_; };
  input_hooks.toggleFullscreen = [this] { toggleWindow(); };
  input_hooks.leaveFullscreen = [this] { leaveFullscreen(); };
  input_hooks.takeFocus = [this] { setFocus(Qt::MouseFocusReason); };
  input_hooks.paste = [this] { clip_->pasteLocalFiles(); };
  input_ = std::make_unique<ScreenInput>(
      [this](QByteArray msg) {
        if (hub_ && p_.active) hub_->send(msg);
      },
      std::move(input_hooks));
  auto* input_filter = new InputFilter(
      *input_,
      [this](QRectF& picture, QSize& source) {
        picture = QRectF(pictureRect());
        source = picture_->viaTexture() ? QSize(picture_->frameWidth(), picture_->frameHeight())
                                        : picture_->image().size();
      },
      this);
  input_filter->install(this);
  input_filter_ = input_filter;
  ClipboardShare::Hooks clip;
  clip.send = [this](std::uint8_t type, const QByteArray& payload) { sendMsg(type, payload); };
  clip.active = [this] { return p_.active; };
  clip.wholeScreen = [this] { return sessionWindowTarget(p_.windowId) == QLatin1String("0"); };
  clip.pasteChord = [this] {
    input_->sendPasteChord(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier);
  };
  clip.host = p_.host;
  clip_ = new ClipboardShare(std::move(clip), this);

  status_label_ = new QLabel(this);
  status_label_->setObjectName("status");
  QPalette pal = status_label_->palette();
  pal.setColor(QPalette::WindowText, QColor(0xc8, 0xc8, 0xc8));
  status_label_->setPalette(pal);
  status_label_->setContentsMargins(8, 8, 8, 8);
  card_ = new LinkCard(
      this,
      [this] {
        notice_.reset();
        rebuild();
      },
      [this] { askResume(); },
      p_.onEnd ? std::function<void()>([this] { p_.onEnd(); }) : std::function<void()>());
  card_->hide();
  rebuild();

  // Connects once the shared video texture exists or failed.
  QTimer::singleShot(0, this, [this] {
    const auto texture = ensureVideoTexture();
    picture_->textureAvailable = texture.has_value();
    if (texture && textureRegistry()) {
      QPointer<ScreenPage> self(this);
      textureRegistry()->SetFrameListener(*texture, [self] {
        if (self) self->update();
      });
    }
    hub_ = ViewerHub::listen(p_.viewerUrl, this, [this](const HubEvent& e) { onHub(e); });
  });
  QTimer::singleShot(0, this, [this] { ping(); });
}

ScreenPage::~ScreenPage() {
  delete input_filter_;
  calm_->cancel();
  windowCall("clearRemoteCursor");
  if (fullscreen_) windowCall("setFullscreen", false);
  ViewerHub::forget(p_.viewerUrl, this);
  hub_ = nullptr;
}

void ScreenPage::shutdown(bool delete_session) {
  ViewerHub::forget(p_.viewerUrl, this);
  hub_ = nullptr;
  if (delete_session && !p_.sessionId.isEmpty()) deleteSession(p_.sessionId);
}

void ScreenPage::ping() {
  if (p_.host) p_.host->ping();
}

void ScreenPage::rebuild() {
  status_label_->setText(status_);
  status_label_->setVisible(!status_.isEmpty());
  status_label_->adjustSize();
  status_label_->setGeometry(0, 0, width(), status_label_->sizeHint().height());
  if (notice_) {
    card_->setGeometry(pictureRect().isEmpty() ? rect() : QRect(0, 0, width(), height()));
    card_->show(*notice_);
  } else {
    card_->hide();
  }
  update();
}

void ScreenPage::resizeEvent(QResizeEvent*) {
  rebuild();
}

QRect ScreenPage::pictureRect() const {
  const int top = status_.isEmpty() ? 0 : status_label_->height();
  const QRect area(0, top, width(), height() - top);
  const QSize size = picture_->viaTexture() ? QSize(picture_->frameWidth(), picture_->frameHeight())
                                            : picture_->image().size();
  if (size.isEmpty() || area.isEmpty()) return {};
  QSize s = size.scaled(area.size(), Qt::KeepAspectRatio);
  return QRect(area.x() + (area.width() - s.width()) / 2,
               area.y() + (area.height() - s.height()) / 2, s.width(), s.height());
}

void ScreenPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0x0b, 0x0c, 0x0e));
  const QRect r = pictureRect();
  if (r.isEmpty()) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!picture_->viaTexture()) {
    painter.drawImage(r, picture_->image());
    return;
  }
  // A shared-memory frame: the texture's current frame, drawn while its mapping is held.
  const auto id = ensureVideoTexture();
  uichannel::TextureRegistry* textures = textureRegistry();
  if (!id || textures == nullptr) return;
  if (auto frame = textures->CurrentFrame(*id); frame && frame->rgba) {
    const QImage view(frame->rgba, frame->width, frame->height, frame->width * 4,
                      QImage::Format_RGBA8888);
    painter.drawImage(r, view);
  }
}

void ScreenPage::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_F11) {
    toggleWindow();
    return;
  }
  if (e->key() == Qt::Key_Escape && fullscreen_) {
    leaveFullscreen();
    return;
  }
  QWidget::keyPressEvent(e);
}

void ScreenPage::setNotice(std::optional<LinkNotice> n, bool from_link) {
  notice_ = std::move(n);
  notice_from_link_ = from_link && notice_.has_value();
  notice_frames_ = 0;
  rebuild();
}

void ScreenPage::onHub(const HubEvent& e) {
  if (std::holds_alternative<HubConnected>(e)) {
    QTimer::singleShot(0, this, [this] { onConnected(); });
    return;
  }
  if (const auto* err = std::get_if<HubError>(&e)) {
    (void)err;
    status_.clear();
    setNotice(lostLinkNotice(), true);
    return;
  }
  if (std::holds_alternative<HubClosed>(e)) {
    status_.clear();
    if (notice_ && !notice_->busy) {
      rebuild();
      return;
    }
    setNotice(LinkNotice{QStringLiteral("Сеанс завершён"), kClosedDetail, false, false, true},
              true);
    return;
  }
  if (const auto* bytes = std::get_if<QByteArray>(&e)) {
    if (p_.active) picture_->onBinary(*bytes);
    return;
  }
  if (const auto* text = std::get_if<QString>(&e)) {
    if (p_.active) {
      onText(*text);
    } else {
      const QJsonObject o = QJsonDocument::fromJson(text->toUtf8()).object();
      if (o.value("type").toString() == QLatin1String("path")) {
        applySessionPath(o.value("kind").toString());
      }
    }
  }
}

void ScreenPage::onConnected() {
  if (!p_.active) return;
  caps_sent_ = false;
  if (!picture_->textureAvailable && hub_) hub_->send(QStringLiteral(R"({"type":"pixels"})"));
  pinTarget();
  sendCapabilities();
  // A notice left by the socket that ended gives way once the link is back.
  if (notice_ && notice_from_link_) {
    setNotice(LinkNotice{QStringLiteral("Связь восстановлена"), QStringLiteral("Жду картинку…"),
                         true, false, false});
  }
  if (picture_->image().isNull()) {
    status_ = QStringLiteral("Ждём кадр");
    rebuild();
  }
}

void ScreenPage::sendMsg(std::uint8_t type, const QByteArray& payload) {
  if (!hub_) return;
  Bytes b;
  b.reserve(std::size_t(payload.size()) + 5);
  screen::PutU8(b, type);
  screen::PutU32(b, static_cast<std::uint32_t>(payload.size()));
  QByteArray msg(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
  msg += payload;
  hub_->send(msg);
}

void ScreenPage::pinTarget() {
  if (!hub_ || !hub_->isOpen()) return;
  const QString target = sessionWindowTarget(p_.windowId);
  if (pinned_target_ != target) {
    pinned_target_ = target;
    picture_->pictureId.reset();
    picture_->invalidate();
  }
  sendMsg(27, target.toUtf8());
}

void ScreenPage::sendCapabilities() {
  if (caps_sent_ || !hub_ || !hub_->isOpen()) return;
  caps_sent_ = true;
  sendMsg(19,
          QByteArrayLiteral(R"({"role":"viewer","codecs":["h264","jpeg"],"protocol_version":2})"));
}

void ScreenPage::applySessionPath(const QString& kind) {
  const bool direct = sessionPathIsDirect(kind);
  if (direct == direct_path_) return;
  direct_path_ = direct;
  rebuild();
  ping();
}

void ScreenPage::onText(const QString& text) {
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject o = doc.object();
  if (clip_->handleText(o)) return;
  const QString type = o.value("type").toString();
  if (type == QLatin1String("picture")) {
    picture_->pictureId = idText(o.value("id"));
  } else if (type == QLatin1String("hello")) {
    int w = 0, h = 0;
    if (!readInt(o, "w", &w) || !readInt(o, "h", &h)) return;
    if (w > 0) hello_w_ = w;
    if (h > 0) hello_h_ = h;
    const QJsonValue prefix = o.value("shm_prefix");
    if (prefix.isString() && !prefix.toString().isEmpty()) picture_->shmPrefix = prefix.toString();
    pinTarget();
    picture_->resetPaintWindow();
  } else if (type == QLatin1String("capabilities")) {
    caps_sent_ = false;
    sendCapabilities();
  } else if (type == QLatin1String("status")) {
    QString state, error, phase;
    int attempt = 0;
    if (!readText(o, "state", &state) || !readText(o, "error", &error) ||
        !readText(o, "phase", &phase) || !readInt(o, "attempt", &attempt)) {
      return;
    }
    calm_->apply(state, error, phase, attempt, notice_, !picture_->image().isNull());
  } else if (type == QLatin1String("host_status")) {
    QString state, hint;
    if (!readText(o, "state", &state) || !readText(o, "hint", &hint)) return;
    if (state == QLatin1String("picture")) picture_->pictureId = idText(o.value("desktop"));
    if (!hint.isEmpty()) {
      status_ = hint;
      rebuild();
    }
  } else if (type == QLatin1String("path")) {
    QString kind;
    if (readText(o, "kind", &kind)) applySessionPath(kind);
  } else if (type == QLatin1String("monitors")) {
    std::vector<HostMonitor> list;
    for (const QJsonValue& v : o.value("displays").toArray()) {
      if (!v.isObject()) continue;
      const QJsonObject d = v.toObject();
      HostMonitor m;
      if (!readInt(d, "index", &m.index, int(list.size())) || !readInt(d, "w", &m.w) ||
          !readInt(d, "h", &m.h)) {
        return;
      }
      m.primary = d.value("primary") == QJsonValue(true);
      m.selected = d.value("selected") == QJsonValue(true);
      list.push_back(m);
    }
    monitors_ = std::move(list);
    rebuild();
    ping();
  }
}

void ScreenPage::askResume() {
  calm_->cancel();
  if (hub_) hub_->send(QStringLiteral(R"({"type":"resume"})"));
  setNotice(linkNoticeFor(QStringLiteral("reconnecting"), QString(), QStringLiteral("attach"), 1));
}

void ScreenPage::setWindowId(const QString& window_id) {
  if (window_id == p_.windowId) return;
  p_.windowId = window_id;
  pinTarget();
  clip_->claimFiles();
}

void ScreenPage::setActive(bool active) {
  if (active == p_.active) return;
  p_.active = active;
  clip_->claimFiles();
  if (active) {
    picture_->pictureId.reset();
    picture_->invalidate();
    pinTarget();
    // The tab in front again tells the host its codecs once more: another view of the same
    // session may have asked for others meanwhile.
    caps_sent_ = false;
    sendCapabilities();
    setFocus();
  } else {
    clearFocus();
  }
}

void ScreenPage::setFullscreen(bool on) {
  if (on == fullscreen_) return;
  bool ok = false;
  windowCall("setFullscreen", on, [&](bool done, const uichannel::Value&) { ok = done; });
  if (!ok) return;
  fullscreen_ = on;
  rebuild();
  ping();
}

}  // namespace qel::app
