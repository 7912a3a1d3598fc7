// A check of the UI's laid-out widgets, shared by the UI's tests and the walks through the
// program: text that gets less height than it needs is cut at its top and bottom.
#pragma once

#include <QAbstractScrollArea>
#include <QLabel>
#include <QRect>
#include <QStringList>
#include <QWidget>

namespace qel::app::testutil {

// The shown labels under root whose text is cut: a label given less height than its text needs,
// or one that a widget around it cuts at the top or bottom (up to the viewport of a scrolling
// area, whose content may scroll away). Each as "name «text»: why".
inline QStringList clippedLabels(QWidget* root) {
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisible() || l->text().trimmed().isEmpty()) continue;
    const QString what = (l->objectName().isEmpty() ? QString("label") : l->objectName()) + " «" +
                         l->text().left(40) + "»: ";
    const int needs = l->wordWrap() ? l->heightForWidth(l->width()) : l->minimumSizeHint().height();
    if (l->height() < needs) {
      out << what + QString("%1 px high, its text needs %2").arg(l->height()).arg(needs);
      continue;
    }
    QRect r = l->rect();
    for (QWidget *w = l, *p = l->parentWidget(); p && w != root; w = p, p = p->parentWidget()) {
      r.translate(w->pos());
      auto* scroll = qobject_cast<QAbstractScrollArea*>(p->parentWidget());
      if (scroll && scroll->viewport() == p) break;
      if (r.top() < 0 || r.bottom() >= p->height()) {
        out << what + QString("rows %1..%2 of %3 «%4», %5 px high")
                          .arg(r.top())
                          .arg(r.bottom())
                          .arg(p->metaObject()->className(), p->objectName())
                          .arg(p->height());
        break;
      }
      if (p->isWindow()) break;
    }
  }
  return out;
}

}  // namespace qel::app::testutil
