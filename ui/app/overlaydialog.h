// A dialog drawn inside the app's window: a shade over the whole window with a card in its
// middle (title, content, an action bar). A click on the shade or Escape closes it with nothing
// when it is dismissible; a dialog that must not be lost ignores both.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QLabel;
class QVBoxLayout;

namespace qel::app {

class OverlayDialog : public QWidget {
  Q_OBJECT
 public:
  // Covers owner's window. The dialog goes away without a result when owner is destroyed.
  OverlayDialog(QWidget* owner, const QString& title, bool dismissible);

  QWidget* card() const { return card_; }
  QVBoxLayout* content() const { return content_; }
  // The action bar: widgets added before the stretch sit at its left end, after it at the right.
  QHBoxLayout* actions() const { return actions_; }
  QLabel* titleLabel() const { return title_; }
  bool dismissible() const { return dismissible_; }

  // Shows the dialog above everything else in the window.
  void open();
  // Closes the dialog: emits finished(accepted) once, then deletes it.
  void finish(bool accepted);

 signals:
  void finished(bool accepted);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QFrame* card_;
  QLabel* title_;
  QVBoxLayout* content_;
  QHBoxLayout* actions_;
  bool dismissible_;
  bool done_ = false;
};

// A yes-or-no question over owner's window ("confirm"): the text ("confirmText"), "Отмена"
// ("no") and a filled yes button ("yes"); a click outside counts as no. done(true) only for yes,
// never after owner is gone.
OverlayDialog* askConfirm(QWidget* owner, const QString& title, const QString& text,
                          const QString& yes, std::function<void(bool)> done);

}  // namespace qel::app
