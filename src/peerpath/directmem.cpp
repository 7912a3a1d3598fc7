#include "peerpath/directmem.h"

#include <algorithm>
#include <map>

namespace qel::peerpath {

namespace {

struct blockTable {
  std::mutex mu;
  std::map<std::string, TimePoint, std::less<>> until;
  std::uint64_t epoch = 0;
};

blockTable& table() {
  static blockTable* t = new blockTable;
  return *t;
}

}  // namespace

std::uint64_t Epoch() {
  auto& t = table();
  std::lock_guard lk(t.mu);
  return t.epoch;
}

void RememberBlock(std::string_view peer_id, TimePoint until) {
  if (peer_id.empty() || until == TimePoint{}) return;
  auto& t = table();
  std::lock_guard lk(t.mu);
  t.until.insert_or_assign(std::string(peer_id), until);
}

std::optional<TimePoint> BlockedUntil(std::string_view peer_id, TimePoint now) {
  if (peer_id.empty()) return std::nullopt;
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.until.find(peer_id);
  if (it == t.until.end()) return std::nullopt;
  if (now < it->second) return it->second;
  t.until.erase(it);
  return std::nullopt;
}

void ClearDirectBlocks() {
  auto& t = table();
  std::lock_guard lk(t.mu);
  t.until.clear();
  ++t.epoch;
}

directGate::directGate(std::string peer_id, Clock& clock)
    : peer_id_(std::move(peer_id)), clock_(clock), epoch_(Epoch()) {
  if (auto u = BlockedUntil(peer_id_, clock_.Now())) until_ = *u;
}

bool directGate::blocked() const {
  std::lock_guard lk(mu_);
  return clock_.Now() < until_;
}

void directGate::block(Duration d) {
  blockUntil(clock_.Now() + d);
}

void directGate::blockUntil(TimePoint t) {
  std::lock_guard lk(mu_);
  until_ = std::max(until_, t);
  epoch_ = Epoch();
  RememberBlock(peer_id_, until_);
}

bool directGate::wait(const Context& ctx) {
  for (;;) {
    Duration left;
    {
      std::lock_guard lk(mu_);
      std::uint64_t e = Epoch();
      if (e != epoch_) {
        until_ = TimePoint{};
        closes_.clear();
        epoch_ = e;
        return !ctx.Done();
      }
      TimePoint now = clock_.Now();
      if (!(now < until_)) return !ctx.Done();
      left = std::min<Duration>(until_ - now, std::chrono::seconds(1));
    }
    Signal tick = clock_.After(left);
    if (Select().Wait(tick).Done(ctx).Run() == 1) return false;
  }
}

bool directGate::noteClose(std::string_view kind) {
  if (kind != "udp" && kind != "relay_udp") return false;
  std::lock_guard lk(mu_);
  TimePoint now = clock_.Now();
  std::erase_if(closes_, [&](TimePoint t) { return now - t > kCloseWindow; });
  closes_.push_back(now);
  if (closes_.size() < kCloseLimit) return false;
  closes_.clear();
  // Same as blockUntil, under the lock already held (gate before table).
  until_ = std::max(until_, now + kDirectBlock);
  epoch_ = Epoch();
  RememberBlock(peer_id_, until_);
  return true;
}

TimePoint directGate::blockedUntilTime() const {
  std::lock_guard lk(mu_);
  return until_;
}

}  // namespace qel::peerpath
