// The companion seat: whether the engine's seat answer allows the companion tab, the failed
// queries it tolerates, and the UI-host role claimed again and again while the tab is allowed
// and given back when it is not.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class QTimer;

namespace qel::app {

class CompanionSeat : public QObject {
 public:
  struct Calls {
    // Asks the engine for the seat; its answer goes to answered or failed.
    std::function<void()> query;
    // Take and give back the UI-host role.
    std::function<void()> claim, release;
    // After every answer that decided the tab (allowed or not, changed or not).
    std::function<void()> decided;
  };
  struct Periods {
    std::chrono::milliseconds poll{15000}, claim{2000};
  };
  // Failed queries in a row that still leave the tab as it is.
  static constexpr int kToleratedFailures = 2;

  CompanionSeat(Calls calls, Periods periods, QObject* parent = nullptr);

  bool allowed() const { return allowed_; }
  int failures() const { return failures_; }
  bool claiming() const { return claim_timer_ != nullptr; }

  // Queries now and then every poll period.
  void start();
  void query() { calls_.query(); }
  // A seat answer: whether it allows the tab.
  void answered(bool allows);
  // A failed query: the third in a row takes the tab away.
  void failed();
  // The page goes: no more queries or claims, and the role is given back.
  void stop();

 private:
  void decide(bool allowed);

  Calls calls_;
  Periods periods_;
  bool allowed_ = false;
  int failures_ = 0;
  QTimer* poll_timer_ = nullptr;
  QTimer* claim_timer_ = nullptr;
};

}  // namespace qel::app
