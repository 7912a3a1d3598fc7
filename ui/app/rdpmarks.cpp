#include "app/rdpmarks.h"

#include <QTimer>

#include <utility>

namespace qel::app {

QMap<QString, QString> rdpMarksStillOpen(const QMap<QString, QString>& marks,
                                         const QSet<QString>& open) {
  QMap<QString, QString> kept;
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    if (open.contains(it.value())) kept.insert(it.key(), it.value());
  }
  return kept;
}

RdpMarks::RdpMarks(std::function<void()> poll, std::chrono::milliseconds period, QObject* parent)
    : QObject(parent), poll_(std::move(poll)), period_(period) {}

void RdpMarks::mark(const QString& device_id, const QString& session_id) {
  marks_.insert(device_id, session_id);
  if (watch_) return;
  watch_ = new QTimer(this);
  watch_->setInterval(period_);
  connect(watch_, &QTimer::timeout, this, [this] { check(); });
  watch_->start();
}

void RdpMarks::unmark(const QString& device_id) {
  marks_.remove(device_id);
}

bool RdpMarks::keepOpen(const QSet<QString>& open) {
  QMap<QString, QString> kept = rdpMarksStillOpen(marks_, open);
  if (kept.size() == marks_.size()) return false;
  marks_ = std::move(kept);
  return true;
}

void RdpMarks::check() {
  if (marks_.isEmpty()) {
    delete watch_;
    watch_ = nullptr;
    return;
  }
  poll_();
}

}  // namespace qel::app
