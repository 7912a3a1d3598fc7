#include "app/placeholders.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/navigator.h"

namespace qel::app {

namespace {

void fill(QWidget* page, const QString& heading, const QString& line) {
  auto* v = new QVBoxLayout(page);
  v->addStretch(1);
  auto* h = new QLabel(heading, page);
  h->setProperty("role", "headline");
  h->setAlignment(Qt::AlignCenter);
  auto* l = new QLabel(line, page);
  l->setObjectName("note");
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  auto* back = new QPushButton("Назад", page);
  back->setObjectName("back");
  back->setProperty("role", "text");
  QObject::connect(back, &QPushButton::clicked, page, [page] {
    if (auto* nav = Navigator::of(page)) nav->close(page);
  });
  v->addWidget(h);
  v->addWidget(l);
  v->addWidget(back, 0, Qt::AlignCenter);
  v->addStretch(1);
}

}  // namespace

GuestPlaceholderPage::GuestPlaceholderPage(const QString& server, QWidget* parent)
    : QWidget(parent) {
  setObjectName("GuestPlaceholderPage");
  setProperty("server", server);
  fill(this, "Гость", "Гостевой вход в этой версии ещё не работает.");
}

}  // namespace qel::app
