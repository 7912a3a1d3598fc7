#include "app/app_testutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "app/engineclient.h"
#include "app/navigator.h"
#include "uichannel/entry.h"

#include <gtest/gtest.h>

namespace qel::app::testutil {

bool waitFor(const std::function<bool()>& ready, int ms) {
  return QTest::qWaitFor(ready, ms);
}

TestHost::TestHost(const QStringList& args, QSize size, uichannel::WindowChannel* channel) {
  window_.resize(size);
  auto* content = new QWidget(&window_);
  auto* v = new QVBoxLayout(&window_);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(content);
  std::vector<QByteArray> utf8;
  for (const QString& a : args) utf8.push_back(a.toUtf8());
  std::vector<const char*> argv;
  for (const QByteArray& a : utf8) argv.push_back(a.constData());
  uichannel::AppHost host;
  host.content = content;
  host.channel = channel;
  result_ = qel_app_start(&host, static_cast<int>(argv.size()), argv.data());
  window_.show();
}

QJsonObject SeenRequest::json() const {
  return QJsonDocument::fromJson(body).object();
}

FakeEngine::FakeEngine() : server_(std::make_unique<QTcpServer>()) {
  server_->listen(QHostAddress::LocalHost, 0);
  QObject::connect(server_.get(), &QTcpServer::newConnection, [this] {
    while (QTcpSocket* s = server_->nextPendingConnection()) serve(s, ++connections_);
  });
}

FakeEngine::~FakeEngine() = default;

QString FakeEngine::base() const {
  return QString("http://127.0.0.1:%1").arg(server_->serverPort());
}

void FakeEngine::on(const QString& route, Answer a) {
  answers_[route] = std::move(a);
}

QList<SeenRequest> FakeEngine::requests(const QString& route) const {
  QList<SeenRequest> out;
  for (const SeenRequest& r : seen_) {
    if (r.method + " " + r.path.section('?', 0, 0) == route) out << r;
  }
  return out;
}

void FakeEngine::serve(QTcpSocket* s, int id) {
  s->setParent(server_.get());
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, id, buffer] {
    buffer->append(s->readAll());
    for (;;) {
      qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      SeenRequest r;
      QList<QByteArray> lines = buffer->left(end).split('\n');
      QList<QByteArray> start = lines.value(0).trimmed().split(' ');
      r.method = QString::fromLatin1(start.value(0));
      r.path = QString::fromLatin1(start.value(1));
      for (qsizetype i = 1; i < lines.size(); i++) {
        qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
          r.headers[QString::fromLatin1(lines[i].left(colon)).toLower()] =
              QString::fromUtf8(lines[i].mid(colon + 1).trimmed());
        }
      }
      qsizetype length = r.headers.value("content-length", "0").toLongLong();
      if (buffer->size() < end + 4 + length) return;
      r.body = buffer->mid(end + 4, length);
      buffer->remove(0, end + 4 + length);
      r.connection = id;
      seen_ << r;
      QString route = r.method + " " + r.path.section('?', 0, 0);
      Answer a = answers_.value(route, Answer{404, "404 page not found\n", "text/plain", false, 0});
      if (a.hold) {
        held_.append({QPointer<QTcpSocket>(s), route});
        continue;
      }
      answer(s, a);
    }
  });
}

void FakeEngine::answer(QTcpSocket* s, const Answer& a) {
  QByteArray reply =
      "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: " + a.content_type +
      "\r\nContent-Length: " + QByteArray::number(a.body.size()) + "\r\n\r\n" + a.body;
  QPointer<QTcpSocket> sock(s);
  QTimer::singleShot(a.delay_ms, server_.get(), [sock, reply] {
    if (sock) sock->write(reply);
  });
}

void FakeEngine::release(const QString& route) {
  const Answer a = answers_.value(route);
  if (a.hold) return;
  for (qsizetype i = 0; i < held_.size();) {
    if (held_[i].second != route) {
      i++;
      continue;
    }
    if (QTcpSocket* s = held_[i].first) answer(s, a);
    held_.removeAt(i);
  }
}

EngineAt::EngineAt(const QString& base,
                   std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait) {
  engineSettings().base = base;
  engineSettings().wait = std::move(wait);
}

EngineAt::~EngineAt() {
  engineSettings() = EngineSettings{};
}

ExitRecorder::ExitRecorder() {
  processExit() = [this](int code) { codes_ << code; };
}

ExitRecorder::~ExitRecorder() {
  processExit() = [](int code) { QCoreApplication::exit(code); };
}

std::vector<screen::Msg> readFrames(const std::vector<QByteArray>& frames) {
  std::vector<screen::Msg> out;
  for (const QByteArray& f : frames) {
    Bytes bytes(f.begin(), f.end());
    BytesReader r(bytes);
    auto m = screen::ReadMsg(r);
    EXPECT_TRUE(m) << "frame does not read";
    EXPECT_EQ(r.Remaining(), 0u) << "bytes after the frame";
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace qel::app::testutil
