#include "app/loginpage.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/engineclient.h"
#include "app/guestpage.h"
#include "app/navigator.h"
#include "app/overlaydialog.h"
#include "app/workbench.h"
#include "product/build.h"

namespace qel::app {

namespace {

constexpr char kEllipsis[] = "…";

// Under the title while the build's default server is in use.
constexpr char kServerHint[] =
    "Сервер организации не указан: используется адрес по умолчанию. Адрес задаётся кнопкой ⚙ "
    "«Настройки соединения».";

// The release of this copy of the UI: release-version.txt beside the program, else the release
// the UI was built as.
QString uiReleaseVersion() {
  QFile f(QDir(QCoreApplication::applicationDirPath()).filePath("release-version.txt"));
  if (f.open(QIODevice::ReadOnly)) {
    QString v = QString::fromUtf8(f.read(4096)).trimmed();
    if (!v.isEmpty()) return v;
  }
  return QString::fromUtf8(product::ReleaseVersion().data(),
                           static_cast<qsizetype>(product::ReleaseVersion().size()));
}

QString text(const QJsonObject& o, const char* key) {
  QJsonValue v = o.value(key);
  return v.isString() ? v.toString() : QString();
}

QLabel* fieldLabel(const char* t, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(t), parent);
  l->setProperty("role", "field");
  return l;
}

QPushButton* button(const char* t, const char* role, const char* name, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(t), parent);
  b->setProperty("role", role);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

QString defaultServer() {
  return QStringLiteral(QEL_DEFAULT_SERVER_URL);
}

QStringList legacyServers() {
  return {QEL_LEGACY_SERVER_HTTPS, QEL_LEGACY_SERVER_HTTP, QEL_LEGACY_SERVER_HTTP_8080};
}

QString preferredServer(const QString& input) {
  QString t = input.trimmed();
  while (t.endsWith('/')) t.chop(1);
  if (t.isEmpty()) return defaultServer();
  if (legacyServers().contains(t)) return defaultServer();
  return input.trimmed();
}

QString loginError(const QString& error, const QString& server) {
  const QString text = cleanError(error);
  bool unreachable = text == QString::fromUtf8(kServerUnreachable);
  const QString lower = error.toLower();
  for (const char* fragment :
       {"i/o timeout", "deadline exceeded", "timed out", "host not found", "connection reset",
        "network is unreachable", "no route to host", "handshake", "certificate", "x509", "eof"}) {
    if (lower.contains(QLatin1String(fragment))) unreachable = true;
  }
  if (!unreachable) return text;
  return text + " Сервер: " + server + ". Адрес меняется кнопкой ⚙ «Настройки соединения».";
}

void clientUpdateStatus(QObject* context, const QString& server, bool probe, bool apply,
                        std::function<void(const QJsonObject&)> done) {
  QJsonObject body{{"server", server.trimmed()}};
  if (probe) body["probe"] = true;
  if (apply) body["apply"] = true;
  postJson(
      context, "/v1/client/update", body,
      [done = std::move(done)](const EngineReply& r) { done(r.failed ? QJsonObject() : r.object); },
      apply ? kApplyWait : kShortWait);
}

std::optional<QString> clientUpdateLabel(const QString& state) {
  if (state == "available") return QString("Есть новая версия. Обновить?");
  if (state == "staged") return QString("Новая версия скачана. Перезапустить?");
  return std::nullopt;
}

WorkbenchFactory& workbenchFactory() {
  static WorkbenchFactory f = [](const QString& org) { return new WorkbenchPage(org); };
  return f;
}

GuestFactory& guestFactory() {
  static GuestFactory f = [](const QString& server) { return new GuestPage(server); };
  return f;
}

// The page's state: the inputs it owns, the sign-in and update flags it shows, and the operations
// that change them. It lives as long as the page; answers that come after it are dropped.
class LoginPageState : public QObject {
 public:
  explicit LoginPageState(LoginPage* page);

  void loadSaved();
  void refreshClientUpdate();
  void openServerSettings();
  void submit();
  void runClientUpdate();

 private:
  void build();
  void render();
  void placeForm();
  bool eventFilter(QObject* watched, QEvent* e) override;

  LoginPage* page_;
  QString server_ = defaultServer();
  QLineEdit* email_;
  QLineEdit* password_;
  QLineEdit* org_;
  std::optional<QString> error_;
  QString update_state_;
  bool updating_ = false;
  bool busy_ = false;
  bool remember_ = false;
  // The operator's own server address is in use (remembered, or confirmed in the dialog); else
  // the build's default is, and the page says where the address is set.
  bool server_chosen_ = false;

  QToolButton* settings_ = nullptr;
  QLabel* server_hint_ = nullptr;
  QCheckBox* remember_box_ = nullptr;
  QLabel* error_line_ = nullptr;
  QWidget* column_ = nullptr;
  QSpacerItem* top_ = nullptr;
  QPushButton* update_ = nullptr;
  QPushButton* signin_ = nullptr;
  QPushButton* guest_ = nullptr;
};

LoginPageState::LoginPageState(LoginPage* page)
    : QObject(page),
      page_(page),
      email_(new QLineEdit(page)),
      password_(new QLineEdit(page)),
      org_(new QLineEdit(page)) {
  build();
  render();
  loadSaved();
}

void LoginPageState::build() {
  auto* outer = new QHBoxLayout(page_);
  auto* column = new QWidget(page_);
  column->setMaximumWidth(420);
  column->setMinimumWidth(320);
  outer->addStretch(1);
  outer->addWidget(column, 4);
  outer->addStretch(1);
  auto* v = new QVBoxLayout(column);
  v->setSpacing(10);
  // The form stands where it would be centred without its error line: an error of several
  // lines moves nothing above it. The space above gives way first in a low window, so it never
  // raises the page's minimum height.
  top_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Maximum);
  v->addItem(top_);
  column_ = column;
  column->installEventFilter(this);

  auto* heading = new QLabel("QEL.Gateway", column);
  heading->setProperty("role", "headline");
  v->addWidget(heading);

  auto* title_row = new QHBoxLayout();
  auto* title = new QLabel("Вход в организацию", column);
  title->setProperty("role", "title");
  settings_ = new QToolButton(column);
  settings_->setObjectName("settings");
  settings_->setText("⚙");
  settings_->setToolTip("Настройки соединения");
  settings_->setCursor(Qt::PointingHandCursor);
  title_row->addWidget(title, 1);
  title_row->addWidget(settings_);
  v->addLayout(title_row);
  server_hint_ = new QLabel(kServerHint, column);
  server_hint_->setObjectName("serverHint");
  server_hint_->setProperty("role", "field");
  server_hint_->setWordWrap(true);
  v->addWidget(server_hint_);
  v->addSpacing(6);

  email_->setObjectName("email");
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  org_->setObjectName("org");
  for (auto [label, input] : {std::pair{"Почта", email_}, std::pair{"Пароль", password_},
                              std::pair{"Код организации", org_}}) {
    v->addWidget(fieldLabel(label, column));
    input->setParent(column);
    v->addWidget(input);
  }
  // Masks with "•" whatever the style's own mask character is.
  password_->setStyleSheet("lineedit-password-character: 8226;");

  remember_box_ = new QCheckBox("Сохранить", column);
  remember_box_->setObjectName("remember");
  v->addWidget(remember_box_);

  error_line_ = new QLabel(column);
  error_line_->setObjectName("error");
  error_line_->setProperty("role", "error");
  error_line_->setWordWrap(true);
  error_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Its line stays reserved while there is no error, so the buttons do not jump when one comes.
  QSizePolicy errorPolicy = error_line_->sizePolicy();
  errorPolicy.setRetainSizeWhenHidden(true);
  error_line_->setSizePolicy(errorPolicy);
  error_line_->setMinimumHeight(error_line_->fontMetrics().lineSpacing());
  v->addWidget(error_line_);

  update_ = button("", "tonal", "update", column);
  signin_ = button("Войти", "filled", "signin", column);
  guest_ = button("Гость", "text", "guest", column);
  v->addWidget(update_);
  v->addWidget(signin_);
  v->addWidget(guest_);
  v->addStretch(1);
  auto* version = new QLabel("Версия " + uiReleaseVersion(), column);
  version->setObjectName("version");
  version->setProperty("role", "field");
  version->setAlignment(Qt::AlignHCenter);
  version->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->addWidget(version);

  connect(settings_, &QToolButton::clicked, this, [this] { openServerSettings(); });
  connect(password_, &QLineEdit::returnPressed, this, [this] {
    if (!busy_) submit();
  });
  connect(remember_box_, &QCheckBox::toggled, this, [this](bool on) { remember_ = on; });
  connect(update_, &QPushButton::clicked, this, [this] { runClientUpdate(); });
  connect(signin_, &QPushButton::clicked, this, [this] { submit(); });
  connect(guest_, &QPushButton::clicked, this, [this] {
    if (auto* nav = Navigator::of(page_)) nav->push(guestFactory()(server_.trimmed()));
  });
}

bool LoginPageState::eventFilter(QObject* watched, QEvent* e) {
  if (watched == column_ && e->type() == QEvent::Resize) placeForm();
  return QObject::eventFilter(watched, e);
}

// Centres the form, its error line left out, in the column's height.
void LoginPageState::placeForm() {
  QLayout* v = column_->layout();
  const QMargins m = v->contentsMargins();
  const int w = column_->width();
  const int all = v->hasHeightForWidth() ? v->totalHeightForWidth(w) : v->sizeHint().height();
  const int error =
      std::max(error_line_->minimumHeight(),
               error_line_->isHidden() ? 0 : error_line_->heightForWidth(w - m.left() - m.right()));
  const int form = all - top_->sizeHint().height() - error;
  const int top = std::max(0, (column_->height() - form) / 2);
  if (top_->sizeHint().height() == top) return;
  top_->changeSize(0, top, QSizePolicy::Minimum, QSizePolicy::Maximum);
  v->invalidate();
}

void LoginPageState::render() {
  settings_->setEnabled(!busy_);
  server_hint_->setVisible(!server_chosen_);
  remember_box_->setEnabled(!busy_);
  {
    QSignalBlocker quiet(remember_box_);
    remember_box_->setChecked(remember_);
  }
  error_line_->setVisible(error_.has_value());
  error_line_->setText(error_.value_or(QString()));
  placeForm();
  std::optional<QString> label = clientUpdateLabel(update_state_);
  update_->setVisible(label.has_value() || updating_);
  update_->setText(updating_ ? QString("Обновление") + kEllipsis : label.value_or(QString()));
  update_->setEnabled(!busy_ && !updating_);
  signin_->setText(busy_ ? QString("Вход") + kEllipsis : QString("Войти"));
  signin_->setEnabled(!busy_);
  guest_->setEnabled(!busy_);
}

void LoginPageState::loadSaved() {
  getJson(this, "/v1/saved", [this](const EngineReply& r) {
    if (!r.failed) {
      const QJsonObject& o = r.object;
      bool saved_remember = o.value("remember") == QJsonValue(true);
      QString saved_server = text(o, "server").trimmed();
      remember_ = saved_remember;
      if (!saved_server.isEmpty()) {
        server_ = preferredServer(saved_server);
        server_chosen_ = true;
      }
      if (saved_remember) {
        email_->setText(text(o, "email"));
        password_->setText(text(o, "password"));
        org_->setText(text(o, "org"));
      }
      render();
    }
    refreshClientUpdate();
  });
}

void LoginPageState::refreshClientUpdate() {
  clientUpdateStatus(this, server_, true, false, [this](const QJsonObject& o) {
    update_state_ = text(o, "state");
    page_->setProperty("update_state", update_state_);  // the last probe's answer, for tests
    render();
  });
}

void LoginPageState::openServerSettings() {
  // Drawn in the app's window like the other dialogs: its title is its only heading.
  auto* dialog = new OverlayDialog(page_, "Настройки соединения", true);
  dialog->setObjectName("serverSettings");
  dialog->content()->addWidget(fieldLabel("Сервер", dialog->card()));
  auto* input = new QLineEdit(server_, dialog->card());
  input->setObjectName("server");
  input->setPlaceholderText("https://…");
  input->setMinimumWidth(360);
  dialog->content()->addWidget(input);
  dialog->actions()->addStretch(1);
  auto* cancel = button("Отмена", "text", "cancel", dialog->card());
  auto* done = button("Готово", "filled", "done", dialog->card());
  dialog->actions()->addWidget(cancel);
  dialog->actions()->addWidget(done);
  auto confirmed = std::make_shared<std::optional<QString>>();
  auto confirm = [dialog, input, confirmed] {
    *confirmed = input->text();
    dialog->finish(true);
  };
  connect(input, &QLineEdit::returnPressed, dialog, confirm);
  connect(done, &QPushButton::clicked, dialog, confirm);
  connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(false); });
  connect(dialog, &OverlayDialog::finished, this, [this, confirmed](bool) {
    if (!*confirmed) return;
    server_ = preferredServer(**confirmed);
    server_chosen_ = !(*confirmed)->trimmed().isEmpty();
    render();
    refreshClientUpdate();
  });
  dialog->open();
  input->setFocus();
}

void LoginPageState::submit() {
  busy_ = true;
  error_.reset();
  render();
  QJsonObject body{{"server", server_.trimmed()},
                   {"email", email_->text().trimmed()},
                   {"password", password_->text()},
                   {"org", org_->text().trimmed()},
                   {"remember", remember_}};
  postJson(this, "/v1/login", body, [this](const EngineReply& r) {
    if (r.failed) {
      error_ = loginError(r.error, server_.trimmed());
      busy_ = false;
      render();
      return;
    }
    Navigator* nav = Navigator::of(page_);
    if (!nav) {
      busy_ = false;
      render();
      return;
    }
    QPointer<LoginPageState> self(this);
    nav->push(workbenchFactory()(text(r.object, "org_name")), [self] {
      if (!self) return;
      self->busy_ = false;
      self->render();
    });
  });
}

void LoginPageState::runClientUpdate() {
  updating_ = true;
  render();
  QPointer<LoginPageState> self(this);
  // The apply's answer ends the UI even when the page is gone meanwhile.
  clientUpdateStatus(nullptr, server_, false, true, [self](const QJsonObject& o) {
    QString state = text(o, "state");
    if (state == "staged" || state == "applied") {
      processExit()(0);
      return;
    }
    if (!self) return;
    self->update_state_ = state;
    self->updating_ = false;
    self->render();
  });
}

LoginPage::LoginPage(QWidget* parent) : QWidget(parent), state_(new LoginPageState(this)) {
  setObjectName("LoginPage");
}

LoginPage::~LoginPage() = default;

}  // namespace qel::app
