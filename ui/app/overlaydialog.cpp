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

namespace qel::app {

OverlayDialog::OverlayDialog(QWidget* owner, const QString& title, bool dismissible)
    : QWidget(owner->window()), dismissible_(dismissible) {
  setAttribute(Qt::WA_NoMousePropagation);
  // The dialog sits on the window, beside the app's themed root: it takes the root's style.
  for (QWidget* w = owner; w; w = w->parentWidget()) {
    if (!w->styleSheet().isEmpty()) {
      setStyleSheet(w->styleSheet());
      break;
    }
  }
  setFocusPolicy(Qt::StrongFocus);
  card_ = new QFrame(this);
  card_->setObjectName("dialogCard");
  card_->setStyleSheet(QString("QFrame#dialogCard { background: %1; border-radius: 16px; }")
                           .arg(themeCss(themeColors().card)));
  auto* shadow = new QGraphicsDropShadowEffect(card_);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 4);
  shadow->setColor(themeShade(60));
  card_->setGraphicsEffect(shadow);
  auto* v = new QVBoxLayout(card_);
  v->setContentsMargins(24, 20, 24, 16);
  v->setSpacing(16);
  title_ = new QLabel(title, card_);
  title_->setObjectName("dialogTitle");
  title_->setProperty("role", "title");
  title_->setVisible(!title.isEmpty());
  v->addWidget(title_);
  content_ = new QVBoxLayout();
  content_->setSpacing(10);
  v->addLayout(content_, 1);
  actions_ = new QHBoxLayout();
  actions_->setSpacing(8);
  v->addLayout(actions_);
  parentWidget()->installEventFilter(this);
  // A dialog of a page that is gone has nobody to answer: it closes without a result.
  connect(owner, &QObject::destroyed, this, [this] {
    done_ = true;
    deleteLater();
  });
}

void OverlayDialog::open() {
  setGeometry(parentWidget()->rect());
  raise();
  show();
  card_->adjustSize();
  card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
  setFocus();
  focusNextChild();
}

void OverlayDialog::finish(bool accepted) {
  if (done_) return;
  done_ = true;
  hide();
  deleteLater();
  emit finished(accepted);
}

bool OverlayDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    card_->move((width() - card_->width()) / 2, (height() - card_->height()) / 2);
  }
  return QWidget::eventFilter(watched, event);
}

void OverlayDialog::mousePressEvent(QMouseEvent* event) {
  // The card takes its own clicks; what reaches here hit the shade.
  if (dismissible_ && !card_->geometry().contains(event->position().toPoint())) finish(false);
  event->accept();
}

void OverlayDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (dismissible_) finish(false);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void OverlayDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), themeShade(90));
}

OverlayDialog* askConfirm(QWidget* owner, const QString& title, const QString& text,
                          const QString& yes, std::function<void(bool)> done) {
  auto* d = new OverlayDialog(owner, title, true);
  d->setObjectName("confirm");
  auto* label = new QLabel(text, d->card());
  label->setObjectName("confirmText");
  label->setWordWrap(true);
  label->setMaximumWidth(420);
  d->content()->addWidget(label);
  d->actions()->addStretch(1);
  auto* no = roleButton("Отмена", "text", "no", d->card());
  auto* ok = roleButton(yes, "filled", "yes", d->card());
  d->actions()->addWidget(no);
  d->actions()->addWidget(ok);
  QObject::connect(no, &QPushButton::clicked, d, [d] { d->finish(false); });
  QObject::connect(ok, &QPushButton::clicked, d, [d] { d->finish(true); });
  QObject::connect(d, &OverlayDialog::finished, d, std::move(done));
  d->open();
  return d;
}

}  // namespace qel::app
