#include "app/invitepage.h"

#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/engineclient.h"
#include "app/hostsession.h"
#include "app/oneshot.h"
#include "app/theme.h"

namespace qel::app {

std::chrono::milliseconds& invitePollInterval() {
  static std::chrono::milliseconds every = std::chrono::seconds(2);
  return every;
}

namespace {

constexpr int kSideBySideWidth = 860;
constexpr int kTileMaxWidth = 360, kTileHeight = 92, kColumnGap = 12, kRowGap = 8;

QString textOf(const QJsonObject& o, const char* key) {
  return jsonText(o.value(key));
}

// A pressable device tile with a light card look.
class InviteTile : public QFrame {
 public:
  InviteTile(std::function<void()> pressed, QWidget* parent)
      : QFrame(parent), pressed_(std::move(pressed)) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kTileHeight);
    setMaximumWidth(kTileMaxWidth);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) pressed_();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(themeColors().tile_border, 1));
    p.setBrush(themeColors().tile);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
  }

 private:
  std::function<void()> pressed_;
};

}  // namespace

InvitePage::InvitePage(std::vector<DeviceRecord> devices,
                       std::function<void(const QString&)> edit_description, QWidget* parent)
    : QWidget(parent),
      devices_(std::move(devices)),
      edit_description_(std::move(edit_description)) {
  setObjectName("InvitePage");
  build();
  render();
  start();
}

InvitePage::~InvitePage() {
  postJson(nullptr, "/v1/invite/stop", QJsonObject{}, [](const EngineReply&) {});
}

void InvitePage::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);

  busy_view_ = new QWidget(this);
  busy_view_->setObjectName("busy");
  auto* bv = new QVBoxLayout(busy_view_);
  auto* spinner = new QProgressBar(busy_view_);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(160);
  bv->addStretch(1);
  bv->addWidget(spinner, 0, Qt::AlignCenter);
  bv->addStretch(1);
  outer->addWidget(busy_view_, 1);

  error_view_ = new QWidget(this);
  auto* ev = new QVBoxLayout(error_view_);
  error_line_ = wrappedLabel("", "error", error_view_);
  error_line_->setProperty("role", "error");
  error_line_->setAlignment(Qt::AlignCenter);
  error_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* retry = roleButton("Повторить", "tonal", "retry", error_view_);
  ev->addStretch(1);
  ev->addWidget(error_line_);
  ev->addWidget(retry, 0, Qt::AlignCenter);
  ev->addStretch(1);
  outer->addWidget(error_view_, 1);
  connect(retry, &QPushButton::clicked, this, [this] { start(); });

  content_ = new QWidget(this);
  content_layout_ = new QBoxLayout(QBoxLayout::TopToBottom, content_);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  content_layout_->setSpacing(16);
  zone_scroll_ = new QScrollArea(content_);
  zone_scroll_->setObjectName("zoneScroll");
  zone_scroll_->setWidgetResizable(true);
  zone_scroll_->setFrameShape(QFrame::NoFrame);
  zone_scroll_->setWidget(inviteZone());
  zone_scroll_->viewport()->setAutoFillBackground(false);
  zone_scroll_->widget()->setAutoFillBackground(false);

  auto* right = new QWidget(content_);
  auto* rv = new QVBoxLayout(right);
  rv->setContentsMargins(0, 0, 0, 0);
  auto* heading = wrappedLabel("Без кода", "withoutCode", right);
  heading->setStyleSheet("font-weight: 700; font-size: 16px;");
  rv->addWidget(heading);
  note_line_ = wrappedLabel("", "note", right);
  rv->addWidget(note_line_);
  list_scroll_ = new QScrollArea(right);
  list_scroll_->setObjectName("devices");
  list_scroll_->setWidgetResizable(true);
  list_scroll_->setFrameShape(QFrame::NoFrame);
  list_scroll_->viewport()->setAutoFillBackground(false);
  rv->addWidget(list_scroll_, 1);
  content_layout_->addWidget(zone_scroll_);
  content_layout_->addWidget(right, 1);
  outer->addWidget(content_, 1);

  transient_ = new QLabel(this);
  transient_->setObjectName("notice");
  transient_->setStyleSheet(
      QString("background: %1; color: %2; border-radius: 6px; padding: 10px 16px;")
          .arg(themeCss(themeColors().notice), themeCss(themeColors().on_notice)));
  transient_->hide();
}

QWidget* InvitePage::inviteZone() {
  auto* holder = new QWidget;
  auto* hv = new QVBoxLayout(holder);
  hv->setContentsMargins(0, 0, 0, 0);
  auto* card = new QFrame(holder);
  card->setObjectName("inviteZone");
  card->setStyleSheet(QString("QFrame#inviteZone { background: %1; border-radius: 16px; }")
                          .arg(themeCss(themeColors().card)));
  card->setMaximumWidth(460);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(20, 18, 20, 18);
  v->setSpacing(8);
  auto* title = wrappedLabel("По коду", "zoneTitle", card);
  title->setProperty("role", "title");
  v->addWidget(title);
  v->addWidget(
      wrappedLabel("Пока вкладка открыта, к этому компьютеру можно подключиться из другого "
                   "клиента кнопкой «По коду». Служба не устанавливается.",
                   "hint", card));
  for (auto [caption, name, line] : {std::tuple{"Код", "code", &code_line_},
                                     std::tuple{"Пароль", "password", &password_line_}}) {
    auto* c = new QLabel(caption, card);
    c->setProperty("role", "field");
    v->addWidget(c);
    *line = codeLabel(name, card);
    v->addWidget(*line);
  }
  copy_ = roleButton("Копировать", "text", "copy", card);
  v->addWidget(copy_, 0, Qt::AlignLeft);
  connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(groupedCode(code_) + "\n" + groupedPassword(password_));
    copied_ = true;
    render();
  });
  hv->addWidget(card);
  hv->addStretch(1);
  return holder;
}

QWidget* InvitePage::inviteTile(const DeviceRecord& d, QWidget* parent) {
  auto* tile = new InviteTile([this, d] { call(d); }, parent);
  tile->setObjectName("tile-" + d.id);
  auto* v = new QVBoxLayout(tile);
  v->setContentsMargins(14, 10, 12, 10);
  v->setSpacing(4);
  auto* name = new QLabel(deviceName(d), tile);
  name->setObjectName("name");
  name->setStyleSheet("font-weight: 600;");
  v->addWidget(name);
  const QString note = deviceNote(d);
  auto* edit = new QPushButton(tile);
  edit->setObjectName("note");
  edit->setFlat(true);
  edit->setCursor(Qt::PointingHandCursor);
  edit->setStyleSheet("QPushButton { text-align: left; padding: 0; border: none; }");
  auto* row = new QHBoxLayout(edit);
  row->setContentsMargins(0, 0, 0, 0);
  auto* pencil = new QLabel(QString::fromUtf8("✎"), edit);
  auto* text = new QLabel(note.isEmpty() ? "Добавить описание" : note, edit);
  text->setObjectName("noteText");
  if (note.isEmpty()) {
    text->setStyleSheet(
        QString("color: %1; font-style: italic;").arg(themeCss(themeColors().text_muted)));
  }
  for (QLabel* l : {pencil, text}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(pencil);
  row->addWidget(text, 1);
  edit->setMinimumHeight(text->fontMetrics().lineSpacing() + 4);
  const QString id = d.id;
  connect(edit, &QPushButton::clicked, this, [this, id] {
    if (edit_description_) edit_description_(id);
  });
  v->addWidget(edit);
  const bool on = d.online();
  auto* status = new QLabel(on ? "● В сети" : "● Не в сети", tile);
  status->setObjectName("status");
  status->setStyleSheet(
      QString("color: %1;")
          .arg(themeCss(on ? themeColors().text_online : themeColors().text_muted)));
  v->addWidget(status);
  return tile;
}

void InvitePage::rebuildList() {
  auto* inner = new QWidget;
  inner->setObjectName("deviceList");
  auto* v = new QVBoxLayout(inner);
  v->setContentsMargins(0, 0, 8, 8);
  v->setSpacing(0);
  std::vector<DeviceRecord> others;
  for (const DeviceRecord& d : devices_) {
    const QString id = d.id;
    if (!id.isEmpty() && (id == host_device_id_ || id == device_id_)) continue;
    others.push_back(d);
  }
  if (others.empty())
    v->addWidget(wrappedLabel("Других компьютеров организации нет.", "noDevices", inner));
  int g = 0;
  for (const auto& [name, members] : groupDevicesByOrg(others)) {
    if (g > 0) v->addSpacing(16);
    auto* heading = new QLabel(name, inner);
    heading->setObjectName(QString("group-%1").arg(g++));
    heading->setStyleSheet("font-weight: 700;");
    v->addWidget(heading);
    v->addSpacing(8);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(kColumnGap);
    grid->setVerticalSpacing(kRowGap);
    for (std::size_t i = 0; i < members.size(); i++) {
      grid->addWidget(inviteTile(members[i], inner), static_cast<int>(i) / columns_,
                      static_cast<int>(i) % columns_);
    }
    for (int c = 0; c < columns_; c++) grid->setColumnStretch(c, 1);
    v->addLayout(grid);
  }
  v->addStretch(1);
  list_scroll_->setWidget(inner);
  inner->setAutoFillBackground(false);
}

void InvitePage::render() {
  busy_view_->setVisible(busy_);
  error_view_->setVisible(!busy_ && error_.has_value());
  error_line_->setText(error_.value_or(QString()));
  content_->setVisible(!busy_ && !error_.has_value());
  code_line_->setText(groupedCode(code_));
  password_line_->setText(groupedPassword(password_));
  copy_->setText(copied_ ? "Скопировано" : "Копировать");
  note_line_->setText(note_.isEmpty()
                          ? QString("Нажмите компьютер организации. На нём появится запрос "
                                    "подключиться к вам.")
                          : note_);
  side_by_side_ = width() >= kSideBySideWidth;
  content_layout_->setDirection(side_by_side_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  content_layout_->setStretchFactor(zone_scroll_, side_by_side_ ? 0 : 0);
  zone_scroll_->setFixedWidth(side_by_side_ ? 480 : QWIDGETSIZE_MAX);
  zone_scroll_->setMaximumHeight(side_by_side_ ? QWIDGETSIZE_MAX
                                               : zone_scroll_->widget()->sizeHint().height());
  zone_scroll_->setMinimumWidth(side_by_side_ ? 480 : 0);
  const int list_width = side_by_side_ ? width() - 32 - 480 - 16 : width() - 32;
  const int columns =
      std::max(1, (list_width + kColumnGap) / (kTileMaxWidth + kColumnGap) +
                      ((list_width + kColumnGap) % (kTileMaxWidth + kColumnGap) ? 1 : 0));
  if (columns != columns_ || !list_scroll_->widget()) {
    columns_ = columns;
    rebuildList();
  }
}

void InvitePage::resizeEvent(QResizeEvent*) {
  render();
}

void InvitePage::start() {
  QPointer<InvitePage> self(this);
  auto take = [self](const EngineReply& r) {
    if (!self) return;
    self->busy_ = false;
    if (r.failed) {
      self->error_ = cleanError(r.error);
    } else {
      self->error_.reset();
      self->code_ = textOf(r.object, "code");
      self->password_ = textOf(r.object, "password");
      self->host_device_id_ = textOf(r.object, "host_device_id");
      self->device_id_ = textOf(r.object, "device_id");
      self->note_ = textOf(r.object, "note");
    }
    self->columns_ = 0;  // the list leaves out this PC's own entries
    self->render();
  };
  postJson(this, "/v1/invite/start", QJsonObject{}, [this, take](const EngineReply& r) {
    // An invitation already open on this PC (from the guest page, say) is adopted.
    if (r.failed && r.error.contains("уже открыто")) return getJson(this, "/v1/invite", take);
    take(r);
  });
}

void InvitePage::setDevices(std::vector<DeviceRecord> devices) {
  devices_ = std::move(devices);
  rebuildList();
}

void InvitePage::call(const DeviceRecord& device) {
  const QString name = deviceName(device);
  if (!device.online()) {
    notice("«" + name + "» сейчас не в сети.");
    return;
  }
  auto* d = new InviteWaitDialog(this, device.id, name);
  d->open();
  d->run();
}

void InvitePage::notice(const QString& text) {
  transient_->setText(text);
  transient_->adjustSize();
  transient_->move((width() - transient_->width()) / 2, height() - transient_->height() - 24);
  transient_->raise();
  transient_->show();
  QTimer::singleShot(4000, transient_, &QWidget::hide);
}

InviteWaitDialog::InviteWaitDialog(QWidget* owner, QString device_id, const QString& name)
    : OverlayDialog(owner, "Приглашение: " + name, false), device_id_(std::move(device_id)) {
  setObjectName("InviteWaitDialog");
  QWidget* c = card();
  auto* body = new QWidget(c);
  body->setFixedWidth(420);
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  progress_ = new QProgressBar(body);
  progress_->setObjectName("progress");
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(4);
  v->addWidget(progress_);
  message_line_ = wrappedLabel("", "message", body);
  v->addWidget(message_line_);
  comment_line_ = wrappedLabel("", "comment", body);
  comment_line_->setStyleSheet("font-weight: 600;");
  v->addWidget(comment_line_);
  content()->addWidget(body);
  actions()->addStretch(1);
  cancel_ = roleButton("Отмена", "text", "cancel", c);
  hide_ = roleButton("Скрыть", "text", "hide", c);
  actions()->addWidget(cancel_);
  actions()->addWidget(hide_);
  connect(cancel_, &QPushButton::clicked, this, [this] { cancelInvite(); });
  connect(hide_, &QPushButton::clicked, this, [this] { finish(false); });
  connect(this, &OverlayDialog::finished, this, [flags = flags_] { flags->closed = true; });
  // Gone with its owner counts as closed too.
  connect(this, &QObject::destroyed, [flags = flags_] { flags->closed = true; });
  render();
}

void InviteWaitDialog::render() {
  progress_->setVisible(waiting_);
  message_line_->setText(message_);
  comment_line_->setVisible(comment_.has_value());
  comment_line_->setText(comment_.value_or(QString()));
  cancel_->setVisible(waiting_);
  cancel_->setEnabled(!flags_->cancelled);
  hide_->setText(waiting_ ? "Скрыть" : "Закрыть");
  hide_->setEnabled(!flags_->cancelled);
  card()->adjustSize();
  card()->move((width() - card()->width()) / 2, (height() - card()->height()) / 2);
}

void InviteWaitDialog::run() {
  QPointer<InviteWaitDialog> self(this);
  auto flags = flags_;
  // Without a context: a session id that comes after "Отмена" is still taken back.
  postJson(nullptr, "/v1/invite/call", QJsonObject{{"device_id", device_id_}},
           [self, flags](const EngineReply& r) {
             const QString id = r.failed ? QString() : textOf(r.object, "session_id").trimmed();
             if (flags->cancelled) {
               if (!id.isEmpty()) {
                 postJson(nullptr, "/v1/invite/cancel", QJsonObject{{"session_id", id}},
                          [](const EngineReply&) {});
               }
               return;
             }
             if (!self || flags->closed) return;
             if (r.failed) return self->failed(r.error);
             if (id.isEmpty()) return self->failed("Сервер не открыл приглашение.");
             self->session_id_ = id;
             self->poll();
           });
}

void InviteWaitDialog::poll() {
  QTimer::singleShot(invitePollInterval(), this, [this] {
    if (flags_->closed || flags_->cancelled) return;
    getJson(this, "/v1/invite/call/" + routeId(*session_id_), [this](const EngineReply& r) {
      if (flags_->closed || flags_->cancelled) return;
      if (r.failed) return failed(r.error);
      answered(r.object);
    });
  });
}

void InviteWaitDialog::answered(const QJsonObject& reply) {
  const QString status = textOf(reply, "status");
  if (status == "waiting" || status == "pending") return poll();
  waiting_ = false;
  accepted_ = status == "accepted";
  const QString comment = textOf(reply, "comment").trimmed();
  if (!comment.isEmpty()) comment_ = comment;
  message_ = accepted_             ? QString("Приглашение принято. Сеанс экрана откроется на том компьютере.")
             : status == "timeout" ? QString("Нет ответа.")
                                   : QString("Приглашение не принято.");
  render();
}

void InviteWaitDialog::failed(const QString& text) {
  waiting_ = false;
  message_ = cleanError(text);
  render();
}

void InviteWaitDialog::withdraw() {
  if (!session_id_) return;
  postJson(nullptr, "/v1/invite/cancel", QJsonObject{{"session_id", *session_id_}},
           [](const EngineReply&) {});
}

void InviteWaitDialog::cancelInvite() {
  if (flags_->cancelled) return;
  flags_->cancelled = true;
  render();
  withdraw();
  finish(false);
}

}  // namespace qel::app
