#include "screenpage.h"

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "clipboardshare.h"
#include "engineclient.h"
#include "input.h"
#include "placement.h"
#include "printredirect.h"
#include "quality.h"
#include "remotecursor.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "spinner.h"
#include "theme.h"
#include "uichannel/texture.h"

namespace qel::app {
namespace {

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

}  // namespace

LinkCard::LinkCard(QWidget* parent, std::function<void()> dismiss, std::function<void()> retry,
                   std::function<void()> close)
    : QWidget(parent), can_close_(bool(close)) {
  setObjectName("linkCard");
  card_ = new QWidget(this);
  card_->setObjectName("card");
  card_->setAutoFillBackground(true);
  QPalette pal = card_->palette();
  pal.setColor(QPalette::Window, themeColors().card);
  pal.setColor(QPalette::WindowText, themeColors().ink_page);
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
  busy_ = new Spinner(24, themeColors().primary, card_);
  busy_->setObjectName("busy");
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
  fitCard();
  setVisible(true);
  raise();
}

void LinkCard::resizeEvent(QResizeEvent*) {
  fitCard();
}

void LinkCard::fitCard() {
  // A wrapped label in a centred card is laid out at its own guess of a width; a fixed card
  // width and the body's height for it keep its lines whole.
  const int w = std::clamp(width() - 48, 120, 440);
  card_->setFixedWidth(w);
  const QMargins m = card_->layout()->contentsMargins();
  detail_->setMinimumHeight(detail_->heightForWidth(w - m.left() - m.right()));
}

void LinkCard::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), themeShade(214));  // 84 % dark layer
}

// The picture area: draws the picture where the placement puts it, carries the input filter and
// the remote cursor's shape, and holds the notice card and the plaque.
class PictureArea : public QWidget {
 public:
  explicit PictureArea(ScreenPage* page) : QWidget(page), page_(page) {
    setObjectName("pictureArea");
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor back = themeColors().screen_back;
    const QRectF r = page_->pictureRect();
    Picture& picture = page_->picture();
    const QImage& image = picture.image();
    if (r.width() <= 0 || r.height() <= 0) {
      painter.fillRect(rect(), back);
      return;
    }
    QRegion background(rect());
    if (!picture.viaTexture() && !image.isNull() && !image.hasAlphaChannel()) {
      // An opaque picture covers every pixel wholly inside its rectangle: the background goes
      // only around it, not under it.
      const QPoint tl(int(std::ceil(r.left())), int(std::ceil(r.top())));
      const QPoint br(int(std::floor(r.right())), int(std::floor(r.bottom())));
      background -= QRect(tl, br - QPoint(1, 1));
    }
    painter.setClipRegion(background);
    painter.fillRect(rect(), back);
    painter.setClipRect(rect());
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !page_->crispText());
    if (!picture.viaTexture()) {
      if (!image.isNull()) {
        // One to one at a whole pixel: a plain blit, no scaling.
        if (r.size() == QSizeF(image.size()) && r.topLeft() == r.topLeft().toPoint()) {
          painter.drawImage(r.topLeft().toPoint(), image);
        } else {
          painter.drawImage(r, image);
        }
      }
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
  void resizeEvent(QResizeEvent*) override { page_->layoutPage(); }

 private:
  ScreenPage* page_;
};

namespace {

// A widget that reports the pointer entering and leaving it.
class HoverFrame : public QFrame {
 public:
  HoverFrame(QWidget* parent, std::function<void(bool)> hover)
      : QFrame(parent), hover_(std::move(hover)) {}

 protected:
  void enterEvent(QEnterEvent*) override { hover_(true); }
  void leaveEvent(QEvent*) override { hover_(false); }

 private:
  std::function<void(bool)> hover_;
};

// The plaque's holder: it fades as a whole and draws its card's soft shadow in its margin
// (a second graphics effect inside the fading one would not be drawn).
class PlaqueHolder : public HoverFrame {
 public:
  using HoverFrame::HoverFrame;
  QWidget* card = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!card) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF c = QRectF(card->geometry()).translated(0, 4);
    for (int i = 10; i >= 1; --i) {
      p.setBrush(themeShade(9));
      p.drawRoundedRect(c.adjusted(-i, -i, i, i), 16 + i, 16 + i);
    }
  }
};

// The plaque's hover strip along one edge of the picture. While the plaque is hidden it draws a
// grip in its middle, so that the way to the toolbar (and out of full screen) can be found; a
// press on it shows the plaque and never reaches the remote computer.
class PlaqueStrip : public HoverFrame {
 public:
  PlaqueStrip(QWidget* parent, std::function<void(bool)> hover, std::function<bool()> hidden)
      : HoverFrame(parent, hover), hover_(std::move(hover)), hidden_(std::move(hidden)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!hidden_()) return;
    const bool across = width() >= height();
    const QSizeF grip =
        across ? QSizeF(std::min(160, width()), 8) : QSizeF(8, std::min(160, height()));
    QRectF r(QPointF(0, 0), grip);
    r.moveCenter(QPointF(width() / 2.0, height() / 2.0));
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor edge = themeColors().ink, fill = themeColors().card;
    edge.setAlpha(200);
    fill.setAlpha(225);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, 4, 4);
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    hover_(true);
  }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }

 private:
  std::function<void(bool)> hover_;
  std::function<bool()> hidden_;
};

// The plaque's handle: a monitor icon that drags the plaque.
class PlaqueHandle : public QLabel {
 public:
  PlaqueHandle(ScreenPage* page, const QString& title, QWidget* parent)
      : QLabel(QStringLiteral("▭"), parent), page_(page) {
    setObjectName("plaqueHandle");
    setToolTip(title);
    setAlignment(Qt::AlignCenter);
    setFixedSize(28, 32);
    setCursor(Qt::OpenHandCursor);
    setStyleSheet(QString("color:%1; font-size:16px;").arg(themeCss(themeColors().ink)));
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    last_ = e->globalPosition();
    page_->plaqueDragStart();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!(e->buttons() & Qt::LeftButton)) return;
    const QPointF now = e->globalPosition();
    page_->dragPlaque(now - last_);
    last_ = now;
  }
  void mouseReleaseEvent(QMouseEvent*) override { page_->plaqueDragEnd(); }

 private:
  ScreenPage* page_;
  QPointF last_;
};

}  // namespace

ScreenPage::ScreenPage(ScreenPageParams params, QWidget* parent)
    : QWidget(parent), p_(std::move(params)) {
  setObjectName("ScreenPage");
  setFocusPolicy(Qt::StrongFocus);
  if (!p_.host) p_.host = std::make_shared<SessionHost>();
  // Without a strip of the host the toolbar starts in the page's own side bar, compact.
  vertical_bar_ = icon_bar_ = p_.ownBar;
  // A dark, nearly black page: the status line's light grey reads on it.
  setAutoFillBackground(true);
  QPalette page_pal = palette();
  page_pal.setColor(QPalette::Window, themeColors().screen_back);
  setPalette(page_pal);
  now_ = [] { return std::chrono::steady_clock::now(); };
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
  printer_ = new PrintRedirect(
      this, {[this](std::uint8_t type, const QByteArray& payload) { sendMsg(type, payload); },
             [this](const QString& text) { showBar(text); },
             [this] { setPrinters(printer_->on(), printer_->pending()); }});
  printerSwitch = [](ScreenPage& page) { page.printer_->toggle(); };

  area_ = new PictureArea(this);
  setFocusProxy(area_);
  ScreenInput::Hooks input_hooks;
  input_hooks.fullscreen = [this] { return fullscreen_; };
  input_hooks.toggleFullscreen = [this] { toggleWindow(); };
  input_hooks.leaveFullscreen = [this] { leaveFullscreen(); };
  input_hooks.takeFocus = [this] { area_->setFocus(Qt::MouseFocusReason); };
  input_hooks.paste = [this] { clip_->pasteLocalFiles(); };
  input_ = std::make_unique<ScreenInput>(
      [this](QByteArray msg) {
        if (hub_ && p_.active) hub_->send(msg);
      },
      std::move(input_hooks));
  auto* input_filter = new InputFilter(
      *input_,
      [this](QRectF& picture, QSize& source) {
        picture = pictureRect();
        source = pictureSource();
      },
      this);
  input_filter->setMoveHook([this](QPointF pos) { followPan(pos); });
  input_filter->install(area_);
  input_filter_ = input_filter;
  ClipboardShare::Hooks clip;
  clip.send = [this](std::uint8_t type, const QByteArray& payload) { sendMsg(type, payload); };
  clip.active = [this] { return p_.active; };
  clip.wholeScreen = [this] { return sessionWindowTarget(p_.windowId) == QLatin1String("0"); };
  clip.pasteChord = [this] {
    input_->sendPasteChord(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier);
  };
  clip.host = p_.host;
  clip.notice = [this](const QString& text) { showBar(text); };
  clip_ = new ClipboardShare(std::move(clip), this);
  clipboardSwitch = [](ScreenPage& page) { page.clip_->toggleClipboard(); };
  clipboard_on_ = clip_->clipboardOn();
  // The button and the strip follow the clipboard module.
  connect(clip_, &ClipboardShare::changed, this, [this] {
    clipboard_on_ = clip_->clipboardOn();
    paintToolbar();
  });

  cursor_ = std::make_unique<RemoteCursor>(
      nullptr, [this](Qt::CursorShape shape) { area_->setCursor(shape); });
  cursor_->setActive(p_.active);
  quality_ = std::make_unique<StreamQuality>(
      [this](QByteArray msg) {
        if (hub_) hub_->send(msg);
      },
      [this](const QString&) { showLiveLabel(); });

  status_label_ = new QLabel(this);
  status_label_->setObjectName("status");
  QPalette pal = status_label_->palette();
  pal.setColor(QPalette::WindowText, themeColors().screen_status);
  status_label_->setPalette(pal);
  status_label_->setContentsMargins(8, 8, 8, 8);
  card_ = new LinkCard(
      area_,
      [this] {
        notice_.reset();
        rebuild();
      },
      [this] { askResume(); },
      p_.onEnd ? std::function<void()>([this] { p_.onEnd(); }) : std::function<void()>());
  card_->hide();

  bar_ = new QLabel(this);
  bar_->setObjectName("messageBar");
  bar_->setStyleSheet(
      QString("background:%1; color:%2; padding:10px 16px; border-radius:4px; font-size:13px;")
          .arg(themeCss(themeColors().notice), themeCss(themeColors().on_notice)));
  bar_->hide();
  bar_timer_ = new QTimer(this);
  bar_timer_->setSingleShot(true);
  connect(bar_timer_, &QTimer::timeout, this, [this] {
    bar_text_.clear();
    bar_->hide();
  });
  plaque_timer_ = new QTimer(this);
  plaque_timer_->setSingleShot(true);
  plaque_timer_->setObjectName("plaqueTimer");
  plaque_timer_->setInterval(2500);
  connect(plaque_timer_, &QTimer::timeout, this, [this] {
    if (plaque_hover_ || plaque_dragging_) return;
    hidePlaque();
  });
  // Held modifiers are released when the application goes to the background.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
    if (st != Qt::ApplicationActive) input_->releaseModifiers();
  });
  rebuildBars();
  rebuild();

  // Connects once the shared video texture exists or failed.
  QTimer::singleShot(0, this, [this] {
    const auto texture = ensureVideoTexture();
    picture_->textureAvailable = texture.has_value();
    if (texture && textureRegistry()) {
      QPointer<ScreenPage> self(this);
      textureRegistry()->SetFrameListener(*texture, [self] {
        // A new texture frame changes only the picture's rectangle.
        if (self) self->area_->update(self->pictureRect().toAlignedRect() & self->area_->rect());
      });
    }
    hub_ = ViewerHub::listen(p_.viewerUrl, this, [this](const HubEvent& e) { onHub(e); });
  });
  QTimer::singleShot(0, this, [this] { ping(); });
}

ScreenPage::~ScreenPage() {
  input_->releaseModifiers();
  delete input_filter_;
  input_filter_ = nullptr;
  calm_->cancel();
  plaque_timer_->stop();
  cursor_->setActive(false);
  windowCall("clearRemoteCursor");
  if (fullscreen_) windowCall("setFullscreen", false);
  printer_->close();
  ViewerHub::forget(p_.viewerUrl, this);
  hub_ = nullptr;
}

void ScreenPage::shutdown(bool delete_session) {
  printer_->close();
  ViewerHub::forget(p_.viewerUrl, this);
  hub_ = nullptr;
  if (delete_session && !p_.sessionId.isEmpty()) deleteSession(p_.sessionId);
}

void ScreenPage::ping() {
  if (p_.host) p_.host->ping();
}

QWidget* ScreenPage::pictureArea() const {
  return area_;
}

const QString& ScreenPage::liveLabel() const {
  return quality_->liveLabel();
}

bool ScreenPage::event(QEvent* e) {
  // The picture area takes the focus of an active page.
  if (e->type() == QEvent::Show && p_.active) area_->setFocus(Qt::OtherFocusReason);
  return QWidget::event(e);
}

void ScreenPage::rebuild() {
  status_label_->setText(status_);
  status_label_->setVisible(!status_.isEmpty());
  layoutPage();
  if (notice_) {
    card_->setGeometry(area_->rect());
    card_->show(*notice_);
  } else {
    card_->hide();
  }
  const PaintKey key{picture_->image().cacheKey(),
                     view_,
                     zoom_,
                     area_->devicePixelRatioF(),
                     pan_,
                     crisp_,
                     pictureSource()};
  if (key != painted_) {
    // A new frame of the same picture changes only the picture's rectangle.
    PaintKey frame_only = painted_;
    frame_only.image = key.image;
    const bool only_frame = painted_.image != 0 && frame_only == key;
    painted_ = key;
    const QRect r = pictureRect().toAlignedRect() & area_->rect();
    if (only_frame && !r.isEmpty()) {
      area_->update(r);
    } else {
      area_->update();
    }
  }
}

// Places the status line, the side bar, the picture area and what floats over it.
void ScreenPage::layoutPage() {
  int top = 0;
  if (!status_.isEmpty()) {
    status_label_->adjustSize();
    status_label_->setGeometry(0, 0, width(), status_label_->sizeHint().height());
    top = status_label_->height();
  }
  if (top_bar_) {
    const bool over = p_.ownBar && !vertical_bar_ && !fullscreen_;
    top_bar_->setVisible(over);
    if (over) {
      const int h = top_bar_->widget() ? top_bar_->widget()->sizeHint().height() + 8 : 0;
      top_bar_->setGeometry(0, top, width(), h);
      top += h;
    }
  }
  int left = 0;
  const bool side = vertical_bar_ && !fullscreen_;
  if (side_bar_) {
    side_bar_->setVisible(side);
    if (side) {
      left = side_bar_->widget() ? side_bar_->widget()->sizeHint().width() + 10 : 0;
      side_bar_->setGeometry(0, top, left, height() - top);
    }
  }
  const QRect area(left, top, std::max(0, width() - left), std::max(0, height() - top));
  if (area_->geometry() != area) area_->setGeometry(area);
  if (card_->isVisible()) card_->setGeometry(area_->rect());
  if (bar_->isVisible()) {
    bar_->adjustSize();
    bar_->move((width() - bar_->width()) / 2, height() - bar_->height() - 16);
    bar_->raise();
  }
  const bool plaque = fullscreen_ && p_.active;
  if (hover_strip_) {
    hover_strip_->setVisible(plaque);
    if (plaque) {
      const int w = area_->width(), h = area_->height();
      hover_strip_->setGeometry(!vertical_bar_     ? QRect(0, 0, w, 12)
                                : plaque_at_start_ ? QRect(0, 0, 12, h)
                                                   : QRect(w - 12, 0, 12, h));
      hover_strip_->raise();
    }
  }
  if (plaque_) {
    if (!plaque) plaque_->hide();
    if (plaque && plaque_shown_) placePlaque();
  }
  publishPictureRect();
}

void ScreenPage::resizeEvent(QResizeEvent*) {
  rebuild();
}

QSize ScreenPage::pictureSource() const {
  return QSize(picture_->frameWidth() >= 1 ? picture_->frameWidth() : hello_w_,
               picture_->frameHeight() >= 1 ? picture_->frameHeight() : hello_h_);
}

QRectF ScreenPage::pictureRect() const {
  const QRectF r =
      frameRect(QSizeF(area_->size()), pictureSource(), view_, zoom_, area_->devicePixelRatioF());
  if (r.isEmpty()) return {};
  return r.translated(pan_);
}

void ScreenPage::followPan(QPointF pos) {
  // Any view whose picture overflows the area follows the pointer, not only "auto".
  const auto pan = app::followPan(pos, QSizeF(area_->size()), pictureSource(), view_, zoom_,
                                  area_->devicePixelRatioF(), pan_);
  if (!pan) return;
  pan_ = *pan;
  rebuild();
}

void ScreenPage::publishPictureRect() {
  if (!p_.active || rect_pending_) return;
  rect_pending_ = true;
  QPointer<ScreenPage> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->rect_pending_ = false;
    if (!self->p_.active || !self->area_->isVisible()) return;
    const double dpr = self->area_->devicePixelRatioF();
    const QPoint at = self->area_->mapTo(self->area_->window(), QPoint(0, 0));
    self->cursor_->reportRect(QRect(qRound(at.x() * dpr), qRound(at.y() * dpr),
                                    qRound(self->area_->width() * dpr),
                                    qRound(self->area_->height() * dpr)));
  });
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
    printer_->restore();
    QTimer::singleShot(0, this, [this] { onConnected(); });
    return;
  }
  if (const auto* err = std::get_if<HubError>(&e)) {
    (void)err;
    status_.clear();
    // The session's own end (its reason) stays: the link failing after it tells nothing new.
    if (notice_ && notice_->fatal && !notice_from_link_) return rebuild();
    setNotice(lostLinkNotice(), true);
    return;
  }
  if (const auto* bytes = std::get_if<QByteArray>(&e)) {
    if (p_.active) picture_->onBinary(*bytes);
    return;
  }
  if (const auto* text = std::get_if<QString>(&e)) {
    // Printing follows every text of the session, also while another tab is shown.
    printer_->onText(*text);
    if (p_.active) {
      onText(*text);
    } else {
      const QJsonObject o = QJsonDocument::fromJson(text->toUtf8()).object();
      if (o.value("type").toString() == QLatin1String("path")) {
        applySessionPath(o.value("kind").toString());
      } else if (o.value("type").toString() == QLatin1String("input_ack")) {
        onInputAck(o);
      }
    }
  }
}

void ScreenPage::onConnected() {
  if (!p_.active) return;
  input_->cadAnswers().reset();
  caps_sent_ = false;
  if (!picture_->textureAvailable && hub_) hub_->send(QStringLiteral(R"({"type":"pixels"})"));
  pinTarget();
  sendCapabilities();
  quality_->sendQuality();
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
  if (hub_) hub_->send(screenMessage(type, payload));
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
  paintToolbar();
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
    quality_->setDisplayWidth(hello_w_);
    pinTarget();
    quality_->sendQuality();
    picture_->resetPaintWindow();
  } else if (type == QLatin1String("capabilities")) {
    caps_sent_ = false;
    sendCapabilities();
    quality_->sendQuality();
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
  } else if (type == QLatin1String("input_ack")) {
    onInputAck(o);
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
    paintToolbar();
  } else if (type == QLatin1String("stream_stats")) {
    const QJsonValue stats = o.value("stats");
    if (stats.isObject()) quality_->onStats(stats.toObject(), now_());
  } else if (type == QLatin1String("cursor")) {
    cursor_->applyRemoteCursor(o);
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
  paintToolbar();
  clip_->claimFiles();
}

void ScreenPage::setActive(bool active) {
  if (active == p_.active) return;
  // Held modifiers go up while the page may still send: an inactive page sends nothing.
  if (!active) input_->releaseModifiers();
  p_.active = active;
  cursor_->setActive(active);
  clip_->claimFiles();
  if (active) {
    picture_->pictureId.reset();
    picture_->invalidate();
    pinTarget();
    // The tab in front again tells the host its codecs once more: another view of the same
    // session may have asked for others meanwhile.
    caps_sent_ = false;
    sendCapabilities();
    quality_->sendQuality();
    area_->setFocus(Qt::OtherFocusReason);
    cursor_->restorePictureCursor();
  } else {
    area_->clearFocus();
    cursor_->releasePictureCursor();
    plaque_timer_->stop();
  }
  rebuild();
}

void ScreenPage::setFullscreen(bool on) {
  if (on == fullscreen_) return;
  bool ok = false;
  windowCall("setFullscreen", on, [&](bool done, const uichannel::Value&) { ok = done; });
  if (!ok) return;
  fullscreen_ = on;
  paintToolbar();
  if (on) {
    showPlaque();
  } else {
    plaque_timer_->stop();
    plaque_hover_ = false;
    if (plaque_shown_) {
      notePlaqueEdge();
      plaque_shown_ = false;
      if (plaque_) plaque_->hide();
    }
  }
}

// ---- toolbar ----

ToolbarState ScreenPage::toolbarState() const {
  ToolbarState s;
  s.iconBar = icon_bar_;
  s.verticalBar = vertical_bar_;
  s.plaquePinned = plaque_pinned_;
  s.fullscreen = fullscreen_;
  s.directPath = direct_path_;
  s.crispText = crisp_;
  s.clipboardOn = clipboard_on_;
  s.printersOn = printers_on_;
  s.printersPending = printers_pending_;
  s.windowTab = !p_.windowId.trimmed().isEmpty();
  s.hasFiles = bool(p_.onFiles);
  s.liveLabel = quality_->liveLabel();
  s.quality = quality_->mode();
  s.view = view_;
  s.monitors = monitors_;
  s.fileStrip = clip_->showsStrip();
  return s;
}

ToolbarActions ScreenPage::toolbarActions() {
  // A toolbar may outlive the page by a moment (a strip rebuilt later, a menu still open): its
  // taps then do nothing.
  auto on = [self = QPointer<ScreenPage>(this)](auto f) {
    return [self, f](auto&&... args) {
      if (self) f(*self, args...);
    };
  };
  ToolbarActions a;
  a.toggleIconBar = on([](ScreenPage& p) { p.toggleIconBar(); });
  a.toggleVerticalBar = on([](ScreenPage& p) { p.toggleVerticalBar(); });
  a.togglePlaquePin = on([](ScreenPage& p) { p.togglePlaquePin(); });
  a.setQuality = on([](ScreenPage& p, const QString& m) { p.setQuality(m); });
  a.view = on([](ScreenPage& p, const QString& v) {
    if (v == QLatin1String("zoom-in")) {
      p.nudgeZoom(1.1);
    } else if (v == QLatin1String("zoom-out")) {
      p.nudgeZoom(1 / 1.1);
    } else {
      p.setView(v);
    }
  });
  a.toggleCrispText = on([](ScreenPage& p) { p.toggleCrispText(); });
  if (p_.onFiles) a.files = on([](ScreenPage& p) { p.p_.onFiles(); });
  a.cad = on([](ScreenPage& p) { p.sendCad(); });
  a.clipboard = on([](ScreenPage& p) {
    if (p.clipboardSwitch) p.clipboardSwitch(p);
  });
  a.printers = on([](ScreenPage& p) {
    if (p.printerSwitch) p.printerSwitch(p);
  });
  a.fullscreen = on([](ScreenPage& p) { p.toggleWindow(); });
  a.end = on([](ScreenPage& p) {
    if (p.p_.onEnd) p.p_.onEnd();
  });
  a.selectMonitor = on([](ScreenPage& p, int index) { p.selectMonitor(index); });
  a.fileStrip = [this](QWidget* parent) { return clip_->fileStrip(parent); };
  return a;
}

QWidget* ScreenPage::toolbar(bool plaque, QWidget* parent) {
  QWidget* bar = buildToolbar(toolbarState(), toolbarActions(), plaque, parent);
  std::erase_if(bars_, [](const auto& b) { return !b.first; });
  bars_.emplace_back(bar, plaque);
  return bar;
}

void ScreenPage::showLiveLabel() {
  // Only the label changes: rebuilding the toolbars would take away a button being pressed.
  const ToolbarState s = toolbarState();
  std::erase_if(bars_, [](const auto& b) { return !b.first; });
  for (const auto& [bar, plaque] : bars_) updateLiveLabel(bar, s, plaque);
}

// Rebuilds the side bar and the plaque from the page state (the old ones go once their
// events are over: a tap may be running inside them).
void ScreenPage::rebuildBars() {
  if (!side_bar_) {
    side_bar_ = new QScrollArea(this);
    side_bar_->setObjectName("sideBar");
    side_bar_->setWidgetResizable(false);
    side_bar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    side_bar_->setFrameShape(QFrame::NoFrame);
    side_bar_->setStyleSheet(
        QString("#sideBar { background:%1; border-right:1px solid %2; }"
                " #sideBar > QWidget > QWidget { background:%1; }")
            .arg(themeCss(themeColors().bar), themeCss(themeColors().bar_border)));
    side_bar_->hide();
  }
  if (vertical_bar_ && !fullscreen_) {
    retireToolbar(side_bar_->takeWidget());
    QWidget* bar = toolbar(false);
    bar->setContentsMargins(0, 4, 0, 4);
    side_bar_->setWidget(bar);
  }
  if (p_.ownBar && !top_bar_) {
    top_bar_ = new QScrollArea(this);
    top_bar_->setObjectName("topBar");
    top_bar_->setWidgetResizable(false);
    top_bar_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    top_bar_->setFrameShape(QFrame::NoFrame);
    top_bar_->setStyleSheet(
        QString("#topBar { background:%1; border-bottom:1px solid %2; }"
                " #topBar > QWidget > QWidget { background:%1; }")
            .arg(themeCss(themeColors().bar), themeCss(themeColors().bar_border)));
    top_bar_->hide();
  }
  if (top_bar_ && !vertical_bar_ && !fullscreen_) {
    retireToolbar(top_bar_->takeWidget());
    QWidget* bar = toolbar(false);
    bar->setContentsMargins(4, 4, 4, 4);
    top_bar_->setWidget(bar);
  }
  if (!hover_strip_) {
    hover_strip_ = new PlaqueStrip(
        area_, [this](bool in) { setPlaqueHover(in); }, [this] { return !plaque_shown_; });
    hover_strip_->setObjectName("plaqueStrip");
    hover_strip_->hide();
  }
  if (fullscreen_ && p_.active) {
    retireToolbar(plaque_);
    // The plaque: a holder that fades (its margin leaves room for the card's shadow) around the
    // white card.
    auto* holder = new PlaqueHolder(area_, [this](bool in) { setPlaqueHover(in); });
    holder->setObjectName("plaque");
    holder->setCursor(Qt::OpenHandCursor);
    auto* fade = new QGraphicsOpacityEffect(holder);
    fade->setOpacity(1.0);
    holder->setGraphicsEffect(fade);
    auto* hl = new QVBoxLayout(holder);
    hl->setContentsMargins(kPlaqueShade, kPlaqueShade, kPlaqueShade, kPlaqueShade);
    auto* card = new QFrame(holder);
    card->setObjectName("plaqueCard");
    card->setStyleSheet(
        QString("#plaqueCard { background:%1; border-radius:16px; border:1px solid %2; }")
            .arg(themeCss(themeColors().card), themeCss(themeColors().plaque_border)));
    hl->addWidget(card);
    holder->card = card;
    QBoxLayout* l = vertical_bar_ ? static_cast<QBoxLayout*>(new QVBoxLayout(card))
                                  : static_cast<QBoxLayout*>(new QHBoxLayout(card));
    l->setContentsMargins(8, 6, 8, 6);
    l->setSpacing(4);
    l->addWidget(new PlaqueHandle(this, p_.title, card), 0, Qt::AlignCenter);
    QWidget* bar = toolbar(true, card);
    if (vertical_bar_) {
      l->addWidget(bar);
    } else {
      // A row wider than the screen scrolls sideways instead of squeezing its buttons.
      auto* scroll = new QScrollArea(card);
      scroll->setObjectName("plaqueScroll");
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(false);
      scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      scroll->setStyleSheet(
          "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
      bar->adjustSize();
      scroll->setWidget(bar);
      scroll->setFixedHeight(bar->sizeHint().height() +
                             scroll->horizontalScrollBar()->sizeHint().height());
      // As wide as the row, as far as the picture area leaves room beside the handle.
      const int room = area_->width() - 2 * kPlaqueShade - 16 - 40;
      scroll->setMinimumWidth(std::max(120, std::min(bar->sizeHint().width(), room)));
      l->addWidget(scroll, 1);
    }
    holder->adjustSize();
    holder->setVisible(plaque_shown_);
    plaque_ = holder;
  } else if (plaque_) {
    retireToolbar(plaque_);
    plaque_ = nullptr;
  }
}

void ScreenPage::paintToolbar() {
  rebuildBars();
  rebuild();
  ping();
}

void ScreenPage::showBar(const QString& text) {
  if (text.isEmpty()) return;
  bar_text_ = text;
  bar_->setText(text);
  bar_->show();
  bar_timer_->start(4000);
  layoutPage();
}

void ScreenPage::setQuality(const QString& mode) {
  quality_->setMode(mode);  // "auto" starts again at level 2, then message 5 goes out
  paintToolbar();
}

void ScreenPage::setView(const QString& mode) {
  const QSize source = pictureSource();
  view_ = mode;
  zoom_ = viewScale(QSizeF(area_->size()), source, mode, 1.0, area_->devicePixelRatioF());
  pan_ = {};
  paintToolbar();
}

void ScreenPage::nudgeZoom(double factor) {
  const double scale =
      viewScale(QSizeF(area_->size()), pictureSource(), view_, zoom_, area_->devicePixelRatioF());
  view_ = QStringLiteral("custom");
  zoom_ = nudgedZoom(scale, factor);
  pan_ = {};
  paintToolbar();
}

void ScreenPage::selectMonitor(int index) {
  sendMsg(screen::MsgSelectMonitor, QByteArray(1, char(static_cast<std::uint8_t>(index & 0xff))));
}

// The bar says that Ctrl+Alt+Del was sent only when the host's answer says so.
void ScreenPage::sendCad() {
  input_->sendCad();
}

void ScreenPage::onInputAck(const QJsonObject& o) {
  const QJsonObject a = o.value("ack").toObject();
  const auto sent = input_->cadAnswers().ack(a.value("x").toInteger(), a.value("y").toInteger(),
                                             a.value("applied").toBool());
  if (!sent) return;
  showBar(*sent ? QStringLiteral("Ctrl+Alt+Del отправлен на удалённый ПК")
                : QStringLiteral("Не удалось отправить Ctrl+Alt+Del на удалённый ПК"));
}

void ScreenPage::toggleIconBar() {
  icon_bar_ = !icon_bar_;
  paintToolbar();
}

void ScreenPage::toggleVerticalBar() {
  vertical_bar_ = !vertical_bar_;
  if (vertical_bar_) icon_bar_ = true;
  plaque_offset_ = {};
  plaque_at_start_ = true;
  paintToolbar();
  if (fullscreen_) showPlaque();
}

void ScreenPage::togglePlaquePin() {
  plaque_pinned_ = !plaque_pinned_;
  if (plaque_pinned_) {
    plaque_timer_->stop();
    rebuildBars();
    if (fullscreen_ && p_.active) {
      plaque_shown_ = true;
      placePlaque();
      if (hover_strip_) hover_strip_->update();
    }
    rebuild();
  } else {
    rebuildBars();
    rebuild();
    if (fullscreen_) showPlaque();
  }
  ping();
}

void ScreenPage::toggleCrispText() {
  crisp_ = !crisp_;
  paintToolbar();
}

void ScreenPage::setClipboardOn(bool on) {
  if (on == clipboard_on_) return;
  clipboard_on_ = on;
  paintToolbar();
}

void ScreenPage::setPrinters(bool on, bool pending) {
  if (on == printers_on_ && pending == printers_pending_) return;
  printers_on_ = on;
  printers_pending_ = pending;
  paintToolbar();
}

// ---- the plaque ----

void ScreenPage::placePlaque() {
  if (!plaque_) return;
  plaque_->adjustSize();
  QRect shown, from;
  plaqueRects(&shown, &from);
  const bool was_hidden = plaque_->isHidden() || plaque_fading_out_;
  plaque_->setVisible(true);
  plaque_->raise();
  if (!was_hidden) {
    plaque_->setGeometry(shown);
    return;
  }
  // Slides in from 40 % of its size off its resting edge as it fades in.
  if (!plaque_fading_out_) plaque_->setGeometry(from);
  animatePlaque(shown, 1.0);
}

void ScreenPage::plaqueRects(QRect* shown, QRect* from) const {
  const QSize size = plaque_->sizeHint().expandedTo(plaque_->minimumSizeHint());
  // The card itself lies within the area; the holder's shade margin may reach past it.
  const int m = kPlaqueShade;
  const int w = std::min(size.width(), area_->width() + 2 * m);
  const int h = std::min(size.height(), area_->height() + 2 * m);
  const int x = vertical_bar_ ? int(plaque_offset_.x()) - m
                              : (area_->width() - w) / 2 + int(plaque_offset_.x());
  const int y = 8 + int(plaque_offset_.y()) - m;
  *shown = QRect(x, y, w, h);
  *from = *shown;
  if (!vertical_bar_) {
    from->translate(0, -int(h * 0.4));
  } else {
    from->translate(plaque_at_start_ ? -int(w * 0.4) : int(w * 0.4), 0);
  }
}

void ScreenPage::animatePlaque(const QRect& to, double opacity) {
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(plaque_->graphicsEffect());
  if (plaque_anim_) plaque_anim_->stop();
  auto* group = new QParallelAnimationGroup(plaque_);
  auto* move = new QPropertyAnimation(plaque_, "geometry", group);
  move->setDuration(kPlaqueFadeMs);
  move->setEndValue(to);
  group->addAnimation(move);
  if (fade) {
    auto* alpha = new QPropertyAnimation(fade, "opacity", group);
    alpha->setDuration(kPlaqueFadeMs);
    alpha->setStartValue(fade->opacity() < 1.0 || opacity < 1.0 ? fade->opacity() : 0.0);
    alpha->setEndValue(opacity);
    group->addAnimation(alpha);
  }
  plaque_fading_out_ = opacity < 1.0;
  plaque_->setAttribute(Qt::WA_TransparentForMouseEvents, plaque_fading_out_);
  QPointer<QWidget> plaque(plaque_);
  connect(group, &QAbstractAnimation::finished, this, [this, plaque, opacity] {
    if (!plaque || plaque != plaque_) return;
    plaque_fading_out_ = false;
    if (opacity < 1.0 && !plaque_shown_) plaque_->hide();
  });
  plaque_anim_ = group;
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void ScreenPage::showPlaque() {
  plaque_timer_->stop();
  if (!fullscreen_ || !p_.active) return;
  if (!plaque_shown_) {
    plaque_shown_ = true;
    if (!plaque_) rebuildBars();
    placePlaque();
    if (hover_strip_) hover_strip_->update();
  }
  if (!plaque_pinned_ && !plaque_hover_ && !plaque_dragging_) plaque_timer_->start();
}

void ScreenPage::hidePlaque() {
  notePlaqueEdge();
  plaque_shown_ = false;
  if (plaque_ && plaque_->isVisible() && !plaque_fading_out_) {
    // Slides back toward its edge as it fades out; it takes no input meanwhile.
    QRect shown, from;
    plaqueRects(&shown, &from);
    animatePlaque(from, 0.0);
  }
  layoutPage();
  if (hover_strip_) hover_strip_->update();
}

void ScreenPage::notePlaqueEdge() {
  plaque_at_start_ =
      vertical_bar_ ? plaque_offset_.x() < area_->width() / 2.0 : plaque_offset_.x() <= 0;
}

void ScreenPage::setPlaqueHover(bool hover) {
  plaque_hover_ = hover;
  showPlaque();
}

void ScreenPage::plaqueDragStart() {
  plaque_dragging_ = true;
  plaque_hover_ = true;
  showPlaque();
}

void ScreenPage::dragPlaque(QPointF delta) {
  const double W = area_->width(), H = area_->height();
  QPointF o = plaque_offset_ + delta;
  if (vertical_bar_) {
    o.setX(std::clamp(o.x(), 0.0, std::max(0.0, W - 72)));
  } else {
    const double half = std::max(0.0, W / 2 - 48);
    o.setX(std::clamp(o.x(), -half, half));
  }
  o.setY(std::clamp(o.y(), 0.0, std::max(0.0, H - 56)));
  plaque_offset_ = o;
  if (plaque_ && plaque_shown_) {
    QRect shown, from;
    plaqueRects(&shown, &from);
    plaque_->move(shown.topLeft());
  }
}

void ScreenPage::plaqueDragEnd() {
  plaque_dragging_ = false;
  plaque_hover_ = false;
  showPlaque();
}

}  // namespace qel::app
