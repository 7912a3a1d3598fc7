#include "app/guestpage.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/engineclient.h"
#include "app/hostsession.h"
#include "app/navigator.h"
#include "app/oneshot.h"
#include "app/screenpage.h"
#include "app/theme.h"
#include "app/viewerhub.h"

namespace qel::app {

namespace {

constexpr char kEllipsis[] = "…";

// A reply's value as trimmed text; a missing value is empty.
QString textOf(const QJsonObject& o, const char* key) {
  return jsonText(o.value(key)).trimmed();
}

QLabel* label(const QString& text, const char* name, QWidget* parent, const char* role = nullptr) {
  QLabel* l = wrappedLabel(text, name, parent);
  if (role) l->setProperty("role", role);
  return l;
}

// The copy button's icon: two overlapping sheets, or a check mark once copied.
QIcon copyIcon(bool copied, const QColor& colour) {
  QPixmap pm(48, 48);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (copied) {
    p.drawPolyline(QPolygonF({QPointF(10, 25), QPointF(20, 35), QPointF(38, 14)}));
  } else {
    p.drawRoundedRect(QRectF(17, 15, 22, 26), 4, 4);
    p.drawPolyline(QPolygonF({QPointF(11, 33), QPointF(11, 11), QPointF(30, 9)}));
  }
  return QIcon(pm);
}

// Ends the engine's open invitation (the one-shot host of this PC); the outcome is not read.
void stopInvitation() {
  postJson(nullptr, "/v1/invite/stop", QJsonObject{}, [](const EngineReply&) {});
}

}  // namespace

// The page's state: both halves' fields and flags, and the operations that change them. It lives
// as long as the page; answers that come after it are dropped or undone.
class GuestPageState : public QObject {
 public:
  GuestPageState(GuestPage* page, QString server);

  void submit();
  void showThisPC();
  void hideThisPC();
  void copy();
  void render();

  GuestPage* page_;
  QString server_;
  // Connect part.
  QLineEdit* code_;
  QLineEdit* password_;
  std::optional<QString> error_;
  bool connecting_ = false;
  // Share part.
  bool sharing_ = false, share_busy_ = false, copied_ = false;
  std::optional<QString> share_error_;
  QString shared_code_, shared_password_;

 private:
  void build();
  void openScreen(const QString& device_id, const QString& title, qint64 host_session);
  void connectFailed(const QString& text);
  void connectOver();
  void shared(const QJsonObject& reply);
  void shareFailed(const QString& text);

  QLabel* error_line_ = nullptr;
  QPushButton* connect_ = nullptr;
  QWidget* offer_ = nullptr;  // no shared code yet
  QWidget* shown_ = nullptr;  // the shared code
  QPushButton* share_ = nullptr;
  QLabel* shared_code_line_ = nullptr;
  QLabel* shared_password_line_ = nullptr;
  QToolButton* copy_ = nullptr;
  QPushButton* hide_ = nullptr;
  QLabel* share_error_line_ = nullptr;
};

GuestPageState::GuestPageState(GuestPage* page, QString server)
    : QObject(page),
      page_(page),
      server_(std::move(server)),
      code_(new QLineEdit(page)),
      password_(new QLineEdit(page)) {
  build();
  render();
}

void GuestPageState::build() {
  auto* outer = new QVBoxLayout(page_);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(8, 8, 16, 8);
  QPushButton* back = roleButton("←", "text", "back", page_);
  back->setToolTip("Назад");
  back->setStyleSheet("font-size: 20px; padding: 4px 12px;");
  auto* title = label("Гость", "title", page_, "title");
  bar->addWidget(back);
  bar->addWidget(title, 1);
  outer->addLayout(bar);

  auto* row = new QHBoxLayout();
  auto* column = new QWidget(page_);
  column->setMaximumWidth(420);
  column->setMinimumWidth(320);
  row->addStretch(1);
  row->addWidget(column, 4);
  row->addStretch(1);
  outer->addLayout(row, 1);
  auto* v = new QVBoxLayout(column);
  v->setSpacing(10);
  v->addStretch(1);

  v->addWidget(label("Если вам назвали код и пароль, введите их здесь и откройте чужой компьютер.",
                     "connectIntro", column));
  code_->setObjectName("code");
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  password_->setStyleSheet("lineedit-password-character: 8226;");
  for (auto [text, input] : {std::pair{"Код", code_}, std::pair{"Пароль", password_}}) {
    v->addWidget(label(text, "", column, "field"));
    input->setParent(column);
    v->addWidget(input);
    connect(input, &QLineEdit::returnPressed, this, [this] {
      if (!connecting_) submit();
    });
  }
  error_line_ = label("", "error", column, "error");
  error_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->addWidget(error_line_);
  connect_ = roleButton("Подключиться", "filled", "connect", column);
  v->addWidget(connect_);
  connect(connect_, &QPushButton::clicked, this, [this] { submit(); });

  auto* divider = new QFrame(column);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet(QString("color: %1;").arg(themeCss(themeColors().divider)));
  v->addSpacing(8);
  v->addWidget(divider);
  v->addSpacing(8);

  offer_ = new QWidget(column);
  auto* ov = new QVBoxLayout(offer_);
  ov->setContentsMargins(0, 0, 0, 0);
  ov->addWidget(
      label("Нужна помощь с этим компьютером? Разрешите подключение и продиктуйте код и "
            "пароль. Пока это окно открыто, помощник видит ваш экран. Закроете окно — "
            "доступ прекратится.",
            "shareIntro", offer_));
  share_ = roleButton("Разрешить подключение", "tonal", "share", offer_);
  ov->addWidget(share_);
  v->addWidget(offer_);
  connect(share_, &QPushButton::clicked, this, [this] { showThisPC(); });

  shown_ = new QWidget(column);
  auto* sv = new QVBoxLayout(shown_);
  sv->setContentsMargins(0, 0, 0, 0);
  sv->addWidget(label("Продиктуйте помощнику этот код и пароль.", "sharedIntro", shown_));
  auto* values_row = new QHBoxLayout();
  auto* values = new QVBoxLayout();
  values->addWidget(label("Код", "", shown_, "field"));
  shared_code_line_ = codeLabel("sharedCode", shown_);
  values->addWidget(shared_code_line_);
  values->addWidget(label("Пароль", "", shown_, "field"));
  shared_password_line_ = codeLabel("sharedPassword", shown_);
  values->addWidget(shared_password_line_);
  values_row->addLayout(values, 1);
  copy_ = new QToolButton(shown_);
  copy_->setObjectName("copy");
  copy_->setCursor(Qt::PointingHandCursor);
  copy_->setIconSize(QSize(24, 24));
  values_row->addWidget(copy_, 0, Qt::AlignVCenter);
  sv->addLayout(values_row);
  hide_ = roleButton("Закрыть доступ", "text", "hide", shown_);
  sv->addWidget(hide_, 0, Qt::AlignLeft);
  v->addWidget(shown_);
  connect(copy_, &QToolButton::clicked, this, [this] { copy(); });
  connect(hide_, &QPushButton::clicked, this, [this] { hideThisPC(); });

  share_error_line_ = label("", "shareError", column, "error");
  share_error_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->addWidget(share_error_line_);
  v->addStretch(1);

  connect(back, &QPushButton::clicked, this, [this] {
    if (auto* nav = Navigator::of(page_)) nav->close(page_);
  });
}

void GuestPageState::render() {
  error_line_->setVisible(error_.has_value());
  error_line_->setText(error_.value_or(QString()));
  connect_->setText(connecting_ ? QString("Подключение") + kEllipsis : QString("Подключиться"));
  connect_->setEnabled(!connecting_);
  const bool has_code = !shared_code_.isEmpty();
  offer_->setVisible(!has_code);
  shown_->setVisible(has_code);
  share_->setText(share_busy_ ? QString("Готовлю код") + kEllipsis
                              : QString("Разрешить подключение"));
  share_->setEnabled(!share_busy_);
  shared_code_line_->setText(groupedCode(shared_code_));
  shared_password_line_->setText(groupedPassword(shared_password_));
  copy_->setIcon(copyIcon(copied_, copy_->palette().color(QPalette::ButtonText)));
  copy_->setProperty("copied", copied_);
  copy_->setToolTip(copied_ ? "Скопировано" : "Копировать");
  hide_->setEnabled(!share_busy_);
  share_error_line_->setVisible(share_error_.has_value());
  share_error_line_->setText(share_error_.value_or(QString()));
}

void GuestPageState::submit() {
  connecting_ = true;
  error_.reset();
  render();
  QJsonObject body{{"server", server_},
                   {"code", code_->text().trimmed()},
                   {"password", password_->text().trimmed()}};
  postJson(this, "/v1/guest", body, [this](const EngineReply& r) {
    if (r.failed) return connectFailed(r.error);
    const QString device_id = textOf(r.object, "device_id");
    if (device_id.isEmpty()) return connectFailed("Сервер не вернул компьютер");
    QString title = textOf(r.object, "name");
    if (title.isEmpty()) title = "Компьютер";
    QPointer<GuestPageState> self(this);
    chooseHostSession(page_, device_id, title, [self, device_id, title](const HostChoice& c) {
      if (!self) return;
      if (c.failed) return self->connectFailed(c.error);
      if (!c.id) return self->connectOver();
      self->openScreen(device_id, title, *c.id);
    });
  });
}

void GuestPageState::openScreen(const QString& device_id, const QString& title,
                                qint64 host_session) {
  QJsonObject body{{"device_id", device_id}, {"name", title}};
  if (host_session != 0) body["host_session_id"] = host_session;
  QPointer<GuestPageState> self(this);
  // Without a context: a session that opens after the page has gone is closed at once.
  postJson(nullptr, "/v1/screen", body, [self, title](const EngineReply& r) {
    const QString session_id = r.failed ? QString() : textOf(r.object, "session_id");
    if (!self) {
      deleteSession(session_id);
      return;
    }
    if (r.failed) return self->connectFailed(r.error);
    const QString viewer = textOf(r.object, "viewer_ws");
    Navigator* nav = Navigator::of(self->page_);
    if (session_id.isEmpty() || viewer.isEmpty() || !nav) {
      deleteSession(session_id);
      return self->connectFailed("Сервер не открыл сеанс");
    }
    nav->push(new GuestSessionPage(title, session_id, viewer), [self] {
      if (self) self->connectOver();
    });
  });
}

void GuestPageState::connectFailed(const QString& text) {
  error_ = cleanError(text);
  connectOver();
}

void GuestPageState::connectOver() {
  connecting_ = false;
  render();
}

void GuestPageState::showThisPC() {
  share_busy_ = true;
  share_error_.reset();
  copied_ = false;
  render();
  QPointer<GuestPageState> self(this);
  postJson(nullptr, "/v1/guest/host", QJsonObject{{"server", server_}},
           [self](const EngineReply& r) {
             // An invitation already open on this PC is shown as it is.
             const bool open_already = r.failed && r.error.contains("уже открыто");
             if (!self) {
               if (!r.failed || open_already) stopInvitation();
               return;
             }
             if (!r.failed) return self->shared(r.object);
             if (!open_already) return self->shareFailed(r.error);
             getJson(nullptr, "/v1/invite", [self](const EngineReply& open) {
               if (!self) {
                 if (!open.failed) stopInvitation();
                 return;
               }
               if (open.failed) return self->shareFailed(open.error);
               self->shared(open.object);
             });
           });
}

void GuestPageState::shared(const QJsonObject& reply) {
  sharing_ = true;
  shared_code_ = textOf(reply, "code");
  shared_password_ = textOf(reply, "password");
  share_busy_ = false;
  render();
}

void GuestPageState::shareFailed(const QString& text) {
  share_error_ = cleanError(text);
  share_busy_ = false;
  render();
}

void GuestPageState::hideThisPC() {
  share_busy_ = true;
  render();
  postJson(this, "/v1/invite/stop", QJsonObject{}, [this](const EngineReply&) {
    sharing_ = false;
    share_busy_ = false;
    shared_code_.clear();
    shared_password_.clear();
    copied_ = false;
    render();
  });
}

void GuestPageState::copy() {
  QGuiApplication::clipboard()->setText(groupedCode(shared_code_) + "\n" +
                                        groupedPassword(shared_password_));
  copied_ = true;
  render();
}

GuestPage::GuestPage(const QString& server, QWidget* parent)
    : QWidget(parent), state_(new GuestPageState(this, server)) {
  setObjectName("GuestPage");
  setProperty("server", server);
}

GuestPage::~GuestPage() {
  // The one-shot host never outlives the page.
  if (state_->sharing_ || !state_->shared_code_.isEmpty()) stopInvitation();
}

void GuestPage::submit() {
  state_->submit();
}
void GuestPage::showThisPC() {
  state_->showThisPC();
}
void GuestPage::hideThisPC() {
  state_->hideThisPC();
}
bool GuestPage::connecting() const {
  return state_->connecting_;
}
bool GuestPage::sharing() const {
  return state_->sharing_;
}
bool GuestPage::shareBusy() const {
  return state_->share_busy_;
}

GuestSessionPage::GuestSessionPage(const QString& title, const QString& session_id,
                                   const QString& viewer_url, QWidget* parent)
    : QWidget(parent), session_id_(session_id), host_(std::make_shared<SessionHost>()) {
  setObjectName("GuestSessionPage");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  ScreenPageParams p;
  p.title = title;
  p.sessionId = session_id;
  p.viewerUrl = viewer_url;
  p.host = host_;
  p.active = true;
  p.onEnd = [this] { leave(); };
  p.ownBar = true;
  screen_ = new ScreenPage(std::move(p), this);
  v->addWidget(screen_);
}

GuestSessionPage::~GuestSessionPage() {
  // Leaves the viewer's hub and ends the engine session (errors are not read).
  screen_->shutdown(true);
}

void GuestSessionPage::leave() {
  if (auto* nav = Navigator::of(this)) nav->close(this);
}

}  // namespace qel::app
