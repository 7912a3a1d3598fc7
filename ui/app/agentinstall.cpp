#include "app/agentinstall.h"

#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/engineclient.h"

namespace qel::app {

namespace {

QLabel* line(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

QPushButton* button(const QString& text, const char* role, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", role);
  b->setObjectName(name);
  b->setAutoDefault(false);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// The reply's "message" as text, or fallback when the reply has none.
QString messageOr(const QJsonObject& o, const char* fallback) {
  QJsonValue v = o.value("message");
  if (v.isUndefined() || v.isNull()) return QString(fallback);
  if (v.isString()) return v.toString();
  return v.toVariant().toString();
}

// The removal's question; done gets true for "Удалить".
void confirmRemoval(QWidget* parent, std::function<void(bool)> done) {
  auto* d = new QDialog(parent);
  d->setObjectName("confirmUninstall");
  d->setWindowTitle("Удалить с этого компьютера");
  d->setAttribute(Qt::WA_DeleteOnClose);
  auto* v = new QVBoxLayout(d);
  auto* title = new QLabel("Удалить с этого компьютера", d);
  title->setProperty("role", "title");
  v->addWidget(title);
  auto* text = line(
      "Службы, автозапуск и файлы агента будут сняты. Эта программа останется. Компьютер "
      "останется в списке организации, пока его не удалит администратор.",
      "text", d);
  text->setFixedWidth(400);
  v->addWidget(text);
  auto* row = new QHBoxLayout();
  auto* no = button("Отмена", "text", "no", d);
  auto* yes = button("Удалить", "filled", "yes", d);
  row->addStretch(1);
  row->addWidget(no);
  row->addWidget(yes);
  v->addLayout(row);
  QObject::connect(no, &QPushButton::clicked, d, &QDialog::reject);
  QObject::connect(yes, &QPushButton::clicked, d, &QDialog::accept);
  QObject::connect(d, &QDialog::finished, d,
                   [done = std::move(done)](int r) { done(r == QDialog::Accepted); });
  d->open();
}

}  // namespace

AgentInstallDialog::AgentInstallDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("AgentInstallDialog");
  setWindowTitle("Агент на этот компьютер");
  auto* v = new QVBoxLayout(this);
  v->setSpacing(10);
  auto* title = new QLabel("Агент на этот компьютер", this);
  title->setProperty("role", "title");
  v->addWidget(title);
  auto* intro = line(
      "Установка ставит службу. Компьютер останется доступным для подключения и после "
      "закрытия этой программы. Для разового доступа без службы есть кнопка «Пригласить».",
      "intro", this);
  intro->setFixedWidth(440);
  v->addWidget(intro);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedWidth(440);
  installed_line_ = line("Агент на этом компьютере уже установлен.", "installedLine", this);
  status_ = line("", "status", this);
  status_->setProperty("role", "error");
  progress_text_ = line("", "progressText", this);
  result_line_ = line("", "result", this);
  for (QWidget* w : {static_cast<QWidget*>(installed_line_), static_cast<QWidget*>(status_),
                     static_cast<QWidget*>(progress_), static_cast<QWidget*>(progress_text_),
                     static_cast<QWidget*>(result_line_)}) {
    v->addWidget(w);
  }
  v->addStretch(1);
  auto* row = new QHBoxLayout();
  close_ = button("Закрыть", "text", "close", this);
  remove_ = button("Удалить", "text", "uninstall", this);
  install_ = button("Установить", "filled", "install", this);
  row->addStretch(1);
  row->addWidget(close_);
  row->addWidget(remove_);
  row->addWidget(install_);
  v->addLayout(row);
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });
  connect(remove_, &QPushButton::clicked, this, [this] { uninstall(); });
  connect(install_, &QPushButton::clicked, this, [this] { install(); });
  connect(this, &QDialog::finished, this, [this] { over_ = true; });
  render();
  load();
}

void AgentInstallDialog::reject() {
  if (busy()) return;
  QDialog::reject();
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
  adjustSize();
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
        }
        render();
      },
      kAgentWait);
}

void AgentInstallDialog::uninstall() {
  QPointer<AgentInstallDialog> self(this);
  confirmRemoval(this, [self](bool yes) {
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
}

AgentInstallDialog* openAgentInstallDialog(QWidget* parent) {
  auto* d = new AgentInstallDialog(parent);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->open();
  return d;
}

}  // namespace qel::app
