#include "app/supportscreen.h"

#include <QLabel>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/engineclient.h"
#include "app/navigator.h"
#include "app/screenpage.h"

namespace qel::app {

SupportScreenError::SupportScreenError(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName("SupportScreenError");
  auto* v = new QVBoxLayout(this);
  auto* l = new QLabel(text.isEmpty() ? QString("Сеанс не открылся.") : text, this);
  l->setObjectName("text");
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  v->addWidget(l);
}

SupportScreenPageState::SupportScreenPageState(QString end_url, QObject* parent)
    : QObject(parent), end_url_(std::move(end_url)) {}

void SupportScreenPageState::endViewer(std::function<void()> done) {
  if (ended_) {
    if (running_) {
      waiting_.push_back(std::move(done));
    } else {
      done();
    }
    return;
  }
  ended_ = true;
  QUrl url(end_url_, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) {
    done();
    return;
  }
  running_ = true;
  waiting_.push_back(std::move(done));
  static const QByteArray kEmpty;
  QNetworkReply* reply = sendOnce("POST", url.toString(QUrl::FullyEncoded), &kEmpty, nullptr);
  // 3 s to connect, then 3 s for the reply to begin; its status and body are not read.
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  timer->start(engineWait(std::chrono::seconds(3)));
  connect(reply, &QNetworkReply::requestSent, timer,
          [timer] { timer->start(engineWait(std::chrono::seconds(3))); });
  connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
  connect(reply, &QNetworkReply::metaDataChanged, reply, &QNetworkReply::abort);
  connect(reply, &QNetworkReply::finished, this, [this] { over(); });
}

void SupportScreenPageState::over() {
  running_ = false;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) w();
}

void SupportScreenPageState::finish() {
  endViewer([] { processExit()(0); });
}

SupportScreenPage::SupportScreenPage(const QString& end_url, const QString& ws_url, QWidget* parent)
    : QWidget(parent), state_(new SupportScreenPageState(end_url, this)) {
  setObjectName("SupportScreenPage");
  setProperty("ws_url", ws_url);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  ScreenPageParams params;
  params.title = QStringLiteral("Экран");
  params.viewerUrl = ws_url;
  params.host = std::make_shared<SessionHost>();
  params.onEnd = [this] { state_->finish(); };
  params.ownBar = true;
  screen_ = new ScreenPage(std::move(params), this);
  v->addWidget(screen_, 1);
}

}  // namespace qel::app
