#include "express.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "expressview.h"
#include "theme.h"

namespace qel::app {

ExpressPlacement expressPlacement(int available_width) {
  const int p = std::clamp(int(std::lround(0.52 * available_width)), 640, 960);
  if (available_width - p >= 400) return {true, p, 0};
  return {false, available_width, 340};
}

bool expressOffered(const DeviceRecord& d, const QSet<QString>& unsupported) {
  return d.expressReady && !unsupported.contains(d.id);
}

std::optional<std::pair<QString, QString>> viewerForDevice(
    const std::vector<std::tuple<QString, QString, QString>>& tabs, const QString& device_id) {
  for (const auto& [device, session, url] : tabs) {
    if (device == device_id && !url.isEmpty()) return std::make_pair(session, url);
  }
  return std::nullopt;
}

ExpressPanel::ExpressPanel(std::function<void()> close, QWidget* parent) : QFrame(parent) {
  setObjectName("expressPanel");
  const ThemeColors c = themeColors();
  setStyleSheet(QString("QFrame#expressPanel { background: %1; border-radius: 12px; }")
                    .arg(themeCss(c.panel)));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(12, 10, 12, 12);
  v->setSpacing(6);
  auto* head = new QHBoxLayout;
  auto* bolt = new QLabel(QString::fromUtf8("⚡"), this);
  auto* title = new QLabel("Экспресс-доступ", this);
  title->setStyleSheet("font-weight: 700;");
  device_ = new QLabel(this);
  device_->setObjectName("expressDevice");
  device_->setStyleSheet(QString("color: %1;").arg(themeCss(c.text_muted)));
  device_->setMinimumWidth(1);
  auto* closeButton = new QToolButton(this);
  closeButton->setObjectName("expressClose");
  closeButton->setText(QString::fromUtf8("✕"));
  closeButton->setToolTip("Закрыть");
  closeButton->setAutoRaise(true);
  connect(closeButton, &QToolButton::clicked, this, [close] { close(); });
  head->addWidget(bolt);
  head->addWidget(title);
  head->addWidget(device_, 1);
  head->addWidget(closeButton);
  v->addLayout(head);
  auto* note = new QLabel(
      "Только предпросмотр. «Открыть» добавляет вкладку. Окон можно открыть несколько и "
      "переключаться между ними.",
      this);
  note->setWordWrap(true);
  note->setStyleSheet(QString("color: %1;").arg(themeCss(c.text_quiet)));
  v->addWidget(note);
  body_ = new QVBoxLayout;
  offline_ = new QLabel("Компьютер не в сети", this);
  offline_->setAlignment(Qt::AlignCenter);
  error_ = new QLabel(this);
  error_->setObjectName("expressError");
  error_->setProperty("role", "error");
  error_->setAlignment(Qt::AlignCenter);
  error_->setWordWrap(true);
  progress_ = new QWidget(this);
  progress_->setObjectName("expressProgress");
  auto* pv = new QVBoxLayout(progress_);
  auto* bar = new QProgressBar(progress_);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(160);
  pv->addStretch(1);
  pv->addWidget(bar, 0, Qt::AlignCenter);
  pv->addWidget(new QLabel("Подключение к панели задач…", progress_), 0, Qt::AlignCenter);
  pv->addStretch(1);
  for (QWidget* w : {static_cast<QWidget*>(offline_), static_cast<QWidget*>(error_), progress_})
    body_->addWidget(w, 1);
  v->addLayout(body_, 1);
}

void ExpressPanel::show(const DeviceRecord& device, const std::optional<QString>& error,
                        bool opening, ExpressView* view) {
  device_->setText(device_->fontMetrics().elidedText(deviceTitle(device), Qt::ElideRight,
                                                     std::max(40, device_->width())));
  const bool online = device.online();
  const bool showError = online && error.has_value();
  const bool showProgress = online && !showError && (opening || view == nullptr);
  const bool showView = online && !showError && !showProgress;
  offline_->setVisible(!online);
  error_->setVisible(showError);
  error_->setText(error.value_or(QString()));
  progress_->setVisible(showProgress);
  if (view != view_) {
    if (view_ && view_->parent() == this) view_->hide();
    view_ = view;
  }
  if (view_) {
    if (body_->indexOf(view_) < 0) {
      if (view_->parentWidget() != this) view_->setParent(this);
      body_->addWidget(view_, 1);
    }
    view_->setVisible(showView);
  }
  QFrame::show();
}

}  // namespace qel::app
