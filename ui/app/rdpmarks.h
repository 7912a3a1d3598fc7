// The RDP marks of the device tiles: which device has an RDP window open (device id -> engine
// session id), and the watch that asks the engine which RDP sessions are still open while any
// device is marked.
#pragma once

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>

class QTimer;

namespace qel::app {

// The marks (device id -> session id) whose session is in open.
QMap<QString, QString> rdpMarksStillOpen(const QMap<QString, QString>& marks,
                                         const QSet<QString>& open);

class RdpMarks : public QObject {
 public:
  // poll asks the engine for its open RDP sessions and gives the answer to keepOpen; the watch
  // runs it every period while a device is marked.
  RdpMarks(std::function<void()> poll, std::chrono::milliseconds period, QObject* parent = nullptr);

  const QMap<QString, QString>& marks() const { return marks_; }
  bool contains(const QString& device_id) const { return marks_.contains(device_id); }
  bool watching() const { return watch_ != nullptr; }

  // Marks the device with its RDP session and starts the watch.
  void mark(const QString& device_id, const QString& session_id);
  void unmark(const QString& device_id);
  // The engine's open sessions: the marks of closed ones go; true when any went.
  bool keepOpen(const QSet<QString>& open);
  // One round of the watch: ends it when no device is marked, else polls.
  void check();

 private:
  std::function<void()> poll_;
  std::chrono::milliseconds period_;
  QMap<QString, QString> marks_;
  QTimer* watch_ = nullptr;
};

}  // namespace qel::app
