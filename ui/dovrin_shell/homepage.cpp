#include "dovrin_shell/homepage.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/loginpage.h"
#include "app/theme.h"
#include "dovrin_shell/installed_apps.h"

namespace qel::dovrin_shell {

namespace {

using app::themeColors;
using app::ThemeColors;
using app::themeCss;

constexpr char kAdditionsOff[] = "Local additions are disabled by administrator";

bool containsAny(const QString& t, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (t.contains(QString::fromUtf8(p))) return true;
  }
  return false;
}

bool enrolmentPhrase(const QString& lower) {
  return containsAny(lower, {"не найден dovrin.json", "ожидание конфигурации", "привязки к gateway",
                             "ещё не настроена", "еще не настроена"});
}

// The power symbol: an open ring with its gap straight up and a bar in the gap, each stroked
// in the darker colour and then, narrower, in the ring colour.
class PowerGlyph : public QWidget {
 public:
  explicit PowerGlyph(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setColor(const QColor& c) {
    QColor dark = _darker(c);
    if (c == color_ && dark == dark_) return;
    color_ = c;
    dark_ = dark;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(width(), height());
    const QPointF c(width() / 2.0, height() / 2.0 + 0.04 * s);
    const double r = 0.32 * s;
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    // From -1.045796325 rad sweeping 5.2331853 rad clockwise on screen; Qt counts angles
    // counter-clockwise in degrees.
    const double start = 1.045796325 * 180.0 / M_PI;
    const double sweep = -5.2331853 * 180.0 / M_PI;
    QPainterPath ring;
    ring.arcMoveTo(box, start);
    ring.arcTo(box, start, sweep);
    QPainterPath bar;
    bar.moveTo(c.x(), c.y() - 1.22 * r);
    bar.lineTo(c.x(), c.y() - 0.02 * s);
    for (auto [color, width] :
         {std::pair{dark_, 0.085 * s}, std::pair{color_, 0.085 * s - 2 * 0.016 * s}}) {
      QPen pen(color, width, Qt::SolidLine, Qt::RoundCap);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawPath(ring);
      p.drawPath(bar);
    }
  }

 private:
  QColor color_ = Qt::black, dark_ = Qt::black;
};

// The circular power button: a ring of 0.02 of its size around the fill, the symbol inset by
// 0.16 of its size.
class PowerButton : public QAbstractButton {
 public:
  explicit PowerButton(QWidget* parent) : QAbstractButton(parent), glyph_(new PowerGlyph(this)) {
    setObjectName("power");
    setFixedSize(88, 88);
    setCursor(Qt::PointingHandCursor);
  }
  void setColors(const PowerColors& c) {
    colors_ = c;
    setProperty("ring", themeCss(c.ring));
    setProperty("fill", themeCss(c.fill));
    glyph_->setColor(c.ring);
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int s = std::min(width(), height());
    const int inset = static_cast<int>(std::lround(0.16 * s));
    glyph_->setGeometry(inset, inset, width() - 2 * inset, height() - 2 * inset);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(width(), height());
    const double border = 0.02 * s;
    QRectF box(border / 2, border / 2, s - border, s - border);
    p.setPen(QPen(colors_.ring, border));
    p.setBrush(colors_.fill);
    p.drawEllipse(box);
  }

 private:
  PowerGlyph* glyph_;
  PowerColors colors_{Qt::gray, Qt::white};
};

QToolButton* roundButton(const QString& text, const QString& tip, const QString& name,
                         QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setToolTip(tip);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedSize(34, 34);
  const ThemeColors c = themeColors();
  b->setStyleSheet(QString("QToolButton { border-radius: 17px; background: %1; color: %2;"
                           " font-size: 16px; font-weight: bold; }"
                           " QToolButton:disabled { background: %3; color: %4; }")
                       .arg(themeCss(c.companion_button), themeCss(c.card),
                            themeCss(c.companion_button_off), themeCss(c.on_companion_button_off)));
  return b;
}

QLabel* label(const QString& text, QWidget* parent, const char* role = nullptr) {
  auto* l = new QLabel(text, parent);
  if (role) l->setProperty("role", role);
  l->setWordWrap(true);
  return l;
}

QFrame* card(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName("card");
  f->setStyleSheet(
      QString("QFrame#card { background: %1; border: 1px solid %2; border-radius: 12px; }")
          .arg(themeCss(themeColors().card), themeCss(themeColors().companion_card_border)));
  return f;
}

void clearLayout(QVBoxLayout* l) {
  while (QLayoutItem* item = l->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
}

QLabel* dot(bool on, QWidget* parent) {
  auto* d = new QLabel(parent);
  d->setFixedSize(10, 10);
  d->setObjectName("dot");
  const QString colour = themeCss(on ? themeColors().companion_on : themeColors().companion_off);
  d->setProperty("color", colour);
  d->setStyleSheet(QString("background: %1; border-radius: 5px;").arg(colour));
  return d;
}

// A one-field dialog: title, a labelled field and two buttons; done gets the text when
// confirmed (the button or Enter) and nothing otherwise.
void askText(QWidget* parent, const QString& name, const QString& title, const QString& field,
             const QString& value, const QString& hint, const QString& confirm,
             std::function<void(std::optional<QString>)> done) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(name);
  dialog->setWindowTitle(title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* v = new QVBoxLayout(dialog);
  v->addWidget(label(title, dialog, "title"));
  v->addWidget(label(field, dialog, "field"));
  auto* input = new QLineEdit(value, dialog);
  input->setObjectName("input");
  input->setPlaceholderText(hint);
  input->setMinimumWidth(320);
  v->addWidget(input);
  auto* row = new QHBoxLayout();
  auto* cancel = new QPushButton("Отмена", dialog);
  cancel->setObjectName("cancel");
  cancel->setProperty("role", "text");
  auto* ok = new QPushButton(confirm, dialog);
  ok->setObjectName("confirm");
  ok->setProperty("role", "filled");
  cancel->setAutoDefault(false);
  ok->setAutoDefault(false);
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(ok);
  v->addLayout(row);
  QObject::connect(input, &QLineEdit::returnPressed, dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(dialog, &QDialog::finished, dialog, [input, done = std::move(done)](int r) {
    if (r == QDialog::Accepted) return done(input->text());
    done(std::nullopt);
  });
  dialog->open();
  input->setFocus();
}

}  // namespace

QString _plainStatus(const QString& text) {
  const QString trimmed = text.trimmed();
  const QString t = trimmed.toLower();
  if (t.isEmpty() || t == "initializing") return "Запуск";
  if (enrolmentPhrase(t)) return "Программа ещё не настроена";
  if (t.contains("остановлено")) return "Остановлено вами";
  if (t.contains("канал недоступен")) return "Канал недоступен";
  if (t.contains("канал не назначен")) return "Канал не назначен";
  if (t == "активно" || t == "подключение работает") return "Подключение работает";
  return trimmed.left(1).toUpper() + trimmed.mid(1);
}

bool _channelReallyUp(const DovrinStatus& s, bool previous) {
  const QString reason = s.reason.toLower();
  if (s.state != "enabled" || s.tunnel_mode.trimmed().isEmpty() || !s.runtime_running ||
      !s.runtime_error.trimmed().isEmpty() ||
      containsAny(reason, {"недоступен", "не назначен", "остановлено"})) {
    return false;
  }
  if (!s.active_proxied_processes.isEmpty()) return true;
  return previous;
}

bool _showEnrollmentCard(const std::optional<DovrinStatus>& status,
                         const std::optional<QString>& error) {
  QString text = status ? status->reason : error.value_or(QString());
  return enrolmentPhrase(text.toLower());
}

ChannelMeta _channelBadge(const QString& tunnel_mode, bool channel_up) {
  const QString mode = tunnel_mode.trimmed().toLower();
  const ThemeColors c = themeColors();
  const QColor blue_fg = c.channel, blue_bg = c.channel_container;
  const QColor grey_fg = c.channel_none, grey_bg = c.channel_none_container;
  ChannelMeta m;
  if (mode == "vless") {
    m = {"VLESS", blue_fg, blue_bg};
  } else if (mode == "amneziawg") {
    m = {"AmneziaWG", c.channel_alt, c.channel_alt_container};
  } else if (mode.isEmpty()) {
    m = {"Нет канала", grey_fg, grey_bg};
  } else {
    m = {tunnel_mode, blue_fg, blue_bg};
  }
  if (!channel_up) {
    m.fg = grey_fg;
    m.bg = grey_bg;
  }
  return m;
}

PowerColors powerColors(bool busy, const std::optional<DovrinStatus>& status) {
  const ThemeColors c = themeColors();
  if (busy) return {c.power_busy, c.power_busy_container};
  if (status && status->runtime_running) return {c.power_on, c.power_on_container};
  if (status && (status->reason.toLower().contains("остановлено") || status->state == "disabled")) {
    return {c.power_off, c.power_off_container};
  }
  return {c.power_wait, c.power_wait_container};
}

QColor _darker(const QColor& c) {
  float h = 0, s = 0, l = 0, a = 0;
  c.getHslF(&h, &s, &l, &a);
  float dl = std::clamp(l * 0.55f, 0.16f, 0.34f);
  return QColor::fromHslF(h < 0 ? 0 : h, s, dl, a).toRgb();
}

// ---- The page ----------------------------------------------------------------------------------

DovrinHomePage::DovrinHomePage(QWidget* parent, HomePageOptions options)
    : QWidget(parent), state_(new DovrinHomePageState(this, std::move(options))) {
  setObjectName("DovrinHomePage");
}

DovrinHomePage::~DovrinHomePage() = default;

DovrinHomePageState::DovrinHomePageState(DovrinHomePage* page, HomePageOptions options)
    : QObject(page),
      page_(page),
      options_(std::move(options)),
      client_(new DovrinIpcClient(this, options_.client)),
      gateway_(options_.gateway.isEmpty() ? app::defaultServer() : options_.gateway) {
  build();
  render();
  refresh();
  timer_ = new QTimer(this);
  timer_->setInterval(options_.refresh_period);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(true); });
  timer_->start();
}

void DovrinHomePageState::build() {
  auto* outer = new QVBoxLayout(page_);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(page_);
  stack_->addWidget(buildEnrollCard());
  stack_->addWidget(buildStatusLayout());
  outer->addWidget(stack_);
  page_->setAutoFillBackground(true);
  QPalette pal = page_->palette();
  pal.setColor(QPalette::Window, themeColors().companion_page);
  page_->setPalette(pal);

  snack_ = new QLabel(page_);
  snack_->setObjectName("snack");
  snack_->setStyleSheet(
      QString("background: %1; color: %2; padding: 10px 16px; border-radius: 6px;")
          .arg(themeCss(themeColors().notice), themeCss(themeColors().on_notice)));
  snack_->setWordWrap(true);
  snack_->hide();
  snack_timer_ = new QTimer(this);
  snack_timer_->setSingleShot(true);
  snack_timer_->setInterval(4000);
  connect(snack_timer_, &QTimer::timeout, snack_, &QLabel::hide);
}

QWidget* DovrinHomePageState::buildEnrollCard() {
  auto* sheet = new QWidget(page_);
  sheet->setObjectName("enrollCard");
  auto* h = new QHBoxLayout(sheet);
  auto* column = new QWidget(sheet);
  column->setMaximumWidth(420);
  column->setMinimumWidth(300);
  h->addStretch(1);
  h->addWidget(column, 4);
  h->addStretch(1);
  auto* v = new QVBoxLayout(column);
  v->setSpacing(10);
  v->addStretch(1);
  v->addWidget(label("QEL.Dovrin", column, "headline"));
  auto* row = new QHBoxLayout();
  row->addWidget(label("Вход в организацию", column, "title"), 1);
  gear_ = new QToolButton(column);
  gear_->setObjectName("gear");
  gear_->setText("⚙");
  gear_->setToolTip("Настройки соединения");
  gear_->setCursor(Qt::PointingHandCursor);
  row->addWidget(gear_);
  v->addLayout(row);
  email_ = new QLineEdit(column);
  password_ = new QLineEdit(column);
  org_ = new QLineEdit(column);
  hostname_ = new QLineEdit(computerHostName(), column);
  email_->setObjectName("email");
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  password_->setStyleSheet("lineedit-password-character: 8226;");
  org_->setObjectName("org");
  hostname_->setObjectName("hostname");
  for (auto [text, input] :
       {std::pair{"Почта", email_}, std::pair{"Пароль", password_},
        std::pair{"Код организации", org_}, std::pair{"Hostname (опционально)", hostname_}}) {
    v->addWidget(label(QString::fromUtf8(text), column, "field"));
    v->addWidget(input);
  }
  auto_line_ = label("Пробуем вход через установленный QEL.Gateway...", column);
  auto_line_->setObjectName("autoBindLine");
  v->addWidget(auto_line_);
  enroll_error_ = label("", column, "error");
  enroll_error_->setObjectName("enrollError");
  v->addWidget(enroll_error_);
  enroll_ = new QPushButton("Войти", column);
  enroll_->setObjectName("enroll");
  enroll_->setProperty("role", "filled");
  enroll_->setCursor(Qt::PointingHandCursor);
  v->addWidget(enroll_);
  v->addStretch(1);
  connect(gear_, &QToolButton::clicked, this, [this] { openGatewaySettings(); });
  connect(enroll_, &QPushButton::clicked, this, [this] { enrollAndConfigure(); });
  connect(password_, &QLineEdit::returnPressed, this, [this] {
    if (!enrolling_ && !auto_binding_) enrollAndConfigure();
  });
  return sheet;
}

QWidget* DovrinHomePageState::buildStatusLayout() {
  auto* sheet = new QWidget(page_);
  sheet->setObjectName("statusLayout");
  auto* v = new QVBoxLayout(sheet);
  v->setContentsMargins(20, 16, 20, 16);
  v->setSpacing(12);

  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->addWidget(label("QEL.Dovrin", sheet, "headline"));
  titles->addWidget(label("Выбор программ работающих через прокси организации.", sheet));
  header->addLayout(titles, 1);
  refresh_ = roundButton("⟳", "Обновить", "refresh", sheet);
  header->addWidget(refresh_, 0, Qt::AlignTop);
  v->addLayout(header);
  connect(refresh_, &QToolButton::clicked, this, [this] { refresh(); });

  auto* status = card(sheet);
  auto* sh = new QHBoxLayout(status);
  sh->setContentsMargins(16, 12, 16, 12);
  auto* power = new PowerButton(status);
  power_ = power;
  sh->addWidget(power);
  connect(power, &QAbstractButton::clicked, this, [this] {
    if (busy_) return;
    if (status_ && status_->runtime_running) {
      stopProxy();
    } else {
      restartEngine();
    }
  });
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(12);
  state_value_ = label("", status);
  state_value_->setObjectName("stateValue");
  org_value_ = label("", status);
  org_value_->setObjectName("orgValue");
  badge_ = new QLabel(status);
  badge_->setObjectName("channelBadge");
  grid->addWidget(label("Состояние:", status), 0, 0);
  grid->addWidget(state_value_, 0, 1);
  grid->addWidget(label("Организация:", status), 1, 0);
  grid->addWidget(org_value_, 1, 1);
  grid->addWidget(label("Тип канала:", status), 2, 0);
  grid->addWidget(badge_, 2, 1, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  sh->addSpacing(12);
  sh->addLayout(grid, 1);
  v->addWidget(status);

  // The three lists share the rest of the height equally.
  auto listCard = [&](QLabel*& title, QToolButton* plus, QStringList notes, QVBoxLayout*& rows,
                      QLabel** note_below) {
    auto* c = card(sheet);
    auto* cv = new QVBoxLayout(c);
    cv->setContentsMargins(16, 12, 16, 12);
    auto* top = new QHBoxLayout();
    title = label("", c, "title");
    top->addWidget(title, 1);
    if (plus) {
      plus->setParent(c);
      top->addWidget(plus);
    }
    cv->addLayout(top);
    for (const QString& n : notes) {
      auto* l = label(n, c);
      l->setStyleSheet(QString("color: %1;").arg(themeCss(themeColors().companion_muted)));
      cv->addWidget(l);
    }
    auto* scroll = new QScrollArea(c);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget(scroll);
    inner->setAutoFillBackground(false);
    inner->setStyleSheet("background: transparent;");
    rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    rows->setAlignment(Qt::AlignTop);
    scroll->setWidget(inner);
    cv->addWidget(scroll, 1);
    if (note_below) {
      *note_below = label(kAdditionsOff, c);
      (*note_below)->setObjectName("additionsOff");
      (*note_below)
          ->setStyleSheet(QString("color: %1;").arg(themeCss(themeColors().companion_muted)));
      cv->addWidget(*note_below);
    }
    v->addWidget(c, 1);
  };
  auto* add_site = roundButton("+", "Добавить сайт", "addSite", sheet);
  connect(add_site, &QToolButton::clicked, this, [this] { addResource(); });
  listCard(sites_title_, add_site,
           {"Выключенный Mole отправляет сайт через VPS. Включённый — через домашний выход."},
           sites_list_, nullptr);
  listCard(org_title_, nullptr,
           {"Этот список не заменяется локальным. Локальные приложения только дополняют его.",
            "Зелёная точка — процесс сейчас проксируется без ошибок"},
           org_list_, nullptr);
  add_local_ = roundButton("+", "Добавить программу", "addLocal", sheet);
  connect(add_local_, &QToolButton::clicked, this, [this] { pickApplication(); });
  listCard(local_title_, add_local_, {}, local_list_, &local_note_);
  return sheet;
}

void DovrinHomePageState::render() {
  const bool enrol = _showEnrollmentCard(status_, error_);
  stack_->setCurrentIndex(enrol ? 0 : 1);
  // Enrolment card.
  gear_->setEnabled(!enrolling_ && !auto_binding_);
  auto_line_->setVisible(auto_binding_);
  enroll_error_->setVisible(error_.has_value());
  enroll_error_->setText(error_.value_or(QString()));
  enroll_->setText(enrolling_ ? "Вход..." : "Войти");
  enroll_->setEnabled(!enrolling_ && !auto_binding_);
  // Status layout.
  refresh_->setEnabled(!busy_);
  auto* power = static_cast<PowerButton*>(power_);
  power->setColors(powerColors(busy_, status_));
  power->setToolTip(status_ && status_->runtime_running ? "Остановить" : "Запустить");
  state_value_->setText(_plainStatus(error_ ? *error_ : status_ ? status_->reason : QString()));
  org_value_->setText(status_ && !status_->organization.isEmpty() ? status_->organization : "—");
  if (status_) {
    ChannelMeta m = _channelBadge(status_->tunnel_mode, channel_up_);
    QColor border = m.fg;
    border.setAlphaF(0.45f);
    badge_->setText(m.label);
    badge_->setStyleSheet(QString("QLabel { color: %1; background: %2; border: 1px solid "
                                  "rgba(%3, %4, %5, 45%); border-radius: 8px; padding: 2px 8px; "
                                  "font-weight: bold; font-size: 11px; }")
                              .arg(themeCss(m.fg), themeCss(m.bg))
                              .arg(border.red())
                              .arg(border.green())
                              .arg(border.blue()));
    badge_->setProperty("fg", themeCss(m.fg));
    badge_->setProperty("bg", themeCss(m.bg));
    badge_->show();
  } else {
    badge_->setText(QString());
    badge_->hide();
  }
  renderLists();
}

void DovrinHomePageState::renderLists() {
  const bool allowed = status_ && status_->allow_user_additions;
  const std::vector<ProxiedResource> sites =
      status_ ? status_->resources : std::vector<ProxiedResource>{};
  QStringList org = !status_                      ? QStringList{}
                    : status_->assigned_processes ? *status_->assigned_processes
                                                  : status_->effective_processes;
  QStringList local = status_ ? status_->local_processes : QStringList{};
  QStringList active;
  if (status_) {
    for (const QString& a : status_->active_proxied_processes) active << a.toLower();
  }
  ListsShown shown{status_.has_value(), allowed, sites, active, org, local};
  if (lists_shown_ == shown) return;
  lists_shown_ = shown;
  clearLayout(sites_list_);
  clearLayout(org_list_);
  clearLayout(local_list_);
  sites_title_->setText(QString("Ресурсы (%1)").arg(sites.size()));
  for (const ProxiedResource& r : sites) {
    auto* row = new QWidget();
    row->setObjectName("site:" + r.name);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(new QLabel(r.name, row), 1);
    h->addWidget(new QLabel("Mole", row));
    auto* sw = new QCheckBox(row);
    sw->setObjectName("mole");
    sw->setChecked(r.mole);
    sw->setEnabled(status_.has_value());
    sw->setStyleSheet(
        QString("QCheckBox::indicator { width: 34px; height: 18px; border-radius: 9px;"
                " background: %1; } QCheckBox::indicator:checked { background: %2; }")
            .arg(themeCss(themeColors().companion_off), themeCss(themeColors().companion_on)));
    connect(sw, &QCheckBox::toggled, this, [this, name = r.name](bool on) { setMole(name, on); });
    h->addWidget(sw);
    auto* del = new QToolButton(row);
    del->setObjectName("delete");
    del->setText("✕");
    del->setToolTip("Удалить");
    connect(del, &QToolButton::clicked, this, [this, name = r.name] { removeResource(name); });
    h->addWidget(del);
    sites_list_->addWidget(row);
  }
  auto processRow = [&](const QString& name, QStyle::StandardPixmap icon, QVBoxLayout* list,
                        bool deletable) {
    auto* row = new QWidget();
    row->setObjectName("process:" + name);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* ic = new QLabel(row);
    ic->setPixmap(page_->style()->standardIcon(icon).pixmap(16, 16));
    h->addWidget(ic);
    h->addWidget(dot(active.contains(name.toLower()), row));
    h->addWidget(new QLabel(name, row), 1);
    if (deletable) {
      auto* del = new QToolButton(row);
      del->setObjectName("delete");
      del->setText("✕");
      del->setToolTip("Удалить");
      del->setEnabled(allowed);
      connect(del, &QToolButton::clicked, this, [this, name] { removeProcess(name); });
      h->addWidget(del);
    }
    list->addWidget(row);
  };
  org_title_->setText(QString("Процессы, разрешенные для организации (%1)").arg(org.size()));
  for (const QString& p : org) processRow(p, QStyle::SP_DriveNetIcon, org_list_, false);
  local_title_->setText(QString("Локальные дополнения (%1)").arg(local.size()));
  for (const QString& p : local) processRow(p, QStyle::SP_ComputerIcon, local_list_, true);
  add_local_->setEnabled(allowed);
  local_note_->setVisible(!allowed);
}

void DovrinHomePageState::snack(const QString& text) {
  snacks_ << text;
  snack_->setText(text);
  snack_->adjustSize();
  const int w = std::min(page_->width() - 40, std::max(snack_->sizeHint().width(), 240));
  snack_->setFixedWidth(std::max(w, 100));
  snack_->adjustSize();
  snack_->move((page_->width() - snack_->width()) / 2, page_->height() - snack_->height() - 16);
  snack_->raise();
  snack_->show();
  snack_timer_->start();
}

void DovrinHomePageState::refreshAfterChange() {
  // The status a running refresh brings may predate the change: one more follows it then.
  if (busy_) {
    again_ = true;
    return;
  }
  refresh(true);
}

void DovrinHomePageState::refresh(bool silent) {
  if (busy_) return;
  busy_ = true;
  render();
  client_->statusOrStart([this, silent](DovrinResult<DovrinStatus> r) {
    if (r) {
      status_ = *r;
      error_.reset();
      channel_up_ = _channelReallyUp(*status_, channel_up_);
      if (!auto_bind_tried_ && _showEnrollmentCard(status_, std::nullopt)) {
        auto_bind_tried_ = true;
        tryAutoBindFromGateway();
      }
    } else {
      error_ = r.error().text();
      if (!silent) snack("Refresh failed: " + *error_);
    }
    busy_ = false;
    render();
    if (again_) {
      again_ = false;
      refresh(true);
    }
  });
}

void DovrinHomePageState::tryAutoBindFromGateway() {
  if (auto_binding_) return;
  auto_binding_ = true;
  render();
  client_->tryImportFromGatewayAgent([this](std::optional<GatewayAgentBinding> found) {
    if (!found) {
      auto_binding_ = false;
      render();
      return;
    }
    snack("Найден QEL.Gateway. Применяю вход автоматически...");
    client_->writeConfig(found->gateway, hostname_->text().trimmed(), found->token,
                         [this](DovrinResult<void> r) {
                           if (!r) {
                             snack("Автовход через QEL.Gateway не удался: " + r.error().text());
                             auto_binding_ = false;
                             render();
                             return;
                           }
                           restartEngine([this] {
                             refresh(true);
                             auto_binding_ = false;
                             render();
                           });
                         });
  });
}

void DovrinHomePageState::restartEngine(std::function<void()> then) {
  busy_ = true;
  render();
  client_->restartEngine([this, then = std::move(then)](DovrinResult<void> r) {
    if (!r) snack("Engine restart failed: " + r.error().text());
    busy_ = false;
    render();
    if (r) refresh(true);
    if (then) then();
  });
}

void DovrinHomePageState::stopProxy() {
  busy_ = true;
  render();
  client_->stopProxy([this](DovrinResult<void> r) {
    if (r) {
      snack("Проксирование остановлено");
    } else {
      snack("Остановка не удалась: " + r.error().text());
    }
    busy_ = false;
    render();
    if (r) refresh(true);
  });
}

void DovrinHomePageState::enrollAndConfigure() {
  const QString gateway = gateway_.trimmed(), org = org_->text().trimmed(),
                email = email_->text().trimmed(), host = hostname_->text().trimmed();
  const QString password = password_->text();
  if (gateway.isEmpty() || org.isEmpty() || email.isEmpty() || password.isEmpty()) {
    snack("Заполните Gateway, код организации, email и пароль");
    return;
  }
  enrolling_ = true;
  render();
  auto fail = [this](const DovrinError& e) {
    snack("Не удалось привязать ПК: " + e.text());
    enrolling_ = false;
    render();
  };
  client_->enroll(email, gateway, host, org, password,
                  [this, gateway, host, fail](DovrinResult<EnrollResult> enrolled) {
                    if (!enrolled) return fail(enrolled.error());
                    const QString server = enrolled->server.isEmpty() ? gateway : enrolled->server;
                    client_->writeConfig(server, host, enrolled->token,
                                         [this, fail](DovrinResult<void> w) {
                                           if (!w) return fail(w.error());
                                           password_->clear();
                                           snack("Компьютер привязан. Перезапускаю движок...");
                                           restartEngine([this] {
                                             refresh(true);
                                             enrolling_ = false;
                                             render();
                                           });
                                         });
                  });
}

void DovrinHomePageState::openGatewaySettings() {
  askText(page_, "gatewaySettings", "Настройки соединения", "Gateway", gateway_.trimmed(), {},
          "Готово", [self = QPointer(this)](std::optional<QString> text) {
            if (!self || !text) return;
            self->gateway_ = _normalizeGateway(*text);
          });
}

void DovrinHomePageState::pickApplication() {
  if (!status_ || !status_->allow_user_additions) return snack(kAdditionsOff);
  auto done = [self = QPointer(this)](std::optional<QString> name) {
    if (self && name) self->addProcessName(*name);
  };
  if (options_.pick) return options_.pick(page_, done);
  auto* dialog = new AppPickerDialog(page_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, this, [dialog, done](int r) {
    done(r == QDialog::Accepted ? dialog->chosen() : std::nullopt);
  });
  dialog->open();
}

void DovrinHomePageState::addProcessName(const QString& name) {
  const QString n = name.trimmed().toLower();
  if (n.isEmpty() || !status_) return;
  if (!status_->allow_user_additions) return snack(kAdditionsOff);
  QStringList list;
  for (const QString& p : status_->local_processes) {
    if (!list.contains(p.toLower())) list << p.toLower();
  }
  if (!list.contains(n)) list << n;
  std::sort(list.begin(), list.end());
  client_->setProcesses(list, [this](DovrinResult<void> r) {
    if (!r) return snack("Add process failed: " + r.error().text());
    refreshAfterChange();
  });
}

void DovrinHomePageState::removeProcess(const QString& name) {
  if (!status_ || !status_->allow_user_additions) return;
  QStringList list;
  for (const QString& p : status_->local_processes) {
    if (p.compare(name, Qt::CaseInsensitive) != 0) list << p;
  }
  client_->setProcesses(list, [this](DovrinResult<void> r) {
    if (!r) return snack("Remove process failed: " + r.error().text());
    refreshAfterChange();
  });
}

void DovrinHomePageState::addResource() {
  askText(page_, "siteDialog", "Сайт", "Имя сайта", {}, "example.com", "Добавить",
          [self = QPointer(this)](std::optional<QString> text) {
            if (self && text) self->addResourceNamed(*text);
          });
}

void DovrinHomePageState::addResourceNamed(const QString& name) {
  const QString n = name.trimmed().toLower();
  if (n.isEmpty() || !status_) return;
  std::vector<ProxiedResource> list;
  for (const ProxiedResource& r : status_->resources) {
    if (r.name.toLower() != n) list.push_back(r);
  }
  list.push_back({n, false});
  std::stable_sort(
      list.begin(), list.end(),
      [](const ProxiedResource& a, const ProxiedResource& b) { return a.name < b.name; });
  client_->setResources(list, [this](DovrinResult<void> r) {
    if (!r) return snack("Сайт: " + r.error().text());
    refreshAfterChange();
  });
}

void DovrinHomePageState::removeResource(const QString& name) {
  if (!status_) return;
  std::vector<ProxiedResource> list;
  for (const ProxiedResource& r : status_->resources) {
    if (r.name.compare(name, Qt::CaseInsensitive) != 0) list.push_back(r);
  }
  client_->setResources(list, [this](DovrinResult<void> r) {
    if (!r) return snack("Сайт: " + r.error().text());
    refreshAfterChange();
  });
}

void DovrinHomePageState::setMole(const QString& name, bool enabled) {
  // The list keeps the switch as shown, so that a site list sent before the next status does
  // not undo it; a refused switch is read back from the status.
  if (status_) {
    for (ProxiedResource& r : status_->resources) {
      if (r.name.compare(name, Qt::CaseInsensitive) == 0) r.mole = enabled;
    }
  }
  // The switch now shows what the operator chose: the next status rebuilds the rows, so a
  // refused switch shows the companion's value again.
  lists_shown_.reset();
  client_->setMole(name, enabled, [this](DovrinResult<void> r) {
    if (!r) snack("Mole: " + r.error().text());
    refreshAfterChange();
  });
}

}  // namespace qel::dovrin_shell
