// The dialog that installs the host agent on this PC or removes it, through the engine: asks
// whether the agent service is installed, offers the install or the removal, and shows the
// outcome. The engine runs the job in an elevated copy of itself; the dialog only waits. A click
// beside it never closes it; "Закрыть" does, except while the engine works.
#pragma once

#include <QString>

#include <optional>

#include "app/overlaydialog.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace qel::app {

class AgentInstallDialog : public OverlayDialog {
  Q_OBJECT
 public:
  // Covers owner's window; goes away with owner.
  explicit AgentInstallDialog(QWidget* owner);

  // Asks the engine for the agent's state (run on opening).
  void load();
  // Runs the install; the result replaces the state.
  void install();
  // Asks for confirmation, then runs the removal.
  void uninstall();

  bool loading() const { return loading_; }
  bool busy() const { return installing_ || uninstalling_; }
  bool installed() const { return installed_; }
  const std::optional<QString>& result() const { return result_; }

 private:
  void render();

  bool loading_ = true, installing_ = false, uninstalling_ = false;
  bool status_known_ = false, installed_ = false;
  QString status_line_;
  std::optional<QString> result_;
  bool over_ = false;  // the dialog has been closed

  QLabel *installed_line_, *status_, *progress_text_, *result_line_;
  QProgressBar* progress_;
  QPushButton *close_, *remove_, *install_;
};

// Opens the dialog over owner's window (deleted when it closes); the workbench's "Агент на этот
// ПК" button.
AgentInstallDialog* openAgentInstallDialog(QWidget* owner);

}  // namespace qel::app
