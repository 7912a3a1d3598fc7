#include "app/overlaydialog.h"
#include "app/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include "app/theme.h"

#include "app/theme.h"
namespace qel::app {
#include "app/theme.h"

#include "app/theme.h"
OverlayDialog::OverlayDialog(QWidget* owner, const QString& title, bool dismissible)
#include "app/theme.h"
    : QWidget(owner->window()), dismissible_(dismissible) {
#include "app/theme.h"
  setAttribute(Qt::WA_NoMousePropagation);
#include "app/theme.h"
  // The dialog sits on the window, beside the app's themed root: it takes the root's style.
#include "app/theme.h"
  for (QWidget* w = owner; w; w = w->parentWidget()) {
#include "app/theme.h"
    if (!w->styleSheet().isEmpty()) {
#include "app/theme.h"
      setStyleSheet(w->styleSheet());
#include "app/theme.h"
      break;
#include "app/theme.h"
    }
#include "app/theme.h"
  }
#include "app/theme.h"
  setFocusPolicy(Qt::StrongFocus);
#include "app/theme.h"
  card_ = new QFrame(this);
#include "app/theme.h"
  card_->setObjectName("dialogCard");
#include "app/theme.h"
  card_->setStyleSheet("QFrame#dialogCard { background: white; border-radius: 16px; }");
#include "app/theme.h"
  auto* shadow = new QGraphicsDropShadowEffect(card_);
#include "app/theme.h"
  shadow->setBlurRadius(24);
#include "app/theme.h"
  shadow->setOffset(0, 4);
#include "app/theme.h"
  shadow->setColor(QColor(0, 0, 0, 60));
#include "app/theme.h"
  card_->setGraphicsEffect(shadow);
#include "app/theme.h"
  auto* v = new QVBoxLayout(card_);
#include "app/theme.h"
  v->setContentsMargins(24, 20, 24, 16);
#include "app/theme.h"
  v->setSpacing(16);
#include "app/theme.h"
  title_ = new QLabel(title, card_);
#include "app/theme.h"
  title_->setObjectName("dialogTitle");
#include "app/theme.h"
  title_->setProperty("role", "title");
#include "app/theme.h"
  title_->setVisible(!title.isEmpty());
#include "app/theme.h"
  v->addWidget(title_);
#include "app/theme.h"
  content_ = new QVBoxLayout();
#include "app/theme.h"
  content_->setSpacing(10);
#include "app/theme.h"
  v->addLayout(content_, 1);
#include "app/theme.h"
  actions_ = new QHBoxLayout();
#include "app/theme.h"
  actions_->setSpacing(8);
#include "app/theme.h"
  v->addLayout(actions_);
#include "app/theme.h"
  parentWidget()->installEventFilter(this);
#include "app/theme.h"
  // A dialog of a page that is gone has nobody to answer: it closes without a result.
#include "app/theme.h"
  connect(owner, &QObject::destroyed, this, [this] {
#include "app/theme.h"
    done_ = true;
#include "app/theme.h"
    deleteLater();
#include "app/theme.h"
  });
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
void OverlayDialog::open() {
#include "app/theme.h"
  setGeometry(parentWidget()->rect());
#include "app/theme.h"
  raise();
#include "app/theme.h"
  show();
#include "app/theme.h"
  card_->adjustSize();
#include "app/theme.h"
  card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
#include "app/theme.h"
  setFocus();
#include "app/theme.h"
  focusNextChild();
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
void OverlayDialog::finish(bool accepted) {
#include "app/theme.h"
  if (done_) return;
#include "app/theme.h"
  done_ = true;
#include "app/theme.h"
  hide();
#include "app/theme.h"
  deleteLater();
#include "app/theme.h"
  emit finished(accepted);
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
bool OverlayDialog::eventFilter(QObject* watched, QEvent* event) {
#include "app/theme.h"
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
#include "app/theme.h"
    setGeometry(parentWidget()->rect());
#include "app/theme.h"
    card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
#include "app/theme.h"
  }
#include "app/theme.h"
  return QWidget::eventFilter(watched, event);
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
void OverlayDialog::mousePressEvent(QMouseEvent* event) {
#include "app/theme.h"
  // The card takes its own clicks; what reaches here hit the shade.
#include "app/theme.h"
  if (dismissible_ && !card_->geometry().contains(event->position().toPoint())) finish(false);
#include "app/theme.h"
  event->accept();
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
void OverlayDialog::keyPressEvent(QKeyEvent* event) {
#include "app/theme.h"
  if (event->key() == Qt::Key_Escape) {
#include "app/theme.h"
    if (dismissible_) finish(false);
#include "app/theme.h"
    event->accept();
#include "app/theme.h"
    return;
#include "app/theme.h"
  }
#include "app/theme.h"
  QWidget::keyPressEvent(event);
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
void OverlayDialog::paintEvent(QPaintEvent*) {
#include "app/theme.h"
  QPainter p(this);
#include "app/theme.h"
  p.fillRect(rect(), QColor(0, 0, 0, 90));
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
OverlayDialog* askConfirm(QWidget* owner, const QString& title, const QString& text,
#include "app/theme.h"
                          const QString& yes, std::function<void(bool)> done) {
#include "app/theme.h"
  auto* d = new OverlayDialog(owner, title, true);
#include "app/theme.h"
  d->setObjectName("confirm");
#include "app/theme.h"
  auto* label = new QLabel(text, d->card());
#include "app/theme.h"
  label->setObjectName("confirmText");
#include "app/theme.h"
  label->setWordWrap(true);
#include "app/theme.h"
  label->setMaximumWidth(420);
#include "app/theme.h"
  d->content()->addWidget(label);
#include "app/theme.h"
  d->actions()->addStretch(1);
#include "app/theme.h"
  auto* no = roleButton("Отмена", "text", "no", d->card());
#include "app/theme.h"
  auto* ok = roleButton(yes, "filled", "yes", d->card());
#include "app/theme.h"
  d->actions()->addWidget(no);
#include "app/theme.h"
  d->actions()->addWidget(ok);
#include "app/theme.h"
  QObject::connect(no, &QPushButton::clicked, d, [d] { d->finish(false); });
#include "app/theme.h"
  QObject::connect(ok, &QPushButton::clicked, d, [d] { d->finish(true); });
#include "app/theme.h"
  QObject::connect(d, &OverlayDialog::finished, d, std::move(done));
#include "app/theme.h"
  d->open();
#include "app/theme.h"
  return d;
#include "app/theme.h"
}
#include "app/theme.h"

#include "app/theme.h"
}  // namespace qel::app
