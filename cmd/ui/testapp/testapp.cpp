// The test UI library: fills the content area, asks the window channel a few things, and writes
// what it saw to $QEL_TESTAPP_OUT, one "key value" line each; once the window is shown it saves
// a picture of the screen to $QEL_TESTAPP_SHOT.
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <string>

#include "uichannel/entry.h"
#include "uichannel/window_channel.h"

namespace {

using namespace qel::uichannel;

void note(const std::string& line) {
  if (const char* p = std::getenv("QEL_TESTAPP_OUT"))
    std::ofstream(p, std::ios::app) << line << "\n";
}

std::string describe(const MethodReply& r) {
  switch (r.kind) {
    case MethodReply::Kind::kNotImplemented:
      return "not_implemented";
    case MethodReply::Kind::kError:
      return "error:" + r.error.code;
    case MethodReply::Kind::kSuccess:
      break;
  }
  if (auto* i = r.result.Get<std::int64_t>()) return "id:" + std::to_string(*i);
  if (auto* m = r.result.Get<ValueMap>()) {
    auto it = m->find("state");
    if (it != m->end() && it->second.Get<std::string>()) return *it->second.Get<std::string>();
  }
  if (auto* l = r.result.Get<ValueList>()) return "list:" + std::to_string(l->size());
  return "ok";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qel_app_start(const AppHost* host, int argc,
                                                                    const char* const* argv) {
  if (!host || host->abi != kAppAbi || !host->content || !host->channel) return 2;
  std::string args;
  for (int i = 0; i < argc; i++) args += std::string(i ? " " : "") + argv[i];
  note("args " + args);
  auto* layout = new QVBoxLayout(host->content);
  auto* label = new QLabel(QStringLiteral("Тестовый интерфейс QEL"), host->content);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet("background: #1d6fb8; color: white; font-size: 40px;");
  layout->addWidget(label);

  WindowChannel* ch = host->channel;
  auto ask = [ch](const char* method, Value args) {
    ch->InvokeMethod(method, std::move(args), [method](const MethodReply& r) {
      note(std::string(method) + " " + describe(r));
    });
  };
  ask("engineStatus", Value());
  ask("createVideoTexture", Value());
  ask("hiddenPaths", Value(ValueList{Value("/"), Value("/nonexistent")}));
  ask("setFullscreen", Value(3));
  ask("noSuchMethod", Value());

  QWidget* window = host->content->window();
  QTimer::singleShot(1500, window, [window] {
    if (const char* shot = std::getenv("QEL_TESTAPP_SHOT")) {
      QGuiApplication::primaryScreen()->grabWindow(0).save(shot, "PNG");
    }
    note("window " + window->windowTitle().toStdString() + " " + std::to_string(window->width()) +
         "x" + std::to_string(window->height()) +
         (window->isMaximized() ? " maximized" : " normal"));
  });
  return 0;
}
