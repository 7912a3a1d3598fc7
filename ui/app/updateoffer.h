// The client update offer of the page's header: the state the engine reports for the UI
// update, the run of the update that the button starts, and the end of the process once the
// update is staged or applied.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace qel::app {

class UpdateOffer {
 public:
  struct Calls {
    // Asks the engine for the update's state (probe: only look; apply: install it).
    std::function<void(bool probe, bool apply, std::function<void(const QJsonObject&)> done)>
        status;
    // Ends the process (the runner then starts the staged UI).
    std::function<void()> exit;
    // After every change of the state.
    std::function<void()> changed;
  };
  explicit UpdateOffer(Calls calls);

  const QString& state() const { return state_; }
  bool running() const { return running_; }
  // The button's text, or none when there is nothing to offer.
  std::optional<QString> buttonText() const;

  // Looks whether an update is there.
  void probe();
  // Runs the update.
  void run();

 private:
  Calls calls_;
  QString state_;
  bool running_ = false;
};

}  // namespace qel::app
