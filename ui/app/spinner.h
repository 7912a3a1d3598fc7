// A small circular progress indicator: an arc turning once a second while it is shown. Busy
// buttons and the connection notice card show it where their work is under way.
#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace qel::app {

class Spinner : public QWidget {
 public:
  // diameter: the indicator's size in pixels; colour: the arc's colour.
  Spinner(int diameter, QColor colour, QWidget* parent = nullptr);
  // The arc's start angle now, in degrees (it moves while the indicator is shown).
  int angle() const { return angle_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QColor colour_;
  int angle_ = 0;
  QVariantAnimation* turn_;
};

}  // namespace qel::app
