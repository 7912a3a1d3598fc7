// A fake local viewer for the UI tests: a websocket server on 127.0.0.1 that records what its
// clients send and can send to them, close them, or stop.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/viewerhub.h"
#include "uichannel/window_channel.h"

namespace qel::app::testutil {

// A local viewer on 127.0.0.1: accepts websockets, records what they send, and can drop them.
class FakeViewer {
 public:
  explicit FakeViewer(quint16 port = 0)
      : server_(QStringLiteral("fake-viewer"), QWebSocketServer::NonSecureMode) {
    listen(port);
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
      while (QWebSocket* ws = server_.nextPendingConnection()) {
        ++accepted_;
        clients_.push_back(ws);
        QObject::connect(ws, &QWebSocket::textMessageReceived,
                         [this](const QString& t) { texts_.push_back(t); });
        QObject::connect(ws, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& b) { binaries_.push_back(b); });
        QObject::connect(ws, &QWebSocket::pong,
                         [this](quint64, const QByteArray& p) { pongs_.push_back(p); });
        QObject::connect(ws, &QWebSocket::disconnected, [this, ws] {
          std::erase(clients_, ws);
          ws->deleteLater();
        });
      }
    });
  }
  // The sockets still open go with this object, their handlers (which use its members) first:
  // a socket that reports its end while this object goes would touch members already gone.
  ~FakeViewer() {
    for (QWebSocket* ws : clients_) {
      QObject::disconnect(ws, nullptr, nullptr, nullptr);
      delete ws;
    }
  }
  FakeViewer(const FakeViewer&) = delete;
  FakeViewer& operator=(const FakeViewer&) = delete;
  void listen(quint16 port) { ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, port)); }
  void stop() {
    server_.close();
    for (QWebSocket* ws : clients_) ws->abort();
  }
  QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()); }
  quint16 port() const { return server_.serverPort(); }
  int accepted() const { return accepted_; }
  int open() const { return static_cast<int>(clients_.size()); }
  void broadcastText(const QString& t) {
    for (QWebSocket* ws : clients_) ws->sendTextMessage(t);
  }
  void broadcastBinary(const QByteArray& b) {
    for (QWebSocket* ws : clients_) ws->sendBinaryMessage(b);
  }
  // Waits (at most ms) until every client has taken all that was sent to it before: a client
  // answers a ping only after the messages ahead of it, which its socket delivers as it reads.
  bool sync(int ms = 10000) {
    std::vector<QByteArray> want;
    for (QWebSocket* ws : clients_) {
      want.push_back("sync-" + QByteArray::number(++pinged_));
      ws->ping(want.back());
    }
    QElapsedTimer t;
    t.start();
    auto answered = [&] {
      for (const QByteArray& w : want)
        if (std::find(pongs_.begin(), pongs_.end(), w) == pongs_.end()) return false;
      return true;
    };
    while (!answered() && t.elapsed() < ms) QTest::qWait(2);
    return answered();
  }
  void closeAll() {
    for (QWebSocket* ws : std::vector<QWebSocket*>(clients_)) ws->close();
  }
  const std::vector<QString>& texts() const { return texts_; }
  const std::vector<QByteArray>& binaries() const { return binaries_; }

 private:
  QWebSocketServer server_;
  std::vector<QWebSocket*> clients_;
  std::vector<QString> texts_;
  std::vector<QByteArray> binaries_;
  std::vector<QByteArray> pongs_;
  int accepted_ = 0;
  int pinged_ = 0;
};

// The runner's window channel as a test sees it: every call recorded, all answered with success.
// Installed as the process's window channel for its life.
struct RecordingWindow {
  uichannel::WindowChannel channel;
  std::vector<uichannel::MethodCall> calls;
  RecordingWindow() {
    channel.SetMethodHandler([this](const uichannel::MethodCall& c) {
      calls.push_back(c);
      return uichannel::MethodReply::Success();
    });
    setWindowChannel(&channel);
  }
  ~RecordingWindow() { setWindowChannel(nullptr); }
  std::vector<std::string> take() {
    std::vector<std::string> m;
    for (auto& c : calls) m.push_back(c.method);
    calls.clear();
    return m;
  }
  // The last rectangle reported, as x, y, w, h.
  std::optional<std::array<int, 4>> lastRect() const {
    std::optional<std::array<int, 4>> r;
    for (auto& c : calls) {
      if (c.method != "remoteCursorRect") continue;
      auto* m = c.args.Get<uichannel::ValueMap>();
      auto get = [&](const char* k) { return *m->at(k).Get<std::int32_t>(); };
      r = std::array<int, 4>{get("x"), get("y"), get("w"), get("h")};
    }
    return r;
  }
};

}  // namespace qel::app::testutil
