#include "expressview.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "picture.h"
#include "screen/protocol/types.h"
#include "screenpage.h"
#include "theme.h"
#include "uichannel/texture.h"

namespace qel::app {

namespace {

QString textOf(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

QJsonArray arrayOf(const QJsonObject& o, const char* key) {
  return o.value(QLatin1String(key)).toArray();
}

}  // namespace

bool waitingForPicture(const std::optional<LinkNotice>& n) {
  return n && n->busy && n->detail.startsWith(QStringLiteral("Жду картинку"));
}

// The dark preview panel: the picture scaled to fit, or the status text. It takes no input.
class ExpressPreview : public QWidget {
 public:
  explicit ExpressPreview(ExpressView* view) : QWidget(view), view_(view) {
    setObjectName("expressPreview");
    setMinimumHeight(120);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath round;
    round.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(round, themeColors().express_back);
    p.setClipPath(round);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    Picture& pic = view_->picture();
    if (pic.viaTexture() && pic.frameWidth() >= 1 && pic.frameHeight() >= 1) {
      const auto id = ensureVideoTexture();
      uichannel::TextureRegistry* textures = textureRegistry();
      if (!id || textures == nullptr) return;
      if (auto frame = textures->CurrentFrame(*id); frame && frame->rgba) {
        const QImage img(frame->rgba, frame->width, frame->height, frame->width * 4,
                         QImage::Format_RGBA8888);
        p.drawImage(fitted(QSizeF(pic.frameWidth(), pic.frameHeight()), rect()), img);
      }
      return;
    }
    if (!pic.image().isNull()) {
      p.drawImage(fitted(QSizeF(pic.image().size()), rect().adjusted(8, 8, -8, -8)), pic.image());
      return;
    }
    QString text = view_->message_;
    if (text.isEmpty())
      text = QStringLiteral("Выберите приложение — здесь будет только предпросмотр");
    p.setPen(themeColors().express_text);
    p.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, text);
  }

 private:
  static QRectF fitted(QSizeF size, QRect box) {
    if (size.isEmpty() || box.isEmpty()) return {};
    size.scale(QSizeF(box.size()), Qt::KeepAspectRatio);
    return QRectF(box.x() + (box.width() - size.width()) / 2,
                  box.y() + (box.height() - size.height()) / 2, size.width(), size.height());
  }
  void resizeEvent(QResizeEvent*) override { view_->render(); }

  ExpressView* view_;
};

ExpressView::ExpressView(ExpressViewParams params, QWidget* parent, ExpressDelays delays)
    : QWidget(parent), p_(std::move(params)), d_(delays) {
  setObjectName("ExpressView");
  calm_ = new LinkCalm(
      [this](const LinkNotice& n) {
        notice_ = n;
        render();
      },
      this, d_.calm);
  Picture::Hooks hooks;
  hooks.target = [this] { return chosen_.value_or(QString()); };
  // The preview reports no paint statistics to the host.
  hooks.shown = [this] {
    calm_->cancel();
    if (notice_ && notice_->busy) notice_.reset();
    message_.clear();
    render();
  };
  hooks.push = &pushVideoFrame;
  hooks.nowUs = &monotonicUs;
  picture_ = new Picture(std::move(hooks), this);
  wait_timer_ = new QTimer(this);
  wait_timer_->setSingleShot(true);
  connect(wait_timer_, &QTimer::timeout, this, [this] {
    if (p_.active && !windows_known_ && p_.onUnsupported) p_.onUnsupported();
  });
  start_timer_ = new QTimer(this);
  start_timer_->setSingleShot(true);
  connect(start_timer_, &QTimer::timeout, this, [this] {
    if (start_apps_) return;
    start_apps_ = QList<StartAppRef>();
    if (start_dialog_) start_dialog_->setApps(start_apps_);
  });

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  preview_ = new ExpressPreview(this);
  v->addWidget(preview_, 1);
  open_ = new QPushButton(QStringLiteral("Открыть"), preview_);
  open_->setObjectName("expressOpen");
  open_->setProperty("role", "filled");
  open_->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
  connect(open_, &QPushButton::clicked, this, [this] { openChosen(); });
  card_ = new LinkCard(
      preview_,
      [this] {
        notice_.reset();
        render();
      },
      [this] { askResume(); }, {});
  card_->hide();

  refresh_ = new QPushButton(QStringLiteral("Обновить список"), this);
  refresh_->setObjectName("expressRefresh");
  refresh_->setProperty("role", "text");
  refresh_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  connect(refresh_, &QPushButton::clicked, this, [this] {
    askWindows();
    if (!windows_known_) armWait();
  });
  v->addWidget(refresh_, 0, Qt::AlignLeft);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  start_ = new QToolButton(this);
  start_->setObjectName("expressStart");
  start_->setToolTip(QStringLiteral("Пуск"));
  start_->setFixedSize(44, 44);
  auto* mark = new WindowsMark(start_);
  mark->move(14, 14);
  mark->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(start_, &QToolButton::clicked, this, [this] { openStart(); });
  row->addWidget(start_, 0, Qt::AlignTop);
  chips_ = new WindowChipStrip(this);
  chips_->onPick = [this](const QString& id) { pick(id); };
  chips_->onClose = [this](const QStringList& ids) { closeApps(ids); };
  row->addWidget(chips_, 1);
  chips_gap_ = new QWidget(this);
  chips_gap_->setFixedHeight(44);
  row->addWidget(chips_gap_, 1);
  v->addLayout(row);

  render();
  // Connects once the shared video texture exists or failed.
  QTimer::singleShot(0, this, [this] {
    const auto texture = ensureVideoTexture();
    picture_->textureAvailable = texture.has_value();
    if (texture && textureRegistry()) {
      QPointer<ExpressView> self(this);
      textureRegistry()->SetFrameListener(*texture, [self] {
        if (self) self->preview_->update();
      });
    }
    connectHub();
  });
}

ExpressView::~ExpressView() {
  wait_timer_->stop();
  start_timer_->stop();
  calm_->cancel();
  if (hub_) ViewerHub::forget(p_.viewerUrl, this);
  hub_ = nullptr;
}

void ExpressView::connectHub() {
  hub_ = ViewerHub::listen(p_.viewerUrl, this, [this](const HubEvent& e) { onHub(e); });
}

std::optional<QString> ExpressView::pictureId() const {
  return picture_->pictureId;
}

bool ExpressView::pictureShown() const {
  return !picture_->image().isNull() || (picture_->viaTexture() && picture_->frameWidth() > 0);
}

void ExpressView::later(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Parented to the view: a delayed call does nothing once the view is gone.
  QTimer::singleShot(delay, this, std::move(fn));
}

void ExpressView::send(std::uint8_t type, const QByteArray& payload) {
  if (hub_ && hub_->isOpen()) hub_->send(screenMessage(type, payload));
}

void ExpressView::setNotice(std::optional<LinkNotice> n) {
  notice_ = std::move(n);
  render();
}

void ExpressView::dropPicture() {
  picture_->pictureId.reset();
  picture_->clear();
}

void ExpressView::onHub(const HubEvent& e) {
  if (std::holds_alternative<HubConnected>(e)) {
    QTimer::singleShot(0, this, [this] { onConnected(); });
    return;
  }
  if (std::holds_alternative<HubError>(e)) {
    notice_ = LinkNotice{QStringLiteral("Сеанс завершён"),
                         QStringLiteral("Связь с сеансом прервалась."), false, false, true};
    message_.clear();
    render();
    return;
  }
  if (!p_.active) return;
  if (const auto* text = std::get_if<QString>(&e)) onText(*text);
  if (const auto* bytes = std::get_if<QByteArray>(&e)) onBinary(*bytes);
}

void ExpressView::onConnected() {
  // The buttons follow the socket also while the view is hidden; the stream waits for it.
  if (!p_.active) return render();
  caps_sent_ = false;
  if (!picture_->textureAvailable && hub_) hub_->send(QStringLiteral(R"({"type":"pixels"})"));
  sendCapabilities();
  sendQuality();
  askWindows();
  rewatch();
  if (!windows_known_) armWait();
  render();
}

void ExpressView::sendCapabilities() {
  if (caps_sent_ || !hub_ || !hub_->isOpen()) return;
  caps_sent_ = true;
  send(screen::MsgCapabilities,
       QByteArrayLiteral(R"({"role":"viewer","codecs":["jpeg"],"protocol_version":2})"));
}

void ExpressView::sendQuality() {
  QByteArray q;
  q.append(char(960 >> 8)).append(char(960 & 0xff)).append(char(70)).append(char(12));
  send(screen::MsgQuality, q);
}

void ExpressView::askWindows() {
  send(screen::MsgWindows, {});
}

void ExpressView::armWait() {
  wait_timer_->stop();
  if (p_.active) wait_timer_->start(d_.windowsWait);
}

void ExpressView::rewatch() {
  if (!chosen_ || !p_.active) return;
  picture_->pictureId.reset();
  send(screen::MsgSelectWindow, chosen_->toUtf8());
}

void ExpressView::onText(const QString& text) {
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject o = doc.object();
  const QString type = textOf(o, "type");
  if (type == QLatin1String("hello") || type == QLatin1String("capabilities")) {
    if (type == QLatin1String("hello")) {
      const QString prefix = textOf(o, "shm_prefix");
      if (!prefix.isEmpty()) picture_->shmPrefix = prefix;
    } else {
      caps_sent_ = false;
    }
    sendCapabilities();
    sendQuality();
    if (!windows_known_) askWindows();
  } else if (type == QLatin1String("picture")) {
    const QString id = idText(o.value("id"));
    if (chosen_ && id == *chosen_) picture_->pictureId = id;
  } else if (type == QLatin1String("windows")) {
    QList<TaskWindowRef> list;
    for (const QJsonValue& v : arrayOf(o, "windows")) {
      if (!v.isObject()) continue;
      const QJsonObject w = v.toObject();
      TaskWindowRef r{textOf(w, "id"), textOf(w, "title").trimmed(), textOf(w, "app").trimmed(),
                      textOf(w, "icon").trimmed()};
      if (r.id.isEmpty() || r.title.isEmpty()) continue;
      list.push_back(std::move(r));
    }
    const bool still_there =
        chosen_ && std::any_of(list.begin(), list.end(),
                               [&](const TaskWindowRef& r) { return r.id == *chosen_; });
    windows_ = std::move(list);
    windows_known_ = true;
    wait_timer_->stop();
    if (!still_there) {
      chosen_.reset();
      dropPicture();
    }
    message_ = windows_.isEmpty() ? QStringLiteral("На панели задач нет открытых окон") : QString();
    if (!chosen_ && waitingForPicture(notice_)) notice_.reset();
    render();
    if (still_there && waitingForPicture(notice_)) rewatch();
  } else if (type == QLatin1String("start_menu")) {
    start_timer_->stop();
    QList<StartAppRef> apps;
    for (const QJsonValue& v : arrayOf(o, "apps")) {
      if (!v.isObject()) continue;
      const QJsonObject a = v.toObject();
      StartAppRef r{textOf(a, "name").trimmed(), textOf(a, "path").trimmed(),
                    pngIconBytes(textOf(a, "icon"))};
      if (r.name.isEmpty() || r.path.isEmpty()) continue;
      apps.push_back(std::move(r));
    }
    start_apps_ = std::move(apps);
    if (start_dialog_) start_dialog_->setApps(start_apps_);
  } else if (type == QLatin1String("status")) {
    const QString state = textOf(o, "state");
    const bool live = state == QLatin1String("live");
    if (live) calm_->cancel();
    if (live && !chosen_ && notice_) {
      setNotice(std::nullopt);
      return;
    }
    if (live) rewatch();
    const QJsonValue attempt = o.value("attempt");
    calm_->apply(state, textOf(o, "error"), textOf(o, "phase"),
                 attempt.isDouble() ? int(attempt.toDouble()) : 0, notice_,
                 !picture_->image().isNull());
  } else if (type == QLatin1String("host_status")) {
    if (!chosen_) return;
    if (textOf(o, "state") == QLatin1String("picture") && idText(o.value("desktop")) == *chosen_)
      picture_->pictureId = *chosen_;
    const QString hint = textOf(o, "hint");
    if (!hint.isEmpty()) {
      message_ = hint;
      render();
    }
  }
}

void ExpressView::onBinary(const QByteArray& msg) {
  if (!windows_known_ || !chosen_ || picture_->pictureId != chosen_) return;
  // The picture checks the rest: its size, its kind and that it is still current.
  picture_->onBinary(msg);
}

void ExpressView::pick(const QString& id) {
  if (id != chosen_) dropPicture();
  chosen_ = id;
  if (!pictureShown()) message_ = QStringLiteral("Открываем окно…");
  render();
  send(screen::MsgSelectWindow, id.toUtf8());
}

void ExpressView::closeApps(const QStringList& ids) {
  const bool was_chosen = chosen_ && ids.contains(*chosen_);
  if (was_chosen) dropPicture();
  for (const QString& id : ids) {
    if (!id.isEmpty()) send(screen::MsgCloseWindow, id.toUtf8());
  }
  if (was_chosen) {
    chosen_.reset();
    message_.clear();
    render();
  }
  askWindows();
  later(d_.afterClose, [this] { askWindows(); });
}

void ExpressView::askStart() {
  start_timer_->stop();
  start_apps_.reset();
  if (start_dialog_) start_dialog_->setApps(start_apps_);
  send(screen::MsgStartMenu, {});
  start_timer_->start(d_.startWait);
}

void ExpressView::openStart() {
  askStart();
  if (start_dialog_) return;
  QPointer<ExpressView> self(this);
  auto* dialog = new StartMenuDialog(this, start_apps_, [self](std::optional<QString> path) {
    if (self && path && !path->isEmpty()) self->launchApp(*path);
  });
  start_dialog_ = dialog;
  dialog->open();
}

void ExpressView::launchApp(const QString& path) {
  send(screen::MsgLaunchApp, path.toUtf8());
  askWindows();
  later(d_.afterLaunch1, [this] { askWindows(); });
  later(d_.afterLaunch2, [this] { askWindows(); });
}

void ExpressView::openChosen() {
  if (!chosen_) return;
  for (const TaskWindowRef& w : windows_) {
    if (w.id != *chosen_) continue;
    if (p_.onOpenWindow) p_.onOpenWindow(w.id, w.title, taskWindowIcon(windows_, w.id));
    return;
  }
}

void ExpressView::askResume() {
  calm_->cancel();
  if (hub_) hub_->send(QStringLiteral(R"({"type":"resume"})"));
  setNotice(linkNoticeFor(QStringLiteral("reconnecting"), QString(), QStringLiteral("attach"), 1));
}

void ExpressView::setActive(bool active) {
  if (active == p_.active) return;
  p_.active = active;
  if (!active) {
    wait_timer_->stop();
    return;
  }
  if (chosen_) {
    picture_->invalidate();
    picture_->pictureId.reset();
    send(screen::MsgSelectWindow, chosen_->toUtf8());
  }
  if (!windows_known_) {
    askWindows();
    armWait();
  }
}

void ExpressView::render() {
  if (!chips_gap_) return;
  const bool open = hub_ && hub_->isOpen();
  refresh_->setEnabled(open);
  start_->setEnabled(open);
  start_->setStyleSheet(
      QString("QToolButton { background:%1; border-radius:8px; }")
          .arg(themeCss(open ? themeColors().express_start_open : themeColors().express_start)));
  chips_->setWindows(windows_, chosen_);
  chips_->setVisible(!windows_.isEmpty());
  chips_gap_->setVisible(windows_.isEmpty());
  open_->setVisible(chosen_ && pictureShown() && !notice_);
  open_->adjustSize();
  open_->move((preview_->width() - open_->width()) / 2, preview_->height() - open_->height() - 8);
  if (notice_) {
    card_->setGeometry(preview_->rect());
    card_->show(*notice_);
  } else {
    card_->hide();
  }
  preview_->update();
}

}  // namespace qel::app
