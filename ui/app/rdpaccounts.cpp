#include "app/rdpaccounts.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/engineclient.h"
#include "app/overlaydialog.h"
#include "app/theme.h"

namespace qel::app {

namespace {

QString textOf(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
  if (v.isBool()) return v.toBool() ? "true" : "false";
  return {};
}

// Ids go into the path and the query percent-encoded, so no id can change the route it names.
QString accountsPath(const QString& device_id) {
  return "/v1/rdp-accounts?device_id=" + routeId(device_id);
}

QPushButton* actionButton(const QString& text, const char* role, const char* name,
                          QWidget* parent) {
  return roleButton(text, role, name, parent);
}

QLineEdit* field(QWidget* parent, const char* name, const QString& hint) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setPlaceholderText(hint);
  e->setFixedWidth(360);
  return e;
}

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setProperty("role", "field");
  return l;
}

// A small painted icon for the cards' buttons: a pencil or a bin.
QIcon cardIcon(bool pencil) {
  QPixmap pm(18, 18);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(themeColors().text_quiet, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (pencil) {
    p.drawLine(QPointF(4, 14), QPointF(13, 5));
    p.drawLine(QPointF(11, 3), QPointF(15, 7));
    p.drawLine(QPointF(3, 15), QPointF(4, 12));
  } else {
    p.drawLine(QPointF(3.5, 5), QPointF(14.5, 5));
    p.drawLine(QPointF(7, 3), QPointF(11, 3));
    p.drawRect(QRectF(5, 5, 8, 10));
    p.drawLine(QPointF(8, 8), QPointF(8, 12.5));
    p.drawLine(QPointF(10, 8), QPointF(10, 12.5));
  }
  return QIcon(pm);
}

// A white card with a rounded border and a light shadow that reacts to clicks.
class ChoiceCard : public QAbstractButton {
 public:
  explicit ChoiceCard(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 1);
    shadow->setColor(themeShade(30));
    setGraphicsEffect(shadow);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(100, 48); }
  QSize minimumSizeHint() const override {
    return layout() ? layout()->minimumSize() : QSize(0, 48);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors c = themeColors();
    p.setPen(QPen(underMouse() ? c.hover_border : c.panel_border, 1));
    p.setBrush(isDown() ? c.panel : c.card);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
  void enterEvent(QEnterEvent* e) override {
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }
};

ChoiceCard* rdpChoiceCard(QWidget* parent) {
  auto* card = new ChoiceCard(parent);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 10, 8, 10);
  row->setSpacing(6);
  return card;
}

// Asks a yes-or-no question; done(true) only for yes, not after owner is gone.
void confirm(QWidget* owner, const QString& title, const QString& text, const QString& yes,
             std::function<void(bool)> done) {
  askConfirm(owner, title, text, yes, std::move(done));
}

// The accounts dialog with its state: the list, the busy flag, the error, the console flag.
class RdpAccountsDialog : public OverlayDialog {
 public:
  RdpAccountsDialog(QWidget* owner, QString device_id, const QString& device_name,
                    std::function<void(std::optional<RdpOpenChoice>)> done)
      : OverlayDialog(owner, device_name.isEmpty() ? "Входы RDP" : device_name, true),
        device_id_(std::move(device_id)),
        done_(std::move(done)) {
    setObjectName("rdpAccounts");
    body_ = new QWidget(card());
    body_->setFixedWidth(420);
    new QVBoxLayout(body_);
    body_->layout()->setContentsMargins(0, 0, 0, 0);
    content()->addWidget(body_);
    console_box_ = new QCheckBox("Консоль", card());
    console_box_->setObjectName("console");
    connect(console_box_, &QCheckBox::toggled, this, [this](bool on) { console_ = on; });
    actions()->addWidget(console_box_);
    actions()->addStretch(1);
    cancel_ = actionButton("Отмена", "text", "cancel", card());
    add_ = actionButton("Добавить", "tonal", "add", card());
    actions()->addWidget(cancel_);
    actions()->addWidget(add_);
    connect(cancel_, &QPushButton::clicked, this, [this] { finish(false); });
    connect(add_, &QPushButton::clicked, this, [this] { addAccount(); });
    connect(this, &OverlayDialog::finished, this, [this](bool) {
      if (done_) done_(result_);
    });
    render();
    load();
  }

 private:
  void choose(const QString& account_id) {
    result_ = RdpOpenChoice{account_id, console_};
    finish(true);
  }

  void fail(const QString& error) {
    busy_ = false;
    error_ = cleanError(error);
    render();
  }

  void load() {
    busy_ = true;
    error_.reset();
    render();
    getJson(this, accountsPath(device_id_), [this](const EngineReply& r) {
      if (r.failed) {
        error_ = cleanError(r.error);
      } else {
        accounts_ = rdpAccountList(r.object);
      }
      busy_ = false;
      render();
    });
  }

  void addAccount() {
    openRdpAccountEditDialog(this, {}, [this](std::optional<std::pair<QString, QString>> login) {
      if (!login) return;
      busy_ = true;
      render();
      QJsonObject body{
          {"device_id", device_id_}, {"username", login->first}, {"password", login->second}};
      // The answer is taken by the window, not by this dialog: a reply that made the vault
      // carries its one-time code (also when the login itself then failed), and the code must
      // reach the operator even when this dialog was closed meanwhile.
      QPointer<RdpAccountsDialog> self(this);
      QWidget* window = this->window();
      postJson(window, "/v1/rdp-accounts", body, [self, window](const EngineReply& r) {
        const QString code = textOf(r.object.value("recovery_code"));
        auto after = [self, failed = r.failed, error = r.error] {
          if (!self) return;
          if (failed) return self->fail(error);
          self->load();
        };
        if (code.isEmpty()) return after();
        openRdpRecoveryCodeDialog(self ? static_cast<QWidget*>(self) : window, code, after);
      });
    });
  }

  void editAccount(const RdpAccount& a) {
    openRdpAccountEditDialog(
        this, a.username, [this, id = a.id](std::optional<std::pair<QString, QString>> login) {
          if (!login) return;
          busy_ = true;
          render();
          QJsonObject body{{"username", login->first}, {"password", login->second}};
          patchJson(this, "/v1/rdp-accounts/" + routeId(id), body, [this](const EngineReply& r) {
            if (r.failed) return fail(r.error);
            load();
          });
        });
  }

  void deleteAccount(const RdpAccount& a) {
    confirm(this, "Удалить вход", "Удалить " + a.username + "?", "Удалить",
            [this, id = a.id](bool yes) {
              if (!yes) return;
              busy_ = true;
              render();
              deleteJson(this, "/v1/rdp-accounts/" + routeId(id), [this](const EngineReply& r) {
                if (r.failed) return fail(r.error);
                load();
              });
            });
  }

  void render() {
    auto* v = static_cast<QVBoxLayout*>(body_->layout());
    while (QLayoutItem* item = v->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
      }
      delete item;
    }
    console_box_->setEnabled(!busy_);
    cancel_->setEnabled(!busy_);
    add_->setEnabled(!busy_);
    setProperty("busy", busy_);
    if (busy_) {
      auto* progress = new QProgressBar(body_);
      progress->setObjectName("progress");
      progress->setRange(0, 0);
      progress->setTextVisible(false);
      v->addWidget(progress);
      relayout();
      return;
    }
    if (error_) {
      auto* e = new QLabel(*error_, body_);
      e->setObjectName("error");
      e->setProperty("role", "error");
      e->setWordWrap(true);
      v->addWidget(e);
    }
    if (accounts_.isEmpty()) {
      auto* none = new QLabel("Сохранённых входов пока нет.", body_);
      none->setObjectName("empty");
      v->addWidget(none);
    } else {
      auto* scroll = new QScrollArea(body_);
      scroll->setObjectName("accountList");
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      auto* list = new QWidget(scroll);
      auto* lv = new QVBoxLayout(list);
      lv->setContentsMargins(2, 2, 2, 2);
      lv->setSpacing(6);
      for (const RdpAccount& a : accounts_) lv->addWidget(accountCard(a, list));
      scroll->setWidget(list);
      list->setAutoFillBackground(false);
      scroll->viewport()->setAutoFillBackground(false);
      list->show();
      for (QWidget* w : list->findChildren<QWidget*>()) w->show();
      // The list scrolls beyond 240 px; shorter ones take their own height.
      scroll->setFixedHeight(std::min(240, list->sizeHint().height()));
      v->addWidget(scroll);
    }
    auto* other = rdpChoiceCard(body_);
    other->setObjectName("otherUser");
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* line1 = new QLabel("Другой пользователь", other);
    auto* line2 = new QLabel("Имя и пароль спросит окно Windows.", other);
    line2->setProperty("role", "field");
    texts->addWidget(line1);
    texts->addWidget(line2);
    static_cast<QHBoxLayout*>(other->layout())->addLayout(texts, 1);
    connect(other, &QAbstractButton::clicked, this, [this] { choose({}); });
    v->addWidget(other);
    relayout();
  }

  QWidget* accountCard(const RdpAccount& a, QWidget* parent) {
    auto* card = rdpChoiceCard(parent);
    card->setObjectName("account");
    card->setProperty("account_id", a.id);
    auto* row = static_cast<QHBoxLayout*>(card->layout());
    auto* name = new QLabel(card);
    name->setObjectName("username");
    QFont f = name->font();
    f.setBold(true);
    name->setFont(f);
    name->setText(QFontMetrics(f).elidedText(a.username, Qt::ElideRight, 300));
    name->setToolTip(a.username);
    row->addWidget(name, 1);
    auto tool = [card](bool pencil, const char* tip, const char* obj) {
      auto* b = new QToolButton(card);
      b->setObjectName(obj);
      b->setIcon(cardIcon(pencil));
      b->setToolTip(tip);
      return b;
    };
    auto* edit = tool(true, "Изменить", "edit");
    auto* del = tool(false, "Удалить", "delete");
    row->addWidget(edit);
    row->addWidget(del);
    connect(edit, &QToolButton::clicked, this, [this, a] { editAccount(a); });
    connect(del, &QToolButton::clicked, this, [this, a] { deleteAccount(a); });
    connect(card, &QAbstractButton::clicked, this, [this, id = a.id] { choose(id); });
    return card;
  }

  void relayout() {
    // Widgets added to a shown dialog are shown at once, so that the sizes below count them.
    for (QWidget* w : body_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->show();
    body_->layout()->activate();
    body_->adjustSize();
    card()->adjustSize();
    card()->move((width() - card()->width()) / 2, (height() - card()->height()) / 2);
  }

  QString device_id_;
  std::function<void(std::optional<RdpOpenChoice>)> done_;
  std::optional<RdpOpenChoice> result_;
  bool busy_ = true;
  std::optional<QString> error_;
  QList<RdpAccount> accounts_;
  bool console_ = false;
  QWidget* body_;
  QCheckBox* console_box_;
  QPushButton* cancel_;
  QPushButton* add_;
};

}  // namespace

QList<RdpAccount> rdpAccountList(const QJsonObject& reply) {
  QList<RdpAccount> out;
  const QJsonValue list = reply.value("accounts");
  if (!list.isArray()) return out;
  for (const QJsonValue& v : list.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    RdpAccount a{textOf(o.value("id")).trimmed(), textOf(o.value("username")).trimmed()};
    if (!a.id.isEmpty() && !a.username.isEmpty()) out.append(a);
  }
  return out;
}

void openRdpRecoveryDialog(QWidget* owner, std::function<void(std::optional<QString>)> done) {
  auto* d = new OverlayDialog(owner, "Код восстановления", false);
  d->setObjectName("rdpRecovery");
  auto* code = field(d->card(), "code", "Код, который вы записали при первом сохранении");
  d->content()->addWidget(code);
  d->actions()->addStretch(1);
  auto* cancel = actionButton("Отмена", "text", "cancel", d->card());
  auto* none = actionButton("Без сохранённого пароля", "text", "noPassword", d->card());
  auto* open = actionButton("Открыть", "filled", "open", d->card());
  d->actions()->addWidget(cancel);
  d->actions()->addWidget(none);
  d->actions()->addWidget(open);
  auto result = std::make_shared<std::optional<QString>>();
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->finish(false); });
  QObject::connect(none, &QPushButton::clicked, d, [d, result] {
    *result = QString();
    d->finish(true);
  });
  auto take = [d, result, code] {
    *result = code->text().trimmed();
    d->finish(true);
  };
  QObject::connect(open, &QPushButton::clicked, d, take);
  QObject::connect(code, &QLineEdit::returnPressed, d, take);
  QObject::connect(d, &OverlayDialog::finished, d, [done = std::move(done), result](bool) {
    if (done) done(*result);
  });
  d->open();
  code->setFocus();
}

void openRdpAccountsDialog(QWidget* owner, const QString& device_id, const QString& device_name,
                           std::function<void(std::optional<RdpOpenChoice>)> done) {
  (new RdpAccountsDialog(owner, device_id, device_name, std::move(done)))->open();
}

void openRdpAccountEditDialog(
    QWidget* owner, const QString& username,
    std::function<void(std::optional<std::pair<QString, QString>>)> done) {
  const bool fresh = username.isEmpty();
  auto* d = new OverlayDialog(owner, fresh ? "Новый вход" : "Изменить вход", true);
  d->setObjectName("rdpAccountEdit");
  d->content()->addWidget(fieldLabel("Пользователь", d->card()));
  auto* user = field(d->card(), "username", "Имя или ДОМЕН\\имя");
  user->setText(username);
  d->content()->addWidget(user);
  d->content()->addWidget(fieldLabel("Пароль", d->card()));
  auto* password = field(d->card(), "password", fresh ? QString() : "Пусто — не менять пароль");
  password->setEchoMode(QLineEdit::Password);
  d->content()->addWidget(password);
  d->actions()->addStretch(1);
  auto* cancel = actionButton("Отмена", "text", "cancel", d->card());
  auto* save = actionButton("Сохранить", "filled", "save", d->card());
  d->actions()->addWidget(cancel);
  d->actions()->addWidget(save);
  auto result = std::make_shared<std::optional<std::pair<QString, QString>>>();
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->finish(false); });
  auto doSave = [d, result, user, password, fresh] {
    const QString name = user->text().trimmed();
    if (name.isEmpty() || (fresh && password->text().isEmpty())) return;
    *result = std::pair{name, password->text()};
    d->finish(true);
  };
  QObject::connect(save, &QPushButton::clicked, d, doSave);
  QObject::connect(password, &QLineEdit::returnPressed, d, doSave);
  QObject::connect(d, &OverlayDialog::finished, d, [done = std::move(done), result](bool) {
    if (done) done(*result);
  });
  d->open();
  user->setFocus();
}

void openRdpRecoveryCodeDialog(QWidget* owner, const QString& code, std::function<void()> done) {
  // The code is shown once: the dialog belongs to the window, not to the page or dialog that
  // asked, so it stays up until the operator confirms it, whatever happens to them meanwhile.
  QPointer<QWidget> asker(owner);
  auto* d = new OverlayDialog(owner->window(), "Запишите код восстановления", false);
  d->setObjectName("rdpRecoveryCode");
  auto* text = new QLabel(
      "Код показывается один раз. Он нужен, если пароль входа в приложение сменят, а "
      "сохранённые пароли Windows нужно открыть снова. Храните его у себя, не в админке.",
      d->card());
  text->setWordWrap(true);
  text->setFixedWidth(420);
  d->content()->addWidget(text);
  auto* shown = new QLabel(code, d->card());
  shown->setObjectName("code");
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont f = shown->font();
  f.setBold(true);
  f.setPixelSize(26);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  shown->setFont(f);
  shown->setAlignment(Qt::AlignCenter);
  d->content()->addWidget(shown);
  auto* copy = actionButton("Копировать", "tonal", "copy", d->card());
  d->content()->addWidget(copy, 0, Qt::AlignLeft);
  auto* written = new QCheckBox("Я записал код", d->card());
  written->setObjectName("written");
  d->content()->addWidget(written);
  d->actions()->addStretch(1);
  auto* ready = actionButton("Готово", "filled", "done", d->card());
  ready->setEnabled(false);
  d->actions()->addWidget(ready);
  QObject::connect(copy, &QPushButton::clicked, d,
                   [code] { QGuiApplication::clipboard()->setText(code); });
  QObject::connect(written, &QCheckBox::toggled, ready, &QPushButton::setEnabled);
  QObject::connect(ready, &QPushButton::clicked, d, [d, written] {
    if (written->isChecked()) d->finish(true);
  });
  QObject::connect(d, &OverlayDialog::finished, d, [done = std::move(done), asker](bool) {
    if (done && asker) done();
  });
  d->open();
}

void chooseRdpAccount(QWidget* page, const QString& device_id, const QString& device_name,
                      std::function<void(const RdpSignIn&)> done) {
  auto accounts = [page, device_id, device_name, done] {
    openRdpAccountsDialog(page, device_id, device_name, [done](std::optional<RdpOpenChoice> c) {
      done(RdpSignIn{c, {}, false});
    });
  };
  getJson(page, accountsPath(device_id), [page, done, accounts](const EngineReply& r) {
    if (r.failed) return done(RdpSignIn{std::nullopt, r.error, true});
    if (!r.object.value("locked").toBool()) return accounts();
    openRdpRecoveryDialog(page, [page, done, accounts](std::optional<QString> code) {
      if (!code) return done(RdpSignIn{});
      if (code->isEmpty()) return accounts();
      postJson(page, "/v1/rdp-vault/recover", QJsonObject{{"recovery_code", *code}},
               [done, accounts](const EngineReply& r) {
                 if (r.failed) return done(RdpSignIn{std::nullopt, r.error, true});
                 accounts();
               });
    });
  });
}

}  // namespace qel::app
