#include "app/agentinstall.h"

#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/engineclient.h"
#include "app/hostsession.h"
#include "app/theme.h"

namespace qel::app {

namespace {

// A selectable, word-wrapped line.
QLabel* line(const QString& text, const char* name, QWidget* parent) {
  QLabel* l = wrappedLabel(text, name, parent);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

// The reply's "message" as text, or fallback when the reply has none.
QString messageOr(const QJsonObject& o, const char* fallback) {
  QJsonValue v = o.value("message");
  if (v.isUndefined() || v.isNull()) return QString(fallback);
  if (v.isString()) return v.toString();
  return v.toVariant().toString();
}

}  // namespace

AgentInstallDialog::AgentInstallDialog(QWidget* owner)
    : OverlayDialog(owner, "Агент на этот компьютер", false) {
  setObjectName("AgentInstallDialog");
  QWidget* c = card();
  auto* intro = line(
      "Установка ставит службу. Компьютер останется доступным для подключения и после "
      "закрытия этой программы. Для разового доступа без службы есть кнопка «Пригласить».",
      "intro", c);
  intro->setFixedWidth(440);
  content()->addWidget(intro);
  progress_ = new QProgressBar(c);
  progress_->setObjectName("progress");
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedWidth(440);
  installed_line_ = line("Агент на этом компьютере уже установлен.", "installedLine", c);
  status_ = line("", "status", c);
  status_->setProperty("role", "error");
  progress_text_ = line("", "progressText", c);
  result_line_ = line("", "result", c);
  for (QWidget* w : {static_cast<QWidget*>(installed_line_), static_cast<QWidget*>(status_),
                     static_cast<QWidget*>(progress_), static_cast<QWidget*>(progress_text_),
                     static_cast<QWidget*>(result_line_)}) {
    w->setMaximumWidth(440);
    content()->addWidget(w);
  }
  close_ = roleButton("Закрыть", "text", "close", c);
  remove_ = roleButton("Удалить", "text", "uninstall", c);
  install_ = roleButton("Установить", "filled", "install", c);
  actions()->addStretch(1);
  actions()->addWidget(close_);
  actions()->addWidget(remove_);
  actions()->addWidget(install_);
  connect(close_, &QPushButton::clicked, this, [this] {
    if (!busy()) finish(false);
  });
  connect(remove_, &QPushButton::clicked, this, [this] { uninstall(); });
  connect(install_, &QPushButton::clicked, this, [this] { install(); });
  connect(this, &OverlayDialog::finished, this, [this] { over_ = true; });
  render();
  load();
}

void AgentInstallDialog::render() {
  const bool idle = !loading_ && !busy();
  installed_line_->setVisible(!loading_ && installed_);
  status_->setText(status_line_);
  status_->setVisible(!loading_ && !status_line_.isEmpty());
  progress_->setVisible(loading_ || busy());
  progress_text_->setText(installing_ ? "Подтвердите окно прав Windows и дождитесь окончания "
                                        "установки."
                          : uninstalling_ ? "Подтвердите окно прав Windows и дождитесь окончания "
                                            "удаления."
                                          : QString());
  progress_text_->setVisible(!loading_ && busy());
  result_line_->setText(result_.value_or(QString()));
  result_line_->setVisible(!loading_ && result_.has_value());
  close_->setEnabled(!busy());
  remove_->setVisible(idle && installed_);
  install_->setText(installed_ ? "Установить снова" : "Установить");
  install_->setVisible(idle && status_known_);
  // The card fits its new content, centred again.
  card()->adjustSize();
  card()->move((width() - card()->width()) / 2, (height() - card()->height()) / 2);
}

void AgentInstallDialog::load() {
  getJson(this, "/v1/agent/status", [this](const EngineReply& r) {
    if (over_) return;
    loading_ = false;
    status_known_ = !r.failed;
    installed_ = !r.failed && r.object.value("installed") == QJsonValue(true);
    status_line_ = r.failed ? cleanError(r.error) : QString();
    render();
  });
}

void AgentInstallDialog::install() {
  installing_ = true;
  result_.reset();
  render();
  postJson(
      this, "/v1/agent/install", QJsonObject{},
      [this](const EngineReply& r) {
        if (over_) return;
        installing_ = false;
        if (r.failed) {
          result_ = cleanError(r.error);
        } else {
          installed_ = true;
          result_ =
              messageOr(r.object, "Агент установлен. Этот компьютер доступен для подключения.");
          // What did not work beside the success (the tray did not start) on its own line.
          QString warning = r.object.value("warning").toString().trimmed();
          if (!warning.isEmpty()) result_ = *result_ + "\n" + warning;
        }
        render();
      },
      kAgentWait);
}

void AgentInstallDialog::uninstall() {
  QPointer<AgentInstallDialog> self(this);
  QWidget* question = askConfirm(
      this, "Удалить с этого компьютера",
      "Службы, автозапуск и файлы агента будут сняты. Эта программа останется. Компьютер "
      "останется в списке организации, пока его не удалит администратор.",
      "Удалить", [self](bool yes) {
        if (!yes || !self || self->over_) return;
        self->uninstalling_ = true;
        self->result_.reset();
        self->render();
        postJson(
            self, "/v1/agent/uninstall", QJsonObject{},
            [self](const EngineReply& r) {
              if (!self || self->over_) return;
              self->uninstalling_ = false;
              if (r.failed) {
                self->result_ = cleanError(r.error);
              } else {
                self->installed_ = false;
                self->result_ = messageOr(r.object, "Агент удалён с этого компьютера.");
              }
              self->render();
            },
            kAgentWait);
      });
  question->setObjectName("confirmUninstall");
}

AgentInstallDialog* openAgentInstallDialog(QWidget* owner) {
  auto* d = new AgentInstallDialog(owner);
  d->open();
  return d;
}

}  // namespace qel::app
