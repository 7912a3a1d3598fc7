// qel_ui: the UI runner. Hands over to a staged UI update, finds or starts the engine, opens the
// main window and runs the UI library data/app.so in it.
#include <QApplication>
#include <QLibrary>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/msgbox.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "ui/mainwindow.h"
#include "ui/runner.h"
#include "uichannel/entry.h"

namespace {

// The engine's port; only tests move it (QEL_UI_ENGINE_PORT), so that parallel runs never meet
// on the real one.
std::uint16_t enginePort() {
  auto v = qel::platform::Getenv("QEL_UI_ENGINE_PORT");
  if (!v) return qel::ui::kEnginePort;
  char* end = nullptr;
  unsigned long p = std::strtoul(v->c_str(), &end, 10);
  if (end == v->c_str() || *end != 0 || p == 0 || p > 65535) return qel::ui::kEnginePort;
  return static_cast<std::uint16_t>(p);
}

const char* stateName(qel::ui::EngineState s) {
  switch (s) {
    case qel::ui::EngineState::kRunning:
      return "running";
    case qel::ui::EngineState::kForeign:
      return "foreign";
    case qel::ui::EngineState::kFailed:
      break;
  }
  return "failed";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel;
  Logger log = DefaultLogger();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ui::RunnerArgs ra = ui::ParseRunnerArgs(args);
  if (ra.help) {
    std::fwrite(ui::kUsage.data(), 1, ui::kUsage.size(), stdout);
    return 0;
  }
  // Without a desktop the window cannot open: said plainly before an engine is started.
  if (!platform::HasDesktop()) {
    std::fwrite(ui::kNoDesktop.data(), 1, ui::kNoDesktop.size(), stderr);
    return 1;
  }
  auto self = platform::ExecutablePath();
  std::filesystem::path selfPath = self ? *self : std::filesystem::path();

  if (!ra.skip_ui_apply && ui::LaunchStagedUiUpdate(selfPath, ra.args, log)) return 0;

  ui::EngineOptions eo;
  eo.port = enginePort();
  eo.engine = ui::EngineExePath(selfPath);
  ui::EngineStart engine = ui::EnsureEngine(eo, log);
  std::string problem = ui::EngineProblemText(engine.state, eo.port);
  if (engine.state == ui::EngineState::kFailed) {
    platform::ShowMessageBox("QEL", problem, platform::MessageButtons::kOk,
                             platform::MessageIcon::kError);
  }

  // The UI reads the user's local application data from the environment, as on Windows where the
  // variable is always set; here the platform answers it from its known folders, so the real
  // environment gets that value before the UI starts.
  if (auto local = platform::Getenv("LOCALAPPDATA")) (void)platform::Setenv("LOCALAPPDATA", *local);

  // Qt warns on every start without a runtime folder; the user's own private one is made.
  (void)platform::EnsureUserRuntimeDir();
  QApplication app(argc, argv);
  QApplication::setWindowIcon(ui::ApplicationIcon());
  std::shared_ptr<platform::Clipboard> clipboard = platform::NewSystemClipboard();
  auto* window = new ui::MainWindow(QString::fromStdString(ui::WindowTitle(ra)), clipboard);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->methods().SetEngineStatus(stateName(engine.state), problem);

  QLibrary lib(QString::fromStdString((selfPath.parent_path() / "data" / "app.so").string()));
  auto entry = reinterpret_cast<uichannel::AppEntry>(lib.resolve(uichannel::kAppEntrySymbol));
  if (!entry) {
    log.Error("ui library not loaded", {{"err", lib.errorString().toStdString()}});
    delete window;
    return 1;
  }
  uichannel::AppHost host;
  host.content = window->content();
  host.channel = &window->channel();
  host.textures = &window->textures();
  std::vector<const char*> cargs;
  for (const auto& a : ra.args) cargs.push_back(a.c_str());
  cargs.push_back(nullptr);
  if (int rc = entry(&host, static_cast<int>(ra.args.size()), cargs.data()); rc != 0) {
    log.Error("ui library refused to start", {{"code", rc}});
    delete window;
    return 1;
  }
  window->showMaximized();
  int rc = app.exec();
  // The window is gone; the engine this runner started ends with its process.
  return rc == 0 ? 0 : rc;
}
