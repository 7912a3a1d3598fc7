#include "app/navigator.h"

#include <QCoreApplication>

#include <algorithm>

namespace qel::app {

Navigator::Navigator(QWidget* parent) : QStackedWidget(parent) {}

void Navigator::push(QWidget* page, std::function<void()> closed) {
  pages_.emplace_back(page, std::move(closed));
  addWidget(page);
  setCurrentWidget(page);
  page->setFocus();
}

void Navigator::close(QWidget* page) {
  auto it = std::find_if(pages_.begin(), pages_.end(), [&](auto& e) { return e.first == page; });
  if (it == pages_.end() || it == pages_.begin()) return;
  std::vector<std::pair<QWidget*, std::function<void()>>> gone(it, pages_.end());
  pages_.erase(it, pages_.end());
  setCurrentWidget(pages_.back().first);
  for (auto r = gone.rbegin(); r != gone.rend(); ++r) {
    removeWidget(r->first);
    r->first->deleteLater();
    if (r->second) r->second();
  }
}

QWidget* Navigator::top() const {
  return pages_.empty() ? nullptr : pages_.back().first;
}

Navigator* Navigator::of(QWidget* w) {
  for (; w; w = w->parentWidget()) {
    if (auto* n = qobject_cast<Navigator*>(w)) return n;
  }
  return nullptr;
}

std::function<void(int)>& processExit() {
  static std::function<void(int)> exit = [](int code) { QCoreApplication::exit(code); };
  return exit;
}

}  // namespace qel::app
