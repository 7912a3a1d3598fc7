#include "app/companionseat.h"

#include <QTimer>

#include <utility>

namespace qel::app {

CompanionSeat::CompanionSeat(Calls calls, Periods periods, QObject* parent)
    : QObject(parent), calls_(std::move(calls)), periods_(periods) {}

void CompanionSeat::start() {
  query();
  if (poll_timer_) return;
  poll_timer_ = new QTimer(this);
  poll_timer_->setInterval(periods_.poll);
  connect(poll_timer_, &QTimer::timeout, this, [this] { query(); });
  poll_timer_->start();
}

void CompanionSeat::answered(bool allows) {
  failures_ = 0;
  decide(allows);
}

void CompanionSeat::failed() {
  if (++failures_ > kToleratedFailures) decide(false);
}

void CompanionSeat::decide(bool allowed) {
  allowed_ = allowed;
  if (!allowed) {
    delete claim_timer_;
    claim_timer_ = nullptr;
    calls_.release();
  } else if (!claim_timer_) {
    calls_.claim();
    claim_timer_ = new QTimer(this);
    claim_timer_->setInterval(periods_.claim);
    connect(claim_timer_, &QTimer::timeout, this, [this] { calls_.claim(); });
    claim_timer_->start();
  }
  calls_.decided();
}

void CompanionSeat::stop() {
  delete poll_timer_;
  poll_timer_ = nullptr;
  delete claim_timer_;
  claim_timer_ = nullptr;
  calls_.release();
}

}  // namespace qel::app
