#include "spinner.h"

#include <QPainter>
#include <QVariantAnimation>

namespace qel::app {

Spinner::Spinner(int diameter, QColor colour, QWidget* parent)
    : QWidget(parent), colour_(colour), turn_(new QVariantAnimation(this)) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  turn_->setStartValue(0);
  turn_->setEndValue(360);
  turn_->setDuration(1000);
  turn_->setLoopCount(-1);
  connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toInt();
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal pen = std::max(2.0, width() / 8.0);
  const QRectF r = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
  QColor track = colour_;
  track.setAlpha(50);
  p.setPen(QPen(track, pen));
  p.drawEllipse(r);
  p.setPen(QPen(colour_, pen, Qt::SolidLine, Qt::RoundCap));
  // Qt counts angles in sixteenths of a degree, counter-clockwise: the arc turns clockwise.
  p.drawArc(r, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent*) {
  turn_->start();
}

void Spinner::hideEvent(QHideEvent*) {
  turn_->stop();
}

}  // namespace qel::app
