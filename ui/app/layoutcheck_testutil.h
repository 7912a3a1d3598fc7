// A check for tests and walks: the labels under a widget that are shown with less height than
// their text needs, their own or what their parents leave of it.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace qel::app::testutil {

// One line per visible text label under root whose shown height (its own, cut by every parent
// up to root) is below what its text needs at its width: "name «text» shown/needed".
inline QStringList clippedLabels(const QWidget* root) {
  QStringList out;
  for (const QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisible() || l->text().trimmed().isEmpty() || !l->pixmap().isNull()) continue;
    if (l->width() <= 0) continue;
    const int need = l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height();
    // What of the label its parents show.
    QRect shown = l->rect();
    for (const QWidget* w = l; w != root && w->parentWidget(); w = w->parentWidget()) {
      const QWidget* p = w->parentWidget();
      shown &= QRect(l->mapFrom(p, QPoint(0, 0)), p->size());
    }
    // Scrolled out of view sideways is not cut; a pixel of rounding is no clipping.
    if (shown.width() <= 0) continue;
    if (need <= 0 || shown.height() + 1 >= need) continue;
    out << QStringLiteral("%1 «%2» %3/%4")
               .arg(l->objectName(), l->text().left(40))
               .arg(shown.height())
               .arg(need);
  }
  return out;
}

}  // namespace qel::app::testutil
