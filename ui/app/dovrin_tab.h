// The companion product's tab of the workbench: the seat test that decides whether the tab is
// offered, and the tab page, which asks the engine whether the companion must be installed or
// updated, offers that, has the engine start the installer, re-checks every 4 s until the
// companion is ready and then shows the companion's home page filling the tab.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace qel::app {

using namespace std::chrono_literals;

// True only when the seat answer's installed and enabled are both the JSON value true.
bool dovrinSeatAllowsTab(const QJsonObject& seat);
// True for the setup actions "install" and "update".
bool dovrinSetupOffersInstall(const QString& action);

inline constexpr std::chrono::milliseconds kDovrinCheckWait = 20s;
inline constexpr std::chrono::milliseconds kDovrinLaunchWait = 180s;
inline constexpr std::chrono::milliseconds kDovrinWatchPeriod = 4s;

// Starts a periodic timer calling tick every period; destroying the returned object stops it.
using PeriodicTimer =
    std::function<std::unique_ptr<QObject>(std::chrono::milliseconds, std::function<void()>)>;
// A QTimer on the UI's event loop.
PeriodicTimer qtPeriodicTimer();

// What fills the tab once the companion is ready: the companion's home page.
using DovrinHomeFactory = std::function<QWidget*(QWidget* parent)>;
DovrinHomeFactory& dovrinHomeFactory();

class DovrinTab : public QWidget {
  Q_OBJECT
 public:
  explicit DovrinTab(QWidget* parent = nullptr);
  // With the watch's timer given (tests tick it by hand).
  DovrinTab(PeriodicTimer timer, QWidget* parent);
  ~DovrinTab() override;

  // The state, for the views and tests.
  const QString& action() const { return action_; }
  bool launching() const { return launching_; }
  const std::optional<QString>& error() const { return error_; }
  bool watching() const { return watch_ != nullptr; }

 private:
  void refresh(bool silent = false);
  void armWatch();
  void launch();
  void render();

  PeriodicTimer timer_;
  QString action_;
  bool launching_ = false;
  std::optional<QString> error_;
  std::unique_ptr<QObject> watch_;

  QWidget* sheet_ = nullptr;
  QStackedWidget* views_ = nullptr;
  QWidget* progress_ = nullptr;
  QWidget* message_ = nullptr;
  QLabel* message_text_ = nullptr;
  QPushButton* retry_ = nullptr;
  QWidget* offer_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* confirm_ = nullptr;
  QLabel* offer_error_ = nullptr;
  QPushButton* launch_ = nullptr;
  QWidget* home_ = nullptr;
};

}  // namespace qel::app
