// Test helpers of the UI: a window that hosts the app as the runner does, a fake engine on a
// loopback port, and bounded waits that keep the event loop running.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "screen/protocol/frame.h"
#include "uichannel/window_channel.h"

class QTcpServer;
class QTcpSocket;

namespace qel::app::testutil {

// The text as UTF-8, for test expectations.
inline std::string s(const QString& q) {
  return q.toStdString();
}

// Runs the event loop until ready() holds or ms pass; gives ready()'s last value.
bool waitFor(const std::function<bool()>& ready, int ms = 5000);

// Screen messages framed by the UI, each read back whole with the protocol's frame reader (a
// frame that does not read, or leaves bytes over, fails the test).
std::vector<screen::Msg> readFrames(const std::vector<QByteArray>& frames);

// A top-level window with a content widget, filled by qel_app_start with the arguments.
class TestHost {
 public:
  explicit TestHost(const QStringList& args, QSize size = {1280, 720},
                    uichannel::WindowChannel* channel = nullptr);
  QWidget& window() { return window_; }
  int result() const { return result_; }
  template <class T>
  T* find(const QString& name) const {
    return window_.findChild<T*>(name);
  }

 private:
  QWidget window_;
  int result_ = -1;
};

// One request as the fake engine received it.
struct SeenRequest {
  QString method, path;
  QMap<QString, QString> headers;  // names lower-case
  QByteArray body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
  QJsonObject json() const;
};

// An answer of the fake engine: status, body, content type; hold: no answer until release (the
// connection stays open); delay_ms: answer after that long.
struct Answer {
  int status = 200;
  QByteArray body = "{}";
  QByteArray content_type = "application/json";
  bool hold = false;
  int delay_ms = 0;
};

// An HTTP/1.1 server on 127.0.0.1 answering from a table of "METHOD /path" (query left out).
// Unknown routes answer 404 with a plain-text body, as the engine's router does.
class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  QString base() const;
  void on(const QString& route, Answer a);
  // Answers the requests of route held so far with its answer now (one that holds: none).
  void release(const QString& route);
  const QList<SeenRequest>& requests() const { return seen_; }
  QList<SeenRequest> requests(const QString& route) const;
  int connections() const { return connections_; }

 private:
  void serve(QTcpSocket* s, int id);
  void answer(QTcpSocket* s, const Answer& a);

  std::unique_ptr<QTcpServer> server_;
  QMap<QString, Answer> answers_;
  QList<std::pair<QPointer<QTcpSocket>, QString>> held_;  // socket, route
  QList<SeenRequest> seen_;
  int connections_ = 0;
};

// Points the engine client at base with waits mapped by wait; restores the defaults on exit.
class EngineAt {
 public:
  explicit EngineAt(const QString& base,
                    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait = {});
  ~EngineAt();
};

// Records the process exit codes the app asks for instead of ending the test.
class ExitRecorder {
 public:
  ExitRecorder();
  ~ExitRecorder();
  const QList<int>& codes() const { return codes_; }

 private:
  QList<int> codes_;
};

}  // namespace qel::app::testutil
