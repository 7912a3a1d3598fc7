#include "app/apps.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/loginpage.h"
#include "app/navigator.h"
#include "app/supportscreen.h"
#include "app/theme.h"

namespace qel::app {

namespace {

void fillWith(QWidget* parent, QWidget* child) {
  auto* v = new QVBoxLayout(parent);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(child);
}

}  // namespace

QelApp::QelApp(const EngineNotice& engine, QWidget* parent)
    : QWidget(parent), nav_(new Navigator(this)) {
  setObjectName("QelApp");
  setWindowTitle("QEL.Gateway");
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  applyTheme(this);
  fillWith(this, nav_);
  if (engine.foreign()) {
    auto* blocked = new QLabel(engine.message);
    blocked->setObjectName("engineBlocked");
    blocked->setAlignment(Qt::AlignCenter);
    blocked->setWordWrap(true);
    nav_->push(blocked);
    return;
  }
  nav_->push(new LoginPage());
}

SupportScreenApp::SupportScreenApp(const ScreenViewerLaunch& launch, QWidget* parent)
    : QWidget(parent) {
  setObjectName("SupportScreenApp");
  setWindowTitle("QEL Screen");
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  applyTheme(this);
  if (launch.ok()) {
    page_ = new SupportScreenPage(launch.end_url, launch.ws_url);
    fillWith(this, page_);
  } else {
    fillWith(this, new SupportScreenError(launch.error));
  }
}

void SupportScreenApp::watchWindow() {
  if (page_ && window() != this) window()->installEventFilter(this);
}

bool SupportScreenApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close || watched != window() || may_close_ || !page_) {
    return QWidget::eventFilter(watched, event);
  }
  event->ignore();
  QPointer<QWidget> w = window();
  page_->state()->endViewer([this, w] {
    may_close_ = true;
    QTimer::singleShot(0, this, [w] {
      if (w) w->close();
    });
  });
  return true;
}

QWidget* startApp(QWidget* content, const QStringList& args, const EngineNotice& engine) {
  rememberUiClient();
  std::optional<ScreenViewerLaunch> launch = screenViewerLaunch(args);
  QWidget* root = launch ? static_cast<QWidget*>(new SupportScreenApp(*launch))
                         : static_cast<QWidget*>(new QelApp(engine));
  QLayout* layout = content->layout();
  if (!layout) {
    fillWith(content, root);
  } else {
    layout->addWidget(root);
  }
  if (auto* support = qobject_cast<SupportScreenApp*>(root)) support->watchWindow();
  return root;
}

}  // namespace qel::app
