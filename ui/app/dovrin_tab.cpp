#include "app/dovrin_tab.h"

#include <QJsonValue>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/engineclient.h"
#include "app/theme.h"
#include "dovrin_shell/homepage.h"

namespace qel::app {

namespace {

constexpr char kSetupPath[] = "/v1/dovrin/setup";

// A failure's text as the tab shows it: without a leading "Exception: ".
QString clean(const QString& error) {
  return error.startsWith("Exception: ") ? error.mid(11) : error;
}

// A centred column at most 440 pixels wide.
QWidget* column(QWidget* parent, QVBoxLayout** inner) {
  auto* outer = new QWidget(parent);
  auto* row = new QHBoxLayout(outer);
  row->addStretch();
  auto* col = new QWidget(outer);
  col->setMaximumWidth(440);
  *inner = new QVBoxLayout(col);
  (*inner)->setSpacing(12);
  row->addWidget(col, 1);
  row->addStretch();
  auto* page = new QWidget(parent);
  auto* v = new QVBoxLayout(page);
  v->addStretch();
  v->addWidget(outer);
  v->addStretch();
  return page;
}

}  // namespace

bool dovrinSeatAllowsTab(const QJsonObject& seat) {
  return seat.value("installed") == QJsonValue(true) && seat.value("enabled") == QJsonValue(true);
}

bool dovrinSetupOffersInstall(const QString& action) {
  return action == "install" || action == "update";
}

PeriodicTimer qtPeriodicTimer() {
  return [](std::chrono::milliseconds period, std::function<void()> tick) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(period);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(tick));
    timer->start();
    return std::unique_ptr<QObject>(std::move(timer));
  };
}

DovrinHomeFactory& dovrinHomeFactory() {
  static DovrinHomeFactory factory = [](QWidget* parent) {
    return new dovrin_shell::DovrinHomePage(parent);
  };
  return factory;
}

DovrinTab::DovrinTab(QWidget* parent) : DovrinTab(qtPeriodicTimer(), parent) {}

DovrinTab::DovrinTab(PeriodicTimer timer, QWidget* parent)
    : QWidget(parent), timer_(std::move(timer)) {
  setObjectName("DovrinTab");
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);

  sheet_ = new QWidget(this);
  sheet_->setObjectName("sheet");
  sheet_->setAutoFillBackground(true);
  QPalette pal = sheet_->palette();
  pal.setColor(QPalette::Window, themeColors().surface);
  sheet_->setPalette(pal);
  fill->addWidget(sheet_);
  auto* sl = new QVBoxLayout(sheet_);
  views_ = new QStackedWidget(sheet_);
  sl->addWidget(views_);

  // Waiting.
  progress_ = new QWidget(views_);
  progress_->setObjectName("waiting");
  {
    auto* v = new QVBoxLayout(progress_);
    auto* bar = new QProgressBar(progress_);
    bar->setObjectName("progress");
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(240);
    v->addStretch();
    v->addWidget(bar, 0, Qt::AlignCenter);
    v->addStretch();
  }
  views_->addWidget(progress_);

  // The message with "Повторить".
  QVBoxLayout* m = nullptr;
  message_ = column(views_, &m);
  message_->setObjectName("message");
  message_text_ = new QLabel(message_);
  message_text_->setObjectName("messageText");
  message_text_->setWordWrap(true);
  message_text_->setAlignment(Qt::AlignCenter);
  retry_ = new QPushButton("Повторить", message_);
  retry_->setObjectName("retry");
  retry_->setProperty("role", "tonal");
  m->addWidget(message_text_);
  m->addWidget(retry_, 0, Qt::AlignCenter);
  views_->addWidget(message_);

  // The offer.
  QVBoxLayout* o = nullptr;
  offer_ = column(views_, &o);
  offer_->setObjectName("offer");
  heading_ = new QLabel(offer_);
  heading_->setObjectName("heading");
  heading_->setProperty("role", "headline");
  heading_->setWordWrap(true);
  text_ = new QLabel(offer_);
  text_->setObjectName("text");
  text_->setWordWrap(true);
  confirm_ = new QLabel("Подтвердите установку в открывшемся окне.", offer_);
  confirm_->setObjectName("confirm");
  confirm_->setWordWrap(true);
  offer_error_ = new QLabel(offer_);
  offer_error_->setObjectName("error");
  offer_error_->setProperty("role", "error");
  offer_error_->setWordWrap(true);
  launch_ = new QPushButton(offer_);
  launch_->setObjectName("launch");
  launch_->setProperty("role", "filled");
  for (QWidget* w : {static_cast<QWidget*>(heading_), static_cast<QWidget*>(text_),
                     static_cast<QWidget*>(confirm_), static_cast<QWidget*>(offer_error_)}) {
    o->addWidget(w);
  }
  o->addWidget(launch_, 0, Qt::AlignLeft);
  views_->addWidget(offer_);

  connect(retry_, &QPushButton::clicked, this, [this] { refresh(); });
  connect(launch_, &QPushButton::clicked, this, [this] { launch(); });
  applyTheme(this);
  render();
  refresh();
}

DovrinTab::~DovrinTab() = default;

void DovrinTab::refresh(bool silent) {
  getJson(
      this, kSetupPath,
      [this, silent](const EngineReply& r) {
        if (r.failed) {
          if (silent) return;
          error_ = clean(r.error);
          render();
          return;
        }
        QJsonValue a = r.object.value("action");
        if (a.isUndefined() || a.isNull()) {
          action_ = "ready";
        } else if (a.isString()) {
          action_ = a.toString();
        } else {
          action_ = a.isBool() ? (a.toBool() ? "true" : "false") : QString::number(a.toDouble());
        }
        if (!silent) error_.reset();
        if (dovrinSetupOffersInstall(action_)) {
          armWatch();
        } else {
          watch_.reset();
        }
        render();
      },
      kDovrinCheckWait);
}

void DovrinTab::armWatch() {
  if (watch_) return;
  watch_ = timer_(kDovrinWatchPeriod, [this] { refresh(true); });
}

void DovrinTab::launch() {
  if (launching_) return;
  launching_ = true;
  error_.reset();
  render();
  postJson(
      this, kSetupPath, QJsonObject{},
      [this](const EngineReply& r) {
        if (r.failed) {
          error_ = clean(r.error);
        } else {
          error_.reset();
          armWatch();
        }
        launching_ = false;
        render();
      },
      kDovrinLaunchWait);
}

void DovrinTab::render() {
  const bool home = !action_.isEmpty() && !dovrinSetupOffersInstall(action_);
  if (home) {
    if (!home_) {
      home_ = dovrinHomeFactory()(this);
      layout()->addWidget(home_);
    }
    sheet_->hide();
    home_->show();
    return;
  }
  if (home_) {
    delete home_;
    home_ = nullptr;
  }
  sheet_->show();
  if (action_.isEmpty()) {
    if (error_) {
      message_text_->setText(*error_);
      retry_->setEnabled(!launching_);
      views_->setCurrentWidget(message_);
    } else {
      views_->setCurrentWidget(progress_);
    }
    return;
  }
  const bool update = action_ == "update";
  heading_->setText(update ? "Обновить QEL.Dovrin" : "Установить QEL.Dovrin");
  text_->setText(update ? "Установлена более ранняя сборка. Обновление сохраняет уже записанные "
                          "настройки."
                        : "На этом компьютере программа ещё не установлена. Вкладка заработает "
                          "после установки.");
  confirm_->setVisible(launching_);
  offer_error_->setVisible(error_.has_value());
  offer_error_->setText(error_.value_or(QString()));
  launch_->setText(launching_ ? "Запуск…" : (update ? "Обновить" : "Установить"));
  launch_->setEnabled(!launching_);
  views_->setCurrentWidget(offer_);
}

}  // namespace qel::app
